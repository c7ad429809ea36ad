// What the complete CW Rietveld solver shares with its callers: the
// validated refinement options, and the small kernels it calls: conjugate
// gradients on the damped normal equations (a prepared free linearization,
// or products through the objective charged to the evaluation budget), the
// charging itself, a runtime stop as a termination reason, the reflection
// changes of a regenerated phase, the two comparisons of parameter lists a
// resumed run makes and the two vector operations of its trial points.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "workflows/refinement/option_rules.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/rietveld/rietveld_free_linearization.hpp"
#include "workflows/rietveld/rietveld_general_objective.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/rietveld/rietveld_refinement_error.hpp"

namespace velkarinth::workflows {

struct RietveldRefinementOptions {
  RietveldCalculationOptions calculation;
  RefinementLimits limits;
  std::uint64_t min_iterations = 1;
  double objective_tolerance = 0.0;
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;
  double damping_decrease = 0.0;
  double cg_tolerance = 0.0;
  std::uint64_t max_cg_iterations = 1;
  double max_scaled_parameter_step = 0.0;
  std::uint64_t max_backtracks = 0;

  // The calculation options first (Rietveld "Rietveld calculation options
  // are invalid", whatever the cause); then OptionsInvalid for the first
  // broken rule of broken_rule().
  std::expected<void, RietveldRefinementError> validate() const;
  // After the calculation options: the damped solvers' rules
  // (broken_damped_solver_rule), max_cg_iterations >= 1, cg_tolerance and
  // max_scaled_parameter_step finite and > 0; the first broken one named as
  // "min_iterations (5) exceeds max_iterations (3)".
  BrokenRule broken_rule() const;
};

struct ConjugateGradientSolution {
  std::vector<double> solution;
  std::uint64_t iterations = 0;
};

// A·p of a symmetric operator; the result must have p's length.
using NormalOperatorProduct =
    std::function<std::expected<std::vector<double>, RietveldRefinementError>(std::span<const double>)>;

// The damped normal operator of the solver's current linearization, λ the
// damping: a prepared free linearization's (AᵀA + λI)p, nothing charged; or
// Dᵀ·N(D·p) + λp with D the derivative matrix of the physical parameters by
// the free ones and N the objective's undamped normal product, which charges
// two evaluations to the runtime first when the objective holds no dense
// structural Jacobian. The referenced objects must outlive the operator.
class RietveldNormalOperator {
 public:
  static RietveldNormalOperator prepared(const PreparedGeneralFreeLinearization& linearization, double damping) {
    return RietveldNormalOperator(&linearization, nullptr, nullptr, nullptr, damping);
  }
  static RietveldNormalOperator product(const PreparedGeneralRietveldObjective& objective,
                                        const RowMajorMatrix& derivative_matrix, double damping,
                                        RefinementRuntimeBase& runtime) {
    return RietveldNormalOperator(nullptr, &objective, &derivative_matrix, &runtime, damping);
  }

  // GeneralObjective for a failing product, Runtime for a stop or failure
  // while charging. Running out of memory throws std::bad_alloc, which the
  // solver maps to the Rietveld allocation failure.
  std::expected<std::vector<double>, RietveldRefinementError> apply(std::span<const double> p) const;

 private:
  RietveldNormalOperator(const PreparedGeneralFreeLinearization* linearization,
                         const PreparedGeneralRietveldObjective* objective, const RowMajorMatrix* derivative_matrix,
                         RefinementRuntimeBase* runtime, double damping)
      : linearization_(linearization),
        objective_(objective),
        derivative_matrix_(derivative_matrix),
        runtime_(runtime),
        damping_(damping) {}

  const PreparedGeneralFreeLinearization* linearization_;
  const PreparedGeneralRietveldObjective* objective_;
  const RowMajorMatrix* derivative_matrix_;
  RefinementRuntimeBase* runtime_;
  double damping_;
};

// Unpreconditioned conjugate gradients for A·x = rhs from x = 0, stopping when
// ‖r‖ <= cg_tolerance·max(1, ‖rhs‖) (before any product when rhs already
// meets it) or after max_cg_iterations without a flag. NotPositiveDefinite
// when p·Ap is not finite and > 0, NonFinite when r·r overflows; an operator
// failure is returned as it is. Running out of memory throws std::bad_alloc,
// which the solver maps to the Rietveld allocation failure.
std::expected<ConjugateGradientSolution, RietveldRefinementError> conjugate_gradient(
    std::span<const double> rhs, std::uint64_t max_cg_iterations, double cg_tolerance,
    const NormalOperatorProduct& apply);
std::expected<ConjugateGradientSolution, RietveldRefinementError> conjugate_gradient(
    std::span<const double> rhs, std::uint64_t max_cg_iterations, double cg_tolerance,
    const RietveldNormalOperator& normal_operator);

// `count` operator products charged one at a time: the boundary check, then
// one more evaluation (CounterOverflow past the largest count).
std::expected<void, RuntimeError> reserve_products(RefinementRuntimeBase& runtime, std::uint64_t count);

// A stop (a reached limit or a cancellation) as its termination reason;
// every other runtime error as Message with the runtime's text.
std::expected<TerminationReason, RietveldRefinementError> normal_stop(const RuntimeError& error);

// The reflections `after` gained (in its order) and `before` lost (in
// before's order), with the count of identifiers in both; nothing when the
// two lists hold the same identifiers.
std::optional<RietveldTopologyChange> topology_change(const RietveldPhase& before, const RietveldPhase& after);

// Same length and, position by position, equal keys and values bit for bit
// (0 and −0 differ).
bool parameter_values_match(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b);
// Same length and, position by position, everything but the value: key,
// unit, bounds as numbers (−0 equals 0, NaN never matches), scale bit for
// bit and the refine flag.
bool parameter_contract_matches(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b);

// y[r] = Σ_c M[r][c]·x[c] for every whole row r of the row-major matrix
// (M's columns at least 1).
std::vector<double> forward_product(const RowMajorMatrix& matrix, std::span<const double> x);
// z[c] = Σ_r M[r][c]·v[r] over the first min(rows, v.size()) rows, one value
// per column.
std::vector<double> transpose_product(const RowMajorMatrix& matrix, std::span<const double> v);

// x[i] + s·d[i] over the shorter length.
std::vector<double> scaled_sum(std::span<const double> x, double s, std::span<const double> d);
// −v[i] by flipping the sign bit (−0 and NaN payloads flip too).
std::vector<double> negated(std::span<const double> v);

}  // namespace velkarinth::workflows
