// The CW Pawley input as a kind of the generic Pawley solver (its evaluation,
// width rows, support guards and σ per sample) and the CW entry of a Pawley
// refinement.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/pawley_checkpoint.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_evaluation.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/pawley/pawley_result.hpp"
#include "workflows/pawley/pawley_support.hpp"
#include "workflows/pawley/pawley_width_rows.hpp"
#include "workflows/refinement/refinement_runtime.hpp"

namespace velkarinth::workflows {

// A stateless adapter: each function receives the input it works on and either reads a field or
// forwards to the CW routine, unpacking the options that routine needs. Errors of those routines
// pass through untouched. Code that uses the generic solver with PawleyInput must see this
// specialisation first, or the primary template would be chosen.
template <>
struct PawleyProblemTraits<PawleyInput> {
  using Evaluation = PawleyEvaluation;
  using Guards = SupportGuards;

  static std::expected<void, PawleyError> validate(const PawleyInput& input) { return input.validate(); }
  static const ParameterSet& parameters(const PawleyInput& input) { return input.parameters; }
  static const std::vector<Constraint>& constraints(const PawleyInput& input) { return input.constraints; }
  static std::expected<Evaluation, PawleyError> evaluate(const PawleyInput& input, std::span<const double> free,
                                                         const PawleyOptions& options) {
    // The last argument ties the storage of the evaluation to the solver: it is true only for the
    // Dense kind, so a new solver kind gets the other storage unless this comparison is extended.
    return evaluate_pawley_with_storage(input, free, options.use_uncertainty, options.max_elements,
                                        options.support_fwhm, options.solver == PawleySolverKind::Dense);
  }
  // `rows` belongs to the caller and is extended in place; only success or the error is returned.
  static std::expected<void, PawleyError> append_width_rows(const PawleyInput& input, const ParameterValues& values,
                                                            const RowMajorMatrix& derivatives,
                                                            std::span<const double> column_scales,
                                                            std::span<const double> positions,
                                                            InequalitySystem& rows) {
    return append_cw_width_rows(input, values, derivatives, column_scales, positions, rows);
  }
  static std::expected<std::optional<Guards>, PawleyError> support_guard(const PawleyInput& input,
                                                                         const ConstraintTransform& transform,
                                                                         std::span<const double> free,
                                                                         const Evaluation& evaluation,
                                                                         const PawleyOptions& options) {
    // The namespace qualifier is needed: inside this struct the plain name finds the member, which
    // hides the free function and takes other arguments.
    return workflows::support_guard(input, transform, free, evaluation, options.support_fwhm,
                                    options.use_uncertainty);
  }
  // The system is taken by value and moved on, so a caller that still needs its rows must pass a
  // copy.
  static InequalitySystem constrain(const Guards& guards, InequalitySystem rows,
                                    std::span<const double> column_scales) {
    return guards.constrain(std::move(rows), column_scales);
  }
  // Copies the gradient and margin of each guard in the order of `guards.guards`, so row i belongs
  // to guard i; no guards give an empty list.
  static std::vector<GuardRow> guard_rows(const Guards& guards) {
    std::vector<GuardRow> rows;
    for (const SupportGuard& guard : guards.guards) rows.push_back({guard.gradient, guard.margin_deg});
    return rows;
  }
  // Works on `free` in place, so a caller that may have to go back to the earlier point must keep
  // its own copy.
  static std::expected<void, PawleyError> retract(const Guards& guards, const PawleyInput& input,
                                                  const ConstraintTransform& transform, std::vector<double>& free) {
    return guards.retract(input, transform, free);
  }
  static std::expected<std::optional<SupportWindows>, PawleyError> support_membership(
      const PawleyInput& input, const ConstraintTransform& transform, std::span<const double> free,
      std::span<const double> positions, const PawleyOptions& options) {
    // Qualified for the same reason as in support_guard. Only the support width is taken from the
    // options.
    return workflows::support_membership(input, transform, free, positions, options.support_fwhm);
  }
  // Empty when the pattern has no uncertainties. Otherwise `sample` must be a valid index into
  // them, as the access is by plain subscript. The answer depends on the pattern alone, not on
  // options.use_uncertainty.
  static std::optional<double> sample_uncertainty(const PawleyInput& input, std::size_t sample) {
    if (!input.pattern.uncertainty()) return std::nullopt;
    return (*input.pattern.uncertainty())[sample];
  }
  // True exactly when sample_uncertainty yields values.
  static bool has_uncertainties(const PawleyInput& input) { return input.pattern.uncertainty().has_value(); }
};

// Placed after the specialisation so that a missing or mismatched member stops the build here
// instead of deep inside the solver's templates.
static_assert(PawleyProblem<PawleyInput>);

using CwPawleyCheckpoint = PawleyCheckpoint<PawleyInput>;
using CwPawleyResult = PawleyResult<PawleyInput>;
using CwPawleyRuntime = RefinementRuntime<CwPawleyCheckpoint>;

// The generic solver over a CW input; its result or error unchanged.
std::expected<CwPawleyResult, PawleyError> refine_pawley_with_runtime(const PawleyInput& input,
                                                                      const PawleyOptions& options,
                                                                      std::optional<CwPawleyCheckpoint> checkpoint,
                                                                      CwPawleyRuntime& runtime);

}  // namespace velkarinth::workflows
