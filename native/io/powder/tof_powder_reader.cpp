/*
 * Reads time-of-flight powder patterns from plain columns, GSAS SLOG FXYE banks or packed
 * constant-step GSAS STD banks. The public functions pass parse_tof_powder_text_inner to the
 * shared entry templates; it checks the request, resolves Auto through detect_tof_format and calls
 * one of three readers. The two GSAS readers turn counts per bin into counts per unit of time at
 * bin centres and mask bins without usable counts, while column data keeps its values as written.
 * The three readers finish in tof_powder_data, which builds the model record.
 */
#include "io/powder/tof_powder_reader.hpp"

#include <algorithm>
#include <cmath>

#include "io/powder/powder_text.hpp"
#include "io/text_scan.hpp"

namespace velkarinth::io {
namespace {

using Values = std::vector<double>;

// Takes the vectors by value and moves them into the record. A null mask means nothing is
// excluded. Whatever TofPatternRecord::create rejects comes back as a domain error, separate from
// the parse errors of the readers.
std::expected<TofPowderData, PowderIoError> tof_powder_data(Values tof_us, Values intensity, std::optional<Values> sigma,
                                                            const model::PatternMask* mask,
                                                            std::optional<std::uint64_t> bank,
                                                            const std::optional<std::filesystem::path>& source_path,
                                                            bool from_bin_boundaries, TofPowderFormat format) {
  // The mask is kept only when it excludes something.
  std::optional<model::PatternMask> kept_mask;
  // A 0 marks an excluded point, so a mask of ones is dropped and the record gets none.
  if (mask != nullptr && std::ranges::find(*mask, 0) != mask->end()) kept_mask = std::move(*mask);
  auto pattern = model::TofPatternRecord::create(std::move(tof_us), std::move(intensity), std::move(sigma),
                                                 std::move(kept_mask));
  if (!pattern) return std::unexpected(PowderIoError::domain(std::move(pattern.error())));
  return TofPowderData{bank, std::move(*pattern), source_path, from_bin_boundaries, format};
}

std::expected<TofPowderData, PowderIoError> read_tof_columns(std::string_view text, std::uint64_t max_rows,
                                                             const std::optional<std::filesystem::path>& source_path) {
  auto rows = numeric_rows(text, false, max_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<Values> sigma;
  if (rows->column_count == 3) {
    // One sigma of zero or below, or NaN, rejects the whole input, whereas the SLOG reader masks a
    // bin whose sigma is zero.
    if (!std::ranges::all_of(rows->third, [](double s) { return s > 0.0; })) {
      return std::unexpected(PowderIoError::parse("TOF column uncertainty must be finite and positive"));
    }
    sigma = std::move(rows->third);
  }
  // Columns have no banks, so the result carries no bank number, whatever the caller asked for.
  return tof_powder_data(std::move(rows->first), std::move(rows->second), std::move(sigma), nullptr, std::nullopt,
                         source_path, false, TofPowderFormat::Columns);
}

// Converts n boundary rows into n - 1 bins. With boundaries 100, 110 and 130, counts 50 and 40,
// and sigmas 5 and 4, the widths are 10 and 20, giving centres 105 and 120, intensities 5 and 2,
// and sigmas 0.5 and 0.2.
std::expected<TofPowderData, PowderIoError> read_tof_gsas_slog_fxye(
    std::string_view text, std::uint64_t bank, std::uint64_t max_rows,
    const std::optional<std::filesystem::path>& source_path) {
  auto banks = gsas_banks(text);
  if (!banks) return std::unexpected(std::move(banks.error()));
  // The selection points into `banks`, and `words` below refers into the selection, so `banks` has
  // to live to the end of the function.
  const auto selected = selected_bank(*banks, bank);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const std::vector<std::string_view>& words = (*selected)->header_words;
  if (words.size() < 5 || !equals_ignoring_ascii_case(words[4], "SLOG") ||
      !equals_ignoring_ascii_case(words.back(), "FXYE")) {
    return std::unexpected(PowderIoError::parse("TOF input requires a GSAS SLOG FXYE bank"));
  }
  // The count declared in the header includes the closing row, so it is one more than the number
  // of bins.
  auto rows = fxye_rows(**selected, max_rows, "GSAS TOF bank");
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::size_t n = rows->row_count();
  // A single row would leave no bin at all.
  if (n < 2) return std::unexpected(PowderIoError::parse("GSAS TOF SLOG FXYE requires at least two bin-boundary rows"));

  // Row i: lower boundary t_i of bin i, its counts and their σ; the last row
  // only closes the last bin.
  const Values& t = rows->first;
  const Values& counts = rows->second;
  const Values& s = rows->third;
  Values centres(n - 1), intensity(n - 1), sigma(n - 1);
  model::PatternMask mask(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double width = t[i + 1] - t[i];
    // Written as !(width > 0.0) so that equal or falling boundaries fail. The finiteness test also
    // catches a difference that overflows.
    if (!std::isfinite(width) || !(width > 0.0)) {
      return std::unexpected(PowderIoError::parse("GSAS TOF bin boundaries must be finite and strictly increasing"));
    }
    // The loop ends before the last row, so the counts and sigma of the closing row are neither
    // checked nor used.
    if (s[i] < 0.0) return std::unexpected(PowderIoError::parse("GSAS TOF uncertainty must be nonnegative"));
    centres[i] = (t[i] + t[i + 1]) * 0.5;
    intensity[i] = counts[i] / width;
    // A zero sigma is replaced by 1, which keeps the stored value positive, and the mask below
    // excludes that bin.
    sigma[i] = s[i] == 0.0 ? 1.0 : s[i] / width;
    // Zero counts exclude a bin even when its sigma is positive; negative counts with a nonzero
    // sigma stay in.
    mask[i] = s[i] != 0.0 && counts[i] != 0.0 ? 1 : 0;
  }
  return tof_powder_data(std::move(centres), std::move(intensity), std::move(sigma), &mask, bank, source_path, true,
                         TofPowderFormat::GsasSlogFxye);
}

// Builds bins of equal width from the header's start and step. With start 1000 and step 4, channel
// 0 is centred at 1002; a count of 100 with sigma 10 becomes intensity 25 and sigma 2.5.
std::expected<TofPowderData, PowderIoError> read_tof_gsas_std(std::string_view text, std::uint64_t bank,
                                                              std::uint64_t max_rows,
                                                              const std::optional<std::filesystem::path>& source_path) {
  auto banks = gsas_banks(text);
  if (!banks) return std::unexpected(std::move(banks.error()));
  const auto selected = selected_bank(*banks, bank);
  if (!selected) return std::unexpected(std::move(selected.error()));

  // Start and step in µs.
  const auto packed =
      packed_std_bank(**selected, max_rows, 1.0, "TOF", "TOF input requires a packed constant-step GSAS STD bank");
  if (!packed) return std::unexpected(std::move(packed.error()));
  const std::uint64_t count = packed->channel_count;
  const double start = packed->start;
  const double step = packed->step;
  // Allows 4294967296 channels at most, so the last index still fits in 32 bits. Tested before the
  // vectors below are allocated.
  if (count > std::uint64_t{UINT32_MAX} + 1) {
    return std::unexpected(PowderIoError::parse("packed GSAS TOF bank dimensions exceed numeric limits"));
  }
  // Channel j covers [start + j·step, start + (j + 1)·step); counts per µs.
  Values tof(count), intensity(count), sigma(count);
  model::PatternMask mask(count);
  // packed_std_bank fails when records are missing, so its values hold exactly `count` entries. It
  // has also rejected a step of zero or below, so the divisions are defined.
  for (std::size_t j = 0; j < count; ++j) {
    const double counts = packed->values.intensity[j];
    tof[j] = (static_cast<double>(j) + 0.5) * step + start;
    intensity[j] = counts / step;
    // An empty channel keeps sigma 1 undivided by the step; the mask excludes it.
    sigma[j] = counts > 0.0 ? packed->values.sigma[j] / step : 1.0;
    mask[j] = counts > 0.0 ? 1 : 0;
  }
  return tof_powder_data(std::move(tof), std::move(intensity), std::move(sigma), &mask, bank, source_path, false,
                         TofPowderFormat::GsasConstStd);
}

// Auto: columns without a line starting "BANK" (capitals, after leading
// blanks); otherwise the requested bank decides between the GSAS forms.
std::expected<TofPowderFormat, PowderIoError> detect_tof_format(std::string_view text, std::uint64_t bank) {
  const auto lines = split_lines(text);
  // This test is case-sensitive, unlike the one in gsas_banks: a text whose headers are all
  // written "bank 1" is taken as columns unless the caller names a GSAS format.
  const bool any_bank = std::ranges::any_of(lines, [](std::string_view line) {
    return trim_start(line).starts_with("BANK");
  });
  if (!any_bank) return TofPowderFormat::Columns;
  auto banks = gsas_banks(text);
  if (!banks) return std::unexpected(std::move(banks.error()));
  const auto selected = selected_bank(*banks, bank);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // A stored bank has at least the two words of its header, so back() is valid. Any ending other
  // than FXYE goes to the STD reader, whose own header checks turn away forms it cannot read.
  return equals_ignoring_ascii_case((*selected)->header_words.back(), "FXYE") ? TofPowderFormat::GsasSlogFxye
                                                                               : TofPowderFormat::GsasConstStd;
}

}  // namespace

// These names are also what tof_powder_format_from_name matches against, so changing one changes
// the accepted input too.
std::string_view format_name(TofPowderFormat format) {
  switch (format) {
    case TofPowderFormat::Auto: return "auto";
    case TofPowderFormat::Columns: return "columns";
    case TofPowderFormat::GsasSlogFxye: return "gsas_slog_fxye";
    case TofPowderFormat::GsasConstStd: return "gsas_const_std";
  }
  return {};
}

std::optional<TofPowderFormat> tof_powder_format_from_name(std::string_view name) {
  // A new format has to be added to this list as well as to format_name, or its name will not be
  // recognised. The match is exact, including case.
  for (const TofPowderFormat f : {TofPowderFormat::Auto, TofPowderFormat::Columns, TofPowderFormat::GsasSlogFxye,
                                  TofPowderFormat::GsasConstStd}) {
    if (name == format_name(f)) return f;
  }
  return std::nullopt;
}

// Everything after the first check works on `body`, the text without its byte-order mark. Under
// Auto the banks are split twice, once to detect the format and once in the reader.
std::expected<TofPowderData, PowderIoError> parse_tof_powder_text_inner(
    std::string_view text, TofPowderFormat format, std::uint64_t bank, std::uint64_t max_bytes,
    std::uint64_t max_rows, const std::optional<std::filesystem::path>& source_path) {
  const auto body = bounded_powder_text(text, bank, max_bytes, max_rows);
  if (!body) return std::unexpected(body.error());
  if (format == TofPowderFormat::Auto) {
    const auto detected = detect_tof_format(*body, bank);
    if (!detected) return std::unexpected(detected.error());
    format = *detected;
  }
  switch (format) {
    case TofPowderFormat::Columns:
      return read_tof_columns(*body, max_rows, source_path);
    case TofPowderFormat::GsasSlogFxye:
      return read_tof_gsas_slog_fxye(*body, bank, max_rows, source_path);
    case TofPowderFormat::GsasConstStd:
    // detect_tof_format does not return Auto, so this label just completes the switch.
    case TofPowderFormat::Auto:
      break;
  }
  return read_tof_gsas_std(*body, bank, max_rows, source_path);
}

std::expected<TofPowderData, PowderIoError> parse_tof_powder_text_as(std::string_view text, TofPowderFormat format,
                                                                     std::uint64_t bank, std::uint64_t max_bytes,
                                                                     std::uint64_t max_rows) {
  // The template arguments are deduced from the parser's signature, which therefore has to match
  // PowderTextParser exactly. The result has no source path.
  return parse_powder_entry(parse_tof_powder_text_inner, text, format, bank, max_bytes, max_rows);
}

std::expected<TofPowderData, PowderIoError> read_tof_powder_file_as(const std::filesystem::path& path,
                                                                    TofPowderFormat format, std::uint64_t bank,
                                                                    std::uint64_t max_bytes, std::uint64_t max_rows) {
  // The request is checked before the file is read and again in the parser, which can also be
  // reached without a file.
  return read_powder_entry(parse_tof_powder_text_inner, path, format, bank, max_bytes, max_rows);
}

std::expected<TofPowderData, PowderIoError> read_tof_powder_bytes_as(std::string_view bytes,
                                                                     const std::filesystem::path& path,
                                                                     TofPowderFormat format, std::uint64_t bank,
                                                                     std::uint64_t max_bytes, std::uint64_t max_rows) {
  // The path is recorded as the source of the data and the parsing works on `bytes`, which must be
  // the contents of that file.
  return read_powder_bytes_entry(parse_tof_powder_text_inner, bytes, path, format, bank, max_bytes, max_rows);
}

}  // namespace velkarinth::io
