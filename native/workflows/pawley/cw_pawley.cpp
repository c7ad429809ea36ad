/*
 * Hands a CW refinement to the generic solver, which takes its CW behaviour from the
 * PawleyProblemTraits specialisation for PawleyInput; the checkpoint is moved along, and the
 * result or error comes back as it is.
 */
#include "workflows/pawley/cw_pawley.hpp"

#include "workflows/pawley/pawley_solver.hpp"

namespace velkarinth::workflows {

std::expected<CwPawleyResult, PawleyError> refine_pawley_with_runtime(const PawleyInput& input,
                                                                      const PawleyOptions& options,
                                                                      std::optional<CwPawleyCheckpoint> checkpoint,
                                                                      CwPawleyRuntime& runtime) {
  return refine_problem_with_runtime(input, options, std::move(checkpoint), runtime);
}

}  // namespace velkarinth::workflows
