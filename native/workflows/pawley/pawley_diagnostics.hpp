// The counters and timings of one Pawley refinement, in the order in which
// its result publishes them; the driver fills them and the active-set step
// adds its linear solves and face and multiplier times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkarinth::workflows {

struct PawleyDiagnostics {
  std::uint64_t evaluations = 0;        // model evaluations, successful or not
  std::uint64_t linear_iterations = 0;  // candidates of the step models
  std::uint64_t krylov_iterations = 0;  // iterations of the matrix-free solve
  double evaluation_seconds = 0.0;
  double qr_seconds = 0.0;              // forming and factoring the dense augmented system
  double face_seconds = 0.0;            // successful candidates on faces of the active set
  double multiplier_seconds = 0.0;      // multiplier phases of the active-set step
  double diagnostic_seconds = 0.0;      // building the result
  std::optional<std::string> convergence_criterion;
  std::uint64_t backtrack_rejections = 0;
  double last_step_norm = 0.0;          // scaled coordinates
  std::optional<double> projected_gradient_norm;
  std::uint64_t infeasible_trials = 0;
  std::optional<std::string> last_rejected_error;

  friend bool operator==(const PawleyDiagnostics&, const PawleyDiagnostics&) = default;
};

}  // namespace velkarinth::workflows
