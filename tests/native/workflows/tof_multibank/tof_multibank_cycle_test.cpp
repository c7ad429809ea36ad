/*
 * Tests one joint Le Bail cycle over two banks, prepared from given bank states without changing
 * them. The main test replays the banks one by one through the single-bank refinement and demands
 * identical bits, then rebuilds the joint change figures and reduced chi-square from those runs.
 * The others cover early stops, errors, the intensity floor and the parameter count. The runtime
 * passed to a cycle carries the evaluation count and the cancellation token, so the tests create a
 * new one for each call whose count or stop matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "tof_multibank_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;

// Any checkpoint type will do; the cycle never accepts a step.
using CycleRuntime = RefinementRuntime<std::vector<AcceptedBankState>>;

// Only the evaluation budget and the token vary between tests; the other limits stay fixed.
CycleRuntime runtime_with(std::uint64_t max_evaluations, std::optional<CancellationToken> token = std::nullopt) {
  return value_of(CycleRuntime::create(value_of(RefinementLimits::create(std::nullopt, 1, max_evaluations, 1)),
                                       std::move(token)));
}

// An outcome has three forms: an error, a stop reason or a finished candidate. value_of unwraps
// the first layer, and a stop aborts the run because the callers go on to read the candidate's
// fields.
MultiBankCycleCandidate candidate_of(std::expected<MultiBankCycleOutcome, TofMultiBankError> outcome) {
  auto value = value_of(std::move(outcome));
  if (auto* stop = std::get_if<TerminationReason>(&value)) {
    ADD_FAILURE() << "stopped: " << name(*stop);
    std::abort();
  }
  return std::get<MultiBankCycleCandidate>(std::move(value));
}

// Compares bits rather than using a tolerance, so a changed order of summation that shifts the
// last digit is a failure. Both global Jacobians must be present: two missing ones compare as
// different, and the short-circuit keeps ja and jb from being dereferenced when empty.
bool same_calculation(const TofLeBailCalculation& a, const TofLeBailCalculation& b) {
  const auto& ja = a.accumulation.global_jacobian;
  const auto& jb = b.accumulation.global_jacobian;
  return same_bits(a.y, b.y) && same_bits(a.profile_y, b.profile_y) && same_bits(a.background_y, b.background_y) &&
         same_bits(a.accumulation.local_jacobian, b.accumulation.local_jacobian) &&
         a.accumulation.support_starts == b.accumulation.support_starts && ja.has_value() && jb.has_value() &&
         same_bits(ja->values, jb->values) && a.phase_offsets == b.phase_offsets;
}

std::vector<double> all_intensities(const AcceptedBankState& state) { return flatten_intensities(state.phases); }

// Each bank of the cycle is, bit for bit, one cycle of the single-bank TOF
// Le Bail run from the same state.
TEST(MultiBankCycle, EveryBankIsOneSingleBankCycle) {
  const auto banks = two_banks(refinable(500.0));
  const auto states = input_states(banks);
  const auto options = tof_lebail_test::options(1);
  auto runtime = runtime_with(3);
  // The argument 3 is the number of parameters beyond those of the banks. It enters only the
  // degrees of freedom checked below.
  const auto candidate = candidate_of(prepare_multibank_cycle(banks.banks, states, options, 3, runtime));
  // The count equals the budget given to runtime_with, so a cycle that uses its last evaluation
  // still completes.
  EXPECT_EQ(runtime.evaluations(), 3u);
  ASSERT_EQ(candidate.states.size(), 2u);
  ASSERT_EQ(candidate.calculations.size(), 2u);
  ASSERT_EQ(candidate.bank_metrics.size(), 2u);

  double intensity_change = 0.0;
  double background_change = 0.0;
  std::uint64_t points = 0;
  for (std::size_t b = 0; b < 2; ++b) {
    // The checkpoint hands over this bank's phases and background with an empty history, so the
    // one cycle allowed by the options becomes history[0].
    const TofLeBailCheckpoint start{states[b].phases, {}, states[b].background, 0};
    // A new runtime per bank keeps the evaluations of the first bank from using up the budget of
    // the second.
    auto single_runtime = value_of(TofLeBailRuntime::create(value_of(RefinementLimits::create(std::nullopt, 1, 3, 1)),
                                                            std::nullopt));
    const auto single = value_of(refine_tof_lebail_with_runtime(banks.banks[b].input, options, &start, single_runtime));
    ASSERT_EQ(single.history.size(), 1u);
    EXPECT_TRUE(same_bits(all_intensities(candidate.states[b]), flatten_intensities(single.phases))) << b;
    ASSERT_TRUE(candidate.states[b].background && single.background);
    EXPECT_TRUE(same_bits(candidate.states[b].background->coefficients, single.background->coefficients)) << b;
    EXPECT_TRUE(same_calculation(candidate.calculations[b], single.calculation)) << b;
    EXPECT_EQ(candidate.bank_metrics[b], single.residuals) << b;
    // The joint change is the largest over the banks, not a sum or a mean.
    intensity_change = std::max(intensity_change, single.history[0].maximum_relative_intensity_change);
    background_change = std::max(background_change, single.history[0].maximum_absolute_background_change);
    points += banks.banks[b].input.pattern.sample_count();
  }
  EXPECT_EQ(candidate.maximum_relative_intensity_change, intensity_change);
  EXPECT_EQ(candidate.maximum_absolute_background_change, background_change);
  // Rules out a cycle that changed nothing, for which the two equalities above would hold
  // trivially as 0 = 0.
  EXPECT_GT(intensity_change, 0.0);
  EXPECT_GT(background_change, 0.0);

  // 2 × (12 intensities + 3 coefficients) + 3 extra parameters.
  EXPECT_EQ(candidate.metrics.included_samples, points);
  EXPECT_EQ(candidate.metrics.reduced_chi_square,
            candidate.metrics.chi_square / static_cast<double>(points - 33));

  // The worker count changes no bit.
  auto all_runtime = runtime_with(3);
  // The second argument 0 asks for as many workers as the machine offers, against one worker in
  // the run above.
  const auto all = candidate_of(
      prepare_multibank_cycle(banks.banks, states, tof_lebail_test::options(1, 0), 3, all_runtime));
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_TRUE(same_calculation(all.calculations[b], candidate.calculations[b]));
    EXPECT_TRUE(same_bits(all_intensities(all.states[b]), all_intensities(candidate.states[b])));
  }
}

TEST(MultiBankCycle, RuntimeStopsCountAndKeepTheStates) {
  const auto banks = two_banks(refinable(500.0));
  const auto states = input_states(banks);
  const auto copy = states;
  const auto options = tof_lebail_test::options(1);

  // One evaluation left: the second boundary check stops.
  auto budget = runtime_with(1);
  // value_of succeeds here because running out of budget is an ordinary outcome, not an error.
  const auto stopped = value_of(prepare_multibank_cycle(banks.banks, states, options, 0, budget));
  ASSERT_TRUE(std::holds_alternative<TerminationReason>(stopped));
  EXPECT_EQ(std::get<TerminationReason>(stopped), TerminationReason::MaxEvaluations);
  EXPECT_EQ(budget.evaluations(), 1u);
  EXPECT_EQ(states, copy);

  CancellationToken token;
  // Cancellation is requested before the cycle starts, so the first check stops it and no
  // evaluation is counted.
  ASSERT_TRUE(token.request("operator stop").value_or(false));
  auto cancelled_runtime = runtime_with(3, token);
  const auto cancelled = value_of(prepare_multibank_cycle(banks.banks, states, options, 0, cancelled_runtime));
  ASSERT_TRUE(std::holds_alternative<TerminationReason>(cancelled));
  EXPECT_EQ(std::get<TerminationReason>(cancelled), TerminationReason::Cancelled);
  EXPECT_EQ(cancelled_runtime.evaluations(), 0u);

  // An exhausted evaluation counter is a failure, not a stop... the budget
  // check stops first, so only errors of the Le Bail layer remain: a state
  // that does not fit its bank.
  auto broken = states;
  // A negative intensity makes the bank state invalid. The failure arrives as an error of kind
  // LeBail, after one evaluation has already been counted.
  broken[0].phases[0].integrated_intensity[0] = -1.0;
  auto runtime = runtime_with(3);
  const auto refused = prepare_multibank_cycle(banks.banks, broken, options, 0, runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TofMultiBankError::Kind::LeBail);
  EXPECT_EQ(runtime.evaluations(), 1u);
}

// A reflection starting below the floor: its change is measured against the
// floor 0.001. Without backgrounds the background change is 0.
TEST(MultiBankCycle, IntensityFloorAndNoBackground) {
  auto banks = two_banks();
  auto states = input_states(banks);
  // The start of 1e-6 lies below the floor of 0.001 set in the options, so the floor becomes the
  // divisor of the relative change.
  for (auto& state : states) state.phases[0].integrated_intensity[0] = 1e-6;  // the isolated cubic (100)
  const auto options =
      value_of(TofLeBailOptions::create(1, true, tof_lebail_test::policy(1), 1.0, 0.001, 1e-15, 20.0, 20.0));
  auto runtime = runtime_with(3);
  const auto candidate = candidate_of(prepare_multibank_cycle(banks.banks, states, options, 0, runtime));
  double expected = 0.0;
  for (const auto& state : candidate.states) {
    const double recovered = state.phases[0].integrated_intensity[0];
    EXPECT_NEAR(recovered, 900.0, 1.0);  // an isolated peak is recovered in one step
    // With a recovered intensity of 900 this gives about 900 / 0.001 = 900,000; dividing by the
    // start value 1e-6 would give about 900,000,000. The largest value of the two banks is kept.
    expected = std::max(expected, std::abs(recovered - 1e-6) / 0.001);
  }
  EXPECT_EQ(candidate.maximum_relative_intensity_change, expected);
  EXPECT_EQ(candidate.maximum_absolute_background_change, 0.0);
  EXPECT_FALSE(candidate.states[0].background);

  // P = 0 counts only the per-bank parameters; a P that overflows fails.
  const std::uint64_t points = banks.banks[0].input.pattern.sample_count() + banks.banks[1].input.pattern.sample_count();
  // Without background coefficients, 2 × 12 intensities leave points − 24 degrees of freedom.
  EXPECT_EQ(candidate.metrics.reduced_chi_square, candidate.metrics.chi_square / static_cast<double>(points - 24));
  auto overflow_runtime = runtime_with(3);
  // Adding 24 to the largest 64-bit value would wrap round to 23, a plausible but wrong parameter
  // count, so an error is expected instead.
  EXPECT_EQ(failure(prepare_multibank_cycle(banks.banks, states, options, std::numeric_limits<std::uint64_t>::max(),
                                            overflow_runtime)),
            "TOF Le Bail allocation overflow");
}

}  // namespace
}  // namespace velkarinth::workflows
