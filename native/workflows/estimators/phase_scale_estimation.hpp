// Starting phase scales of a CW Rietveld input: every phase's pattern at unit
// scale, then observed − background ≈ Σ_k scale_k · pattern_k over the
// included points by non-negative least squares (the active-set method of
// Lawson & Hanson, Solving Least Squares Problems, 1974, ch. 23), each
// passive sub-problem by a singular value decomposition.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workflows/estimators/phase_scale_estimation_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::workflows {

struct PhaseScaleEstimationResult {
  RietveldInput input;         // the given input with phase k at scales[k], validated
  std::vector<double> scales;  // input phase order; finite, >= 0
  std::uint64_t included_points = 0;
  std::uint64_t active_phases = 0;  // scales > 0
  std::uint64_t iterations = 0;     // least-squares sub-problems solved
  double objective = 0.0;           // ‖A·x − b‖² at the solution
};

// Rows r are the included points j in grid order, weighted by 1/σ_j when
// the options use uncertainties and the pattern has them:
// A[r][k] = pattern_k[j] / σ_j, b[r] = (observed[j] − background[j]) / σ_j.
// One pattern calculation; the given input is never changed.
std::expected<PhaseScaleEstimationResult, PhaseScaleEstimationError> estimate_initial_phase_scales(
    const RietveldInput& input, const RietveldCalculationOptions& options);

struct NonNegativeSolution {
  std::vector<double> x;
  std::uint64_t solves = 0;  // sub-problems solved
};

// min ‖A·x − b‖² subject to x >= 0, from x = 0, with AᵀA and Aᵀb formed once.
// An index enters the passive set while its gradient entry exceeds
// 1e-12 · max(1, max |Aᵀb|) (the largest first, the lower index on ties);
// singular values up to 2.220446049250313e-16 (absolute) count as zero, so
// a rank-deficient sub-problem takes its minimum-norm solution. At most
// 10·p² + 10 sub-problems (NotConverged past them; AllocationOverflow when
// that count overflows); SolveFailed for a non-finite sub-problem solution
// or when b does not have a row of A's count.
std::expected<NonNegativeSolution, PhaseScaleEstimationError> solve_non_negative_least_squares(
    const Eigen::MatrixXd& a, const Eigen::VectorXd& b);

}  // namespace velkarinth::workflows
