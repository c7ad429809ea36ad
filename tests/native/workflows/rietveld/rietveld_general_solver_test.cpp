/*
 * Runs the general Rietveld refinement on synthetic silicon patterns and checks the refined
 * values, the event stream, the checkpoints and the failures. Most runs go through refine, which
 * builds a request without constraints; tests that need constraints call the solver directly. A
 * RecordingRuntime gathers the events and checkpoints and also counts evaluations, so a new run or
 * a resumed one takes a fresh runtime. Results are held against the values behind the pattern, an
 * independent least-squares solution or another run.
 */
#include "workflows/rietveld/rietveld_general_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "rietveld_solver_test_support.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;
using EventKind = RefinementEventKind;

using Result = std::expected<RietveldGeneralRefinementResult, RietveldGeneralRefinementError>;

// A null checkpoint starts from the input; otherwise the run continues from the checkpoint. The
// lattice bounds are made from the input given, so a resumed run must be handed the same starting
// input to form the same request.
Result refine(const RietveldInput& input, const RietveldParameterSelection& selection,
              const RietveldRefinementOptions& options, RecordingRuntime& recording,
              const RietveldGeneralCheckpoint* checkpoint = nullptr,
              const RietveldCovarianceOptions& covariance = covariance_on()) {
  return refine_general_rietveld_with_runtime({input, selection, silicon_bounds(input), {}, options, covariance},
                                              checkpoint, recording.runtime);
}

// The true values in layout order: U, V, W, zero, three background terms,
// a, scale.
std::vector<double> true_values(const RietveldParameterLayout& layout) {
  // Builds a second layout from the true input with the same selection, so the truth comes out in
  // the order of the refined values. The count check protects the comparison by index that callers
  // make.
  const auto truth = silicon_input(silicon_pattern(), kSiliconA, kZeroShift, silicon_scale(), kW);
  const auto truth_layout = RietveldParameterLayout::create(truth, silicon_selection(), silicon_bounds(truth)).value();
  EXPECT_EQ(truth_layout.parameter_count(), layout.parameter_count());
  return values_of(truth_layout.parameters());
}

TEST(RietveldGeneralSolver, RecoversSiliconFromExactData) {
  const auto start = silicon_start(silicon_pattern());
  const auto options = refinement_options();
  RecordingRuntime recording(options);
  const auto result = refine(start, silicon_selection(), options, recording);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->termination_reason, TerminationReason::Converged);
  const auto layout = RietveldParameterLayout::create(start, silicon_selection(), silicon_bounds(start)).value();
  const auto expected = true_values(layout);
  const auto refined = values_of(result->parameters);
  ASSERT_EQ(refined.size(), 9u);
  for (std::size_t i = 0; i < refined.size(); ++i) {
    // The tolerance is relative because the parameters differ in unit and size; one absolute limit
    // would be too loose for some and too strict for others.
    EXPECT_NEAR(refined[i], expected[i], 1e-6 * std::abs(expected[i]))
        << result->parameters.specs()[i].key().text();
  }
  EXPECT_LT(result->calculation.residuals.rwp, 1e-6);
  EXPECT_FALSE(result->history.empty());
  EXPECT_EQ(result->checkpoint.completed_iterations, result->history.size());
  // Exact equality is fair here: halving a double of ordinary size involves no rounding, so the
  // checkpoint and the final calculation must describe the same state.
  EXPECT_EQ(result->checkpoint.objective, 0.5 * result->calculation.residuals.chi_square);
  EXPECT_EQ(result->free_keys.size(), 9u);
  // Nine parameters, none constrained, and rank nine: the data determine every direction, which a
  // covariance from inverting the normal matrix needs.
  EXPECT_EQ(result->jacobian_rank, 9u);
  ASSERT_TRUE(result->covariance);
  EXPECT_EQ(result->covariance->rows, 9u);

  // Events: start first, termination last with the reason, a trial before
  // every acceptance, one checkpoint per accepted step.
  const auto kinds = recording.kinds();
  EXPECT_EQ(kinds.front(), EventKind::Start);
  EXPECT_EQ(kinds.back(), EventKind::Termination);
  // The reason is the first diagnostic of the event and is stored as text, not as the enumerator.
  EXPECT_EQ(recording.events->back().diagnostics().at(0).value, DiagnosticValue(std::string("converged")));
  EXPECT_EQ(recording.count(EventKind::StepAccepted), result->history.size());
  EXPECT_EQ(recording.count(EventKind::Checkpoint), result->history.size());
  ASSERT_EQ(recording.checkpoints->size(), result->history.size());
  // The last checkpoint carries the whole history and the current damping, so it can resume the
  // run without the earlier checkpoints.
  EXPECT_EQ(recording.checkpoints->back().history, result->history);
  EXPECT_EQ(recording.checkpoints->back().damping, result->checkpoint.damping);
  // At least, not exactly: an iteration may try several shortened steps before one is accepted.
  EXPECT_GE(recording.count(EventKind::Trial), result->history.size());
  EXPECT_EQ(result->evaluations, recording.runtime.evaluations());

  // The records: numbered, damping before its update, step norms positive.
  for (std::size_t k = 0; k < result->history.size(); ++k) {
    const auto& record = result->history[k];
    EXPECT_EQ(record.iteration, k + 1);
    // An improvement is recorded as a positive number, so a step that failed to lower the
    // objective would show up here.
    EXPECT_GT(record.objective_change, 0.0);
    EXPECT_GT(record.scaled_step_norm, 0.0);
    EXPECT_FALSE(record.parameter_changes.empty());
  }
  EXPECT_EQ(result->history[0].damping, 1e-3);
}

// Seeded Poisson counts: reduced χ² near 1 and every value within three
// standard deviations of the truth.
TEST(RietveldGeneralSolver, PoissonNoiseGivesConsistentErrors) {
  const auto start = silicon_start(silicon_pattern(2026));
  const auto options = refinement_options({.objective_tolerance = 1e-10});
  RecordingRuntime recording(options);
  const auto result = refine(start, silicon_selection(), options, recording);
  ASSERT_TRUE(result) << result.error().message();
  // With noise the minimum is not zero, and near it rounding can stop further progress before the
  // tight tolerance is met, so both endings are accepted.
  EXPECT_TRUE(result->termination_reason == TerminationReason::Converged ||
              result->termination_reason == TerminationReason::Stagnated)
      << name(result->termination_reason);
  // The weights come from the uncertainties of the counts, so a correct model leaves residuals of
  // about one standard deviation and a reduced χ² near 1.
  EXPECT_NEAR(result->calculation.residuals.reduced_chi_square, 1.0, 0.05);
  ASSERT_TRUE(result->covariance);
  const auto layout = RietveldParameterLayout::create(start, silicon_selection(), silicon_bounds(start)).value();
  const auto expected = true_values(layout);
  const auto refined = values_of(result->parameters);
  const std::size_t p = refined.size();
  for (std::size_t i = 0; i < p; ++i) {
    // The covariance is a flat p by p array, so the variance of parameter i lies at i * p + i: for
    // p = 9 and i = 2 that is entry 20.
    const double sigma = std::sqrt(result->covariance->values[i * p + i]);
    EXPECT_LE(std::abs(refined[i] - expected[i]), 3.0 * sigma) << result->parameters.specs()[i].key().text();
  }
}

// One and four workers give the same bits; a run stopped after two
// iterations and resumed from its checkpoint ends in the straight run's
// state.
TEST(RietveldGeneralSolver, WorkersAndResumeGiveTheSameBits) {
  const auto start = silicon_start(silicon_pattern(7));
  const auto options = refinement_options({.objective_tolerance = 1e-10});
  RecordingRuntime one(options);
  const auto straight = refine(start, silicon_selection(), options, one);
  ASSERT_TRUE(straight) << straight.error().message();
  // The resumed run below stops after two iterations, so the straight run must be longer or there
  // would be nothing left to resume.
  ASSERT_GT(straight->history.size(), 3u);

  const auto four_options = refinement_options({.workers = 4, .objective_tolerance = 1e-10});
  RecordingRuntime four(four_options);
  const auto parallel = refine(start, silicon_selection(), four_options, four);
  ASSERT_TRUE(parallel) << parallel.error().message();
  // No tolerance is given, so the way work is divided among workers must not change the order in
  // which contributions are summed into the result.
  EXPECT_TRUE(parameter_values_match(parallel->parameters.specs(), straight->parameters.specs()));
  EXPECT_EQ(parallel->history, straight->history);
  EXPECT_EQ(parallel->covariance->values, straight->covariance->values);

  // Only the iteration limit differs from the straight run. The checkpoint is later accepted under
  // the longer limit, so that limit is not part of what must match on resuming.
  const auto short_options = refinement_options({.max_iterations = 2, .objective_tolerance = 1e-10});
  RecordingRuntime first(short_options);
  const auto stopped = refine(start, silicon_selection(), short_options, first);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(stopped->history.size(), 2u);
  RecordingRuntime second(options);
  // The original start is passed again, not the refined input, since the refined state comes from
  // the checkpoint.
  const auto resumed = refine(start, silicon_selection(), options, second, &stopped->checkpoint);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->termination_reason, straight->termination_reason);
  EXPECT_TRUE(parameter_values_match(resumed->parameters.specs(), straight->parameters.specs()));
  EXPECT_EQ(resumed->history, straight->history);
  EXPECT_TRUE(rietveld::same_bits(resumed->checkpoint.objective, straight->checkpoint.objective));
  EXPECT_TRUE(rietveld::same_bits(resumed->checkpoint.damping, straight->checkpoint.damping));

  // Resuming a checkpoint at the iteration limit runs nothing; a runtime
  // that already counted an evaluation cannot resume.
  RecordingRuntime at_limit(short_options);
  // The checkpoint has two completed iterations and the limit is two, so the limit is met before
  // any trial is made.
  const auto nothing = refine(start, silicon_selection(), short_options, at_limit, &stopped->checkpoint);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(nothing->termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(nothing->history, stopped->history);
  EXPECT_EQ(at_limit.count(EventKind::Trial), 0u);
  RecordingRuntime used(options);
  // Raises the counter once by hand. Resuming must restore the checkpoint's own count, which
  // conflicts with a runtime that has already counted.
  ASSERT_TRUE(used.runtime.begin_evaluation());
  EXPECT_EQ(failure(refine(start, silicon_selection(), options, used, &stopped->checkpoint)),
            "refinement counters cannot be resumed in this state");

  // Another tail-area tolerance is another request.
  auto tolerant = calculation_options();
  // Profile accuracy changes the calculated pattern itself, so continuing under another tolerance
  // would mix two different objectives in one history.
  tolerant.accuracy.tail_area_tolerance = 1e-4;
  const RietveldRefinementOptions other{tolerant, options.limits, 1, 1e-10, 1e-10, 1e-3, 10.0, 0.1, 1e-12, 500, 10.0, 4};
  RecordingRuntime changed(other);
  EXPECT_EQ(failure(refine(start, silicon_selection(), other, changed, &stopped->checkpoint)),
            "native complete Rietveld checkpoint is invalid: profile accuracy changed");
}

// Phase scale and background alone make a linear problem: the refined
// values are the weighted least-squares solution and the covariance is
// (AᵀWA)⁻¹, scaled by the reduced χ² for unit weights.
TEST(RietveldGeneralSolver, LinearProblemMatchesWeightedLeastSquares) {
  const auto pattern = silicon_pattern(11);
  const auto start = silicon_start(pattern);
  // The calculated pattern is a sum of fixed curves times these four parameters, so its
  // derivatives are constant and one undamped step reaches the minimum.
  const auto selection = RietveldParameterSelection::create({.phase_scale = true}, {}, true, false).value();
  for (const bool weighted : {true, false}) {
    // A damping far below the normal matrix's eigenvalues, so that the first
    // step is the least-squares solution itself: χ² of 10⁸ (unit weights)
    // cannot see a better one.
    const auto options = refinement_options({.objective_tolerance = 1e-20,
                                             .parameter_tolerance = 1e-12,
                                             .initial_damping = 1e-12,
                                             .use_uncertainty = weighted});
    RecordingRuntime recording(options);
    const auto result = refine(start, selection, options, recording);
    ASSERT_TRUE(result) << result.error().message();

    // The design: the unit-scale phase pattern and the three Chebyshev
    // basis columns; the fixed background is zero.
    auto unit = start;
    auto definition = unit.phases[0].definition();
    // The profile is proportional to the scale, so the pattern at scale 1 is the derivative with
    // respect to the scale, which is its column in the design matrix.
    definition.scale = 1.0;
    unit.phases[0] = unit.phases[0].with_definition(definition).value();
    const auto profile = calculate_rietveld_pattern(unit, calculation_options()).value().profile_y;
    const auto basis = start.background->basis(start.pattern.x_deg()).value();
    const std::size_t n = profile.size();
    Eigen::MatrixXd a(static_cast<Eigen::Index>(n), 4);
    Eigen::VectorXd b(static_cast<Eigen::Index>(n));
    const auto& sigma = *pattern.uncertainty();
    for (std::size_t i = 0; i < n; ++i) {
      // Each row is divided by σ, so its square enters the sums with weight 1/σ²: a point with σ =
      // 10 gets a row factor of 0.1 and a weight of 0.01.
      const double w = weighted ? 1.0 / sigma[i] : 1.0;
      const auto r = static_cast<Eigen::Index>(i);
      a(r, 3) = profile[i] * w;  // layout order: background, then the scale
      for (Eigen::Index c = 0; c < 3; ++c) a(r, c) = basis(i, static_cast<std::size_t>(c)) * w;
      b(r) = (*pattern.observed_y())[i] * w;
    }
    // QR works on the design matrix directly and avoids forming AᵀA, which would square the
    // condition number. That makes it a sharper reference than solving the normal equations.
    const Eigen::VectorXd solution = a.colPivHouseholderQr().solve(b);
    const auto refined = values_of(result->parameters);
    for (Eigen::Index c = 0; c < 4; ++c) {
      EXPECT_NEAR(refined[static_cast<std::size_t>(c)], solution(c), 1e-9 * std::abs(solution(c))) << c;
    }
    Eigen::MatrixXd covariance = (a.transpose() * a).inverse();
    // Unit weights say nothing about the size of the noise, so the reduced χ² serves as the
    // estimate of the variance.
    if (!weighted) covariance *= result->calculation.residuals.reduced_chi_square;
    ASSERT_TRUE(result->covariance);
    for (Eigen::Index r = 0; r < 4; ++r) {
      for (Eigen::Index c = 0; c < 4; ++c) {
        const double expected = covariance(r, c);
        // The limit uses the geometric mean of the two variances, because a covariance close to
        // zero would make a purely relative limit meaningless.
        EXPECT_NEAR(result->covariance->values[static_cast<std::size_t>(r * 4 + c)], expected,
                    1e-8 * std::sqrt(covariance(r, r) * covariance(c, c)))
            << r << ", " << c;
      }
    }
  }
}

TEST(RietveldGeneralSolver, EdgesOfTheLoop) {
  const auto start = silicon_start(silicon_pattern());
  // Nothing to refine: converged at once.
  {
    const auto options = refinement_options();
    RecordingRuntime recording(options);
    const auto result = refine(start, RietveldParameterSelection{}, options, recording);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->termination_reason, TerminationReason::Converged);
    EXPECT_TRUE(result->history.empty());
    EXPECT_EQ(recording.kinds(), (std::vector{EventKind::Start, EventKind::Termination}));
    // With no parameters there is no Jacobian, so the rank is absent rather than zero.
    EXPECT_EQ(result->jacobian_rank, std::nullopt);
  }
  // A capped step has the cap's norm; without backtracking one trial per
  // iteration.
  {
    const auto options = refinement_options({.max_iterations = 3, .max_backtracks = 0, .max_step = 0.01});
    RecordingRuntime recording(options);
    const auto result = refine(start, silicon_selection(), options, recording);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_FALSE(result->history.empty());
    // The first uncapped step is longer than 0.01, so the recorded norm must be the cap itself;
    // the tolerance only leaves room for rounding in the rescaling.
    EXPECT_NEAR(result->history[0].scaled_step_norm, 0.01, 1e-16);
    // Three iterations without backtracks allow three attempts, and the two event counts together
    // must account for them.
    EXPECT_EQ(recording.count(EventKind::Trial) + recording.count(EventKind::StepRejected), 3u);
  }
  // The damping never goes below 1e-18.
  {
    const auto options = refinement_options({.initial_damping = 1e-15, .damping_decrease = 1e-3});
    RecordingRuntime recording(options);
    const auto result = refine(start, silicon_selection(), options, recording);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_GE(result->history.size(), 2u);
    // The first accepted step takes the damping from 1e-15 to 1e-15 × 1e-3 = 1e-18, exactly the
    // floor. Another decrease would give 1e-21 and has to be held back.
    EXPECT_EQ(result->history[1].damping, 1e-18);
    for (const auto& record : result->history) EXPECT_GE(record.damping, 1e-18);
    EXPECT_GE(result->checkpoint.damping, 1e-18);
  }
  // The evaluation budget ends the run as a normal termination.
  {
    // Three evaluations are too few for convergence. Running out is reported as a result with a
    // termination reason, so the caller still receives the state reached so far.
    const auto options = refinement_options({.max_evaluations = 3});
    RecordingRuntime recording(options);
    const auto result = refine(start, silicon_selection(), options, recording);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->termination_reason, TerminationReason::MaxEvaluations);
    EXPECT_EQ(result->jacobian_rank, std::nullopt);  // the diagnostics stopped too
  }
}

// Without any included non-zero observation the run ends before its first
// iteration.
TEST(RietveldGeneralSolver, NoObservations) {
  const auto pattern = silicon_pattern();
  const std::size_t n = pattern.sample_count();
  // Two ways to have nothing to fit: here the counts are there but the mask excludes every point,
  // while the second record includes every point with a count of zero. In both the sum of weighted
  // squared observations, the denominator of Rwp, is zero.
  const auto masked = model::PatternRecord::create(pattern.x_deg(), *pattern.observed_y(), *pattern.uncertainty(),
                                                   model::PatternMask(n, 0))
                          .value();
  const auto zeros =
      model::PatternRecord::create(pattern.x_deg(), std::vector<double>(n, 0.0), *pattern.uncertainty()).value();
  for (const auto& record : {masked, zeros}) {
    const auto start = silicon_start(record);
    const auto options = refinement_options();
    RecordingRuntime recording(options);
    const auto result = refine(start, silicon_selection(), options, recording);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->termination_reason, TerminationReason::NoObservations);
    EXPECT_TRUE(result->history.empty());
    EXPECT_EQ(recording.kinds(), (std::vector{EventKind::Start, EventKind::Termination}));
    EXPECT_EQ(result->jacobian_rank, std::nullopt);
    EXPECT_TRUE(result->unresolved_correlations.empty());
    EXPECT_FALSE(result->covariance);
  }
}

TEST(RietveldGeneralSolver, RequestFailures) {
  const auto start = silicon_start(silicon_pattern());
  const auto options = refinement_options();
  RecordingRuntime recording(options);
  // A constraint whose target's stated value is not the implied one.
  const auto a = ParameterKey::create("lattice", "Si", "a_angstrom").value();
  // The start has its edge at kSiliconA * 1.002, so fixing it at kSiliconA contradicts the input.
  // The solver must refuse rather than move the edge silently.
  const std::vector<Constraint> fixed{FixedConstraint::create(a, kSiliconA).value()};
  const auto failed = refine_general_rietveld_with_runtime(
      {start, silicon_selection(), silicon_bounds(start), fixed, options, covariance_on()}, nullptr, recording.runtime);
  EXPECT_EQ(failure(failed), "initial physical value does not satisfy the constraint for lattice[Si].a_angstrom");
  // The request is checked before the Start event, so a refused run leaves no trace in the event
  // stream.
  EXPECT_TRUE(recording.events->empty());
  // The same constraint at the stated value holds a; the rest refine.
  const std::vector<Constraint> holding{FixedConstraint::create(a, kSiliconA * 1.002).value()};
  RecordingRuntime again(options);
  const auto held = refine_general_rietveld_with_runtime(
      {start, silicon_selection(), silicon_bounds(start), holding, options, covariance_on()}, nullptr, again.runtime);
  ASSERT_TRUE(held) << held.error().message();
  // Nine selected parameters less the one held fixed leave eight free.
  EXPECT_EQ(held->free_keys.size(), 8u);
  EXPECT_EQ(held->parameters.spec(a)->value(), kSiliconA * 1.002);
  ASSERT_TRUE(held->covariance);
  // a depends on no free parameter: its row and column are zero.
  const std::size_t index = *held->parameters.index_of(a);
  for (std::size_t c = 0; c < 9; ++c) EXPECT_EQ(held->covariance->values[index * 9 + c], 0.0);
}

// Memory running out anywhere in a run, before the first iteration or deep
// in an accepted step, ends it with the Rietveld allocation failure.
TEST(RietveldGeneralSolver, AFailedAllocationEndsTheRun) {
  const auto start = silicon_start(silicon_pattern());
  const auto options = refinement_options();
  const auto throwing_events = [] {
    // The sink throws instead of returning its error string, which imitates memory running out
    // inside a callback and takes a different path from an ordinary sink failure.
    return make_event_sink([](const RefinementEvent&) -> std::expected<void, std::string> { throw std::bad_alloc(); });
  };
  const auto throwing_checkpoints = [] {
    return make_checkpoint_sink<RietveldGeneralCheckpoint>(
        [](const RietveldGeneralCheckpoint&) -> std::expected<void, std::string> { throw std::bad_alloc(); });
  };
  // The event sink is first called with the Start event, before any iteration. The checkpoint sink
  // is first called after a step has been accepted, so the two cases fail at opposite ends of an
  // iteration.
  for (const bool at_start : {true, false}) {
    RecordingRuntime recording(options);
    if (at_start) {
      // This replaces the recording sink, so no events are collected in this case; the event
      // counts are therefore checked only in the other one.
      recording.runtime.set_event_sink(throwing_events());
    } else {
      recording.runtime.set_checkpoint_sink(throwing_checkpoints());
    }
    const auto result = refine(start, silicon_selection(), options, recording);
    ASSERT_FALSE(result) << at_start;
    // The exception must not escape: it arrives as an ordinary error value, with the same kind and
    // message wherever the allocation failed.
    EXPECT_EQ(result.error().kind(), RietveldGeneralRefinementError::Kind::Refinement);
    EXPECT_EQ(failure(result), "contribution allocation size overflow");
    if (!at_start) {
      // A trial was accepted; its checkpoint threw before the event.
      EXPECT_GE(recording.count(EventKind::Trial), 1u);
      EXPECT_EQ(recording.count(EventKind::StepAccepted), 0u);
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
