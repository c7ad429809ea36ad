/*
 * Implements the small numeric and text helpers that validation runners share. The functions keep
 * no state and do not depend on call order, apart from display_path, which goes through
 * display_text. Lookup and correlation problems come back as error values, while the scale
 * estimate replaces an unusable quotient with a tiny positive number.
 */
#include "validation/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "crystallography/quoted_text.hpp"
#include "crystallography/unicode_text.hpp"

namespace velkarinth::validation {

std::expected<ValidationCheck, ValidationContractError> check(std::string_view check_id, bool passed,
                                                              std::string_view detail, std::optional<double> measured,
                                                              std::string_view criterion) {
  return ValidationCheck::create(check_id, passed ? ValidationStatus::Passed : ValidationStatus::Failed, detail,
                                 measured, std::string(criterion));
}

std::expected<const VerifiedFile*, DatasetVerificationError> verified_file(const std::vector<VerifiedFile>& files,
                                                                          std::string_view filename) {
  // Only the last path component is compared and the first match wins. The returned pointer refers
  // to an element of the caller's vector, so it is valid only while that vector lives and is not
  // reallocated.
  for (const VerifiedFile& file : files) {
    if (file.path.filename() == filename) return &file;
  }
  return std::unexpected(DatasetVerificationError::invalid_entry(
      fmt::format("validation dataset has no file {}", crystallography::quoted(filename))));
}

std::string fixed_decimal(double value, int digits) {
  // The formatter would print "nan", with a minus sign if the sign bit is set; this branch gives
  // one spelling.
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, digits);
}

std::string display_text(std::string_view bytes) {
  if (crystallography::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows to three, adding two, so the spare 8 bytes cover four such
  // replacements before the string has to grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(bytes, pos);
    if (c.is_valid()) {
      out.append(bytes.substr(pos, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // Invalid sequences also advance by their decoded length, so the loop relies on that length
    // being at least one.
    pos += c.length;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return display_text(path.native()); }

std::expected<double, CorrelationFailure> pearson_correlation(std::span<const double> x, std::span<const double> y,
                                                              std::optional<std::span<const std::uint8_t>> mask) {
  if (x.size() != y.size() || (mask && mask->size() < x.size())) {
    return std::unexpected(CorrelationFailure::LengthMismatch);
  }
  // A mask longer than the series is accepted, and its surplus entries are never looked at.
  const auto selected = [&](std::size_t i) { return !mask || (*mask)[i] != 0; };
  std::uint64_t n = 0;
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!selected(i)) continue;
    ++n;
    sum_x += x[i];
    sum_y += y[i];
  }
  // Tested before the means are formed, which would otherwise divide by zero.
  if (n == 0) return std::unexpected(CorrelationFailure::EmptySelection);
  if (n > std::uint64_t{UINT32_MAX}) return std::unexpected(CorrelationFailure::TooManySamples);
  const double mean_x = sum_x / static_cast<double>(n);
  const double mean_y = sum_y / static_cast<double>(n);
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!selected(i)) continue;
    const double dx = x[i] - mean_x;
    const double dy = y[i] - mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // For x = 1, 2, 3 and y = 2, 4, 6 the sums are 2, 8 and 4, so r = 4 / √16 = 1. A constant series
  // gives 0 / 0, which the next test rejects.
  const double r = sxy / std::sqrt(sxx * syy);
  if (!std::isfinite(r)) return std::unexpected(CorrelationFailure::NotFinite);
  return r;
}

double tof_scale_estimate(std::span<const double> observed, std::span<const double> background,
                          std::span<const double> profile, const std::optional<std::vector<double>>& uncertainty,
                          const std::optional<std::vector<std::uint8_t>>& mask) {
  double numerator = 0.0;
  double denominator = 0.0;
  // The other series, and the mask and uncertainties if present, are indexed by the observation's
  // length and must be at least that long.
  for (std::size_t i = 0; i < observed.size(); ++i) {
    if (mask && (*mask)[i] == 0) continue;
    const double w = uncertainty ? 1.0 / ((*uncertainty)[i] * (*uncertainty)[i]) : 1.0;
    numerator += w * profile[i] * (observed[i] - background[i]);
    denominator += w * profile[i] * profile[i];
  }
  // With unit weights, profile 1, 2 and net observation 3, 6 give 15 / 5 = 3. If every sample is
  // masked out, this is 0 / 0.
  const double quotient = numerator / denominator;
  constexpr double kEpsilon = 2.220446049250313e-16;
  // NaN needs its own branch because std::max returns its first argument when the comparison is
  // false. A negative scale is raised to the epsilon.
  return std::isnan(quotient) ? kEpsilon : std::max(quotient, kEpsilon);
}

std::optional<workflows::TofInstrumentParameterBound> tof_zero_bound(double zero_us) {
  const double lower = zero_us - 20.0;
  const double upper = zero_us + 20.0;
  // At a zero of 1e18 neighbouring doubles lie 128 apart, so both ends round back to 1e18 and no
  // bound is returned.
  if (!(std::isfinite(lower) && std::isfinite(upper) && lower < upper)) return std::nullopt;
  return workflows::TofInstrumentParameterBound{profiles::TofInstrumentParameter::Zero, lower, upper};
}

std::expected<workflows::TofLeBailPhase, workflows::TofLeBailError> unextracted_phase(
    model::RecordId phase_id, std::string name, const std::vector<crystallography::GeneratedReflection>& families) {
  // The zero intensities are sized from the families, so each reflection has exactly one.
  return workflows::TofLeBailPhase::from_reflections(std::move(phase_id), std::move(name), families,
                                                     std::vector<double>(families.size(), 0.0), 1.0);
}

}  // namespace velkarinth::validation
