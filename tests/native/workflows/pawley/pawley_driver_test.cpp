// The solver driver on a one-variable input kind whose evaluation, failures
// and peak windows the tests set directly: the line search, the extension of
// a short step up to a window boundary, rejections and the linear stage.
#include "workflows/pawley/pawley_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "window_jacobian.hpp"

namespace velkarinth::workflows {

// Free value x (scale 1), one sample with residual x − 1, except inside
// [band_low, band_high] where it is band_residual; no evaluation above
// infeasible_above; its window takes a second sample from x >= window_switch.
struct ToyInput {
  ParameterSet parameters = ParameterSet::create({}).value();
  std::vector<Constraint> constraints;
  // The infinite defaults switch every feature off without a flag: for a finite x, the tests x >
  // ∞, ∞ <= x and x >= ∞ are all false, so a plain input is the bare residual x − 1 with one fixed
  // window.
  double infeasible_above = std::numeric_limits<double>::infinity();
  double band_low = std::numeric_limits<double>::infinity();
  double band_high = std::numeric_limits<double>::infinity();
  double band_residual = 0.0;
  double window_switch = std::numeric_limits<double>::infinity();
  friend bool operator==(const ToyInput&, const ToyInput&) = default;
};

// evaluate fills this aggregate by position, so a reordered or inserted field changes where its
// initialisers land. The operator is filled for either solver kind, the matrix only for the dense
// one.
struct ToyEvaluation {
  std::vector<double> weighted_residual;
  std::vector<std::uint8_t> included;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  std::vector<std::size_t> inactive_columns;
  std::vector<double> positions;
  std::optional<Eigen::MatrixXd> jacobian;
  testing::WindowJacobian jacobian_operator = testing::WindowJacobian(0, 0, {}, {});
};

template <>
struct PawleyProblemTraits<ToyInput> {
  using Evaluation = ToyEvaluation;
  struct Guards {};
  static std::expected<void, PawleyError> validate(const ToyInput&) { return {}; }
  static const ParameterSet& parameters(const ToyInput& input) { return input.parameters; }
  static const std::vector<Constraint>& constraints(const ToyInput& input) { return input.constraints; }
  static std::expected<Evaluation, PawleyError> evaluate(const ToyInput& input, std::span<const double> free,
                                                         const PawleyOptions& options) {
    const double x = free.empty() ? 0.0 : free[0];
    // The comparison is strict, so a limit of 0.0 still lets the start at x = 0 be evaluated while
    // any larger x fails.
    if (x > input.infeasible_above) return std::unexpected(PawleyError("toy point cannot be evaluated"));
    const double g = input.band_low <= x && x <= input.band_high ? input.band_residual : x - 1.0;
    std::vector<testing::WindowColumn> columns;
    // The column is the derivative of x − 1 for the single sample. It stays 1 inside the band too,
    // so a band changes the χ² that a trial sees and not the slope.
    for (std::size_t j = 0; j < free.size(); ++j) columns.push_back({0, {1.0}});
    // One sample and one variable leave no degrees of freedom, hence the infinite reduced χ².
    ToyEvaluation out{{g}, {1}, g * g, std::numeric_limits<double>::infinity(), {}, {}, std::nullopt,
                      testing::WindowJacobian::identity(1, std::move(columns))};
    if (options.solver == PawleySolverKind::Dense) out.jacobian = out.jacobian_operator.dense();
    return out;
  }
  static std::expected<void, PawleyError> append_width_rows(const ToyInput&, const ParameterValues&,
                                                            const RowMajorMatrix&, std::span<const double>,
                                                            std::span<const double>, InequalitySystem&) {
    return {};
  }
  // Returning no guard keeps support limits out of these tests; constrain and retract accordingly
  // leave the rows and the point as they are.
  static std::expected<std::optional<Guards>, PawleyError> support_guard(const ToyInput&, const ConstraintTransform&,
                                                                         std::span<const double>, const Evaluation&,
                                                                         const PawleyOptions&) {
    return std::nullopt;
  }
  static InequalitySystem constrain(const Guards&, InequalitySystem rows, std::span<const double>) { return rows; }
  static std::vector<GuardRow> guard_rows(const Guards&) { return {}; }
  static std::expected<void, PawleyError> retract(const Guards&, const ToyInput&, const ConstraintTransform&,
                                                  std::vector<double>&) {
    return {};
  }
  static std::expected<std::optional<SupportWindows>, PawleyError> support_membership(
      const ToyInput& input, const ConstraintTransform&, std::span<const double> free, std::span<const double>,
      const PawleyOptions&) {
    const double x = free.empty() ? 0.0 : free[0];
    // The window changes in one step at window_switch, which itself belongs to the larger window:
    // with 0.08, x = 0.0799 gives {0, 1} and x = 0.08 gives {0, 2}. The last point with the old
    // window therefore lies strictly below the switch.
    return SupportWindows{{0, x >= input.window_switch ? 2 : 1}};
  }
  static std::optional<double> sample_uncertainty(const ToyInput&, std::size_t) { return std::nullopt; }
  static bool has_uncertainties(const ToyInput&) { return false; }
};

static_assert(PawleyProblem<ToyInput>);

namespace {

using Checkpoint = PawleyCheckpoint<ToyInput>;
using Runtime = PawleyRuntime<ToyInput>;

// The module name decides the stage in which x may move: an intensity is linear, a profile
// coefficient is not. x starts at 0, where χ² = 1, and the bounds of ±1e9 are wide enough to stay
// out of the steps taken here.
ToyInput toy(const char* module = "pawley_intensity", bool refine = true) {
  ToyInput input;
  auto key = ParameterKey::create(module, "toy", "x").value();
  input.parameters =
      ParameterSet::create({ParameterSpec::create(std::move(key), "y", 0.0, -1e9, 1e9, 1.0, refine).value()}).value();
  return input;
}

PawleyOptions options() {
  PawleyOptions out;
  out.solver = PawleySolverKind::Dense;
  out.linear_tolerance = 1e-10;
  out.max_linear_iterations = 100;
  out.support_fwhm = 10.0;
  out.use_uncertainty = false;
  out.max_elements = 1000;
  out.rank_tolerance = 1e-10;
  out.tolerance = 1e-9;
  // accepted_x() is worked out from this damping (its factor 1/1.001), and a rejection test
  // expects it back in the checkpoint, so a change here must be carried to both.
  out.damping = 1e-3;
  out.max_active_iterations = 50;
  return out;
}

Runtime runtime_with(std::uint64_t max_iterations, std::uint64_t max_evaluations, std::uint64_t max_rejections) {
  return Runtime::create(RefinementLimits::create(std::nullopt, max_iterations, max_evaluations, max_rejections).value(),
                         std::nullopt)
      .value();
}

// The first trial that can be evaluated is the fifth (α = 0.99999999/16):
// the step of ½(z − 1)² + ½μz² is z = 1/(1 + μ), up to the rounding of the
// step's factorisation.
double accepted_x() { return 0.99999999 * 0.5 * 0.5 * 0.5 * 0.5 * (1.0 / 1.001) / 1.0; }

struct Outcome {
  PawleyResult<ToyInput> result;
  std::vector<RefinementEventKind> events;
  std::vector<Checkpoint> checkpoints;
};

// Runs the driver with recording sinks. These capture the two local vectors by reference, so the
// vectors may be moved into the Outcome only once the run has returned.
Outcome refine_toy(const ToyInput& input, Runtime runtime) {
  std::vector<RefinementEventKind> events;
  std::vector<Checkpoint> checkpoints;
  runtime.set_event_sink(make_event_sink([&](const RefinementEvent& event) -> std::expected<void, std::string> {
    events.push_back(event.kind());
    return {};
  }));
  runtime.set_checkpoint_sink(make_checkpoint_sink<Checkpoint>([&](const Checkpoint& c) -> std::expected<void, std::string> {
    checkpoints.push_back(c);
    return {};
  }));
  auto result = refine_problem_with_runtime(input, options(), std::nullopt, runtime);
  EXPECT_TRUE(result) << result.error().message();
  return Outcome{std::move(*result), std::move(events), std::move(checkpoints)};
}

// The full step goes to x ≈ 0.999, and halving gives 0.4995, 0.2498, 0.1249 and 0.0624. The first
// four exceed 0.1 and fail; the fifth is accepted. The window changes at 0.08, between the fourth
// and the fifth trial, so the step is then extended towards that boundary.
TEST(PawleyDriver, AShortStepIsLengthenedToTheWindowBoundaryWhenThatIsBetter) {
  ToyInput input = toy();
  input.infeasible_above = 0.1;
  input.window_switch = 0.08;
  const Outcome done = refine_toy(input, runtime_with(1, 100, 10));
  EXPECT_EQ(done.result.diagnostics.infeasible_trials, 4u);
  EXPECT_EQ(done.result.diagnostics.backtrack_rejections, 4u);
  EXPECT_EQ(done.result.diagnostics.last_rejected_error, "toy point cannot be evaluated");
  const auto& history = done.result.checkpoint.chi_square_history;
  // The start and one step: the boundary trial takes the place of the accepted one instead of
  // adding an entry.
  ASSERT_EQ(history.size(), 2u);
  // The bisection ends just below x = 0.08, where (1 − x)² ≈ 0.8464.
  EXPECT_LT(done.result.checkpoint.free[0], 0.08);
  // Only a bisection run down to nearly machine precision meets this tolerance. Its probes ask for
  // window membership and not for χ², which is why the boundary adds just one to the evaluation
  // count.
  EXPECT_NEAR(done.result.checkpoint.free[0], 0.08, 1e-12);
  EXPECT_LT(history[1], (1.0 - accepted_x()) * (1.0 - accepted_x()));
  // 1 start + 5 trials + 1 at the boundary.
  EXPECT_EQ(done.result.diagnostics.evaluations, 7u);
}

TEST(PawleyDriver, AWorseBoundaryTrialDoesNotReplaceTheAcceptedOne) {
  // Between the accepted trial and the boundary the residual is −0.97:
  // (0.97)² = 0.9409 lies below the starting χ² of 1 but above the accepted
  // trial's (1 − 0.0624)² ≈ 0.879.
  ToyInput input = toy();
  input.infeasible_above = 0.1;
  input.window_switch = 0.08;
  input.band_low = 0.07;
  input.band_high = 0.1;
  input.band_residual = -0.97;
  const Outcome done = refine_toy(input, runtime_with(1, 100, 10));
  const auto& history = done.result.checkpoint.chi_square_history;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_DOUBLE_EQ(done.result.checkpoint.free[0], accepted_x());
  // Exact equality is asked although x itself may differ in its last bits: near 0.0624 doubles are
  // spaced 16 times finer than near 0.94, so such a difference is normally lost when 1 is
  // subtracted.
  EXPECT_EQ(history[1], (accepted_x() - 1.0) * (accepted_x() - 1.0));
  EXPECT_EQ(done.result.diagnostics.evaluations, 7u);
}

TEST(PawleyDriver, AStopBeforeTheBoundaryTrialKeepsTheAcceptedStep) {
  ToyInput input = toy();
  input.infeasible_above = 0.1;
  input.window_switch = 0.08;
  // 1 start + 5 trials reach the limit of 6 evaluations.
  const Outcome done = refine_toy(input, runtime_with(10, 6, 10));
  EXPECT_EQ(done.result.termination_reason, TerminationReason::MaxEvaluations);
  ASSERT_EQ(done.result.checkpoint.chi_square_history.size(), 2u);
  EXPECT_DOUBLE_EQ(done.result.checkpoint.free[0], accepted_x());
  ASSERT_EQ(done.checkpoints.size(), 1u);
  EXPECT_EQ(done.checkpoints[0].free, done.result.checkpoint.free);
  // The order matters: the checkpoint of a step goes out before the event that reports its
  // acceptance, and no event for the unevaluated boundary trial comes before the termination.
  EXPECT_EQ(done.events, (std::vector<RefinementEventKind>{RefinementEventKind::Start, RefinementEventKind::Checkpoint,
                                                           RefinementEventKind::StepAccepted,
                                                           RefinementEventKind::Termination}));
  EXPECT_EQ(done.result.evaluation.chi_square, done.result.checkpoint.chi_square_history.back());
}

TEST(PawleyDriver, ThirtyFailedTrialsRejectTheStep) {
  ToyInput input = toy();
  input.infeasible_above = 0.0;  // nothing past the start can be evaluated
  const Outcome limited = refine_toy(input, runtime_with(1, 1000, 10));
  EXPECT_EQ(limited.result.termination_reason, TerminationReason::MaxIterations);
  // The thirtieth trial has α = 0.99999999/2²⁹ ≈ 1.9e-9, which still puts x above 0, so even the
  // shortest step cannot be evaluated and the search gives up.
  EXPECT_EQ(limited.result.diagnostics.backtrack_rejections, 30u);
  EXPECT_EQ(limited.result.diagnostics.infeasible_trials, 30u);
  EXPECT_EQ(limited.result.diagnostics.evaluations, 31u);
  EXPECT_EQ(limited.result.checkpoint.chi_square_history.size(), 1u);
  EXPECT_EQ(limited.result.checkpoint.damping, 1e-3);

  // The rejection limit counts whole steps, not trials: two rejected steps of 30 trials each make
  // the 60 below, while the run above went through 30 trials under a limit of 10 without reaching
  // it.
  const Outcome rejected = refine_toy(input, runtime_with(10, 1000, 2));
  EXPECT_EQ(rejected.result.termination_reason, TerminationReason::RepeatedRejections);
  EXPECT_EQ(rejected.result.diagnostics.backtrack_rejections, 60u);
}

TEST(PawleyDriver, ALinearStageWithNothingToMoveEndsWithoutAcceptance) {
  // A profile variable is nonlinear: the linear stage holds it, its step is
  // zero, and the joint stage begins with the next iteration.
  const Outcome done = refine_toy(toy("pawley_profile"), runtime_with(1, 100, 10));
  EXPECT_EQ(done.result.termination_reason, TerminationReason::MaxIterations);
  EXPECT_TRUE(done.result.checkpoint.linear_initialized);
  EXPECT_EQ(done.result.checkpoint.chi_square_history.size(), 1u);
  EXPECT_EQ(done.events, (std::vector<RefinementEventKind>{RefinementEventKind::Start, RefinementEventKind::Termination}));

  // With iterations to spare, the joint stage frees the variable that the linear stage held and
  // takes it to the minimum at x = 1.
  const Outcome joint = refine_toy(toy("pawley_profile"), runtime_with(10, 100, 10));
  EXPECT_EQ(joint.result.termination_reason, TerminationReason::Converged);
  EXPECT_NEAR(joint.result.checkpoint.free[0], 1.0, 1e-6);
}

// Unlike a limit, which ends a run with a result, an error from the sink becomes the error of the
// run, with its text unchanged. toy() can be evaluated everywhere, so an accepted step soon brings
// a checkpoint to the sink.
TEST(PawleyDriver, AFailingCheckpointSinkEndsTheRun) {
  Runtime runtime = runtime_with(10, 100, 10);
  runtime.set_checkpoint_sink(
      make_checkpoint_sink<Checkpoint>([](const Checkpoint&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("disk full"));
      }));
  const auto result = refine_problem_with_runtime(toy(), options(), std::nullopt, runtime);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "disk full");
}

// A cancellation that comes once the run has stopped by itself, while the
// end of the run decomposes its final design (here requested at the
// termination event), stops that decomposition: the run stays converged,
// as its termination event said, without a rank, and its covariance
// limitation says why; the same run without it has its rank.
TEST(PawleyDriver, ACancellationDuringTheEndOfARunStopsItsDecomposition) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    // Made anew in each pass. The runtime gets its own copy, and a request made through this
    // handle must still reach it, so copies share their state.
    const CancellationToken token;
    Runtime runtime =
        Runtime::create(RefinementLimits::create(std::nullopt, 10, 100, 10).value(), token).value();
    std::vector<RefinementEventKind> events;
    runtime.set_event_sink(make_event_sink([&](const RefinementEvent& event) -> std::expected<void, std::string> {
      events.push_back(event.kind());
      // The termination reason is already fixed when this event is sent, so a request made now can
      // affect only the work that is left after it.
      if (cancel && event.kind() == RefinementEventKind::Termination) {
        EXPECT_TRUE(token.request("stop").value());
      }
      return {};
    }));
    const auto result = refine_problem_with_runtime(toy("pawley_profile"), options(), std::nullopt, runtime);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(events.back(), RefinementEventKind::Termination);
    EXPECT_NEAR(result->checkpoint.free[0], 1.0, 1e-6);
    EXPECT_EQ(result->termination_reason, TerminationReason::Converged);
    EXPECT_TRUE(result->diagnostics.convergence_criterion);
    if (cancel) {
      EXPECT_FALSE(result->rank);
      EXPECT_EQ(result->covariance_limitation, "cancelled before the rank and covariance were computed");
    } else {
      // One variable with a nonzero column gives rank 1. One sample minus one variable leaves 0
      // degrees of freedom, so this pass has no covariance either, but for a different reason than
      // the cancelled one.
      EXPECT_EQ(result->rank, 1u);
      EXPECT_EQ(result->covariance_limitation, "nonpositive residual degrees of freedom");
    }
    EXPECT_FALSE(result->covariance);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
