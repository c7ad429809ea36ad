// The TOF Pawley input as a kind of the generic Pawley solver — its
// evaluation, σ per sample across the banks, no width rows and no support
// guards — and the TOF entry of a Pawley refinement.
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
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/pawley/pawley_result.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/tof_pawley/tof_pawley_evaluation.hpp"
#include "workflows/tof_pawley/tof_pawley_input.hpp"

namespace velkarinth::workflows {

// A TOF problem has no peak-support guards; the solver never receives one.
struct TofPawleyNoGuards {};

template <>
struct PawleyProblemTraits<TofPawleyInput> {
  using Evaluation = PawleyEvaluation;
  using Guards = TofPawleyNoGuards;

  static std::expected<void, PawleyError> validate(const TofPawleyInput& input) { return input.validate(); }
  static const ParameterSet& parameters(const TofPawleyInput& input) { return input.parameters; }
  static const std::vector<Constraint>& constraints(const TofPawleyInput& input) { return input.constraints; }
  static std::expected<Evaluation, PawleyError> evaluate(const TofPawleyInput& input, std::span<const double> free,
                                                         const PawleyOptions& options) {
    return evaluate_tof_pawley(input, free, options);
  }
  static std::expected<Evaluation, PawleyError> evaluate(const TofPawleyInput& input, std::span<const double> free,
                                                         const PawleyOptions& options,
                                                         const execution::ExecutionContext& execution) {
    return evaluate_tof_pawley(input, free, options, execution);
  }
  // The bound rows are the whole system.
  static std::expected<void, PawleyError> append_width_rows(const TofPawleyInput&, const ParameterValues&,
                                                            const RowMajorMatrix&, std::span<const double>,
                                                            std::span<const double>, InequalitySystem&) {
    return {};
  }
  static std::expected<std::optional<Guards>, PawleyError> support_guard(const TofPawleyInput&,
                                                                         const ConstraintTransform&,
                                                                         std::span<const double>, const Evaluation&,
                                                                         const PawleyOptions&) {
    return std::optional<Guards>();
  }
  static InequalitySystem constrain(const Guards&, InequalitySystem rows, std::span<const double>) { return rows; }
  static std::vector<GuardRow> guard_rows(const Guards&) { return {}; }
  static std::expected<void, PawleyError> retract(const Guards&, const TofPawleyInput&, const ConstraintTransform&,
                                                  std::vector<double>&) {
    return {};
  }
  static std::expected<std::optional<SupportWindows>, PawleyError> support_membership(
      const TofPawleyInput&, const ConstraintTransform&, std::span<const double>, std::span<const double>,
      const PawleyOptions&) {
    return std::optional<SupportWindows>();
  }
  // σ of the owning bank's pattern at the local index; none when that bank
  // has no uncertainties.
  static std::optional<double> sample_uncertainty(const TofPawleyInput& input, std::size_t sample);
  // Every bank carries σ.
  static bool has_uncertainties(const TofPawleyInput& input);
};

static_assert(PawleyProblem<TofPawleyInput>);

using TofPawleyCheckpoint = PawleyCheckpoint<TofPawleyInput>;
using TofPawleyResult = PawleyResult<TofPawleyInput>;
using TofPawleyRuntime = RefinementRuntime<TofPawleyCheckpoint>;

// The generic solver over a TOF input; its result or error unchanged.
std::expected<TofPawleyResult, PawleyError> refine_tof_pawley_with_runtime(
    const TofPawleyInput& input, const PawleyOptions& options, std::optional<TofPawleyCheckpoint> checkpoint,
    TofPawleyRuntime& runtime);

}  // namespace velkarinth::workflows
