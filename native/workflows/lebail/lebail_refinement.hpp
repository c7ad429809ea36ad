// The CW Le Bail run. Each iteration partitions the observed counts among
// the reflections, refits a background whose basis does not depend on its
// coefficients by linear least squares, takes one damped Gauss-Newton step
// on the free parameters (halved until χ² decreases, or given up),
// regenerates lattice-driven reflection lists, and records the iteration
// with a checkpoint and an event; every iteration is accepted as a whole.
// The run ends on convergence, at the iteration limit or at a stop of its
// refinement runtime, and resumes from a checkpoint as if it had not
// stopped.
#pragma once

#include <expected>
#include <optional>

#include "workflows/lebail/lebail_checkpoint.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_result.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::workflows {

// A runtime of its own: no run-time limit, max_iterations from the options,
// max_iterations × (max_profile_backtracks + 2) + 1 evaluations (the first
// two sizes checked for overflow before the options), one consecutive
// rejection, and the caller's cancellation token, if any.
std::expected<LeBailResult, LeBailError> refine_lebail(const LeBailInput& input, const LeBailOptions& options,
                                                       const LeBailCheckpoint* checkpoint = nullptr,
                                                       std::optional<CancellationToken> cancellation = std::nullopt);

// On the caller's runtime, whose sinks receive the events and the accepted
// checkpoints. A pattern without a weighted observation (no included point,
// or every included observation 0) ends at once with "no_observations".
std::expected<LeBailResult, LeBailError> refine_lebail_with_runtime(const LeBailInput& input,
                                                                    const LeBailOptions& options,
                                                                    const LeBailCheckpoint* checkpoint,
                                                                    LeBailRuntime& runtime);

// The iterations from state.next_iteration; the state is left at the last
// completed iteration whatever the outcome. The state must hold the
// calculation of its model, already made (it is counted here).
std::expected<TerminationReason, LeBailError> run_lebail_iterations(const LeBailInput& input,
                                                                    const LeBailOptions& options,
                                                                    LeBailWorkingState& state,
                                                                    LeBailRuntime& runtime);

}  // namespace velkarinth::workflows
