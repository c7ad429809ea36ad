/*
 * Runs a recipe stage by stage, each accepted stage handing its refined input to the next, with
 * one event sink and one checkpoint sink serving all stages. The whole recipe is validated before
 * the first calculation. A stage that ends for a reason it does not accept stops the run and
 * returns the results so far, marked incomplete; an error at any step returns the error alone,
 * without the earlier results. The shared sinks keep their state in a mutex-guarded record, so a
 * failure in one stage still shows in the next.
 */
#include "workflows/rietveld/rietveld_recipe_runner.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::workflows {

namespace {

using Error = RietveldRecipeError;

constexpr const char* kEventSinkPoisoned = "Rietveld recipe event sink lock is poisoned";
constexpr const char* kCheckpointSinkPoisoned = "Rietveld recipe checkpoint sink lock is poisoned";

std::unexpected<Error> runtime_failure(RuntimeError error) {
  return std::unexpected(Error::general_refinement(RietveldGeneralRefinementError::runtime(std::move(error))));
}

std::expected<RietveldWorkflowResult, Error> run(const RietveldInput& input, const RietveldParameterSelection& maximum,
                                                 std::span<const std::optional<LatticeBounds>> lattice_bounds,
                                                 std::span<const Constraint> constraints,
                                                 const RietveldRecipe& recipe,
                                                 const RietveldRefinementOptions& base_options,
                                                 const RietveldCovarianceOptions& base_covariance,
                                                 const std::optional<CancellationToken>& cancellation,
                                                 const std::optional<RietveldRecipeSinks>& sinks) {
  if (auto valid = validate_rietveld_recipe(input, maximum, lattice_bounds, constraints, recipe); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RietveldInput current = input;
  // Needed only for the residual that the first stage starts from. It uses the run's calculation
  // options, even if that stage brings its own.
  auto start = calculate_rietveld_pattern(current, base_options.calculation, engine::LocalRows::dropped);
  if (!start) return std::unexpected(Error::rietveld(std::move(start.error())));
  double rwp_before = start->residuals.rwp;

  RietveldWorkflowResult workflow{recipe, {}, false};
  for (std::size_t i = 0; i < recipe.stages.size(); ++i) {
    const RietveldStage& stage = recipe.stages[i];
    // Rebuilt for each stage because `current` changes after every accepted one.
    auto layout = RietveldParameterLayout::create(current, stage.selection, lattice_bounds);
    if (!layout) return std::unexpected(Error::general_parameter(std::move(layout.error())));
    auto kept = stage_constraints(constraints, parameter_keys(*layout), stage.name);
    if (!kept) return std::unexpected(std::move(kept.error()));

    // A stage's options replace the run's as a whole; nothing is merged field by field. The
    // covariance options are copied instead of referenced because they may be changed just below.
    const RietveldRefinementOptions& options = stage.options ? *stage.options : base_options;
    RietveldCovarianceOptions covariance = stage.covariance ? *stage.covariance : base_covariance;
    // Covariance is left to the last stage, even where an earlier stage's own options enable it.
    // With four stages, i = 0 to 2 switch it off and i = 3 keeps its setting.
    if (i + 1 != recipe.stages.size()) {
      covariance.enabled = false;
      if (auto valid = covariance.validate(); !valid) {
        return std::unexpected(Error::general_refinement(std::move(valid.error())));
      }
    }

    // Each stage gets a new runtime with its own limits, while the same cancellation token is
    // passed to all of them.
    auto runtime = RietveldGeneralRuntime::create(options.limits, cancellation);
    if (!runtime) return runtime_failure(std::move(runtime.error()));
    // The runtime takes ownership of its sink, so it receives a copy of the shared handle; the
    // sink behind it survives this stage's runtime.
    if (sinks && sinks->events) runtime->set_event_sink(std::make_unique<SharedEventSink>(*sinks->events));
    if (sinks && sinks->checkpoints) {
      runtime->set_checkpoint_sink(std::make_unique<SharedCheckpointSink>(*sinks->checkpoints));
    }
    if (auto started = runtime->emit(RefinementEventKind::Start, stage.name, "native Rietveld recipe stage started",
                                     {{"recipe", recipe.name}, {"stage_index", std::uint64_t{i}}});
        !started) {
      return runtime_failure(std::move(started.error()));
    }
    // The stage's request takes over the current input, which the stage's
    // result replaces.
    const RietveldRequest request{std::move(current),
                                  stage.selection,
                                  {lattice_bounds.begin(), lattice_bounds.end()},
                                  std::move(*kept),
                                  options,
                                  covariance};
    auto result = refine_general_rietveld_with_runtime(request, nullptr, *runtime);
    if (!result) return std::unexpected(Error::general_refinement(std::move(result.error())));
    // Must be worked out before the result is moved into the workflow below.
    const bool accepted = std::ranges::find(stage.accepted_terminations, result->termination_reason) !=
                          stage.accepted_terminations.end();
    if (auto ended = runtime->emit(
            RefinementEventKind::Termination, stage.name,
            accepted ? "native Rietveld recipe stage accepted" : "native Rietveld recipe stage rejected",
            {{"accepted", accepted}, {"reason", std::string(name(result->termination_reason))}});
        !ended) {
      return runtime_failure(std::move(ended.error()));
    }
    // Read ahead of the move on the next line. If a stage brings the residual from 0.20 to 0.12,
    // its entry records 0.20 as the starting value and the next stage's entry records 0.12.
    const double final_rwp = result->calculation.residuals.rwp;
    // A rejected stage is stored as well, so the caller can inspect the result that ended the run.
    workflow.stages.push_back(RietveldStageResult{stage, std::move(*result), rwp_before, accepted});
    if (!accepted) return workflow;
    // Refills `current`, which was moved into the request.
    current = workflow.stages.back().result.input;
    rwp_before = final_rwp;
  }
  workflow.completed = true;
  return workflow;
}

}  // namespace

SharedEventSink::SharedEventSink(std::unique_ptr<RefinementEventSink> sink) : record_(std::make_shared<Record>()) {
  record_->sink = std::move(sink);
}

// The lock makes copies of this handle take turns, and the poisoned test comes first so that a
// sink that has thrown is never called again.
std::expected<void, std::string> SharedEventSink::emit(const RefinementEvent& event) {
  std::lock_guard lock(record_->mutex);
  if (record_->poisoned) return std::unexpected(std::string(kEventSinkPoisoned));
  // Covers both a handle built without a sink and one whose sink was dropped after a failure:
  // events are then accepted and discarded.
  if (!record_->sink) return {};
  try {
    auto emitted = record_->sink->emit(event);
    // The failure is reported once, by this call; later events succeed without being delivered.
    if (!emitted) record_->sink.reset();
    return emitted;
  } catch (...) {
    // The flag lives in the shared record, so an exception in one stage also makes later emits
    // through any other copy fail.
    record_->poisoned = true;
    return std::unexpected(std::string(kEventSinkPoisoned));
  }
}

SharedCheckpointSink::SharedCheckpointSink(std::unique_ptr<CheckpointSink<RietveldGeneralCheckpoint>> sink)
    : record_(std::make_shared<Record>()) {
  record_->sink = std::move(sink);
}

std::expected<void, std::string> SharedCheckpointSink::checkpoint(const RietveldGeneralCheckpoint& state) {
  std::lock_guard lock(record_->mutex);
  if (record_->poisoned) return std::unexpected(std::string(kCheckpointSinkPoisoned));
  if (!record_->sink) return {};
  try {
    // Unlike the event sink, a failing checkpoint sink is kept, so the next checkpoint tries it
    // again.
    return record_->sink->checkpoint(state);
  } catch (...) {
    record_->poisoned = true;
    return std::unexpected(std::string(kCheckpointSinkPoisoned));
  }
}

// Running out of memory in any stage ends here as an error, and the results of stages already
// finished are lost with it.
std::expected<RietveldWorkflowResult, RietveldRecipeError> run_rietveld_recipe_with_sinks(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe, const RietveldRefinementOptions& base_options,
    const RietveldCovarianceOptions& base_covariance, std::optional<CancellationToken> cancellation,
    const std::optional<RietveldRecipeSinks>& sinks) try {
  return run(input, maximum, lattice_bounds, constraints, recipe, base_options, base_covariance, cancellation, sinks);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

std::expected<RietveldWorkflowResult, RietveldRecipeError> run_rietveld_recipe(
    const RietveldInput& input, const RietveldParameterSelection& maximum,
    std::span<const std::optional<LatticeBounds>> lattice_bounds, std::span<const Constraint> constraints,
    const RietveldRecipe& recipe, const RietveldRefinementOptions& base_options,
    const RietveldCovarianceOptions& base_covariance, std::optional<CancellationToken> cancellation) {
  // Without sinks, the stage runtimes are given neither an event nor a checkpoint sink.
  return run_rietveld_recipe_with_sinks(input, maximum, lattice_bounds, constraints, recipe, base_options,
                                        base_covariance, std::move(cancellation), std::nullopt);
}

}  // namespace velkarinth::workflows
