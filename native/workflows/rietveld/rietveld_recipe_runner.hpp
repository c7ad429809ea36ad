// Running a Rietveld recipe: the complete solver once per stage, each stage
// on the refined input of the previous one with a fresh runtime, covariance
// only in the last stage, until a stage ends for a reason it does not
// accept; one event sink and one checkpoint sink shared by every stage.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/refinement_event.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_recipe.hpp"
#include "workflows/rietveld/rietveld_recipe_error.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {

struct RietveldStageResult {
  RietveldStage stage;  // as the recipe holds it
  RietveldGeneralRefinementResult result;
  double rwp_before = 0.0;  // of the state the stage started from
  bool accepted = false;    // the termination reason is one the stage accepts
};

struct RietveldWorkflowResult {
  RietveldRecipe recipe;
  std::vector<RietveldStageResult> stages;  // in run order, ending with a rejected stage if one was
  bool completed = false;                   // every stage ran and the last was accepted
};

// Copies share one record: a mutex, the caller's sink (the slot empties when
// the sink fails) and a poisoned flag set when the sink threw while called,
// after which every call returns "Rietveld recipe event sink lock is
// poisoned". Calls through any copy run one at a time.
class SharedEventSink final : public RefinementEventSink {
 public:
  explicit SharedEventSink(std::unique_ptr<RefinementEventSink> sink);
  std::expected<void, std::string> emit(const RefinementEvent& event) override;

 private:
  struct Record {
    std::mutex mutex;
    std::unique_ptr<RefinementEventSink> sink;
    bool poisoned = false;
  };
  std::shared_ptr<Record> record_;
};

// The same for accepted states; the sink stays installed after a failure,
// which ends the run. A thrown sink leaves "Rietveld recipe checkpoint sink
// lock is poisoned".
class SharedCheckpointSink final : public CheckpointSink<RietveldGeneralCheckpoint> {
 public:
  explicit SharedCheckpointSink(std::unique_ptr<CheckpointSink<RietveldGeneralCheckpoint>> sink);
  std::expected<void, std::string> checkpoint(const RietveldGeneralCheckpoint& state) override;

 private:
  struct Record {
    std::mutex mutex;
    std::unique_ptr<CheckpointSink<RietveldGeneralCheckpoint>> sink;
    bool poisoned = false;
  };
  std::shared_ptr<Record> record_;
};

struct RietveldRecipeSinks {
  std::optional<SharedEventSink> events;
  std::optional<SharedCheckpointSink> checkpoints;
};

// validate_rietveld_recipe, the starting pattern with the base calculation
// options (Rietveld), then per stage: its layout on the current input
// (GeneralParameter), its constraints, the stage's or the base options and
// covariance options (covariance off but in the last stage), a fresh runtime
// with a copy of each shared sink, the events "native Rietveld recipe stage
// started" and "... accepted"/"... rejected" around the solver's, and the
// refinement without a checkpoint (GeneralRefinement). Any error ends the run
// and drops the results of earlier stages; a rejected stage ends it with
// `completed` false.
std::expected<RietveldWorkflowResult, RietveldRecipeError> run_rietveld_recipe_with_sinks(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe, const RietveldRefinementOptions& base_options,
    const RietveldCovarianceOptions& base_covariance, std::optional<CancellationToken> cancellation,
    const std::optional<RietveldRecipeSinks>& sinks);

std::expected<RietveldWorkflowResult, RietveldRecipeError> run_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe, const RietveldRefinementOptions& base_options,
    const RietveldCovarianceOptions& base_covariance, std::optional<CancellationToken> cancellation);

}  // namespace velkarinth::workflows
