// The constant-wavelength powder-pattern reader: 2θ (degrees) against
// intensity from numeric columns, GSAS FXYE (one point per line, 2θ in
// centidegrees) or GSAS STD (packed 8-byte records on a constant step),
// under the caller's byte and row limits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "io/powder/powder_error.hpp"
#include "model/pattern_record.hpp"

namespace velkarinth::io {

// Auto is only a request: a result carries one of the other three.
enum class PowderFormat { Auto, Columns, GsasFxye, GsasStd };

// "auto", "columns", "gsas_fxye", "gsas_std".
std::string_view format_name(PowderFormat format);
std::optional<PowderFormat> powder_format_from_name(std::string_view name);

struct PowderData {
  std::optional<std::uint64_t> bank;  // the selected bank of a GSAS format
  model::PatternRecord pattern;       // observed_y always present, background zeros
  std::optional<std::filesystem::path> source_path;  // as the caller passed it
  PowderFormat format;
};

// max_bytes bounds the input size, max_rows the numeric rows read and the
// channel count of an STD bank; both and the bank must be positive. The
// bank is used only by the GSAS formats.
std::expected<PowderData, PowderIoError> parse_powder_text(std::string_view text, PowderFormat format,
                                                           std::uint64_t bank, std::uint64_t max_bytes,
                                                           std::uint64_t max_rows);
// The file is read as UTF-8, never more than max_bytes + 1 bytes of it.
std::expected<PowderData, PowderIoError> read_powder_file(const std::filesystem::path& path, PowderFormat format,
                                                          std::uint64_t bank, std::uint64_t max_bytes,
                                                          std::uint64_t max_rows);

// The bytes of the file at `path`, already in memory: the file form's
// limits, UTF-8 check and messages, and `path` as the source.
std::expected<PowderData, PowderIoError> read_powder_bytes(std::string_view bytes, const std::filesystem::path& path,
                                                           PowderFormat format, std::uint64_t bank,
                                                           std::uint64_t max_bytes, std::uint64_t max_rows);

// The common body of the forms.
std::expected<PowderData, PowderIoError> parse_powder_text_inner(
    std::string_view text, PowderFormat format, std::uint64_t bank, std::uint64_t max_bytes, std::uint64_t max_rows,
    const std::optional<std::filesystem::path>& source_path);

// Format of an Auto request: GSAS FXYE when a "BANK " line ends in FXYE,
// GSAS STD for other BANK lines; without BANK lines FXYE for a path with the
// extension fxye, else columns.
PowderFormat detect_format(std::string_view text, const std::optional<std::filesystem::path>& source_path);

// The 2θ grid of an STD bank: x_i = i × step + start (degrees).
std::expected<std::vector<double>, PowderIoError> coordinate_grid(std::uint64_t count, double start_deg,
                                                                   double step_deg);

}  // namespace velkarinth::io
