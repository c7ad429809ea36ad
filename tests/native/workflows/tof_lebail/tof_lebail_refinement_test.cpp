/*
 * Runs the whole Le Bail refinement on small synthetic patterns and checks what surrounds the
 * cycle: events, checkpoints, counters, stop reasons and resuming. A runtime carries the limits,
 * the cancellation token, the sinks and the counters of one run, so each run gets a new one, with
 * its sinks set before the start. A cycle spends three evaluations and is committed as a whole; a
 * run stopped early returns the last committed state. Runs are compared exactly, because resuming
 * or changing the worker count must not alter a result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

// Three reflections, two of them overlapping, over a Chebyshev background
// (15, 3, −1) on the small bank, observed exactly.
struct SmallRun {
  std::vector<double> grid = small_grid();
  // Serves both as the background put into the observations and as the template for the start, so
  // the two share identifier and domain and differ in coefficients only.
  TofChebyshevBackground truth_background =
      value_of(TofChebyshevBackground::create("cheb", {15.0, 3.0, -1.0}, {1000.0, 3000.0}));

  // The start has zero intensities and zero coefficients, so whatever a test recovers comes from
  // the observations and not from the starting values. The mask reaches the observed pattern only.
  TofLeBailInput input(std::optional<model::PatternMask> mask = std::nullopt) const {
    const auto truth = phase("p", {1.3, 1.8, 1.81}, {4000.0, 2500.0, 1500.0});
    const auto background = value_of(truth_background.calculate(grid));
    auto pattern = exact_pattern(grid, small_instrument(), {truth}, background, std::move(mask));
    auto start = value_of(truth_background.with_coefficients({0.0, 0.0, 0.0}));
    return value_of(value_of(TofLeBailInput::create(std::move(pattern), small_instrument(),
                                                    {phase("p", {1.3, 1.8, 1.81}, {0.0, 0.0, 0.0})}))
                        .with_refinable_background(std::move(start)));
  }
};

// Allows three evaluations per cycle, exactly what full cycles use, so runs made with it end on
// the cycle count and not on the evaluation budget.
TofLeBailRuntime runtime_for(std::uint64_t cycles, std::optional<CancellationToken> token = std::nullopt) {
  auto limits = value_of(RefinementLimits::create(std::nullopt, cycles, 3 * cycles, 1));
  return value_of(TofLeBailRuntime::create(std::move(limits), std::move(token)));
}

// Collects what a run emits, in order of arrival. It is held through a shared pointer because the
// sinks capture it and may outlive the scope that created it.
struct Recorded {
  std::vector<RefinementEvent> events;
  std::vector<TofLeBailCheckpoint> checkpoints;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(name(e.kind()));
    return out;
  }
};

// Events are recorded in every case, checkpoints on request, because installing a checkpoint sink
// itself adds a "checkpoint" event to the stream. Both sinks return success, so recording does not
// stop a run.
void record(TofLeBailRuntime& runtime, const std::shared_ptr<Recorded>& recorded, bool checkpoints) {
  runtime.set_event_sink(make_event_sink([recorded](const RefinementEvent& e) -> std::expected<void, std::string> {
    recorded->events.push_back(e);
    return {};
  }));
  if (checkpoints) {
    runtime.set_checkpoint_sink(make_checkpoint_sink<TofLeBailCheckpoint>(
        [recorded](const TofLeBailCheckpoint& c) -> std::expected<void, std::string> {
          recorded->checkpoints.push_back(c);
          return {};
        }));
  }
}

TEST(TofLeBailRefinement, OneCycleEventsAndCounts) {
  const SmallRun f;
  const auto input = f.input();
  for (bool with_sink : {false, true}) {
    auto runtime = runtime_for(1);
    auto recorded = std::make_shared<Recorded>();
    record(runtime, recorded, with_sink);
    const auto result = value_of(refine_tof_lebail_with_runtime(input, options(1), nullptr, runtime));
    EXPECT_EQ(result.termination_reason, TerminationReason::MaxIterations);
    EXPECT_EQ(runtime.evaluations(), 3u);
    EXPECT_EQ(runtime.accepted_iterations(), 1u);
    // The checkpoint is reported before the iteration event of the same cycle, so a listener that
    // sees "iteration" knows the state has already been handed to the sink.
    const std::vector<std::string> expected =
        with_sink ? std::vector<std::string>{"start", "checkpoint", "iteration", "termination"}
                  : std::vector<std::string>{"start", "iteration", "termination"};
    EXPECT_EQ(recorded->kinds(), expected);
    const RefinementEvent& start = recorded->events.front();
    EXPECT_EQ(start.stage(), "tof_lebail");
    EXPECT_EQ(start.message(), "TOF Le Bail extraction started");
    EXPECT_TRUE(start.diagnostics().empty());
    // Counted from the end, since the optional checkpoint event shifts the position: index 2 of 4
    // with the sink, 1 of 3 without.
    const RefinementEvent& iteration = recorded->events[expected.size() - 2];
    EXPECT_EQ(iteration.stage(), "tof_lebail_iteration");
    EXPECT_EQ(iteration.message(), "TOF Le Bail cycle accepted");
    EXPECT_EQ(iteration.attempted_iteration(), 1u);
    ASSERT_EQ(iteration.diagnostics().size(), 3u);
    EXPECT_EQ(iteration.diagnostics()[0], (Diagnostic{"rwp", result.history[0].rwp}));
    EXPECT_EQ(iteration.diagnostics()[1].key, "maximum_relative_intensity_change");
    EXPECT_EQ(iteration.diagnostics()[2],
              (Diagnostic{"maximum_absolute_background_change", result.history[0].maximum_absolute_background_change}));
    const RefinementEvent& end = recorded->events.back();
    EXPECT_EQ(end.message(), "TOF Le Bail extraction terminated");
    EXPECT_EQ(end.diagnostics(), (std::vector<Diagnostic>{{"termination_reason", std::string("max_iterations")}}));
    if (with_sink) {
      ASSERT_EQ(recorded->checkpoints.size(), 1u);
      EXPECT_EQ(recorded->checkpoints[0], result.checkpoint);
    }
    // The plain entry runs the same cycle.
    const auto plain = value_of(refine_tof_lebail(input, options(1)));
    // Equality of the checkpoints covers history, phases and background at once, and shows that
    // sinks do not influence the numbers.
    EXPECT_EQ(plain.checkpoint, result.checkpoint);
  }
}

TEST(TofLeBailRefinement, CycleRecordsAndResult) {
  const SmallRun f;
  const auto input = f.input();
  const auto result = value_of(refine_tof_lebail(input, options(8)));
  ASSERT_EQ(result.history.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(result.history[i].iteration, i + 1);
  // Exact observations: the fit closes in on them.
  EXPECT_LT(result.history.back().rwp, result.history.front().rwp);
  EXPECT_LT(result.residuals.rwp, 1e-5);
  // The residuals belong to the state after the last cycle, as does the last history record, so
  // the two agree exactly and not just within a tolerance.
  EXPECT_EQ(result.residuals.rwp, result.history.back().rwp);
  EXPECT_EQ(result.history.back().residual, result.residuals.residual);
  // 3 intensities + 3 coefficients fitted.
  EXPECT_EQ(result.residuals.reduced_chi_square, result.residuals.chi_square / (f.grid.size() - 6.0));
  EXPECT_EQ(result.checkpoint.completed_iterations, 8u);
  EXPECT_EQ(result.checkpoint.phases, result.phases);
  EXPECT_EQ(result.checkpoint.background, result.background);
  EXPECT_EQ(result.reflections, reflection_intensities(result.phases));
  EXPECT_NEAR(result.phases[0].integrated_intensity[0], 4000.0, 4000.0 * 2e-5);
  EXPECT_NEAR(result.background->coefficients[0], 15.0, 1e-4);
  // The final calculation is that of the final state.
  const auto recomputed = value_of(calculate_tof_lebail_pattern(
      value_of(state_input(input, result.phases, result.background)), options(8)));
  EXPECT_EQ(recomputed.y, result.calculation.y);
}

TEST(TofLeBailRefinement, ResumedRunEqualsTheWholeRun) {
  const SmallRun f;
  const auto input = f.input();
  const auto whole = value_of(refine_tof_lebail(input, options(5)));
  // The cycle option is a total, not an addition: a checkpoint after 2 cycles resumed with a
  // budget of 5 runs 3 more.
  const auto first = value_of(refine_tof_lebail(input, options(2)));
  auto runtime = runtime_for(5);
  const auto resumed = value_of(refine_tof_lebail_with_runtime(input, options(5), &first.checkpoint, runtime));
  EXPECT_EQ(resumed.history, whole.history);
  EXPECT_EQ(resumed.checkpoint, whole.checkpoint);
  EXPECT_EQ(resumed.calculation.y, whole.calculation.y);
  // Evaluations count only the work of this runtime, 3 cycles · 3 = 9, whereas accepted iterations
  // go on from the checkpoint: 2 + 3 = 5.
  EXPECT_EQ(runtime.evaluations(), 9u);
  EXPECT_EQ(runtime.accepted_iterations(), 5u);

  // A checkpoint that used the whole budget runs no cycle.
  auto done = runtime_for(5);
  const auto again = value_of(refine_tof_lebail_with_runtime(input, options(5), &whole.checkpoint, done));
  EXPECT_EQ(again.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(again.history, whole.history);
  EXPECT_EQ(again.checkpoint, whole.checkpoint);
  EXPECT_EQ(again.calculation.y, whole.calculation.y);
  // The calculation returned above is still complete, so rebuilding it for the result is not
  // charged to the evaluation budget.
  EXPECT_EQ(done.evaluations(), 0u);

  // A runtime that already counted an evaluation cannot resume.
  auto used = runtime_for(5);
  // Resuming sets the counters from the checkpoint, which requires a runtime that has not yet
  // counted anything; one begun evaluation is enough for a refusal.
  ASSERT_TRUE(used.begin_evaluation());
  EXPECT_EQ(refine_tof_lebail_with_runtime(input, options(5), &first.checkpoint, used).error().message(),
            "refinement counters cannot be resumed in this state");
}

TEST(TofLeBailRefinement, CheckpointMustMatchTheRequest) {
  const SmallRun f;
  const auto input = f.input();
  const TofLeBailCheckpoint good = value_of(refine_tof_lebail(input, options(3))).checkpoint;
  // Turns the validation into text so that acceptance and each refusal compare alike. Every case
  // below changes one thing in a copy of the good checkpoint, unless it deliberately builds on the
  // case before it.
  const auto message = [&](const TofLeBailCheckpoint& c, std::uint64_t cycles = 3) {
    const auto valid = c.validate_for(input, options(cycles));
    return valid ? std::string("accepted") : valid.error().message();
  };
  EXPECT_EQ(message(good), "accepted");
  // Three completed cycles do not fit a budget of 2; equal to the budget, as in the line above, is
  // allowed.
  EXPECT_EQ(message(good, 2), "checkpoint iteration count must equal history length and fit the cycle budget");
  TofLeBailCheckpoint c = good;
  // The count now says 2 while the history still holds 3 records.
  c.completed_iterations = 2;
  EXPECT_EQ(message(c), "checkpoint iteration count must equal history length and fit the cycle budget");
  c = good;
  c.phases.push_back(c.phases[0]);
  EXPECT_EQ(message(c), "checkpoint phase count differs from the request");
  c = good;
  c.phases[0].integrated_intensity = {1.0, 2.0, 3.0};  // intensities may differ
  EXPECT_EQ(message(c), "accepted");
  // Differing intensities are accepted, but they must still be valid as intensities, so a negative
  // one is refused with the message of the phase check.
  c.phases[0].integrated_intensity[0] = -1.0;
  EXPECT_EQ(message(c), "TOF d-spacings and scale must be positive; intensities must be nonnegative");
  c = good;
  // The next double above 1.0: the scale is compared exactly, since a resumed run with a slightly
  // different scale would no longer equal the uninterrupted one.
  c.phases[0].scale = std::nextafter(1.0, 2.0);
  EXPECT_EQ(message(c), "checkpoint phase topology differs from the request");
  c = good;
  c.phases[0].reflection_ids[2] = "other";
  EXPECT_EQ(message(c), "checkpoint phase topology differs from the request");
  c = good;
  c.background.reset();
  EXPECT_EQ(message(c), "checkpoint background presence differs from the request");
  c = good;
  c.background->coefficients = {1.0, 2.0, 3.0};  // coefficients may differ
  EXPECT_EQ(message(c), "accepted");
  // Coefficient values may change but their number may not: a fourth one would be another model
  // with another count of fitted parameters.
  c.background->coefficients.push_back(0.0);
  EXPECT_EQ(message(c), "checkpoint background contract differs from the request");
  c = good;
  // The domain is compared exactly too, because it fixes how a time of flight maps to the argument
  // of the polynomials.
  c.background->domain_us[1] = std::nextafter(3000.0, 4000.0);
  EXPECT_EQ(message(c), "checkpoint background contract differs from the request");
  c = good;
  // An infinite value is caught by the background's own validity check, which gives a different
  // message from a mismatch with the request.
  c.background->coefficients[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(c), "invalid TOF Chebyshev background coefficients or domain");
  c = good;
  // The length still matches the count, but the numbers run 1, 2, 4, so a check of the length
  // alone would miss the gap.
  c.history[2].iteration = 4;
  EXPECT_EQ(message(c), "checkpoint history must be contiguous and one-based");
}

TEST(TofLeBailRefinement, VanishingObservationsEndWithoutACycle) {
  const SmallRun f;
  std::vector<TofLeBailInput> inputs;
  // Every observation 0.
  auto zero = f.input();
  // Only the pattern is replaced; the phases and the Chebyshev background of the run stay. The
  // uncertainties of 1 keep the points usable, so the zeros alone cause the stop.
  zero.pattern = value_of(model::TofPatternRecord::create(f.grid, std::vector<double>(f.grid.size(), 0.0),
                                                          std::vector<double>(f.grid.size(), 1.0)));
  inputs.push_back(zero);
  // Every point masked.
  inputs.push_back(f.input(model::PatternMask(f.grid.size(), 0)));
  for (const auto& input : inputs) {
    auto runtime = runtime_for(4);
    auto recorded = std::make_shared<Recorded>();
    record(runtime, recorded, true);
    const auto result = value_of(refine_tof_lebail_with_runtime(input, options(4), nullptr, runtime));
    EXPECT_EQ(result.termination_reason, TerminationReason::NoObservations);
    EXPECT_EQ(recorded->kinds(), (std::vector<std::string>{"start", "termination"}));
    EXPECT_EQ(recorded->events.back().diagnostics()[0].value, DiagnosticValue(std::string("no_observations")));
    EXPECT_TRUE(recorded->checkpoints.empty());
    EXPECT_TRUE(result.history.empty());
    // With nothing observed there is no denominator for the ratio, and infinity is reported in
    // place of a division by zero.
    EXPECT_EQ(result.residuals.rwp, std::numeric_limits<double>::infinity());
    // The phases are those after initialisation, not the zeros of the input, so even a run without
    // cycles returns a state it could have started from.
    EXPECT_EQ(result.phases, value_of(initialize_intensities(input, options(4))));
    // A checkpoint with no completed cycles and an empty history is valid.
    EXPECT_TRUE(result.checkpoint.validate_for(input, options(4)));
    EXPECT_EQ(runtime.evaluations(), 0u);
  }
}

TEST(TofLeBailRefinement, StopsKeepTheLastCommittedState) {
  const SmallRun f;
  const auto input = f.input();
  // Cancelled before the start: the initial state, and no calculation of
  // it (no evaluation is spent on the finish).
  CancellationToken token;
  // The request is made before the runtime exists, so the first check of the run already sees it.
  ASSERT_TRUE(token.request("stop now"));
  auto cancelled_runtime = runtime_for(3, token);
  auto recorded = std::make_shared<Recorded>();
  record(cancelled_runtime, recorded, false);
  const auto cancelled = value_of(refine_tof_lebail_with_runtime(input, options(3), nullptr, cancelled_runtime));
  EXPECT_EQ(cancelled.termination_reason, TerminationReason::Cancelled);
  EXPECT_TRUE(cancelled.history.empty());
  EXPECT_EQ(cancelled.phases, value_of(initialize_intensities(input, options(3))));
  EXPECT_EQ(cancelled.background, input.background);
  // An empty calculation is how a caller recognises a run stopped before its first cycle; the
  // phases and the checkpoint are filled all the same.
  EXPECT_TRUE(cancelled.calculation.y.empty() && cancelled.calculation.profile_y.empty() &&
              cancelled.calculation.background_y.empty() && cancelled.calculation.reflection_keys.empty());
  EXPECT_EQ(cancelled.residuals, ResidualEvaluation{});
  EXPECT_EQ(cancelled.checkpoint.phases, cancelled.phases);
  EXPECT_EQ(cancelled_runtime.evaluations(), 0u);
  EXPECT_EQ(recorded->kinds(), (std::vector<std::string>{"start", "termination"}));

  // An evaluation budget that ends inside cycle 2: cycle 1 stands.
  auto limits = value_of(RefinementLimits::create(std::nullopt, 3, 4, 1));
  // Cycle 1 takes three of the four evaluations and cycle 2 gets only one, so its second
  // calculation is refused. What cycle 2 had computed by then is dropped, and the result equals
  // that of a one-cycle run.
  auto short_runtime = value_of(TofLeBailRuntime::create(std::move(limits), std::nullopt));
  const auto stopped = value_of(refine_tof_lebail_with_runtime(input, options(3), nullptr, short_runtime));
  EXPECT_EQ(stopped.termination_reason, TerminationReason::MaxEvaluations);
  const auto one = value_of(refine_tof_lebail(input, options(1)));
  EXPECT_EQ(stopped.history, one.history);
  EXPECT_EQ(stopped.phases, one.phases);

  // A failing checkpoint sink fails the run.
  auto failing = runtime_for(3);
  failing.set_checkpoint_sink(make_checkpoint_sink<TofLeBailCheckpoint>(
      [](const TofLeBailCheckpoint&) -> std::expected<void, std::string> { return std::unexpected("disk full"); }));
  // A sink failure is an error, unlike a cancellation or a spent budget: the caller receives the
  // sink's own message and no result.
  const auto failed = refine_tof_lebail_with_runtime(input, options(3), nullptr, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
}

// Requests the cancellation at its n-th reading while the run attempts
// cycle 2; a boundary check reads it after its cancellation test, so the
// request lands in the calculation that the check opens.
class CancellingClock final : public RuntimeClock {
 public:
  CancellingClock(CancellationToken token, int reading) : token_(std::move(token)), reading_(reading) {}
  // Set after construction because the runtime needs the clock first. The pointer does not own the
  // runtime, which must stay at the same address while the run reads the clock.
  void watch(const RefinementRuntimeBase* runtime) { runtime_ = runtime; }
  double now_seconds() override {
    // The order of the tests matters: readings are counted only once the runtime is watched and
    // attempts cycle 2, so those of cycle 1 do not shift the number. Equality makes the request
    // fire once.
    if (runtime_ != nullptr && runtime_->attempted_iteration() == 2 && ++readings_ == reading_) {
      (void)token_.request("operator stop");
    }
    // Time stands still, so the count of readings alone decides when the run stops.
    return 0.0;
  }

 private:
  CancellationToken token_;
  int reading_;
  const RefinementRuntimeBase* runtime_ = nullptr;
  int readings_ = 0;
};

// A request inside any of cycle 2's three calculations stops it between two
// reflections: the run ends "cancelled" with cycle 1's state, as at the next
// boundary, also inside the last calculation, after which the cycle would
// have been committed.
TEST(TofLeBailRefinement, CancellationInsideACalculationKeepsTheLastCycle) {
  const SmallRun f;
  const auto input = f.input();
  const auto one = value_of(refine_tof_lebail(input, options(1)));
  // Readings of cycle 2: its begin, then one per calculation.
  for (const int reading : {2, 3, 4}) {
    CancellationToken token;
    // Clock and runtime each hold a copy of the token, so the test relies on copies sharing one
    // state: a request made through the clock has to be visible to the run.
    auto clock = std::make_shared<CancellingClock>(token, reading);
    auto limits = value_of(RefinementLimits::create(1e9, 3, 9, 1));
    auto runtime = value_of(TofLeBailRuntime::create(std::move(limits), token, clock));
    clock->watch(&runtime);
    const auto cancelled = value_of(refine_tof_lebail_with_runtime(input, options(3), nullptr, runtime));
    EXPECT_EQ(cancelled.termination_reason, TerminationReason::Cancelled) << reading;
    EXPECT_EQ(cancelled.history, one.history) << reading;
    EXPECT_EQ(cancelled.phases, one.phases) << reading;
    EXPECT_EQ(cancelled.background, one.background) << reading;
    EXPECT_EQ(cancelled.calculation.y, one.calculation.y) << reading;
    // The interrupted calculation counts as well: reading 2 gives 3 + 1 = 4 evaluations, reading 4
    // gives 3 + 3 = 6, as many as two complete cycles, although only one was committed.
    EXPECT_EQ(runtime.evaluations(), static_cast<std::uint64_t>(3 + reading - 1)) << reading;
  }
}

TEST(TofLeBailRefinement, WorkerCountDoesNotChangeBits) {
  // More than 15 reflections, so the accumulation runs on the pool.
  const auto grid = small_grid();
  std::vector<double> d;
  std::vector<double> truth;
  // The d-spacings run evenly from 1.05 to 1.05 + 0.048 · 39 = 2.922, and the intensities rise
  // from 500 to 1943, so no two reflections are interchangeable.
  for (int i = 0; i < 40; ++i) {
    d.push_back(1.05 + 0.048 * i);
    truth.push_back(500.0 + 37.0 * i);
  }
  const auto pattern = exact_pattern(grid, small_instrument(), {phase("p", d, truth)},
                                     std::vector<double>(grid.size(), 5.0));
  const auto input =
      value_of(TofLeBailInput::create(pattern, small_instrument(), {phase("p", d, std::vector<double>(40, 0.0))}));
  // One worker against four with everything else equal. The comparison is exact, so the sums must
  // not depend on the order in which the workers finish.
  const auto serial = value_of(refine_tof_lebail(input, options(3, 1)));
  const auto parallel = value_of(refine_tof_lebail(input, options(3, 4)));
  EXPECT_EQ(parallel.checkpoint, serial.checkpoint);
  EXPECT_EQ(parallel.calculation.y, serial.calculation.y);
  EXPECT_EQ(parallel.calculation.accumulation.global_jacobian->values,
            serial.calculation.accumulation.global_jacobian->values);
}

}  // namespace
}  // namespace velkarinth::workflows
