// Why a refinement ended: the ten termination reasons with the names that
// results, progress diagnostics and stored records use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkarinth::workflows {

enum class TerminationReason : std::uint8_t {
  Converged = 0,
  MaxIterations = 1,       // the runtime's iteration limit
  NoObservations = 2,
  NumericalFailure = 3,
  Cancelled = 4,           // the runtime: a cancellation was requested
  MaxRuntime = 5,          // the runtime's run-time limit
  MaxEvaluations = 6,      // the runtime's model-evaluation limit
  Stagnated = 7,
  Diverged = 8,
  RepeatedRejections = 9,  // the runtime's consecutive-rejection limit
};

// "converged", "max_iterations", "no_observations", "numerical_failure",
// "cancelled", "max_runtime", "max_evaluations", "stagnated", "diverged",
// "repeated_rejections".
std::string_view name(TerminationReason reason);
// The reason of that exact name, or nothing.
std::optional<TerminationReason> find_termination_reason(std::string_view name);

}  // namespace velkarinth::workflows
