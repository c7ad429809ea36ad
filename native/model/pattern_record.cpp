/*
 * Checks measured patterns on either of two axes with one shared set of rules. Each create() fills
 * a record, replacing an absent background with zeros, and returns it only if validate() passes.
 * Both validate() methods hand their arrays to validate_pattern, which takes the coordinate count
 * as the required length of the others and stops at the first broken rule.
 */
#include "model/pattern_record.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace velkarinth::model {
namespace {

// True for an empty vector.
bool all_finite(const std::vector<double>& values) {
  return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

// The pattern rules shared by CW and TOF patterns; `coordinate_name` is
// "x_deg" or "tof_us".
std::expected<void, DomainError> validate_pattern(std::string_view coordinate_name,
                                                  const std::vector<double>& coordinates,
                                                  const std::optional<std::vector<double>>& observed_y,
                                                  const std::optional<std::vector<double>>& uncertainty,
                                                  const std::optional<PatternMask>& mask,
                                                  const std::vector<double>& background_y) {
  const std::size_t n = coordinates.size();
  // Must precede the order test, since {1, +infinity} is strictly increasing and would pass it.
  if (!all_finite(coordinates)) return std::unexpected(DomainError::non_finite(std::string(coordinate_name)));
  for (std::size_t i = 1; i < n; ++i) {
    // Equal neighbours fail too: 10.0 followed by 10.0 is rejected. With zero or one coordinate
    // the loop does not run, so such patterns are accepted.
    if (!(coordinates[i] > coordinates[i - 1])) return std::unexpected(DomainError::coordinates_not_increasing());
  }
  // Absent and empty are different: with three coordinates an absent vector passes, but a present
  // empty one is a length mismatch.
  if (observed_y) {
    if (observed_y->size() != n) return std::unexpected(DomainError::length_mismatch("observed_y"));
    if (!all_finite(*observed_y)) return std::unexpected(DomainError::non_finite("observed_y"));
  }
  if (uncertainty) {
    if (uncertainty->size() != n) return std::unexpected(DomainError::length_mismatch("uncertainty"));
    if (!all_finite(*uncertainty)) return std::unexpected(DomainError::non_finite("uncertainty"));
    // Runs after the finite test, so {−1, NaN} is reported as non-finite, not as non-positive.
    // Zero is refused as well.
    if (!std::ranges::all_of(*uncertainty, [](double v) { return v > 0.0; })) {
      return std::unexpected(DomainError::non_positive("uncertainty"));
    }
  }
  // Only the length is checked here; the flag values are not looked at.
  if (mask && mask->size() != n) return std::unexpected(DomainError::length_mismatch("mask"));
  if (background_y.size() != n) return std::unexpected(DomainError::length_mismatch("background_y"));
  if (!all_finite(background_y)) return std::unexpected(DomainError::non_finite("background_y"));
  return {};
}

}  // namespace

std::expected<PatternRecord, DomainError> PatternRecord::create(std::vector<double> x_deg,
                                                                std::optional<std::vector<double>> observed_y,
                                                                std::optional<std::vector<double>> uncertainty,
                                                                std::optional<PatternMask> mask,
                                                                std::optional<std::vector<double>> background_y) {
  PatternRecord record;
  // Has to run before x_deg is moved away, because the zero background takes its length from it:
  // three coordinates give {0, 0, 0}. A supplied background is moved in unchanged, and a wrong
  // length is left for validate() to report.
  record.background_y_ = background_y ? std::move(*background_y) : std::vector<double>(x_deg.size(), 0.0);
  record.x_deg_ = std::move(x_deg);
  record.observed_y_ = std::move(observed_y);
  record.uncertainty_ = std::move(uncertainty);
  record.mask_ = std::move(mask);
  if (auto valid = record.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return record;
}

std::expected<void, DomainError> PatternRecord::validate() const {
  return validate_pattern("x_deg", x_deg_, observed_y_, uncertainty_, mask_, background_y_);
}

std::expected<TofPatternRecord, DomainError> TofPatternRecord::create(
    std::vector<double> tof_us, std::optional<std::vector<double>> observed_y,
    std::optional<std::vector<double>> uncertainty, std::optional<PatternMask> mask,
    std::optional<std::vector<double>> background_y) {
  TofPatternRecord record;
  // Reads tof_us.size() while tof_us still holds its samples, so this line must stay ahead of the
  // move below.
  record.background_y_ = background_y ? std::move(*background_y) : std::vector<double>(tof_us.size(), 0.0);
  record.tof_us_ = std::move(tof_us);
  record.observed_y_ = std::move(observed_y);
  record.uncertainty_ = std::move(uncertainty);
  record.mask_ = std::move(mask);
  if (auto valid = record.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return record;
}

std::expected<void, DomainError> TofPatternRecord::validate() const {
  // The name passed here appears only in the non-finite coordinate error; the order error carries
  // no name.
  return validate_pattern("tof_us", tof_us_, observed_y_, uncertainty_, mask_, background_y_);
}

}  // namespace velkarinth::model
