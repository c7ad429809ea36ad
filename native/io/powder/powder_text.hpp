// What the CW and TOF powder readers share: the request checks and the
// bounded file read, the guarded entry points, numeric rows, the GSAS bank
// splitter and bank selection, header numbers and the packed 8-byte records
// of GSAS STD banks.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/powder/powder_error.hpp"

namespace velkarinth::io {

// Limits nonzero, bank nonzero, in that order.
std::expected<void, PowderIoError> check_powder_request(std::uint64_t bank, std::uint64_t max_bytes,
                                                        std::uint64_t max_rows);

// The request checks, the byte length against max_bytes (a byte-order mark
// counts), then the text without its byte-order mark.
std::expected<std::string_view, PowderIoError> bounded_powder_text(std::string_view text, std::uint64_t bank,
                                                                   std::uint64_t max_bytes,
                                                                   std::uint64_t max_rows);

// The request checks, then the file read under max_bytes as UTF-8.
std::expected<std::string, PowderIoError> read_powder_source(const std::filesystem::path& path, std::uint64_t bank,
                                                             std::uint64_t max_bytes, std::uint64_t max_rows);
// The same checks on the bytes of the file at `path`, already in memory.
std::expected<void, PowderIoError> check_powder_source(std::string_view bytes, const std::filesystem::path& path,
                                                       std::uint64_t bank, std::uint64_t max_bytes,
                                                       std::uint64_t max_rows);

// A reader's parse of a whole text: text, format, bank, max_bytes, max_rows
// and the path the text was read from, if any.
template <class Data, class Format>
using PowderTextParser = std::expected<Data, PowderIoError> (*)(std::string_view, Format, std::uint64_t,
                                                                std::uint64_t, std::uint64_t,
                                                                const std::optional<std::filesystem::path>&);

// A reader's entry points: `parse` over the caller's text, or over the file
// read by read_powder_source. Running out of memory is the I/O error ENOMEM.
template <class Data, class Format>
std::expected<Data, PowderIoError> parse_powder_entry(PowderTextParser<Data, Format> parse, std::string_view text,
                                                      Format format, std::uint64_t bank, std::uint64_t max_bytes,
                                                      std::uint64_t max_rows) {
  try {
    return parse(text, format, bank, max_bytes, max_rows, std::nullopt);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PowderIoError::io(OsError::from_errno(ENOMEM)));
  }
}

// `bytes` read from `path` by the caller, checked as read_powder_entry
// checks the file it reads.
template <class Data, class Format>
std::expected<Data, PowderIoError> read_powder_bytes_entry(PowderTextParser<Data, Format> parse, std::string_view bytes,
                                                           const std::filesystem::path& path, Format format,
                                                           std::uint64_t bank, std::uint64_t max_bytes,
                                                           std::uint64_t max_rows) {
  try {
    if (auto ok = check_powder_source(bytes, path, bank, max_bytes, max_rows); !ok) {
      return std::unexpected(ok.error());
    }
    return parse(bytes, format, bank, max_bytes, max_rows, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PowderIoError::io(OsError::from_errno(ENOMEM)));
  }
}

template <class Data, class Format>
std::expected<Data, PowderIoError> read_powder_entry(PowderTextParser<Data, Format> parse,
                                                     const std::filesystem::path& path, Format format,
                                                     std::uint64_t bank, std::uint64_t max_bytes,
                                                     std::uint64_t max_rows) {
  try {
    auto text = read_powder_source(path, bank, max_bytes, max_rows);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse(*text, format, bank, max_bytes, max_rows, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PowderIoError::io(OsError::from_errno(ENOMEM)));
  }
}

// Numeric rows as columns; `third` is empty for two-column rows.
struct NumericColumns {
  std::size_t column_count = 0;
  std::vector<double> first;
  std::vector<double> second;
  std::vector<double> third;
  std::size_t row_count() const { return first.size(); }
};

// Rows of two or three numbers (exactly three with `three_columns`) from
// `lines`, numbered from 1; comments after ';', '!' or '#' and blank lines
// are skipped, commas separate like blanks.
std::expected<NumericColumns, PowderIoError> numeric_rows(const std::vector<std::string_view>& lines,
                                                          bool three_columns, std::uint64_t max_rows);
std::expected<NumericColumns, PowderIoError> numeric_rows(std::string_view text, bool three_columns,
                                                          std::uint64_t max_rows);

// One bank of a GSAS text: the words of its "BANK n ..." header line (case
// kept) and the lines after it up to the next header, as written.
struct GsasBank {
  std::vector<std::string_view> header_words;
  std::vector<std::string_view> data_lines;
};
using GsasBanks = std::map<std::uint64_t, GsasBank>;

// Views into `text`, which must outlive the result.
std::expected<GsasBanks, PowderIoError> gsas_banks(std::string_view text);
std::expected<const GsasBank*, PowderIoError> selected_bank(const GsasBanks& banks, std::uint64_t bank);

// The three-column rows of an unpacked FXYE bank, whose count must equal the
// point count in word 2 of its header, so that a bank cut short in transfer
// is an error rather than a shorter pattern. `name` ("GSAS bank", "GSAS TOF
// bank") starts the messages "invalid {name} dimensions" and "{name}
// contains {} rows; expected {}".
std::expected<NumericColumns, PowderIoError> fxye_rows(const GsasBank& bank, std::uint64_t max_rows,
                                                       std::string_view name);

// A number of a packed STD bank header.
std::expected<double, PowderIoError> parse_header_f64(std::string_view word);

// Intensities I = max(value, 0) and σ = √(I / counters) (1 when I = 0) of
// the first `channel_count` records of 8-byte fields.
struct PackedValues {
  std::vector<double> intensity;
  std::vector<double> sigma;
};
std::expected<PackedValues, PowderIoError> packed_std_values(const std::vector<std::string_view>& data_lines,
                                                             std::uint64_t channel_count);

// A packed constant-step STD bank: the header "BANK n nchan nrec CONST start
// step [. . [type]]" checked (another form fails with `unsupported`), start
// and step divided by `unit` (header units per unit of the result), and the
// channel values. `kind` names the bank in the messages ("STD", "TOF").
struct PackedStdBank {
  std::uint64_t channel_count = 0;
  double start = 0.0;
  double step = 0.0;
  PackedValues values;
};
std::expected<PackedStdBank, PowderIoError> packed_std_bank(const GsasBank& bank, std::uint64_t max_rows, double unit,
                                                            std::string_view kind, std::string_view unsupported);

}  // namespace velkarinth::io
