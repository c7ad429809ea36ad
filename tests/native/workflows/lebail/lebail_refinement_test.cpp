// The CW Le Bail run on noise-free body-centred cubic patterns written by the
// model itself: recovery of the cell, the widths and the intensities; the
// worker count; stops, resumes, events and budgets; the linear background
// refit; the warnings of the profile step; and the two rules that keep a run
// from reporting what it did not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lebail_test_support.hpp"
#include "workflows/background/amorphous_background.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/refinement_event.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// The start lies 0.1 percent above the true edge. The reflection domain is built around the start
// value, and the true cell must fall inside it too.
constexpr double kTrueA = 4.0;
constexpr double kStartA = 4.004;
// Both the reflection domain and the Chebyshev polynomial use this range. It matches the grid of
// the pattern, so the polynomial is not evaluated outside its interval.
const std::array<double, 2> kWindow = {20.0, 120.0};
const std::vector<std::string> kWidths = {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"};

// 5000 / (1 + 2θ/20) + 200 by position, so that families at one position
// share their intensity (the partition cannot tell them apart).
std::map<std::string, double> true_intensities(const LeBailPhase& phase) {
  std::map<std::string, double> out;
  for (std::size_t k = 0; k < phase.reflection_count(); ++k) {
    // Rounding to whole degrees gives families at one position the same value even if their
    // computed angles differ in the last bits. Near 40 degrees the result is 5000 / 3 + 200, about
    // 1866.7.
    out[phase.reflection_ids[k]] = 5000.0 / (1.0 + std::round(phase.two_theta_deg[k]) / 20.0) + 200.0;
  }
  return out;
}

// The Im-3m pattern at a = 4.000 Å over the known Chebyshev background
// (100, −20, 5) on 20–120° in 0.02° steps, and an input that starts at
// a = 4.004 Å and W = 0.0045 with zero intensities, refining the cell and
// the given widths.
struct CubicProblem {
  LeBailPhase truth;
  std::optional<LeBailInput> input;
};

CubicProblem cubic_problem(const std::vector<std::string>& widths = kWidths, double start_a = kStartA,
                           double start_w = 0.0045) {
  const LatticeReflectionDomain domain = cubic_domain(kStartA, kWindow);
  // The phase is built twice: the first pass supplies identifiers and positions, from which the
  // intensities of the second are computed. Both use the same domain, so the identifiers match.
  LeBailPhase truth = cubic_phase(domain, kTrueA);
  truth = cubic_phase(domain, kTrueA, true_intensities(truth));
  const auto chebyshev = value_of(ChebyshevBackground::create("chebyshev", {100.0, -20.0, 5.0}, kWindow));
  const auto x = grid(20.0, 120.0, 0.02);
  // The Chebyshev values go into the pattern as its fixed background. They are known to the run
  // and not refined, which leaves cell, widths and intensities as the unknowns.
  const auto pattern = exact_pattern(x, instrument(), {truth}, nullptr, value_of(chebyshev.calculate(x)));
  const auto start = instrument(start_w);
  std::vector<LeBailPhase> phases = {cubic_phase(domain, start_a)};
  // The set is built from the same start instrument and phases that the input receives, so its
  // values describe the model the run begins with. Scales stay out, because they would trade off
  // against the extracted intensities.
  auto set = value_of(build_lebail_parameter_set_with_lattice(start, phases, widths, false, false, true));
  return {std::move(truth),
          value_of(LeBailInput::create_with_parameters(pattern, start, std::move(phases), std::move(set), {}))};
}

// The runtime has an iteration limit of its own beside the one in the options. The tests pass the
// same number to both so that neither ends a run before the other.
LeBailRuntime runtime_for(std::uint64_t max_iterations, std::optional<CancellationToken> token = std::nullopt) {
  auto limits = value_of(RefinementLimits::create(std::nullopt, max_iterations, 1'000'000, 1));
  return value_of(LeBailRuntime::create(std::move(limits), std::move(token)));
}

// The events a run emitted, as (kind, stage, attempted iteration).
struct Recorded {
  std::vector<RefinementEvent> events;
  std::vector<LeBailCheckpoint> checkpoints;
};

// Each sink holds a share of the recorder, so it stays alive as long as either the runtime or the
// test needs it. A sink reports success by returning an empty expected value.
std::shared_ptr<Recorded> record(LeBailRuntime& runtime) {
  auto recorded = std::make_shared<Recorded>();
  runtime.set_event_sink(make_event_sink([recorded](const RefinementEvent& e) -> std::expected<void, std::string> {
    recorded->events.push_back(e);
    return {};
  }));
  // Installing a sink again replaces this one, which the resume test uses to add a cancellation to
  // the recording.
  runtime.set_checkpoint_sink(make_checkpoint_sink<LeBailCheckpoint>(
      [recorded](const LeBailCheckpoint& c) -> std::expected<void, std::string> {
        recorded->checkpoints.push_back(c);
        return {};
      }));
  return recorded;
}

// Everything is compared for exact equality, without tolerances: the callers claim identical
// arithmetic, not merely close results. Non-fatal checks let one failure list all the fields that
// differ.
void expect_same_result(const LeBailResult& a, const LeBailResult& b) {
  EXPECT_EQ(a.termination_reason, b.termination_reason);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.phases, b.phases);
  EXPECT_EQ(a.parameters, b.parameters);
  EXPECT_EQ(a.background, b.background);
  // Compares the checkpoint of one run with the result of the other, so W must also agree between
  // the two places where it is kept.
  EXPECT_EQ(a.checkpoint.instrument.w_deg2, b.instrument.w_deg2);
  EXPECT_EQ(a.calculation.calculated_y, b.calculation.calculated_y);
  EXPECT_EQ(a.statistics, b.statistics);
  EXPECT_EQ(a.reflection_intensities, b.reflection_intensities);
  EXPECT_EQ(a.covariance, b.covariance);
  EXPECT_EQ(a.checkpoint, b.checkpoint);
}

TEST(LeBailRefinement, RecoversCellWidthsAndIntensitiesOfASyntheticCubicPattern) {
  const CubicProblem problem = cubic_problem();
  // At most 40 iterations and at least 2, with tolerances tight enough that convergence means the
  // cell and widths have settled.
  const auto result = value_of(refine_lebail(*problem.input, options(40, 2, 1e-6, 1e-8, false)));
  EXPECT_EQ(result.termination_reason, TerminationReason::Converged) << result.history.size() << " iterations";
  // The start error is 0.004, so the cell must come at least 400 times closer. W has to return
  // from 0.0045 to 0.003 in the same run.
  EXPECT_LT(std::abs(result.phases[0].cell->a_angstrom - kTrueA), 1e-5);
  EXPECT_LT(result.statistics.rwp, 1e-3);
  EXPECT_NEAR(result.instrument.w_deg2, 0.003, 1e-5);
  EXPECT_TRUE(result.covariance.has_value());

  const auto expected = true_intensities(problem.truth);
  std::size_t visible = 0;
  for (std::size_t k = 0; k < result.phases[0].reflection_count(); ++k) {
    // Reflections flagged as unobserved keep an intensity that the pattern did not determine, so
    // comparing it with the truth would mean nothing.
    if (result.phases[0].preserve_unobserved[k] != 0) continue;
    const std::string& id = result.phases[0].reflection_ids[k];
    ++visible;
    EXPECT_NEAR(result.phases[0].intensities[k], expected.at(id), 0.005 * expected.at(id)) << id;
  }
  // In a body-centred cell h² + k² + l² is even. With a = 4 and a wavelength of 1.54 the sums 2 to
  // 20 fall inside the window, which makes ten positions; sum 18 belongs to both 330 and 411,
  // hence eleven families.
  EXPECT_EQ(visible, 11u);
  // The history's last record is the state of the result.
  EXPECT_EQ(result.history.back().rwp, result.statistics.rwp);
  EXPECT_EQ(result.checkpoint.previous_rwp, result.statistics.rwp);
}

TEST(LeBailRefinement, ResultsDoNotDependOnTheWorkerCount) {
  const CubicProblem problem = cubic_problem();
  // Tolerances of 1e-300 keep convergence from ending the runs early, so both do the same six
  // iterations. Only the last argument, the worker count, differs.
  const auto one = value_of(refine_lebail(*problem.input, options(6, 1, 1e-300, 1e-300, true, 1)));
  const auto three = value_of(refine_lebail(*problem.input, options(6, 1, 1e-300, 1e-300, true, 3)));
  expect_same_result(one, three);
}

TEST(LeBailRefinement, AResumedRunEqualsTheUninterruptedOneBitForBit) {
  const CubicProblem problem = cubic_problem();
  const LeBailOptions opts = options(8, 1, 1e-300, 1e-300, true);
  // The reference run gets a runtime of its own, because a runtime carries iteration counts that a
  // second run must not inherit.
  auto whole_runtime = runtime_for(8);
  const auto whole = value_of(refine_lebail_with_runtime(*problem.input, opts, nullptr, whole_runtime));
  ASSERT_EQ(whole.history.size(), 8u);
  EXPECT_EQ(whole.termination_reason, TerminationReason::MaxIterations);

  // Cancelled when the checkpoint of iteration 4 arrives: the run stops at
  // the boundary of iteration 5.
  CancellationToken token;
  auto runtime = runtime_for(8, token);
  auto recorded = record(runtime);
  // Replaces the sink installed by record, so it has to store the checkpoint itself before it
  // requests the stop. The token is captured by copy, and the copies share one cancellation state.
  runtime.set_checkpoint_sink(make_checkpoint_sink<LeBailCheckpoint>(
      [recorded, token](const LeBailCheckpoint& c) -> std::expected<void, std::string> {
        recorded->checkpoints.push_back(c);
        if (c.completed_iterations == 4) (void)token.request("enough");
        return {};
      }));
  const auto stopped = value_of(refine_lebail_with_runtime(*problem.input, opts, nullptr, runtime));
  EXPECT_EQ(stopped.termination_reason, TerminationReason::Cancelled);
  ASSERT_EQ(stopped.history.size(), 4u);
  // The checkpoint carries the last Rwp, against which the next iteration judges convergence. If
  // it were lost, a resumed run could stop at a different iteration.
  EXPECT_EQ(stopped.checkpoint.previous_rwp, stopped.history.back().rwp);
  ASSERT_EQ(recorded->checkpoints.size(), 4u);
  EXPECT_EQ(recorded->checkpoints.back(), stopped.checkpoint);
  succeeds(stopped.checkpoint.validate());
  // The stop must not disturb what was already finished: the four records equal those of the
  // uninterrupted run.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(stopped.history[k], whole.history[k]) << k;

  auto resumed_runtime = runtime_for(8);
  // The original input is passed again and the checkpoint supplies the state reached. The resumed
  // history includes the first four records, otherwise it could not equal the whole one.
  const auto resumed =
      value_of(refine_lebail_with_runtime(*problem.input, opts, &stopped.checkpoint, resumed_runtime));
  expect_same_result(resumed, whole);
  // This runtime itself carried out iterations 5 to 8 only; the count of 8 shows that the four
  // earlier ones were restored from the checkpoint.
  EXPECT_EQ(resumed_runtime.accepted_iterations(), 8u);
}

TEST(LeBailRefinement, ACancellationAfterTheLastEvaluationOfAnIterationLetsItComplete) {
  const CubicProblem problem = cubic_problem();
  CancellationToken token;
  auto runtime = runtime_for(8, token);
  runtime.set_event_sink(make_event_sink([token](const RefinementEvent& e) -> std::expected<void, std::string> {
    // The iteration event is emitted once the iteration has been accepted, so a request made here
    // is noticed only at the next boundary. The history therefore holds five records, where a
    // request from checkpoint 4 left four.
    if (e.kind() == RefinementEventKind::Iteration && e.attempted_iteration() == 5) (void)token.request("now");
    return {};
  }));
  const auto result =
      value_of(refine_lebail_with_runtime(*problem.input, options(8, 1, 1e-300, 1e-300), nullptr, runtime));
  EXPECT_EQ(result.termination_reason, TerminationReason::Cancelled);
  EXPECT_EQ(result.history.size(), 5u);
}

TEST(LeBailRefinement, ACancellationBeforeTheFirstIterationLeavesAResumableCheckpoint) {
  const CubicProblem problem = cubic_problem();
  CancellationToken token;
  (void)token.request("before");
  auto runtime = runtime_for(3, token);
  const auto result = value_of(refine_lebail_with_runtime(*problem.input, options(3), nullptr, runtime));
  EXPECT_EQ(result.termination_reason, TerminationReason::Cancelled);
  EXPECT_TRUE(result.history.empty());
  // No Rwp has been recorded yet, and infinity stands for that. The value has to survive in the
  // checkpoint, so that a resumed run treats its first iteration as that of a fresh run.
  EXPECT_EQ(result.checkpoint.previous_rwp, std::numeric_limits<double>::infinity());
  const auto resumed = value_of(refine_lebail(*problem.input, options(3), &result.checkpoint));
  // The cancelled attempt used up none of the three iterations, and numbering still begins at 1.
  EXPECT_EQ(resumed.history.size(), 3u);
  EXPECT_EQ(resumed.history.front().iteration, 1u);
}

TEST(LeBailRefinement, EmitsStartCheckpointIterationAndTerminationEvents) {
  const CubicProblem problem = cubic_problem();
  auto runtime = runtime_for(2);
  auto recorded = record(runtime);
  const auto result = value_of(refine_lebail_with_runtime(*problem.input, options(2), nullptr, runtime));
  std::vector<std::string> seen;
  for (const RefinementEvent& e : recorded->events) seen.push_back(fmt::format("{} {}", name(e.kind()), e.stage()));
  const std::vector<std::string> expected = {"start lebail",      "checkpoint refinement", "iteration lebail_iteration",
                                             "checkpoint refinement", "iteration lebail_iteration",
                                             "termination lebail"};
  // The length is asserted first because the loop and the fixed indices below rely on it. Each
  // iteration gives two events, the checkpoint before the iteration, framed by one start and one
  // termination.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (k == 1 || k == 3) continue;  // the runtime's own checkpoint event
    EXPECT_EQ(seen[k], expected[k]) << k;
  }
  EXPECT_EQ(recorded->events.front().message(), "Le Bail extraction started");
  // Index 2 is the first iteration event, after the start and the first checkpoint, so its Rwp
  // belongs to the first history record.
  const RefinementEvent& iteration = recorded->events[2];
  EXPECT_EQ(iteration.message(), "Le Bail iteration accepted");
  ASSERT_EQ(iteration.diagnostics().size(), 2u);
  EXPECT_EQ(iteration.diagnostics()[0].key, "rwp");
  EXPECT_EQ(std::get<double>(iteration.diagnostics()[0].value), result.history[0].rwp);
  EXPECT_EQ(iteration.diagnostics()[1].key, "maximum_relative_intensity_change");
  const RefinementEvent& termination = recorded->events.back();
  EXPECT_EQ(termination.message(), "Le Bail extraction terminated");
  ASSERT_EQ(termination.diagnostics().size(), 1u);
  EXPECT_EQ(std::get<std::string>(termination.diagnostics()[0].value), "max_iterations");
  EXPECT_EQ(recorded->checkpoints.size(), 2u);
  // The last checkpoint handed to the sink is the one returned with the result, so a caller that
  // stored it can resume from either.
  EXPECT_EQ(recorded->checkpoints[1], result.checkpoint);
}

TEST(LeBailRefinement, BudgetsAreCheckedBeforeTheOptions) {
  const CubicProblem problem = cubic_problem();
  LeBailOptions zero = options(3);
  // Both the iteration count and the tolerance are invalid. The message about limits shows that
  // the budget is worked out before the options are validated.
  zero.max_iterations = 0;
  zero.intensity_tolerance = -1.0;
  EXPECT_EQ(message_of(refine_lebail(*problem.input, zero)), "refinement limits must be positive and finite");
  LeBailOptions backtracks = options(3);
  // The trials of one step are the full step plus every halving, and adding one to the largest
  // 64-bit value overflows.
  backtracks.max_profile_backtracks = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(message_of(refine_lebail(*problem.input, backtracks)), "Le Bail workflow size or budget overflowed");
  LeBailOptions product = options(3);
  // This count fits in 64 bits by itself, but no longer once it is multiplied by the evaluations
  // each iteration may need.
  product.max_iterations = std::numeric_limits<std::uint64_t>::max() / 4;
  EXPECT_EQ(message_of(refine_lebail(*problem.input, product)), "Le Bail workflow size or budget overflowed");
}

// Fixed reflection positions, so that no accepted step regenerates a list
// (which would count one more evaluation).
TEST(LeBailRefinement, WithoutBacktracksOnlyTheFullStepIsTried) {
  const CubicProblem problem = cubic_problem();
  // Dropping cell and domain turns the true phase into a fixed list with the same positions and
  // intensities, so the widths are all that is left to refine.
  LeBailPhase fixed = problem.truth;
  fixed.cell.reset();
  fixed.domain.reset();
  auto set = value_of(build_lebail_parameter_set(instrument(0.0045), {fixed}, kWidths, false, false));
  const auto input =
      value_of(LeBailInput::create_with_parameters(problem.input->pattern(), instrument(0.0045), {fixed}, set, {}));
  for (std::uint64_t backtracks : {0u, 3u}) {
    LeBailOptions opts = value_of(options(4, 1, 1e-300, 1e-300).with_profile_controls(1e-10, 0.25, backtracks));
    auto runtime = runtime_for(4);
    const auto result = value_of(refine_lebail_with_runtime(input, opts, nullptr, runtime));
    // One evaluation before the iterations, one at the start of each, one
    // per trial; a step given up tried every halving.
    std::uint64_t trials = 0;
    for (const LeBailIterationRecord& record : result.history) {
      // An accepted fraction is a power of one half, and its exponent gives the number of
      // halvings: 1 means one trial, 0.25 means three. A fraction of 0 has no logarithm and stands
      // for a rejected step, which used every allowed trial.
      trials += record.profile_step_fraction == 0.0 ? backtracks + 1
                                                    : static_cast<std::uint64_t>(std::llround(
                                                          -std::log2(record.profile_step_fraction))) + 1;
    }
    // Four iterations that each accept the full step would give 1 + 4 + 4 = 9 evaluations. With no
    // backtracks each iteration adds exactly one trial, whether it is accepted or not.
    EXPECT_EQ(runtime.evaluations(), 1 + result.history.size() + trials) << backtracks;
  }
}

TEST(LeBailRefinement, ConvergenceIsDeclaredOnlyFromTheMinimumIteration) {
  // Without parameters the partition alone reaches its fixed point at once.
  const CubicProblem problem = cubic_problem();
  const auto input = value_of(LeBailInput::create(problem.input->pattern(), instrument(), {problem.truth}));
  const auto early = value_of(refine_lebail(input, options(10, 1, 1e-6, 1e-6)));
  EXPECT_EQ(early.termination_reason, TerminationReason::Converged);
  EXPECT_EQ(early.history.size(), 2u);  // the first iteration of a fresh run never converges
  // There is no profile step without parameters, so a fraction of 0 is normal here and does not
  // block convergence, unlike the rejected step tested further down.
  for (const LeBailIterationRecord& record : early.history) EXPECT_EQ(record.profile_step_fraction, 0.0);
  // Minimum and maximum are both 3. The run still reports convergence, so that test takes
  // precedence over the iteration limit in the last permitted iteration.
  const auto late = value_of(refine_lebail(input, options(3, 3, 1e-6, 1e-6)));
  EXPECT_EQ(late.termination_reason, TerminationReason::Converged);
  EXPECT_EQ(late.history.size(), 3u);
  // A resumed run may converge at its first iteration.
  const auto first = value_of(refine_lebail(input, options(10, 1, 1e-6, 1e-6)));
  auto stopped = first.checkpoint;
  const auto resumed = value_of(refine_lebail(input, options(10, 1, 1e-6, 1e-6), &stopped));
  EXPECT_EQ(resumed.termination_reason, TerminationReason::Converged);
  // Two records come from the checkpoint and one is new. The stored Rwp gives that single
  // iteration something to compare with, which a fresh run lacks.
  EXPECT_EQ(resumed.history.size(), 3u);
}

// The Rwp of a pattern with no weighted observation is infinite, which no
// iteration event may carry: the run ends before its first iteration.
TEST(LeBailRefinement, APatternWithoutObservationsEndsAtOnceWithNoObservations) {
  const CubicProblem problem = cubic_problem();
  const model::PatternRecord& pattern = problem.input->pattern();
  // Two ways to have nothing to fit: every observed count is zero, or the counts are real but the
  // mask excludes all of them. Either way the sum of weighted squares that Rwp divides by is zero.
  const auto zeros = value_of(model::PatternRecord::create(pattern.x_deg(), std::vector<double>(pattern.sample_count(), 0.0),
                                                           std::nullopt, std::nullopt, pattern.background_y()));
  const auto masked = value_of(model::PatternRecord::create(pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(),
                                                            model::PatternMask(pattern.sample_count(), 0),
                                                            pattern.background_y()));
  for (const model::PatternRecord& empty : {zeros, masked}) {
    const auto set = *problem.input->parameters();
    const auto input = value_of(
        LeBailInput::create_with_parameters(empty, problem.input->instrument(), problem.input->phases(), set, {}));
    auto runtime = runtime_for(5);
    auto recorded = record(runtime);
    const auto result = value_of(refine_lebail_with_runtime(input, options(5), nullptr, runtime));
    EXPECT_EQ(result.termination_reason, TerminationReason::NoObservations);
    EXPECT_TRUE(result.history.empty());
    // The run ends before an iteration is even attempted, yet it still closes with a termination
    // event that names the reason.
    EXPECT_EQ(runtime.attempted_iteration(), 0u);
    EXPECT_TRUE(std::ranges::none_of(recorded->events,
                                     [](const RefinementEvent& e) { return e.kind() == RefinementEventKind::Iteration; }));
    EXPECT_EQ(std::get<std::string>(recorded->events.back().diagnostics()[0].value), "no_observations");
    succeeds(result.checkpoint.validate());
    // Resuming gives the same answer, so the checkpoint is usable even though its run never had a
    // finite Rwp.
    const auto again = value_of(refine_lebail(input, options(5), &result.checkpoint));
    EXPECT_EQ(again.termination_reason, TerminationReason::NoObservations);
  }
}

// W held by bounds that admit only its wrong start value: every trial equals
// the baseline, the partition settles, and the run must not call that
// convergence.
TEST(LeBailRefinement, AnIterationWhoseProfileStepWasRejectedNeverConverges) {
  // The cell starts at its true value and only W is wrong. The problem supplies just the pattern
  // and the phases; its lattice parameter is replaced by the set below.
  const CubicProblem problem = cubic_problem({}, kTrueA, 0.0045);
  const auto key = value_of(ParameterKey::create("instrument", "cw", "w_deg2"));
  // Lower bound, value and upper bound coincide, but the parameter is still marked for refinement.
  // The profile step is therefore attempted in every iteration and can never move anything.
  const auto held = value_of(ParameterSpec::create(key, "degree^2", 0.0045, 0.0045, 0.0045, 0.0045, true));
  const auto set = value_of(ParameterSet::create({held}));
  const auto input = value_of(LeBailInput::create_with_parameters(problem.input->pattern(), instrument(0.0045),
                                                                  problem.input->phases(), set, {}));
  // The loose tolerances of 1e-3 are met well within 12 iterations, so only the rejected step can
  // be what keeps the run going to its limit.
  const auto result = value_of(refine_lebail(input, options(12, 1, 1e-3, 1e-3)));
  EXPECT_EQ(result.termination_reason, TerminationReason::MaxIterations);
  ASSERT_EQ(result.history.size(), 12u);
  for (const LeBailIterationRecord& record : result.history) {
    EXPECT_EQ(record.profile_step_fraction, 0.0);
    EXPECT_TRUE(record.parameter_changes.empty());
    EXPECT_EQ(record.warnings.back(), "profile step rejected by backtracking");
  }
  // Intensities and Rwp had settled long before: by those alone the run
  // would have stopped.
  const auto& last = result.history.back();
  EXPECT_LT(last.maximum_relative_intensity_change, 1e-3);
  // Index 10 is the record before the last, so this is the Rwp change that the final iteration
  // would have been judged by.
  EXPECT_LT(std::abs(last.rwp - result.history[10].rwp), 1e-3);
}

TEST(LeBailRefinement, IdenticalScaleColumnsWarnAndFallBackToLeastSquares) {
  const auto x = grid(20.0, 60.0, 0.02);
  // The phases agree in positions and intensities, so their scale columns are equal and only the
  // sum of the two scales is determined: rank 1 for two parameters.
  const LeBailPhase p1 = fixed_phase("p1", {30.0, 45.0}, {100.0, 60.0});
  const LeBailPhase p2 = fixed_phase("p2", {30.0, 45.0}, {100.0, 60.0});
  const auto pattern = exact_pattern(x, instrument(), {p1, p2}, nullptr);
  auto set = value_of(build_lebail_parameter_set(instrument(), {p1, p2}, {}, true, false));
  const auto input = value_of(LeBailInput::create_with_parameters(pattern, instrument(), {p1, p2}, set, {}));
  const auto damped = value_of(refine_lebail(input, options(2)));
  const std::vector<std::string> scale_and_rank = {
      "profile Jacobian is rank deficient",
      "phase scale is not identifiable independently of extracted Le Bail intensities"};
  // The size is asserted before indexing. The warnings have a fixed order, rank first and scale
  // second, and the fallback warning follows them when it occurs.
  ASSERT_GE(damped.history[0].warnings.size(), 2u);
  EXPECT_EQ(damped.history[0].warnings[0], scale_and_rank[0]);
  EXPECT_EQ(damped.history[0].warnings[1], scale_and_rank[1]);
  EXPECT_FALSE(damped.covariance.has_value());  // a free scale trades off against the intensities

  // With zero damping the normal matrix of two equal columns is a multiple of a matrix of ones,
  // whose determinant is 0, so the direct solve fails and least squares takes over. Damping makes
  // the same system solvable, so the first run needs no fallback.
  const auto undamped = value_of(refine_lebail(input, value_of(options(2).with_profile_controls(0.0, 0.25, 8))));
  ASSERT_GE(undamped.history[0].warnings.size(), 3u);
  EXPECT_EQ(undamped.history[0].warnings[2], "profile normal equations used least-squares fallback");
}

// Peaks beyond the grid leave the observed counts to the background alone,
// which the linear refit then recovers exactly, weighted and masked.
TEST(LeBailRefinement, RefitsALinearBackgroundByWeightedLeastSquaresOverTheMask) {
  const auto x = grid(20.0, 40.0, 0.05);
  const auto truth = value_of(ChebyshevBackground::create("bkg", {50.0, -8.0, 3.0, 1.5}, {20.0, 40.0}));
  std::vector<double> observed = value_of(truth.calculate(x));
  std::vector<double> sigma;
  model::PatternMask mask;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Uncertainties cycle from 1.00 to 1.06, so the weights are not uniform. The data are exact,
    // so correct weighting must leave the solution unchanged.
    sigma.push_back(1.0 + 0.01 * static_cast<double>(i % 7));
    mask.push_back(i % 5 == 0 ? 0 : 1);
    // The offset sits only on every fifth point, which the mask excludes. If one of them entered
    // the fit, the coefficients would miss the 1e-9 tolerance by far.
    if (i % 5 == 0) observed[i] += 1000.0;  // excluded points do not pull
  }
  const auto pattern = value_of(model::PatternRecord::create(x, observed, sigma, mask, std::vector<double>(x.size(), 2.0)));
  const LeBailPhase beyond = fixed_phase("far", {90.0}, {10.0});
  auto input = value_of(LeBailInput::create(pattern, instrument(), {beyond}));
  // The coefficients start from zero, so the values found below can only come from the refit. The
  // input is moved into the call and then replaced by what it returns.
  input = value_of(std::move(input).with_refinable_background(
      BackgroundModel(value_of(truth.replace_coefficients({0.0, 0.0, 0.0, 0.0})))));
  ASSERT_TRUE(input.parameters().has_value());
  // The input was created without parameters and receives a set with the background. Its linear
  // coefficients are marked as not refined, because the separate refit solves for them and the
  // profile step must not move them as well.
  EXPECT_FALSE(input.parameters()->specs()[0].refine());
  const auto result = value_of(refine_lebail(input, options(1)));
  // Only the constant term changes, 50 - 2 = 48, because a constant background is a multiple of
  // the first Chebyshev polynomial alone.
  const std::vector<double> expected = {48.0, -8.0, 3.0, 1.5};  // the fixed background_y of 2 comes off
  const auto coefficients = result.background->coefficients();
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(coefficients[k], expected[k], 1e-9) << k;
  // The refitted coefficients must also be written back into the parameter set. Otherwise the set,
  // the background and the checkpoint would describe different states.
  EXPECT_EQ(result.parameters->values().begin()->second, coefficients[0]);
  succeeds(result.checkpoint.validate());

  // Three included points cannot carry four coefficients.
  model::PatternMask three(x.size(), 0);
  // Samples 1 to 3 are included and all others masked, which leaves the four-coefficient system
  // underdetermined. The run reports this as an error and does not return an arbitrary solution.
  three[1] = three[2] = three[3] = 1;
  const auto sparse = value_of(model::PatternRecord::create(x, observed, sigma, three));
  auto few = value_of(LeBailInput::create(sparse, instrument(), {beyond}));
  few = value_of(std::move(few).with_refinable_background(BackgroundModel(truth)));
  EXPECT_EQ(message_of(refine_lebail(few, options(1))), "profile least-squares solve failed");
  // A background whose basis moves with its parameters is not refitted.
  const auto hump = value_of(AmorphousBackground::create("glass", {value_of(AmorphousPeak::create(100.0, 30.0, 5.0))}));
  auto moving = value_of(LeBailInput::create(sparse, instrument(), {beyond}));
  moving = value_of(std::move(moving).with_refinable_background(BackgroundModel(hump)));
  // These parameters are marked for refinement, so they belong to the profile step. The same three
  // points that defeat the linear refit therefore do not stop this run.
  EXPECT_TRUE(moving.parameters()->specs()[0].refine());
  EXPECT_TRUE(refine_lebail(moving, options(1)).has_value());
}

}  // namespace
}  // namespace velkarinth::workflows
