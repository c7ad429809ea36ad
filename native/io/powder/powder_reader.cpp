/*
 * Turns powder text into a PowderData. The public entry points hand parse_powder_text_inner to
 * shared entry helpers; it bounds the text, settles an Auto request through detect_format and
 * passes the body to one of three readers. Each reader produces 2θ in degrees, intensities and
 * possibly sigmas, and all three finish in powder_data, which builds the pattern record. A failure
 * at any step is returned as a PowderIoError.
 */
#include "io/powder/powder_reader.hpp"

#include <cmath>

#include "io/powder/powder_text.hpp"
#include "io/text_scan.hpp"

namespace velkarinth::io {
namespace {

using Values = std::vector<double>;

// The vectors are taken by value so that the readers can move their columns through to the record
// without copying. Rejection by PatternRecord::create is passed on as a Domain error, while an
// empty column set is caught before it as a Parse error.
std::expected<PowderData, PowderIoError> powder_data(Values x_deg, Values intensity, std::optional<Values> sigma,
                                                     std::optional<model::PatternMask> mask,
                                                     std::optional<std::uint64_t> bank,
                                                     const std::optional<std::filesystem::path>& source_path,
                                                     PowderFormat format) {
  if (x_deg.empty()) return std::unexpected(PowderIoError::parse("powder data contains no numeric rows"));
  auto pattern = model::PatternRecord::create(std::move(x_deg), std::move(intensity), std::move(sigma), std::move(mask));
  if (!pattern) return std::unexpected(PowderIoError::domain(std::move(pattern.error())));
  return PowderData{bank, std::move(*pattern), source_path, format};
}

std::expected<PowderData, PowderIoError> read_columns(std::string_view text, std::uint64_t max_rows,
                                                      const std::optional<std::filesystem::path>& source_path) {
  auto rows = numeric_rows(text, false, max_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<Values> sigma;
  // Two-column input leaves sigma unset instead of filling in a default.
  if (rows->column_count == 3) sigma = std::move(rows->third);
  return powder_data(std::move(rows->first), std::move(rows->second), std::move(sigma), std::nullopt, std::nullopt,
                     source_path, PowderFormat::Columns);
}

std::expected<PowderData, PowderIoError> read_gsas_fxye(std::string_view text, std::uint64_t bank,
                                                        std::uint64_t max_rows,
                                                        const std::optional<std::filesystem::path>& source_path) {
  auto banks = gsas_banks(text);
  if (!banks) return std::unexpected(std::move(banks.error()));
  // All banks are checked, not just the requested one, so a text that mixes FXYE with another type
  // is refused even if the requested bank is FXYE. Taking back() relies on each bank having at
  // least one header word.
  for (const auto& [number, each] : *banks) {
    if (!equals_ignoring_ascii_case(each.header_words.back(), "FXYE")) {
      return std::unexpected(PowderIoError::parse("only unpacked GSAS FXYE banks are supported"));
    }
  }
  const auto selected = selected_bank(*banks, bank);
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto rows = fxye_rows(**selected, max_rows, "GSAS bank");
  if (!rows) return std::unexpected(std::move(rows.error()));

  // 2θ is stored in centidegrees; a σ of 0 marks an excluded point.
  Values& x = rows->first;
  // x and sigma are references into rows, so the loop below edits the columns in place and the
  // final moves empty them.
  Values& sigma = rows->third;
  // One entry per point: 1 keeps it, 0 excludes it.
  model::PatternMask mask(x.size(), 1);
  bool any_excluded = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A stored 1050 becomes 10.5 degrees.
    x[i] /= 100.0;
    if (sigma[i] == 0.0) {
      // The zero is only a marker, so it is replaced by a nonzero sigma; the mask entry is what
      // carries the exclusion from here on.
      sigma[i] = 1.0;
      mask[i] = 0;
      any_excluded = true;
    }
  }
  std::optional<model::PatternMask> kept_mask;
  // Without an excluded point no mask is passed on, so an all-ones mask never reaches the record.
  if (any_excluded) kept_mask = std::move(mask);
  return powder_data(std::move(x), std::move(rows->second), std::move(sigma), std::move(kept_mask), bank,
                     source_path, PowderFormat::GsasFxye);
}

std::expected<PowderData, PowderIoError> read_gsas_std(std::string_view text, std::uint64_t bank,
                                                       std::uint64_t max_rows,
                                                       const std::optional<std::filesystem::path>& source_path) {
  auto banks = gsas_banks(text);
  if (!banks) return std::unexpected(std::move(banks.error()));
  const auto selected = selected_bank(*banks, bank);
  if (!selected) return std::unexpected(std::move(selected.error()));

  // Start and step in centidegrees.
  auto packed =
      packed_std_bank(**selected, max_rows, 100.0, "STD", "only packed constant-step GSAS STD banks are supported");
  if (!packed) return std::unexpected(std::move(packed.error()));
  // The bank stores no 2θ values, so they are rebuilt from the channel count, start and step.
  // Unlike FXYE, this format yields no mask.
  auto x = coordinate_grid(packed->channel_count, packed->start, packed->step);
  if (!x) return std::unexpected(std::move(x.error()));
  return powder_data(std::move(*x), std::move(packed->values.intensity), std::move(packed->values.sigma), std::nullopt,
                     bank, source_path, PowderFormat::GsasStd);
}

}  // namespace

std::string_view format_name(PowderFormat format) {
  switch (format) {
    case PowderFormat::Auto: return "auto";
    case PowderFormat::Columns: return "columns";
    case PowderFormat::GsasFxye: return "gsas_fxye";
    case PowderFormat::GsasStd: return "gsas_std";
  }
  return {};
}

// Searches the names given by format_name, so the two directions cannot disagree. The match is
// exact, including case. A new format must be added to this list as well as to the switch above.
std::optional<PowderFormat> powder_format_from_name(std::string_view name) {
  for (const PowderFormat f : {PowderFormat::Auto, PowderFormat::Columns, PowderFormat::GsasFxye, PowderFormat::GsasStd}) {
    if (name == format_name(f)) return f;
  }
  return std::nullopt;
}

// An FXYE bank line settles the format at once, while another BANK line is only noted, because a
// later one may still end in FXYE. The path extension is consulted only when the text has no BANK
// line.
PowderFormat detect_format(std::string_view text, const std::optional<std::filesystem::path>& source_path) {
  bool any_bank = false;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = trim(line);
    if (trimmed.size() > 4 && starts_with_ignoring_ascii_case(trimmed, "BANK ")) {
      any_bank = true;
      const auto words = split_words(trimmed);
      // The line begins with "BANK ", so it has at least one word and back() is valid.
      if (equals_ignoring_ascii_case(words.back(), "FXYE")) return PowderFormat::GsasFxye;
    }
  }
  if (any_bank) return PowderFormat::GsasStd;
  if (source_path && equals_ignoring_ascii_case(source_path->extension().native(), ".fxye")) {
    return PowderFormat::GsasFxye;
  }
  return PowderFormat::Columns;
}

std::expected<std::vector<double>, PowderIoError> coordinate_grid(std::uint64_t count, double start_deg,
                                                                   double step_deg) {
  // Tested before the allocation: 4294967296 points pass and one more is refused.
  if (count > std::uint64_t{UINT32_MAX} + 1) {
    return std::unexpected(PowderIoError::parse("packed GSAS STD bank dimensions exceed limits or are non-finite"));
  }
  std::vector<double> x(count);
  // Each point is computed from its index, not by adding the step repeatedly, so rounding errors
  // do not build up along the grid. With start 10 and step 0.02, point 50 lies at 11 degrees.
  for (std::uint64_t i = 0; i < count; ++i) x[i] = static_cast<double>(i) * step_deg + start_deg;
  return x;
}

std::expected<PowderData, PowderIoError> parse_powder_text_inner(
    std::string_view text, PowderFormat format, std::uint64_t bank, std::uint64_t max_bytes, std::uint64_t max_rows,
    const std::optional<std::filesystem::path>& source_path) {
  // From here on the readers work on the returned body, not on the text argument.
  const auto body = bounded_powder_text(text, bank, max_bytes, max_rows);
  if (!body) return std::unexpected(body.error());
  // Overwrites the local copy of the request, so the result reports the format that was found.
  // detect_format never returns Auto, so the Auto case below is there just to complete the switch.
  if (format == PowderFormat::Auto) format = detect_format(*body, source_path);
  switch (format) {
    case PowderFormat::Columns:
      return read_columns(*body, max_rows, source_path);
    case PowderFormat::GsasFxye:
      return read_gsas_fxye(*body, bank, max_rows, source_path);
    case PowderFormat::GsasStd:
    case PowderFormat::Auto:
      break;
  }
  return read_gsas_std(*body, bank, max_rows, source_path);
}

std::expected<PowderData, PowderIoError> parse_powder_text(std::string_view text, PowderFormat format,
                                                           std::uint64_t bank, std::uint64_t max_bytes,
                                                           std::uint64_t max_rows) {
  // The entry helpers take the inner function as an argument, so a change to its parameter list
  // has to suit them and all three public forms.
  return parse_powder_entry(parse_powder_text_inner, text, format, bank, max_bytes, max_rows);
}

std::expected<PowderData, PowderIoError> read_powder_file(const std::filesystem::path& path, PowderFormat format,
                                                          std::uint64_t bank, std::uint64_t max_bytes,
                                                          std::uint64_t max_rows) {
  return read_powder_entry(parse_powder_text_inner, path, format, bank, max_bytes, max_rows);
}

std::expected<PowderData, PowderIoError> read_powder_bytes(std::string_view bytes, const std::filesystem::path& path,
                                                           PowderFormat format, std::uint64_t bank,
                                                           std::uint64_t max_bytes, std::uint64_t max_rows) {
  // The path goes along with the bytes because its extension can decide the format of an Auto
  // request.
  return read_powder_bytes_entry(parse_powder_text_inner, bytes, path, format, bank, max_bytes, max_rows);
}

}  // namespace velkarinth::io
