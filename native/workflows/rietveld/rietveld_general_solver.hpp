// The complete CW Rietveld refinement of one histogram: damped Gauss-Newton
// (Levenberg-Marquardt) steps on half the χ² over the selected parameters
// under constraints, a direct or conjugate-gradient step, backtracking
// trials and a convergence test by single-coordinate quadratic models; a
// checkpoint after every accepted step from which a run resumes exactly,
// progress events, and rank, correlations and covariance at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_request.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {

using RietveldGeneralRuntime = RefinementRuntime<RietveldGeneralCheckpoint>;

struct RietveldGeneralRefinementResult {
  RietveldInput input;                      // the final accepted state
  RietveldGeneralCheckpoint checkpoint;     // its objective and damping are the result's
  std::optional<std::uint64_t> jacobian_rank;
  RietveldCalculation calculation;          // residual statistics with the final free count
  ParameterSet parameters;                  // refined values
  std::vector<ParameterKey> free_keys;      // of the final constraint transform
  std::vector<RietveldIterationRecord> history;  // a resumed checkpoint's records included
  std::optional<RowMajorMatrix> covariance;
  std::vector<RietveldParameterCorrelation> unresolved_correlations;
  std::uint64_t evaluations = 0;            // the runtime's count at the end
  TerminationReason termination_reason = TerminationReason::MaxIterations;
};

// The refinement of the request on the caller's runtime (its sinks receive
// the events and every accepted checkpoint). A checkpoint must pass
// validate_for this request, carry the options' profile accuracy and meet an
// untouched runtime. A pattern without an included non-zero observation ends
// before the first iteration with "no_observations".
std::expected<RietveldGeneralRefinementResult, RietveldGeneralRefinementError> refine_general_rietveld_with_runtime(
    const RietveldRequest& request, const RietveldGeneralCheckpoint* checkpoint, RietveldGeneralRuntime& runtime);

// The same on a runtime of the options' limits and the token, without sinks.
std::expected<RietveldGeneralRefinementResult, RietveldGeneralRefinementError> refine_general_rietveld(
    const RietveldRequest& request, const RietveldGeneralCheckpoint* checkpoint,
    std::optional<CancellationToken> cancellation);

}  // namespace velkarinth::workflows
