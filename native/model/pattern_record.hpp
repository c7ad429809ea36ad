// Measured patterns as the project holds them: a CW pattern on 2θ (degrees)
// and a TOF pattern on time of flight (µs), each with optional observed
// values, σ and mask and a fixed background.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "model/domain_error.hpp"

namespace velkarinth::model {

// One flag per sample: 1 = the point is used, 0 = excluded.
using PatternMask = std::vector<std::uint8_t>;

// The arrays of a pattern taken out of its record (coordinates: x_deg or
// tof_us), for handing them on without copies.
struct PatternArrays {
  std::vector<double> coordinates;
  std::optional<std::vector<double>> observed_y;
  std::optional<std::vector<double>> uncertainty;
  std::optional<PatternMask> mask;
  std::vector<double> background_y;
};

class PatternRecord {
 public:
  // Checks the rules of validate() after an absent background has become n
  // zeros; nothing is returned on failure.
  static std::expected<PatternRecord, DomainError> create(std::vector<double> x_deg,
                                                          std::optional<std::vector<double>> observed_y = {},
                                                          std::optional<std::vector<double>> uncertainty = {},
                                                          std::optional<PatternMask> mask = {},
                                                          std::optional<std::vector<double>> background_y = {});

  // First violated rule: x_deg finite, strictly increasing; observed_y of n
  // finite values; uncertainty of n finite positive values; mask of n
  // flags; background_y of n finite values.
  std::expected<void, DomainError> validate() const;

  const std::vector<double>& x_deg() const { return x_deg_; }
  const std::optional<std::vector<double>>& observed_y() const { return observed_y_; }
  const std::optional<std::vector<double>>& uncertainty() const { return uncertainty_; }
  const std::optional<PatternMask>& mask() const { return mask_; }
  const std::vector<double>& background_y() const { return background_y_; }
  std::size_t sample_count() const { return x_deg_.size(); }

  PatternArrays release() && {
    return {std::move(x_deg_), std::move(observed_y_), std::move(uncertainty_), std::move(mask_), std::move(background_y_)};
  }

  // Numbers compare by value: a record holding a NaN is unequal to itself.
  friend bool operator==(const PatternRecord&, const PatternRecord&) = default;

 private:
  PatternRecord() = default;

  std::vector<double> x_deg_;
  std::optional<std::vector<double>> observed_y_;
  std::optional<std::vector<double>> uncertainty_;
  std::optional<PatternMask> mask_;
  std::vector<double> background_y_;
};

// The same rules with tof_us (µs, no sign requirement) in place of x_deg.
class TofPatternRecord {
 public:
  static std::expected<TofPatternRecord, DomainError> create(std::vector<double> tof_us,
                                                             std::optional<std::vector<double>> observed_y = {},
                                                             std::optional<std::vector<double>> uncertainty = {},
                                                             std::optional<PatternMask> mask = {},
                                                             std::optional<std::vector<double>> background_y = {});

  std::expected<void, DomainError> validate() const;

  const std::vector<double>& tof_us() const { return tof_us_; }
  const std::optional<std::vector<double>>& observed_y() const { return observed_y_; }
  const std::optional<std::vector<double>>& uncertainty() const { return uncertainty_; }
  const std::optional<PatternMask>& mask() const { return mask_; }
  const std::vector<double>& background_y() const { return background_y_; }
  std::size_t sample_count() const { return tof_us_.size(); }

  PatternArrays release() && {
    return {std::move(tof_us_), std::move(observed_y_), std::move(uncertainty_), std::move(mask_), std::move(background_y_)};
  }

  friend bool operator==(const TofPatternRecord&, const TofPatternRecord&) = default;

 private:
  TofPatternRecord() = default;

  std::vector<double> tof_us_;
  std::optional<std::vector<double>> observed_y_;
  std::optional<std::vector<double>> uncertainty_;
  std::optional<PatternMask> mask_;
  std::vector<double> background_y_;
};

}  // namespace velkarinth::model
