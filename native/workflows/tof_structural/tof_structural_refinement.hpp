// The structural TOF refinement over several banks: damped Gauss-Newton
// (Levenberg) steps in scaled coordinates from the normal matrix assembled
// column by column out of the objective's normal products, each step clipped
// and halved until it lowers ½ Σ χ²; under a refinement runtime, resumable
// from its checkpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/option_rules.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/tof_structural/tof_structural_checkpoint.hpp"
#include "workflows/tof_structural/tof_structural_objective.hpp"

namespace velkarinth::workflows {

struct StructuralTofMultiBankRefinementOptions {
  RefinementLimits limits;
  std::uint64_t min_iterations = 1;  // 1 ≤ min_iterations ≤ limits.max_iterations
  std::uint64_t max_backtracks = 0;  // 0: only the full step
  double objective_tolerance = 0.0;  // the six numbers finite and > 0
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;  // > 1
  double damping_decrease = 0.0;  // < 1
  double max_scaled_parameter_step = 0.0;

  // InvalidOptions on the first broken rule of broken_rule(): the damped
  // solvers' rules (broken_damped_solver_rule), then
  // max_scaled_parameter_step finite and > 0.
  static std::expected<StructuralTofMultiBankRefinementOptions, StructuralTofMultiBankRefinementError> create(
      RefinementLimits limits, std::uint64_t min_iterations, std::uint64_t max_backtracks,
      double objective_tolerance, double parameter_tolerance, double initial_damping, double damping_increase,
      double damping_decrease, double max_scaled_parameter_step);
  std::expected<void, StructuralTofMultiBankRefinementError> validate() const;
  // The first broken rule, named as "min_iterations (5) exceeds
  // max_iterations (3)".
  BrokenRule broken_rule() const;

  friend bool operator==(const StructuralTofMultiBankRefinementOptions&,
                         const StructuralTofMultiBankRefinementOptions&) = default;
};

struct StructuralTofMultiBankRefinementResult {
  StructuralTofMultiBankInput input;  // the final accepted request
  StructuralTofMultiBankCheckpoint checkpoint;
  StructuralTofMultiBankCalculation calculation;  // of the final state
  ParameterSet parameters;
  std::vector<StructuralTofMultiBankIterationRecord> history;  // resumed ones included
  std::uint64_t evaluations = 0;
  TerminationReason termination_reason = TerminationReason::MaxIterations;
};

using StructuralTofMultiBankRuntime = RefinementRuntime<StructuralTofMultiBankCheckpoint>;

// Evaluations: one per gradient, one per normal-matrix column, one per trial
// and one at the finish. A run with no included point in any bank ends at
// once with "no_observations". A trial whose values the layout or the engine
// refuses is a rejected trial. The iterations' calculations read the
// runtime's cancellation before each reflection and stop part way for it; a
// cancelled run that accepted no step of its own spends no evaluation on its
// finish and returns its state without a calculation (every bank's patterns
// and residuals empty, the objective 0).
std::expected<StructuralTofMultiBankRefinementResult, StructuralTofMultiBankRefinementError>
refine_structural_tof_multibank_with_runtime(const StructuralTofMultiBankInput& request,
                                             const StructuralTofMultiBankRefinementOptions& options,
                                             const StructuralTofMultiBankCheckpoint* checkpoint,
                                             StructuralTofMultiBankRuntime& runtime);

// The same with a runtime of the options' limits and no sinks.
std::expected<StructuralTofMultiBankRefinementResult, StructuralTofMultiBankRefinementError>
refine_structural_tof_multibank(const StructuralTofMultiBankInput& request,
                                const StructuralTofMultiBankRefinementOptions& options,
                                const StructuralTofMultiBankCheckpoint* checkpoint,
                                std::optional<CancellationToken> cancellation);

}  // namespace velkarinth::workflows
