// The checks and the decision rule of effective-profile estimation: the CW
// profile of a fit evaluated at every reflection and at the grid ends, the
// largest correlation of a fit's covariance, and whether a candidate rung
// improves Rwp enough with a covariance that identifies its parameters.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "workflows/estimators/profile_estimation.hpp"
#include "workflows/estimators/profile_estimation_error.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/lebail/lebail_result.hpp"

namespace velkarinth::workflows {

// The profile at every reflection position of every phase (in order), then
// at the first and the last grid value when inside (0, 180); the first
// failure as InvalidFittedProfile.
std::expected<void, ProfileEstimationError> validate_profile_domain(
    std::span<const double> x_deg, const profiles::ConstantWavelengthInstrument& instrument,
    const std::vector<LeBailPhase>& phases);

// max |C_ij| / √(C_ii·C_jj) over i > j: 0 for order 0 or 1, absent without a
// covariance, with a variance that is not positive and finite, a
// non-finite quotient or values that do not fill the order.
std::optional<double> covariance_maximum_correlation(const std::optional<LeBailCovariance>& covariance);

struct CandidateDecision {
  bool accepted = false;
  std::string message;
};

// The candidate's Rwp and covariance over its `parameter_count` free
// parameters against the previous accepted Rwp; the thresholds and the
// correlation limit come from the options. An improvement that is not at
// least its threshold (NaN included) rejects.
CandidateDecision candidate_decision(double candidate_rwp, const std::optional<LeBailCovariance>& covariance,
                                     const ProfileEstimationOptions& options, std::size_t parameter_count,
                                     double previous_rwp);

}  // namespace velkarinth::workflows
