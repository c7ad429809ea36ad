// The damped Gauss-Newton run over two synthetic banks: options, the linear
// case against weighted least squares, resume and worker counts bit for bit,
// the evaluation count, runtime stops, refused trials, the damping floor and
// the checkpoint rules.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "tof_structural_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_structural_test;
using ErrorKind = StructuralTofMultiBankRefinementError::Kind;

class StructuralTofRefinement : public testing::Test {
 protected:
  static void SetUpTestSuite() { synthetic_ = new StructuralTofMultiBankInput(synthetic_input()); }
  static void TearDownTestSuite() {
    delete synthetic_;
    synthetic_ = nullptr;
  }

  // Only the bank scales and the north background: linear in every parameter.
  static StructuralTofMultiBankInput linear_input() {
    auto input = *synthetic_;
    input.structural_selection = {};
    for (auto& bank : input.banks) bank.instrument_bounds.clear();
    return input;
  }
  // The cell, both U_iso, both scales and the north zero.
  static StructuralTofMultiBankInput small_input(std::size_t threads = 1) {
    auto input = *synthetic_;
    input.execution = policy(threads);
    input.structural_selection = {.phase_scale = false, .lattice = true, .coordinates = false, .occupancy = false,
                                  .u_iso = true};
    input.banks[0].refine_background = false;
    input.banks[0].instrument_bounds.pop_back();
    input.banks[1].instrument_bounds.clear();
    return input;
  }

  static StructuralTofMultiBankInput* synthetic_;
};

StructuralTofMultiBankInput* StructuralTofRefinement::synthetic_ = nullptr;

StructuralTofMultiBankRefinementOptions options_with(std::uint64_t iterations, double initial_damping = 1e-3,
                                                     double decrease = 0.3, double max_step = 0.5,
                                                     std::uint64_t backtracks = 8, std::uint64_t rejections = 10) {
  return value_of(StructuralTofMultiBankRefinementOptions::create(
      value_of(RefinementLimits::create(std::nullopt, iterations, 100000, rejections)), 1, backtracks, 1e-10, 1e-8,
      initial_damping, 10.0, decrease, max_step));
}

std::vector<double> values_of(const ParameterSet& set) {
  std::vector<double> out;
  for (const auto& spec : set.specs()) out.push_back(spec.value());
  return out;
}

TEST(StructuralTofOptions, Rules) {
  const auto limits = value_of(RefinementLimits::create(std::nullopt, 5, 100, 3));
  const auto create = [&](std::uint64_t min_iterations, std::uint64_t backtracks, double objective_tolerance,
                          double increase, double decrease) {
    return StructuralTofMultiBankRefinementOptions::create(limits, min_iterations, backtracks, objective_tolerance,
                                                           1e-8, 1e-3, increase, decrease, 0.5);
  };
  EXPECT_TRUE(create(1, 0, 1e-10, 10.0, 0.3));
  EXPECT_TRUE(create(5, 8, 1e-10, 10.0, 0.3));
  for (const auto& refused : {create(0, 0, 1e-10, 10.0, 0.3), create(6, 0, 1e-10, 10.0, 0.3),
                              create(1, 0, 0.0, 10.0, 0.3), create(1, 0, std::nan(""), 10.0, 0.3),
                              create(1, 0, 1e-10, 1.0, 0.3), create(1, 0, 1e-10, 10.0, 1.0)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "structural TOF solver options are invalid");
  }
}

TEST_F(StructuralTofRefinement, NoParameterFailsBeforeAnyEvent) {
  auto input = linear_input();
  for (auto& bank : input.banks) {
    bank.refine_scale = false;
    bank.refine_background = false;
  }
  auto runtime = value_of(StructuralTofMultiBankRuntime::create(options_with(5).limits, std::nullopt));
  int events = 0;
  runtime.set_event_sink(make_event_sink([&](const RefinementEvent&) -> std::expected<void, std::string> {
    ++events;
    return {};
  }));
  const auto result = refine_structural_tof_multibank_with_runtime(input, options_with(5), nullptr, runtime);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "structural TOF solver requires at least one selected parameter");
  EXPECT_EQ(events, 0);
  EXPECT_EQ(runtime.evaluations(), 0u);
}

// The weighted least-squares solution of the linear model by Householder QR
// of the weighted design: unit-scale profiles and Chebyshev columns against
// the observations less the fixed background.
TEST_F(StructuralTofRefinement, LinearCaseEndsAtTheLeastSquaresSolution) {
  const auto input = linear_input();
  const auto start = value_of(value_of(PreparedStructuralTofMultiBankObjective::create(input)).calculate());
  const auto& north = input.banks[0];
  const auto& south = input.banks[1];
  const std::size_t n0 = north.pattern.sample_count(), n1 = south.pattern.sample_count();
  const auto basis = value_of(north.background->basis(north.pattern.tof_us()));
  Eigen::MatrixXd design = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n0 + n1), 5);
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(n0 + n1));
  for (std::size_t i = 0; i < n0 + n1; ++i) {
    const bool first = i < n0;
    const std::size_t t = first ? i : i - n0;
    const auto& bank = first ? north : south;
    const double w = 1.0 / (*bank.pattern.uncertainty())[t];
    const auto r = static_cast<Eigen::Index>(i);
    rhs(r) = w * ((*bank.pattern.observed_y())[t] - bank.pattern.background_y()[t]);
    if (first) {
      design(r, 0) = w * start.banks[0].profile_y[t] / north.scale;
      for (Eigen::Index k = 0; k < 3; ++k) design(r, 1 + k) = w * basis(t, static_cast<std::size_t>(k));
    } else {
      design(r, 4) = w * start.banks[1].profile_y[t] / south.scale;
    }
  }
  const Eigen::VectorXd solution = design.colPivHouseholderQr().solve(rhs);

  const auto result = value_of(refine_structural_tof_multibank(input, options_with(50), nullptr, std::nullopt));
  EXPECT_EQ(result.termination_reason, TerminationReason::Converged);
  const auto values = values_of(result.parameters);
  ASSERT_EQ(values.size(), 5u);
  for (Eigen::Index k = 0; k < 5; ++k) {
    EXPECT_NEAR(values[static_cast<std::size_t>(k)], solution(k), 1e-9 * std::abs(solution(k)))
        << result.parameters.specs()[static_cast<std::size_t>(k)].key().text();
  }
  EXPECT_EQ(result.input.banks[0].scale, values[0]);
  EXPECT_EQ(result.input.banks[1].scale, values[4]);
  EXPECT_EQ(result.calculation.objective, result.checkpoint.objective);
  EXPECT_TRUE(result.checkpoint.validate_for(input));
}

TEST_F(StructuralTofRefinement, ResumeAndWorkerCountsKeepEveryBit) {
  const auto input = small_input(1);
  const std::size_t p = value_of(StructuralTofMultiBankLayout::create(input)).parameter_count();
  ASSERT_EQ(p, 6u);
  const auto whole = value_of(refine_structural_tof_multibank(input, options_with(4), nullptr, std::nullopt));
  ASSERT_EQ(whole.history.size(), 4u);
  EXPECT_EQ(whole.termination_reason, TerminationReason::MaxIterations);
  // 1 + P + trials per iteration, one more at the finish.
  std::uint64_t expected = 1;
  for (const auto& record : whole.history) expected += 1 + p + record.backtracks + 1;
  EXPECT_EQ(whole.evaluations, expected);
  for (std::size_t k = 1; k < whole.history.size(); ++k) {
    EXPECT_LT(whole.history[k].objective, whole.history[k - 1].objective);
  }

  const auto first = value_of(refine_structural_tof_multibank(input, options_with(2), nullptr, std::nullopt));
  ASSERT_EQ(first.history.size(), 2u);
  const auto parallel = small_input(4);
  // The request's worker policy is part of its contract: resume on the same
  // policy, then compare a run on four workers.
  const auto resumed = value_of(refine_structural_tof_multibank(input, options_with(4), &first.checkpoint, std::nullopt));
  const auto on_four = value_of(refine_structural_tof_multibank(parallel, options_with(4), nullptr, std::nullopt));
  for (const auto* other : {&resumed, &on_four}) {
    EXPECT_EQ(other->history, whole.history);
    EXPECT_EQ(other->parameters, whole.parameters);
    EXPECT_EQ(other->checkpoint.damping, whole.checkpoint.damping);
    EXPECT_EQ(other->calculation.objective, whole.calculation.objective);
    for (std::size_t b = 0; b < 2; ++b) EXPECT_EQ(other->calculation.banks[b].y, whole.calculation.banks[b].y);
  }
  EXPECT_EQ(resumed.evaluations + first.evaluations - 1, whole.evaluations);
  // A checkpoint of another worker policy belongs to another request.
  const auto other_policy = refine_structural_tof_multibank(parallel, options_with(4), &first.checkpoint, std::nullopt);
  ASSERT_FALSE(other_policy);
  EXPECT_EQ(other_policy.error().kind(), ErrorKind::InvalidCheckpoint);
  // At max_iterations already: no iteration, the finish still calculates.
  const auto done = value_of(refine_structural_tof_multibank(input, options_with(2), &first.checkpoint, std::nullopt));
  EXPECT_EQ(done.termination_reason, TerminationReason::MaxIterations);
  EXPECT_EQ(done.history, first.history);
  EXPECT_EQ(done.evaluations, 1u);
}

// Once armed, requests a cancellation at its n-th reading.
class CancellingClock final : public RuntimeClock {
 public:
  CancellingClock(CancellationToken token, int at) : token_(std::move(token)), at_(at) {}
  void arm() { armed_ = true; }
  double now_seconds() override {
    if (armed_ && ++reads_ == at_) (void)token_.request("stop in the trial");
    return 0.0;
  }

 private:
  CancellationToken token_;
  int at_;
  bool armed_ = false;
  int reads_ = 0;
};

TEST_F(StructuralTofRefinement, CancellationDuringATrialKeepsTheAcceptedState) {
  const auto input = small_input();
  const auto one = value_of(refine_structural_tof_multibank(input, options_with(1), nullptr, std::nullopt));
  ASSERT_EQ(one.history.size(), 1u);
  const int p = 6;
  const int trials_of_first = static_cast<int>(one.history[0].backtracks) + 1;
  // Armed by the first accepted step; then the checks of iteration 2: its
  // begin, its gradient and its P columns — the last of them requests the
  // cancellation, which the check of the first trial finds.
  CancellationToken token;
  auto clock = std::make_shared<CancellingClock>(token, 2 + p);
  auto limits = value_of(RefinementLimits::create(1e9, 6, 100000, 10));
  auto runtime = value_of(StructuralTofMultiBankRuntime::create(limits, token, clock));
  runtime.set_event_sink(make_event_sink([&](const RefinementEvent& event) -> std::expected<void, std::string> {
    if (event.kind() == RefinementEventKind::StepAccepted) clock->arm();
    return {};
  }));
  const auto result = value_of(refine_structural_tof_multibank_with_runtime(input, options_with(6), nullptr, runtime));
  EXPECT_EQ(result.termination_reason, TerminationReason::Cancelled);
  EXPECT_EQ(result.history, one.history);
  EXPECT_EQ(result.parameters, one.parameters);
  EXPECT_EQ(result.calculation.objective, one.calculation.objective);
  // The finish's check meets the cancellation too and counts nothing.
  EXPECT_EQ(runtime.evaluations(), static_cast<std::uint64_t>(1 + p + trials_of_first + 1 + p));
}

// A request that lands inside an evaluation (made while the boundary check
// before it reads the clock) stops that evaluation between two reflections:
// the run ends "cancelled" with the state of its last accepted step, as at
// the next boundary, also when the evaluation stopped was the trial that
// would have been accepted.
TEST_F(StructuralTofRefinement, CancellationInsideAnEvaluationEndsAtTheAcceptedState) {
  const auto input = small_input();
  const std::uint64_t p = 6;
  const auto one = value_of(refine_structural_tof_multibank(input, options_with(1), nullptr, std::nullopt));
  const auto two = value_of(refine_structural_tof_multibank(input, options_with(2), nullptr, std::nullopt));
  ASSERT_EQ(two.history.size(), 2u);
  const std::uint64_t trials_of_first = one.history[0].backtracks + 1;
  // The clock's readings after the first accepted step: the begin of
  // iteration 2, then one per evaluation — its gradient, its P columns (the
  // cell's first, the north zero's last), its trials (the last of them
  // accepted without the cancellation).
  const std::uint64_t accepted_trial = 1 + p + two.history[1].backtracks + 1;
  for (const std::uint64_t evaluation : {std::uint64_t{1}, std::uint64_t{2}, 1 + p, accepted_trial}) {
    CancellationToken token;
    auto clock = std::make_shared<CancellingClock>(token, static_cast<int>(evaluation + 1));
    auto limits = value_of(RefinementLimits::create(1e9, 6, 100000, 10));
    auto runtime = value_of(StructuralTofMultiBankRuntime::create(limits, token, clock));
    runtime.set_event_sink(make_event_sink([&](const RefinementEvent& event) -> std::expected<void, std::string> {
      if (event.kind() == RefinementEventKind::StepAccepted) clock->arm();
      return {};
    }));
    const auto result =
        value_of(refine_structural_tof_multibank_with_runtime(input, options_with(6), nullptr, runtime));
    EXPECT_EQ(result.termination_reason, TerminationReason::Cancelled) << evaluation;
    EXPECT_EQ(result.history, one.history) << evaluation;
    EXPECT_EQ(result.parameters, one.parameters) << evaluation;
    EXPECT_EQ(result.calculation.objective, one.calculation.objective) << evaluation;
    for (std::size_t b = 0; b < 2; ++b) EXPECT_EQ(result.calculation.banks[b].y, one.calculation.banks[b].y);
    // The stopped evaluation was counted; the finish's check counts nothing.
    EXPECT_EQ(runtime.evaluations(), 1 + p + trials_of_first + evaluation) << evaluation;
  }
}

// The observations of the south bank are its fixed background less half the
// unit-scale pattern: every step from a small positive scale heads for a
// negative one, which the bank's rules refuse.
TEST_F(StructuralTofRefinement, TrialsRefusedByTheLayoutEndInRepeatedRejections) {
  auto input = *synthetic_;
  input.banks.erase(input.banks.begin());
  input.structural_selection = {};
  auto& bank = input.banks[0];
  bank.instrument_bounds.clear();
  bank.scale = 1.0;
  const auto unit = value_of(value_of(PreparedStructuralTofMultiBankObjective::create(input)).calculate());
  std::vector<double> observed(bank.pattern.sample_count());
  for (std::size_t i = 0; i < observed.size(); ++i) {
    observed[i] = bank.pattern.background_y()[i] - 0.5 * unit.banks[0].profile_y[i];
  }
  bank.pattern = observed_pattern(bank.pattern.tof_us(), observed, 8.0);
  bank.scale = 1e-3;
  bank.scale_bounds = {-1.0, 10.0};
  const auto result = value_of(
      refine_structural_tof_multibank(input, options_with(20, 1e-3, 0.3, 0.5, 2, 3), nullptr, std::nullopt));
  EXPECT_EQ(result.termination_reason, TerminationReason::RepeatedRejections);
  EXPECT_TRUE(result.history.empty());
  EXPECT_EQ(result.input.banks[0].scale, 1e-3);
  // The gradient, one column, no evaluated trial, and the finish.
  EXPECT_EQ(result.evaluations, 3u);
}

TEST_F(StructuralTofRefinement, DampingNeverFallsBelowItsFloor) {
  const auto result =
      value_of(refine_structural_tof_multibank(linear_input(), options_with(3, 1e-17, 0.01), nullptr, std::nullopt));
  ASSERT_FALSE(result.history.empty());
  EXPECT_EQ(result.history[0].damping, 1e-17);
  EXPECT_EQ(result.checkpoint.damping, 1e-18);
  for (const auto& record : result.history) EXPECT_GE(record.damping, 1e-18);
}

// A maximum step below the parameter tolerance clips every step but does not
// end the run before its first trial.
TEST_F(StructuralTofRefinement, SmallMaximumStepStillSteps) {
  const auto result =
      value_of(refine_structural_tof_multibank(linear_input(), options_with(2, 1e-3, 0.3, 1e-9), nullptr, std::nullopt));
  EXPECT_EQ(result.termination_reason, TerminationReason::MaxIterations);
  ASSERT_EQ(result.history.size(), 2u);
  EXPECT_EQ(result.history[0].scaled_step_norm, 1e-9);
}

TEST_F(StructuralTofRefinement, NoIncludedPointEndsAtTheStart) {
  auto input = linear_input();
  for (auto& bank : input.banks) {
    bank.pattern = observed_pattern(bank.pattern.tof_us(), bank.pattern.observed_y(), bank.pattern.background_y()[0],
                                    model::PatternMask(bank.pattern.sample_count(), 0));
  }
  const auto result = value_of(refine_structural_tof_multibank(input, options_with(5), nullptr, std::nullopt));
  EXPECT_EQ(result.termination_reason, TerminationReason::NoObservations);
  EXPECT_TRUE(result.history.empty());
  EXPECT_EQ(result.evaluations, 1u);
  EXPECT_EQ(result.calculation.objective, 0.0);
}

TEST_F(StructuralTofRefinement, CheckpointRules) {
  const auto input = linear_input();
  const auto run = value_of(refine_structural_tof_multibank(input, options_with(2), nullptr, std::nullopt));
  ASSERT_EQ(run.history.size(), 2u);
  const auto& good = run.checkpoint;
  EXPECT_TRUE(good.validate_for(input));
  const auto kind_of = [&](const StructuralTofMultiBankCheckpoint& c, const StructuralTofMultiBankInput& request) {
    const auto valid = c.validate_for(request);
    return valid ? std::optional<ErrorKind>() : std::optional(valid.error().kind());
  };

  auto empty = good;
  empty.history.clear();
  EXPECT_EQ(kind_of(empty, input), std::nullopt);

  auto rescaled = input;
  rescaled.banks[1].scale = std::nextafter(rescaled.banks[1].scale, 1.0);
  EXPECT_EQ(kind_of(good, rescaled), ErrorKind::InvalidCheckpoint);

  auto gap = good;
  gap.history[1].iteration = 3;
  EXPECT_EQ(kind_of(gap, input), ErrorKind::InvalidCheckpoint);

  auto last_bit = good;
  last_bit.history.back().objective = std::nextafter(good.objective, 1e300);
  EXPECT_EQ(kind_of(last_bit, input), ErrorKind::InvalidCheckpoint);

  auto no_damping = good;
  no_damping.damping = 0.0;
  EXPECT_EQ(kind_of(no_damping, input), ErrorKind::InvalidCheckpoint);

  // A parameter scale one ulp off the request layout's.
  auto specs = good.parameters.specs();
  const auto& s0 = specs[0];
  specs[0] = value_of(ParameterSpec::create(s0.key(), s0.unit(), s0.value(), s0.lower(), s0.upper(),
                                            std::nextafter(s0.scale(), 2.0), true));
  auto off_scale = good;
  off_scale.parameters = value_of(ParameterSet::create(specs));
  EXPECT_EQ(kind_of(off_scale, input), ErrorKind::InvalidCheckpoint);

  // An accepted input that no longer validates reports its own error, unless
  // the request already differs.
  auto broken = good;
  broken.input.banks[0].two_theta_deg = 180.0;
  EXPECT_EQ(kind_of(broken, input), ErrorKind::Structural);
  EXPECT_EQ(kind_of(broken, rescaled), ErrorKind::InvalidCheckpoint);
}

}  // namespace
}  // namespace velkarinth::workflows
