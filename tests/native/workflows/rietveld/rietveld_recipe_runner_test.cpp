/*
 * Runs four-stage silicon refinements and checks how state, events, checkpoints and covariance
 * pass from stage to stage. run() supplies the fixed start input, selection, bounds and base
 * iteration limit, while the tests vary the recipe, the sinks and the covariance options. The run
 * with recording sinks is made once by four_stage_run() and read by the first two tests; later
 * tests change their own copy of the recipe. Further tests show that a failing event sink is
 * dropped, that a failing checkpoint sink ends the run, and that copies of a shared sink take
 * turns.
 */
#include "workflows/rietveld/rietveld_recipe_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rietveld_solver_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;
using P = RietveldInstrumentParameter;

// Scale and background; + zero shift; + a; then U, V, W with scale and
// background, so the cell of the last stage is the third stage's.
RietveldRecipe four_stages() {
  // The two trailing flags turn the background on and sample physics off. The fixed rationale is
  // needed because a stage without one is refused, and value() throws if a stage here becomes
  // invalid.
  const auto stage = [](const char* name, RietveldStructuralSelection structural, std::vector<P> instrument) {
    return RietveldStage::create(name,
                                 RietveldParameterSelection::create(structural, std::move(instrument), true, false).value(),
                                 {"Silicon."})
        .value();
  };
  return RietveldRecipe::create("silicon",
                                {stage("scale", {.phase_scale = true}, {}),
                                 stage("zero", {.phase_scale = true}, {P::ZeroShiftDeg}),
                                 stage("cell", {.phase_scale = true, .lattice = true}, {P::ZeroShiftDeg}),
                                 stage("widths", {.phase_scale = true}, {P::UDeg2, P::VDeg2, P::WDeg2})},
                                {})
      .value();
}

const RietveldInput& start() {
  static const RietveldInput input = silicon_start(silicon_pattern(5));
  return input;
}

// Events and checkpoints received through shared sinks.
struct Recorded {
  // Both vectors sit behind shared pointers because the sinks hold references to them too.
  // four_stage_run() can therefore move the Recorded after the run and still find what the sinks
  // wrote.
  std::shared_ptr<std::vector<RefinementEvent>> events = std::make_shared<std::vector<RefinementEvent>>();
  std::shared_ptr<std::vector<RietveldGeneralCheckpoint>> checkpoints =
      std::make_shared<std::vector<RietveldGeneralCheckpoint>>();

  // The lambdas capture the pointers by value instead of this, so the sinks stay usable after the
  // Recorded is moved or destroyed.
  RietveldRecipeSinks sinks() const {
    return {SharedEventSink(make_event_sink([events = events](const RefinementEvent& event)
                                                -> std::expected<void, std::string> {
              events->push_back(event);
              return {};
            })),
            SharedCheckpointSink(make_checkpoint_sink<RietveldGeneralCheckpoint>(
                [checkpoints = checkpoints](const RietveldGeneralCheckpoint& state) -> std::expected<void, std::string> {
                  checkpoints->push_back(state);
                  return {};
                }))};
  }
};

// The limit of 40 iterations is the base for stages without options of their own. The nullopt
// before the sinks stands for no cancellation token.
std::expected<RietveldWorkflowResult, RietveldRecipeError> run(const RietveldRecipe& recipe,
                                                               const std::optional<RietveldRecipeSinks>& sinks,
                                                               const RietveldCovarianceOptions& covariance) {
  return run_rietveld_recipe_with_sinks(start(), silicon_selection(), silicon_bounds(start()), {}, recipe,
                                        refinement_options({.max_iterations = 40}), covariance, std::nullopt, sinks);
}

struct FourStageRun {
  Recorded recorded;
  RietveldWorkflowResult workflow;
};

// The lambda runs on the first call only, whichever test makes it. Callers must only read: the
// vectors behind the shared pointers stay writable despite the const reference, and a change would
// reach the other test.
const FourStageRun& four_stage_run() {
  static const FourStageRun made = [] {
    Recorded recorded;
    auto workflow = run(four_stages(), recorded.sinks(), covariance_on());
    EXPECT_TRUE(workflow) << failure(workflow);
    return FourStageRun{std::move(recorded), std::move(*workflow)};
  }();
  return made;
}

// Solver events do not carry this message prefix, so it separates the runner's own frames from
// them without a list of recipe stage names.
bool is_recipe_event(const RefinementEvent& event) {
  return event.message().starts_with("native Rietveld recipe stage");
}

TEST(RietveldRecipeRunner, StagesContinueFromEachOther) {
  const auto& [recorded, workflow] = four_stage_run();
  ASSERT_EQ(workflow.stages.size(), 4u);
  EXPECT_TRUE(workflow.completed);
  EXPECT_EQ(workflow.recipe.name, "silicon");
  const double start_rwp = calculate_rietveld_pattern(start(), calculation_options()).value().residuals.rwp;
  EXPECT_EQ(workflow.stages[0].rwp_before, start_rwp);
  for (std::size_t s = 0; s < 4; ++s) {
    const auto& stage = workflow.stages[s];
    EXPECT_EQ(stage.stage.name, four_stages().stages[s].name);
    EXPECT_TRUE(stage.accepted) << s;
    // Covariance in the last stage only.
    EXPECT_EQ(stage.result.jacobian_rank.has_value(), s == 3) << s;
    if (s > 0) {
      // A stage starts from exactly the final figure of the one before, with no rounding
      // difference. The improvement is measured against the first figure, so a stage need not beat
      // its predecessor.
      EXPECT_EQ(stage.rwp_before, workflow.stages[s - 1].result.calculation.residuals.rwp) << s;
      EXPECT_LT(stage.result.calculation.residuals.rwp, workflow.stages[0].rwp_before);
    }
  }
  // The last stage does not refine the cell: it keeps the third stage's.
  const auto cell = [&](std::size_t s) { return workflow.stages[s].result.input.phases[0].definition().cell; };
  // Shows first that the third stage moved the cell; without that, the equality below would also
  // hold for a cell that was never refined.
  EXPECT_NE(cell(2).a_angstrom, start().phases[0].definition().cell.a_angstrom);
  EXPECT_EQ(cell(3).a_angstrom, cell(2).a_angstrom);
  EXPECT_EQ(workflow.stages[3].result.input.position_correction.zero_shift_deg,
            workflow.stages[2].result.input.position_correction.zero_shift_deg);
  // The refined values are near the truth.
  EXPECT_NEAR(cell(3).a_angstrom, kSiliconA, 2e-4);
  EXPECT_NEAR(workflow.stages[3].result.input.instrument.w_deg2, kW, 3e-4);
}

TEST(RietveldRecipeRunner, EventsFrameEachStage) {
  const auto& [recorded, workflow] = four_stage_run();
  const auto& events = *recorded.events;
  std::vector<std::string> frames;
  for (const auto& event : events) {
    if (is_recipe_event(event)) frames.push_back(event.stage() + ": " + event.message());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "scale: native Rietveld recipe stage started", "scale: native Rietveld recipe stage accepted",
                        "zero: native Rietveld recipe stage started", "zero: native Rietveld recipe stage accepted",
                        "cell: native Rietveld recipe stage started", "cell: native Rietveld recipe stage accepted",
                        "widths: native Rietveld recipe stage started",
                        "widths: native Rietveld recipe stage accepted"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind(), RefinementEventKind::Start);
  EXPECT_EQ(events.front().diagnostics(),
            (std::vector<Diagnostic>{{"recipe", std::string("silicon")}, {"stage_index", std::uint64_t{0}}}));
  EXPECT_EQ(events.back().kind(), RefinementEventKind::Termination);
  EXPECT_EQ(events.back().diagnostics(),
            (std::vector<Diagnostic>{{"accepted", true}, {"reason", std::string(name(
                                                                        workflow.stages[3].result.termination_reason))}}));
  // Between the frames of a stage come its solver's events and those of its
  // accepted states, from its own fresh runtime.
  std::size_t stage_index = 0;
  std::size_t solver_events = 0;
  for (std::size_t e = 0; e < events.size(); ++e) {
    if (is_recipe_event(events[e])) {
      if (events[e].kind() == RefinementEventKind::Start) {
        // Zero counts in each start frame, also after the first stage, show that the counters are
        // not carried from one stage to the next.
        EXPECT_EQ(events[e].evaluations(), 0u);
        EXPECT_EQ(events[e].accepted_iterations(), 0u);
      } else {
        ++stage_index;
      }
      continue;
    }
    ++solver_events;
    const std::string& stage = events[e].stage();
    // Solver events carry these labels and not the recipe stage's name, so only the surrounding
    // frames tell which stage they belong to.
    EXPECT_TRUE(stage == "rietveld" || stage == "rietveld_step" || stage == "checkpoint") << stage;
  }
  EXPECT_EQ(stage_index, 4u);
  EXPECT_GT(solver_events, 8u);
  // Every accepted state of every stage reached the one checkpoint sink.
  std::size_t accepted_steps = 0;
  for (const auto& stage : workflow.stages) accepted_steps += stage.result.history.size();
  EXPECT_GE(recorded.checkpoints->size(), accepted_steps);
  // The sink must end on the final stage's state; an older state arriving last would fail here.
  EXPECT_EQ(recorded.checkpoints->back().parameters, workflow.stages[3].result.checkpoint.parameters);
}

TEST(RietveldRecipeRunner, StopsAtARejectedStage) {
  auto recipe = four_stages();
  // One iteration of the first stage ends it with "max_iterations"; the
  // stage's own options hold that limit.
  recipe.stages[0].options = refinement_options({.max_iterations = 1});
  Recorded recorded;
  const auto workflow = run(recipe, recorded.sinks(), covariance_on());
  ASSERT_TRUE(workflow) << failure(workflow);
  ASSERT_EQ(workflow->stages.size(), 1u);
  EXPECT_FALSE(workflow->stages[0].accepted);
  EXPECT_FALSE(workflow->completed);
  EXPECT_EQ(workflow->stages[0].result.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(workflow->stages[0].result.history.size(), 1u);
  EXPECT_EQ(workflow->stages[0].stage.options->limits.max_iterations(), 1u);
  // The only stage that ran is the last one run, but not the recipe's last:
  // no covariance.
  EXPECT_FALSE(workflow->stages[0].result.jacobian_rank);
  const auto& events = *recorded.events;
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().message(), "native Rietveld recipe stage started");
  EXPECT_EQ(events.back().message(), "native Rietveld recipe stage rejected");
  EXPECT_EQ(events.back().diagnostics(),
            (std::vector<Diagnostic>{{"accepted", false}, {"reason", std::string("max_iterations")}}));
  // "zero" names the second stage, so an event with that name would mean the runner went on after
  // the rejection.
  for (const auto& event : events) EXPECT_EQ(event.stage() == "zero", false);

  // The next stage without options of its own goes back to the base options.
  auto second = four_stages();
  // Now the second stage holds the limit of 1. The first runs under the base limit of 40 and takes
  // more than one step; the second is rejected, which leaves two entries.
  second.stages[1].options = refinement_options({.max_iterations = 1});
  const auto limited = run(second, std::nullopt, covariance_on());
  ASSERT_TRUE(limited) << failure(limited);
  ASSERT_EQ(limited->stages.size(), 2u);
  EXPECT_TRUE(limited->stages[0].accepted);
  EXPECT_GT(limited->stages[0].result.history.size(), 1u);
  EXPECT_FALSE(limited->stages[1].accepted);
}

TEST(RietveldRecipeRunner, FailingEventSinkIsRemovedAndTheRunGoesOn) {
  auto calls = std::make_shared<std::vector<std::string>>();
  RietveldRecipeSinks sinks{SharedEventSink(make_event_sink([calls](const RefinementEvent& event)
                                                                -> std::expected<void, std::string> {
                              // The message is stored before the error is returned, so calls
                              // counts attempts and not successes.
                              calls->push_back(event.message());
                              return std::unexpected(std::string("sink full"));
                            })),
                            std::nullopt};
  // Covariance comes from the stages' own options here, and only the last
  // stage computes it.
  auto recipe = four_stages();
  recipe.stages[1].covariance = covariance_on();
  recipe.stages[3].covariance = covariance_on();
  const auto workflow = run(recipe, sinks, RietveldCovarianceOptions{false, 64, 0.95});
  ASSERT_TRUE(workflow) << failure(workflow);
  EXPECT_TRUE(workflow->completed);
  ASSERT_EQ(workflow->stages.size(), 4u);
  // One entry means the sink was not tried again, neither within the first stage nor at the start
  // of the later ones.
  EXPECT_EQ(*calls, std::vector<std::string>{"native Rietveld recipe stage started"});
  for (std::size_t s = 0; s < 4; ++s) EXPECT_EQ(workflow->stages[s].result.jacobian_rank.has_value(), s == 3) << s;
  EXPECT_TRUE(workflow->stages[1].stage.covariance->enabled);
}

TEST(RietveldRecipeRunner, ThrowingSinksArePoisoned) {
  auto calls = std::make_shared<int>(0);
  SharedEventSink events(make_event_sink([calls](const RefinementEvent&) -> std::expected<void, std::string> {
    ++*calls;
    throw std::runtime_error("sink broke");
  }));
  const auto event = RefinementEvent::create(RefinementEventKind::Start, "stage", 0, 0, 0, 0.0, "message", {}).value();
  // Copied before the first emit, so an error from this handle shows that the poisoned state is
  // shared between copies and not held in each one.
  const SharedEventSink copy = events;
  EXPECT_EQ(events.emit(event), std::unexpected(std::string("Rietveld recipe event sink lock is poisoned")));
  auto again = copy;
  EXPECT_EQ(again.emit(event), std::unexpected(std::string("Rietveld recipe event sink lock is poisoned")));
  // The second emit was refused before it reached the wrapped function; otherwise the counter
  // would be 2.
  EXPECT_EQ(*calls, 1);
  // In a run the poisoned handle is detached after its first event; every
  // stage still runs.
  const auto workflow = run(four_stages(), RietveldRecipeSinks{copy, std::nullopt}, covariance_on());
  ASSERT_TRUE(workflow) << failure(workflow);
  EXPECT_TRUE(workflow->completed);
  EXPECT_EQ(*calls, 1);

  SharedCheckpointSink checkpoints(make_checkpoint_sink<RietveldGeneralCheckpoint>(
      [](const RietveldGeneralCheckpoint&) -> std::expected<void, std::string> { throw std::bad_alloc(); }));
  // Unlike a poisoned event sink, a poisoned checkpoint sink is not detached: its error ends the
  // run and is returned.
  const auto stopped = run(four_stages(), RietveldRecipeSinks{std::nullopt, checkpoints}, covariance_on());
  EXPECT_EQ(failure(stopped), "Rietveld recipe checkpoint sink lock is poisoned");
}

TEST(RietveldRecipeRunner, FailuresEndTheRun) {
  auto stored = std::make_shared<int>(0);
  const SharedCheckpointSink failing(make_checkpoint_sink<RietveldGeneralCheckpoint>(
      [stored](const RietveldGeneralCheckpoint&) -> std::expected<void, std::string> {
        // The counter gives 1 and 2 for the stored checkpoints, then 3 returns the error. A fourth
        // call would succeed, so a run that carried on after the error would be noticed.
        if (++*stored == 3) return std::unexpected(std::string("disk full"));
        return {};
      }));
  const auto ended = run(four_stages(), RietveldRecipeSinks{std::nullopt, failing}, covariance_on());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), RietveldRecipeError::Kind::GeneralRefinement);
  EXPECT_EQ(ended.error().message(), "disk full");

  // An invalid recipe emits nothing.
  Recorded recorded;
  auto invalid = four_stages();
  // The third stage takes the name of the second. The empty event list below shows that the recipe
  // is refused before a stage is started.
  invalid.stages[2].name = "zero";
  EXPECT_EQ(failure(run(invalid, recorded.sinks(), covariance_on())),
            "Rietveld recipe stage name \"zero\" is duplicated");
  EXPECT_TRUE(recorded.events->empty());

  // A cancelled run stops in its first stage, which does not accept it.
  CancellationToken token;
  ASSERT_TRUE(token.request("stop"));
  const auto cancelled =
      run_rietveld_recipe(start(), silicon_selection(), silicon_bounds(start()), {}, four_stages(),
                          refinement_options(), covariance_on(), token);
  // Cancellation is a result and not an error: the workflow has a value, which holds the one stage
  // that was stopped.
  ASSERT_TRUE(cancelled) << failure(cancelled);
  ASSERT_EQ(cancelled->stages.size(), 1u);
  EXPECT_EQ(cancelled->stages[0].result.termination_reason, TerminationReason::Cancelled);
  EXPECT_FALSE(cancelled->completed);
}

// The planner's stage for an empty maximum refines nothing: the run
// evaluates the supplied state.
TEST(RietveldRecipeRunner, EvaluateOnly) {
  const RietveldParameterSelection nothing;
  const auto recipe = intelligent_rietveld_recipe(start(), nothing, "evaluate").value();
  const auto workflow = run_rietveld_recipe(start(), nothing, silicon_bounds(start()), {}, recipe,
                                            refinement_options(), covariance_on(), std::nullopt);
  ASSERT_TRUE(workflow) << failure(workflow);
  ASSERT_EQ(workflow->stages.size(), 1u);
  EXPECT_EQ(workflow->stages[0].stage.name, "evaluate_only");
  EXPECT_EQ(name(workflow->stages[0].result.termination_reason), "converged");
  // Exact equality is right here because no parameter changes between the two calculations.
  EXPECT_EQ(workflow->stages[0].result.calculation.residuals.rwp, workflow->stages[0].rwp_before);
}

// Copies used on several threads call the wrapped sink one at a time.
TEST(RietveldRecipeRunner, SharedSinkCallsOneAtATime) {
  // inside counts the callers currently in the sink. It and overlaps are atomic so that they stay
  // well defined even if the lock failed to keep callers apart.
  struct Counts {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int calls = 0;  // guarded by the shared sink's mutex
  };
  auto counts = std::make_shared<Counts>();
  const SharedEventSink shared(make_event_sink([counts](const RefinementEvent&) -> std::expected<void, std::string> {
    // fetch_add returns the value before the addition: a lone caller sees 0, while a second one
    // entering meanwhile sees 1 and records an overlap.
    if (counts->inside.fetch_add(1) != 0) counts->overlaps.fetch_add(1);
    ++counts->calls;
    // Yielding while inside gives another thread a chance to enter, so a missing lock is more
    // likely to show.
    std::this_thread::yield();
    counts->inside.fetch_sub(1);
    return {};
  }));
  const auto event = RefinementEvent::create(RefinementEventKind::Iteration, "stage", 1, 1, 1, 0.0, "message", {}).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its copy of the handle. The event is captured by reference, which holds
    // because the threads are joined before it goes out of scope.
    threads.emplace_back([copy = shared, &event]() mutable {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(copy.emit(event));
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 250 calls give 1000. The plain counter can be read here because the joins come
  // first.
  EXPECT_EQ(counts->calls, 1000);
  EXPECT_EQ(counts->overlaps.load(), 0);
}

}  // namespace
}  // namespace velkarinth::workflows
