/*
 * Judges a finished fit without changing it: whether its instrument gives a valid profile at the
 * angles in use, how strongly its parameters are correlated, and whether it beats the previous
 * Rwp. candidate_decision applies its tests in a fixed order and reports the first that fails,
 * using covariance_maximum_correlation for the last ones.
 */
#include "workflows/estimators/profile_estimation_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkarinth::workflows {

namespace {

bool is_usable_variance(double value) { return std::isfinite(value) && value > 0.0; }

// Six decimals in fixed notation; a NaN improvement reads "NaN".
std::string six_decimals(double value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.6f}", value);
}

}  // namespace

std::expected<void, ProfileEstimationError> validate_profile_domain(
    std::span<const double> x_deg, const profiles::ConstantWavelengthInstrument& instrument,
    const std::vector<LeBailPhase>& phases) {
  const auto check = [&](double two_theta) -> std::expected<void, ProfileEstimationError> {
    const auto profile = profiles::CwProfileParameters::from_instrument(instrument, two_theta);
    if (!profile) return std::unexpected(ProfileEstimationError::invalid_fitted_profile(two_theta, profile.error()));
    return {};
  };
  // Each phase brings its own refined positions, so they are tested even where they lie outside
  // the measured grid.
  for (const LeBailPhase& phase : phases) {
    for (const double position : phase.two_theta_deg) {
      if (auto valid = check(position); !valid) return valid;
    }
  }
  if (x_deg.empty()) return {};
  for (const double end : {x_deg.front(), x_deg.back()}) {
    // A grid may begin at 0 or reach 180, where no profile is asked for; such an end is skipped
    // and is not an error. A NaN end is skipped too.
    if (!(end > 0.0 && end < 180.0)) continue;
    if (auto valid = check(end); !valid) return valid;
  }
  return {};
}

std::optional<double> covariance_maximum_correlation(const std::optional<LeBailCovariance>& covariance) {
  if (!covariance) return std::nullopt;
  const std::size_t n = covariance->dimension;
  if (n == 0) return 0.0;
  // The division comes first so that n * n cannot wrap around for a huge order. With n = 3, nine
  // values pass (9 / 3 = 3), while eight fail at once (8 / 3 = 2).
  if (n > covariance->values.size() / n || covariance->values.size() != n * n) return std::nullopt;
  const auto c = [&](std::size_t i, std::size_t j) { return covariance->values[i * n + j]; };
  double maximum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_usable_variance(c(i, i))) return std::nullopt;
    // Only the lower triangle is read, so the upper one is neither used nor checked for symmetry.
    // Variances 4 and 9 with an entry of -3 give 3 / √36 = 0.5.
    for (std::size_t j = 0; j < i; ++j) {
      if (!is_usable_variance(c(j, j))) return std::nullopt;
      const double r = std::abs(c(i, j)) / std::sqrt(c(j, j) * c(i, i));
      if (!std::isfinite(r)) return std::nullopt;
      if (r > maximum) maximum = r;
    }
  }
  return maximum;
}

CandidateDecision candidate_decision(double candidate_rwp, const std::optional<LeBailCovariance>& covariance,
                                     const ProfileEstimationOptions& options, std::size_t parameter_count,
                                     double previous_rwp) {
  const double absolute = previous_rwp - candidate_rwp;
  // Positive means the candidate fits better: from 0.10 to 0.08 is 0.02 absolute and 0.2 relative.
  // The smallest normal double as a floor keeps a previous Rwp of zero from dividing by zero.
  const double relative = absolute / std::max(std::abs(previous_rwp), std::numeric_limits<double>::min());
  // With a threshold of 0 an unchanged Rwp passes and any worsening is rejected.
  if (!(absolute >= options.minimum_absolute_rwp_improvement)) {
    return {false, fmt::format("rejected: absolute Rwp improvement {} is below {}", six_decimals(absolute),
                               six_decimals(options.minimum_absolute_rwp_improvement))};
  }
  if (!(relative >= options.minimum_relative_rwp_improvement)) {
    return {false, fmt::format("rejected: relative Rwp improvement {} is below {}", six_decimals(relative),
                               six_decimals(options.minimum_relative_rwp_improvement))};
  }
  if (!covariance) return {false, "rejected: candidate covariance is not identifiable"};
  // A covariance of another order does not describe exactly the terms this rung freed, so its
  // correlations are not consulted.
  if (covariance->dimension != parameter_count) {
    return {false, "rejected: candidate covariance dimension is inconsistent"};
  }
  const std::optional<double> maximum = covariance_maximum_correlation(covariance);
  if (!maximum) return {false, "rejected: candidate covariance has a non-positive variance"};
  // A correlation equal to the limit is still accepted.
  if (*maximum > options.maximum_absolute_correlation) {
    return {false, fmt::format("rejected: maximum absolute correlation {} exceeds {}", six_decimals(*maximum),
                               six_decimals(options.maximum_absolute_correlation))};
  }
  return {true, fmt::format("accepted: relative Rwp improvement {}, maximum absolute correlation {}",
                            six_decimals(relative), six_decimals(*maximum))};
}

}  // namespace velkarinth::workflows
