/*
 * Checks the steps of one Le Bail cycle in isolation: bin weights, pattern calculation,
 * redistribution of observed intensity, starting intensities and the rebuilding of an input from a
 * changed state. Fixtures build an input, calculate_tof_lebail_pattern turns it into a
 * calculation, and redistribute takes both together with a flat intensity vector in phase order.
 * That vector and the calculation's support blocks must agree in shape, which the edge cases check
 * through the error text. Most numbers can be followed by hand, and many comparisons are exact.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

// Each inner point gets half the distance between its two neighbours, each end point half its
// single interval. For 1000, 1002, 1005, 1011 that is 2/2 = 1, 5/2 = 2.5, 9/2 = 4.5 and 6/2 = 3,
// which together give the full span of 11.
TEST(TofLeBailPattern, BinIntegrationWeights) {
  EXPECT_EQ(bin_integration_weights(std::vector<double>{1000.0, 1002.0, 1005.0, 1011.0}),
            (std::vector<double>{1.0, 2.5, 4.5, 3.0}));
  EXPECT_EQ(bin_integration_weights(std::vector<double>{10.0, 13.0}), (std::vector<double>{1.5, 1.5}));
  // A single point has no interval to halve, so it weighs 1 rather than 0; an empty grid gives an
  // empty result, not an error.
  EXPECT_EQ(bin_integration_weights(std::vector<double>{10.0}), (std::vector<double>{1.0}));
  EXPECT_TRUE(bin_integration_weights(std::vector<double>{}).empty());
}

// Two phases (3 and 2 reflections, scales 2 and 0.5) over a fixed and a
// Chebyshev background.
struct TwoPhases {
  std::vector<double> grid = small_grid();
  std::vector<TofLeBailPhase> phases = {phase("a", {1.2, 1.5, 2.4}, {100.0, 200.0, 300.0}, 2.0),
                                        phase("b", {1.51, 2.8}, {400.0, 500.0}, 0.5)};
  // Sized from grid, so grid has to stay declared before it: members are initialised in
  // declaration order.
  std::vector<double> fixed = std::vector<double>(grid.size(), 3.0);
  TofChebyshevBackground chebyshev = value_of(TofChebyshevBackground::create("b", {5.0, 1.0}, {1000.0, 3000.0}));

  TofLeBailInput input() const {
    std::vector<double> observed(grid.size());
    // The observations are a smooth ripple between 9 and 11 that has nothing to do with the
    // phases; the expected values of the calculation are built without them.
    for (std::size_t i = 0; i < grid.size(); ++i) observed[i] = 10.0 + std::sin(0.01 * i);
    auto pattern = value_of(model::TofPatternRecord::create(grid, observed, std::nullopt, std::nullopt, fixed));
    return value_of(value_of(TofLeBailInput::create(std::move(pattern), small_instrument(), phases))
                        .with_refinable_background(chebyshev));
  }
};

TEST(TofLeBailPattern, CalculationSumsProfileAndBothBackgrounds) {
  const TwoPhases f;
  const auto input = f.input();
  const auto calculation = value_of(calculate_tof_lebail_pattern(input, options(1)));
  // Offsets are running reflection counts with the total at the end: phase a owns 0 to 2, phase b
  // 3 and 4. Flat index 3 is therefore the first reflection of b.
  EXPECT_EQ(calculation.phase_offsets, (std::vector<std::size_t>{0, 3, 5}));
  ASSERT_EQ(calculation.reflection_keys.size(), 5u);
  EXPECT_EQ(calculation.reflection_keys[3], (std::pair<std::string, std::string>("b", "r0")));

  const auto grid = value_of(profiles::GridView::create(f.grid));
  // The accumulator receives intensity times phase scale: 100, 200, 300 times 2 give 200, 400,
  // 600, and 400, 500 times 0.5 give 200, 250. Reflections stay in phase order, not sorted by
  // d-spacing, since 1.51 follows 2.4.
  const auto expected = value_of(profiles::accumulate_tof_batch(
      grid, std::vector<double>{1.2, 1.5, 2.4, 1.51, 2.8}, std::vector<double>{200.0, 400.0, 600.0, 200.0, 250.0},
      20.0, 20.0, small_instrument()));
  EXPECT_EQ(calculation.profile_y, expected.values);
  ASSERT_TRUE(calculation.accumulation.global_jacobian);
  EXPECT_EQ(calculation.accumulation.global_jacobian->values, expected.global_jacobian->values);
  ASSERT_TRUE(calculation.background_basis);
  EXPECT_EQ(calculation.background_basis->columns, 2u);
  for (std::size_t i = 0; i < f.grid.size(); i += 97) {
    // Maps 1000 to 3000 µs onto -1 to 1, so the two-term series is 5 + x; at 1000 µs the
    // background is 4 + 3 = 7. The comparison below is exact, so regrouping this arithmetic can
    // break it through rounding alone.
    const double x = ((f.grid[i] - 1000.0) * 2.0) / 2000.0 - 1.0;
    EXPECT_EQ(calculation.background_y[i], (5.0 + x) + 3.0);
    EXPECT_EQ(calculation.y[i], calculation.profile_y[i] + calculation.background_y[i]);
  }

  TofLeBailInput plain = input;
  plain.background.reset();
  const auto without = value_of(calculate_tof_lebail_pattern(plain, options(1)));
  EXPECT_FALSE(without.background_basis);
  EXPECT_EQ(without.background_y, f.fixed);

  // A zero cycle budget is refused even by a single calculation, which runs no cycle itself.
  TofLeBailOptions no_cycles = options(1);
  no_cycles.cycles = 0;
  EXPECT_EQ(calculate_tof_lebail_pattern(input, no_cycles).error().message(), "invalid TOF Le Bail options");
}

// One isolated reflection observed exactly at intensity 700 over a fixed
// background of 2.
struct Isolated {
  std::vector<double> grid = small_grid();
  TofLeBailInput input(std::optional<model::PatternMask> mask = std::nullopt, double fixed = 2.0) const {
    const auto truth = phase("p", {1.7}, {700.0});
    auto exact = exact_pattern(grid, small_instrument(), {truth}, std::vector<double>(grid.size(), 2.0), mask);
    auto arrays = std::move(exact).release();
    // The observations keep the background of 2 they were made with; only the recorded fixed
    // background follows the parameter, which lets a test set the two apart.
    auto pattern = value_of(model::TofPatternRecord::create(std::move(arrays.coordinates), std::move(arrays.observed_y),
                                                            std::move(arrays.uncertainty), std::move(arrays.mask),
                                                            std::vector<double>(grid.size(), fixed)));
    return value_of(TofLeBailInput::create(std::move(pattern), small_instrument(), {phase("p", {1.7}, {100.0})}));
  }
};

TEST(TofLeBailPattern, PartitionOfAnIsolatedPeakReachesTheObservedIntensity) {
  const Isolated f;
  for (bool weighted : {true, false}) {
    TofLeBailOptions o = options(1, 1, weighted);
    const auto input = f.input();
    const auto calculation = value_of(calculate_tof_lebail_pattern(input, o));
    // Net observed is 700·P and calculated 100·P, so the ratio is 7 at every point and the target
    // is 100 · 7 = 700. A constant ratio averages to itself under whichever weights, hence one
    // expectation for both settings.
    const auto updated = value_of(redistribute(input, calculation, std::vector<double>{100.0}, o));
    EXPECT_NEAR(updated[0], 700.0, 700.0 * 1e-12) << weighted;
    // Damping 0.25 takes a quarter of the step.
    o.redistribution_damping = 0.25;
    // 100 + 0.25 · (700 - 100) = 250.
    const auto damped = value_of(redistribute(input, calculation, std::vector<double>{100.0}, o));
    EXPECT_NEAR(damped[0], 250.0, 250.0 * 1e-12);
  }
}

TEST(TofLeBailPattern, PartitionEdges) {
  const Isolated f;
  TofLeBailOptions o = options(1);
  // Fully masked window: no weight, the intensity stays exactly.
  model::PatternMask mask;
  // A mask value of 1 includes a point and 0 leaves it out. Indices 250 to 549 are off, which
  // covers the whole window of the peak.
  for (std::size_t i = 0; i < f.grid.size(); ++i) mask.push_back(i < 250 || i >= 550 ? 1 : 0);  // 1500-2098 µs off
  const auto masked = f.input(mask);  // the window: about 1570-1840 µs
  const auto masked_calculation = value_of(calculate_tof_lebail_pattern(masked, o));
  EXPECT_EQ(value_of(redistribute(masked, masked_calculation, std::vector<double>{123.456}, o))[0], 123.456);

  // Observed below the background: ratio 0 everywhere, target 0, never negative.
  const auto below = f.input(std::nullopt, 1e6);
  // Subtracting 1e6 makes every net observation negative, and the ratio is clamped at 0 instead of
  // carrying the sign into the intensity.
  const auto below_calculation = value_of(calculate_tof_lebail_pattern(below, o));
  EXPECT_EQ(value_of(redistribute(below, below_calculation, std::vector<double>{100.0}, o))[0], 0.0);

  // Profile at or below minimum_calculated everywhere: ratio 0 while the
  // weights stay, so with damping 0.5 the intensity halves.
  const auto input = f.input();
  const auto calculation = value_of(calculate_tof_lebail_pattern(input, o));
  // The existing calculation is reused with the new threshold. The target becomes 0, so the result
  // is 100 + 0.5 · (0 - 100) = 50; without weights it would have stayed at 100, as in the masked
  // case.
  o.minimum_calculated = 1e300;
  o.redistribution_damping = 0.5;
  EXPECT_EQ(value_of(redistribute(input, calculation, std::vector<double>{100.0}, o))[0], 50.0);

  EXPECT_EQ(redistribute(input, calculation, std::vector<double>{1.0, 2.0}, o).error().message(),
            "TOF reflection intensity length mismatch");
  // A block outside the grid is refused, never read.
  TofLeBailCalculation corrupted = calculation;
  // A block starting at the last grid point has room for one value only, so a longer one would run
  // past the end.
  corrupted.accumulation.support_starts[0] = f.grid.size() - 1;
  EXPECT_EQ(redistribute(input, corrupted, std::vector<double>{1.0}, o).error().message(),
            "TOF reflection intensity length mismatch");
  corrupted = calculation;
  // Four values no longer match the size that the support blocks call for.
  corrupted.accumulation.local_jacobian.resize(4);
  EXPECT_EQ(redistribute(input, corrupted, std::vector<double>{1.0}, o).error().message(),
            "TOF reflection intensity length mismatch");
}

TEST(TofLeBailPattern, OverlapIsSharedByTheCurrentIntensities) {
  // Two reflections at one d-spacing: the observed peak is shared in the
  // ratio of the current intensities, whatever its height.
  const auto grid = small_grid();
  const auto truth = phase("p", {1.7}, {900.0});
  const auto pattern = exact_pattern(grid, small_instrument(), {truth}, std::vector<double>(grid.size(), 1.0));
  // The input carries intensities 1 and 2, while redistribute is given 100 and 200: the calculated
  // profile comes from the former, the shares from the latter.
  const auto input = value_of(TofLeBailInput::create(pattern, small_instrument(), {phase("p", {1.7, 1.7}, {1.0, 2.0})}));
  const TofLeBailOptions o = options(1);
  const auto calculation = value_of(calculate_tof_lebail_pattern(input, o));
  const auto updated = value_of(redistribute(input, calculation, std::vector<double>{100.0, 200.0}, o));
  // Observed 900·P + 1 over a zero fixed background against the profile 3·P
  // of the intensities (1, 2): both targets scale the given intensities by
  // one factor Σa·ratio/Σa ≥ 300, the +1 making it larger.
  EXPECT_NEAR(updated[1] / updated[0], 2.0, 1e-12);
  // The intensities passed in sum to 300 and the ratio is at least 900/3 = 300, so the new sum
  // exceeds 300 · 300 = 90000.
  EXPECT_GT(updated[0] + updated[1], 300.0 * 300.0);
}

TEST(TofLeBailPattern, StartingIntensities) {
  const auto grid = std::vector<double>{1000.0, 1002.0, 1005.0, 1011.0};
  // Net observed (obs − fixed) per point: 4, −1 (counts 0), 2, 6; bin
  // weights 1, 2.5, 4.5, 3: area 4 + 9 + 18 = 31.
  auto pattern = value_of(model::TofPatternRecord::create(grid, std::vector<double>{5.0, 0.0, 3.0, 7.0}, std::nullopt,
                                                          std::nullopt, std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  const auto zero = value_of(TofLeBailInput::create(pattern, small_instrument(), {phase("p", {1.0, 1.005}, {0.0, 0.0})}));
  TofLeBailOptions o = options(1);
  o.initial_intensity_floor = 1.0;
  // With all intensities zero, the net area is split evenly: 31 / 2 = 15.5 each, above the floor
  // of 1.
  auto started = value_of(initialize_intensities(zero, o));
  EXPECT_EQ(started[0].integrated_intensity, (std::vector<double>{15.5, 15.5}));
  // The floor applies to each reflection after the split: 15.5 is raised to 20, although the sum
  // of 40 then exceeds the area of 31.
  o.initial_intensity_floor = 20.0;
  EXPECT_EQ(value_of(initialize_intensities(zero, o))[0].integrated_intensity, (std::vector<double>{20.0, 20.0}));

  // A Chebyshev background counts as background.
  auto with_background = value_of(TofLeBailInput(zero).with_refinable_background(
      value_of(TofChebyshevBackground::create("b", {10.0}, {1000.0, 1011.0}))));
  // The single coefficient is a constant 10, so the net values are -6, -11, -8 and -4. All count
  // 0, the area is 0 and only the floor is left.
  o.initial_intensity_floor = 0.25;
  EXPECT_EQ(value_of(initialize_intensities(with_background, o))[0].integrated_intensity,
            (std::vector<double>{0.25, 0.25}));

  // One positive intensity is enough to switch off the split by area: 5 is kept, and the zero is
  // raised to the floor of 1 instead of getting 15.5.
  const auto mixed = value_of(TofLeBailInput::create(pattern, small_instrument(), {phase("p", {1.0, 1.005}, {0.0, 5.0})}));
  o.initial_intensity_floor = 1.0;
  EXPECT_EQ(value_of(initialize_intensities(mixed, o))[0].integrated_intensity, (std::vector<double>{1.0, 5.0}));
}

TEST(TofLeBailPattern, IntensityMovesBetweenPhasesAndVectors) {
  const std::vector<TofLeBailPhase> phases = {phase("a", {1.2, 1.5}, {1.0, 2.0}), phase("b", {2.0}, {3.0})};
  EXPECT_EQ(flatten_intensities(phases), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(value_of(total_reflection_count(phases)), 3u);
  // The flat vector is cut by the reflection counts of the phases, 2 and 1, so 4 and 5 go to a and
  // 6 to b.
  const auto installed = value_of(install_intensities(phases, std::vector<double>{4.0, 5.0, 6.0}));
  EXPECT_EQ(installed[0].integrated_intensity, (std::vector<double>{4.0, 5.0}));
  EXPECT_EQ(installed[1].integrated_intensity, (std::vector<double>{6.0}));
  EXPECT_EQ(install_intensities(phases, std::vector<double>{4.0, 5.0}).error().message(),
            "TOF reflection intensity length mismatch");
  // The length is right here, so the refusal comes from the validity rule for phases.
  EXPECT_EQ(install_intensities(phases, std::vector<double>{4.0, -5.0, 6.0}).error().message(),
            "TOF d-spacings and scale must be positive; intensities must be nonnegative");

  const TwoPhases f;
  const auto input = f.input();
  // Phases and background are replaced as a whole and only the pattern is carried over: the
  // installed phases have 2 and 1 reflections where the input had 3 and 2, and an absent
  // background removes the old one.
  const auto rebuilt = value_of(state_input(input, installed, std::nullopt));
  EXPECT_EQ(rebuilt.pattern, input.pattern);
  EXPECT_EQ(rebuilt.phases, installed);
  EXPECT_FALSE(rebuilt.background);
  // The domain starts at 1500 µs but the grid at 1000 µs, so the first points would lie outside
  // it.
  const auto outside = value_of(TofChebyshevBackground::create("b", {1.0}, {1500.0, 3000.0}));
  EXPECT_EQ(state_input(input, installed, outside).error().message(),
            "TOF grid extends outside the Chebyshev background domain");
}

}  // namespace
}  // namespace velkarinth::workflows
