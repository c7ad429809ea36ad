// PawleyResult: the outcome of a Pawley refinement over its input kind — the
// termination reason with the run's counters, the rank of the final design,
// the parameters on a bound and whether a width row is active, and the
// Gaussian covariance of the free variables or the reason why none is given,
// with the final evaluation and checkpoint.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "execution/execution_policy.hpp"
#include "workflows/pawley/active_bounds.hpp"
#include "workflows/pawley/banded_step.hpp"
#include "workflows/pawley/linear_design.hpp"
#include "workflows/pawley/pawley_checkpoint.hpp"
#include "workflows/pawley/pawley_diagnostics.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_inequalities.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/pawley/triangle_spectrum.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::workflows {

template <PawleyProblem Input>
struct PawleyResult {
  TerminationReason termination_reason = TerminationReason::Converged;
  std::optional<std::size_t> rank;  // of the final dense design; absent on the matrix-free path and when cancelled
  PawleyDiagnostics diagnostics;
  std::size_t observed_free_parameters = 0;  // free variables minus inactive columns
  std::vector<std::size_t> active_bounds;    // set positions of refined parameters on a bound
  bool active_width_bounds = false;          // a width row holds with |h| <= 1e-9
  std::optional<std::string> covariance_limitation;  // absent exactly when `covariance` is present
  std::optional<RowMajorMatrix> covariance;          // free × free, in the units of the free vector
  PawleyEvaluationOf<Input> evaluation;
  PawleyCheckpoint<Input> checkpoint;  // its history and free values are published as "history", "free"
};

// The covariance texts of the result, in the order they are tested.
inline constexpr const char* kNoFreeParameters = "no free parameters";
inline constexpr const char* kMatrixFreeCovariance = "matrix-free solve: exact rank and full covariance not computed";
inline constexpr const char* kSupportBoundaryCovariance = "hard-support boundary: Gaussian covariance omitted";
inline constexpr const char* kRankDeficientCovariance = "rank deficient or unobserved free columns";
inline constexpr const char* kBoundActiveCovariance = "bound-active solution: Gaussian covariance omitted";
inline constexpr const char* kCancelledCovariance = "cancelled before the rank and covariance were computed";
inline constexpr const char* kNotConvergedCovariance = "refinement did not converge";
inline constexpr const char* kNoDegreesOfFreedom = "nonpositive residual degrees of freedom";

// A row after the first `bound_rows` of `system` whose value lies within
// 1e-9 of zero.
bool has_active_width_row(const InequalitySystem& system, std::size_t bound_rows);

// The number of finite bounds (lower and upper each) of the parameters that
// depend on the free variables.
std::size_t refined_bound_count(const ParameterSet& parameters, const RowMajorMatrix& derivatives);

// The column-scaled design D (samples × free) as the triangle R of its
// banded row-wise QR (RᵀR = DᵀD) with D's singular values; nothing when the
// stop flag of `context` was set before the work or between two of its
// pieces (triangle_spectrum.hpp).
struct DesignSpectrum {
  BandedFactor factor;
  Eigen::VectorXd singular_values;  // decreasing
};
std::expected<std::optional<DesignSpectrum>, PawleyError> design_spectrum(
    const Eigen::MatrixXd& design, const execution::ExecutionContext& context = {});

// s²·(DᵀD)⁻¹ converted back to the free variables: cov[i][j] = s²·Σ_ij /
// (c_i·c_j) with Σ = (RᵀR)⁻¹; NoValues when RᵀR is singular, Stopped when
// the stop flag of `context` was set between two rows of the recurrence.
std::expected<RowMajorMatrix, SpectrumFailure> scaled_covariance(const DesignSpectrum& spectrum,
                                                                 std::span<const double> column_scales, double s2,
                                                                 const execution::ExecutionContext& context = {});

// The result of the final state: the design of the final evaluation (no
// frozen column), the values and derivative matrix of the final free
// values, active bounds and width rows, then rank and covariance (dense
// design only) or the first limitation that applies. The counters are left
// for the caller to fill.
//
// The decomposition of the dense design reads the stop flag of `context`
// (the run's cancellation) between pieces of bounded work: once it stops, the
// run keeps its termination reason, as the result of a CW Rietveld run whose
// diagnostics a cancellation stopped does, and has no rank and no covariance,
// whose limitation says why; with the flag clear every bit is the same.
template <PawleyProblem Input>
std::expected<PawleyResult<Input>, PawleyError> result(const Input& input, const PawleyOptions& options,
                                                       PawleyCheckpoint<Input> checkpoint,
                                                       PawleyEvaluationOf<Input> evaluation,
                                                       TerminationReason termination_reason,
                                                       const execution::ExecutionContext& context = {}) {
  using Traits = PawleyProblemTraits<Input>;
  std::optional<std::size_t> rank;
  std::size_t observed_free_parameters = 0;
  std::vector<std::size_t> active_bounds;
  bool active_width_bounds = false;
  std::optional<std::string> limitation;
  std::optional<RowMajorMatrix> covariance;
  {
    auto design = make_linear_design(input, evaluation, options.use_uncertainty, {});
    if (!design) return std::unexpected(std::move(design.error()));
    const std::vector<double>& scales = design->column_scales();
    auto transform = ConstraintTransform::create(Traits::parameters(input), Traits::constraints(input));
    if (!transform) return std::unexpected(PawleyError::from(transform.error()));
    const auto values = transform->unpack(checkpoint.free, false);
    if (!values) return std::unexpected(PawleyError::from(values.error()));
    const auto derivatives = transform->derivative_matrix();
    if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
    const ParameterSet& parameters = transform->parameters();
    for (std::size_t k = 0; k < parameters.size(); ++k) {
      if (is_at_active_bound(k, parameters.specs()[k], *values, *derivatives)) active_bounds.push_back(k);
    }
    const std::size_t bound_rows = refined_bound_count(parameters, *derivatives);
    const std::span<const double> positions = evaluation.positions;
    const auto rows = inequalities(input, *transform, checkpoint.free, scales, positions);
    if (!rows) return std::unexpected(rows.error());
    active_width_bounds = has_active_width_row(*rows, bound_rows);

    const std::size_t free_count = checkpoint.free.size();
    const std::span<const std::size_t> inactive = evaluation.inactive_columns;
    if (free_count == 0) {
      rank = 0;
      limitation = kNoFreeParameters;
    } else if (!design->dense_design()) {
      observed_free_parameters = free_count - inactive.size();
      limitation = kMatrixFreeCovariance;
    } else {
      // A cancelled run's end skips the decomposition of its design, which
      // takes seconds for thousands of reflections, and a cancellation stops
      // one under way: its rank is left absent, and so is its covariance.
      std::optional<DesignSpectrum> spectrum;
      bool stopped = false;
      if (termination_reason != TerminationReason::Cancelled) {
        auto made = design_spectrum(*design->dense_design(), context);
        if (!made) return std::unexpected(std::move(made.error()));
        spectrum = std::move(*made);
        stopped = !spectrum;
      }
      if (spectrum) {
        const Eigen::VectorXd& sigma = spectrum->singular_values;
        const double largest = sigma.size() > 0 ? sigma.cwiseAbs().maxCoeff() : 0.0;
        rank = count_above(std::span<const double>(sigma.data(), static_cast<std::size_t>(sigma.size())),
                           options.rank_tolerance * largest);
      }
      observed_free_parameters = free_count - inactive.size();
      auto guards = Traits::support_guard(input, *transform, checkpoint.free, evaluation, options);
      if (!guards) return std::unexpected(std::move(guards.error()));
      const double reduced_chi_square = evaluation.reduced_chi_square;
      if (*guards) {
        limitation = kSupportBoundaryCovariance;
      } else if (rank && *rank < free_count) {
        limitation = kRankDeficientCovariance;
      } else if (active_width_bounds || !active_bounds.empty()) {
        limitation = kBoundActiveCovariance;
      } else if (stopped) {
        limitation = kCancelledCovariance;
      } else if (termination_reason != TerminationReason::Converged) {
        limitation = kNotConvergedCovariance;
      } else if (!std::isfinite(reduced_chi_square)) {
        limitation = kNoDegreesOfFreedom;
      } else {
        const double s2 = Traits::has_uncertainties(input) && options.use_uncertainty ? 1.0 : reduced_chi_square;
        auto made = scaled_covariance(*spectrum, scales, s2, context);
        if (made) {
          covariance = std::move(*made);
        } else if (made.error() == SpectrumFailure::Stopped) {
          rank.reset();
          limitation = kCancelledCovariance;
        } else {
          limitation = kRankDeficientCovariance;
        }
      }
    }
  }
  return PawleyResult<Input>{termination_reason,
                             rank,
                             PawleyDiagnostics{},
                             observed_free_parameters,
                             std::move(active_bounds),
                             active_width_bounds,
                             std::move(limitation),
                             std::move(covariance),
                             std::move(evaluation),
                             std::move(checkpoint)};
}

}  // namespace velkarinth::workflows
