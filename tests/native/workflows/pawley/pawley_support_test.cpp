#include "workflows/pawley/pawley_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "profiles/cw_instrument.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

constexpr double kSupport = 3.0;
const profiles::ConstantWavelengthInstrument kProfile = instrument_of(0.004, -0.002, 0.003, 0.02, 0.004);

double radius_at(double center, const profiles::ConstantWavelengthInstrument& instrument = kProfile) {
  return kSupport * value_of(profiles::CwProfileParameters::from_instrument(instrument, center)).tch.fwhm;
}

// A grid of 0.05° steps over [44, 56] with extra samples at the given
// positions, observations equal to 10 except where `observed` says.
std::vector<double> grid_with(std::vector<double> extra) {
  std::vector<double> x = grid(44.0, 56.0, 0.05);
  x.insert(x.end(), extra.begin(), extra.end());
  std::sort(x.begin(), x.end());
  x.erase(std::unique(x.begin(), x.end()), x.end());
  return x;
}

bool refine_profile_and_intensities(const ParameterKey& key, bool refine) {
  return key.module() == "pawley_profile" || refine;
}

struct Guarded {
  PawleyInput input;
  ConstraintTransform transform;
  std::vector<double> free;
  PawleyEvaluation evaluation;
};

// The phase's reflections at `positions`; observations 10 plus
// `excess[x]` at the listed samples.
Guarded guarded(std::vector<double> x, std::vector<double> positions,
                std::vector<std::pair<double, double>> excess = {},
                std::optional<model::PatternMask> mask = std::nullopt) {
  std::vector<double> observed(x.size(), 10.0);
  for (const auto& [where, amount] : excess) {
    observed[static_cast<std::size_t>(std::find(x.begin(), x.end(), where) - x.begin())] += amount;
  }
  std::vector<double> intensities(positions.size(), 50.0);
  PawleyInput input = input_of(pattern_of(std::move(x), observed, std::nullopt, std::move(mask)), kProfile,
                               {fixed_phase("p", std::move(positions), std::move(intensities))});
  input.parameters = with_refined(input.parameters, refine_profile_and_intensities);
  auto transform = value_of(ConstraintTransform::create(input.parameters, input.constraints));
  auto free = value_of(transform.pack());
  auto evaluation = value_of(evaluate_pawley_with_storage(input, free, false, 100'000'000, kSupport, false));
  return Guarded{std::move(input), std::move(transform), std::move(free), std::move(evaluation)};
}

std::optional<SupportGuards> guards_of(const Guarded& g) {
  return value_of(support_guard(g.input, g.transform, g.free, g.evaluation, kSupport, false));
}

TEST(PawleySupportMembership, WindowsAreClosedAndFoundByBisection) {
  const double upper = 50.0 + radius_at(50.0);
  const Guarded g = guarded(grid_with({upper}), {50.0});
  const std::vector<double> positions = {30.0, 50.0, 70.0};
  const auto windows = value_of(support_membership(g.input, g.transform, g.free, positions, kSupport));
  ASSERT_TRUE(windows);
  const std::vector<double>& x = g.input.pattern.x_deg();
  const double lower = 50.0 - radius_at(50.0);
  const auto below = static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [&](double v) { return v < lower; }));
  const auto through = static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [&](double v) { return v <= upper; }));
  EXPECT_EQ(*windows, (SupportWindows{{0, 0}, {below, through}, {x.size(), x.size()}}));
  EXPECT_EQ(x[through - 1], upper);  // the sample on the edge is inside
}

TEST(PawleySupportMembership, GuardsApplyOnlyToASingleLineWithoutAsymmetryOrMovingCell) {
  const Guarded g = guarded(grid(44.0, 56.0, 0.05), {50.0});
  PawleyInput axial = g.input;
  axial.axial = profiles::AxialGeometry{0.01, 0.01};
  EXPECT_FALSE(value_of(support_membership(axial, g.transform, g.free, std::vector<double>{50.0}, kSupport)));
  PawleyInput doublet = g.input;
  doublet.fixed_spectrum = value_of(model::FixedWavelengthSpectrum::create({kCuKa1, kCuKa2}, {1.0, 0.5}));
  EXPECT_FALSE(value_of(support_membership(doublet, g.transform, g.free, std::vector<double>{50.0}, kSupport)));

  // A lattice variable held by its flag does not prevent the windows; one
  // that moves with the free variables does.
  auto phase = value_of(PawleyPhase::from_domain(
      "W", domain_of("I m -3 m", {3.165, 3.165, 3.165, 90, 90, 90}, {44.0, 56.0})));
  PawleyInput lattice = input_of(pattern_of(grid(44.0, 56.0, 0.05), std::vector<double>(241, 1.0)), kProfile, {phase});
  lattice.parameters = with_refined(lattice.parameters, refine_profile_and_intensities);
  const auto held = value_of(ConstraintTransform::create(lattice.parameters, {}));
  EXPECT_TRUE(value_of(support_membership(lattice, held, value_of(held.pack()), phase.two_theta_deg, kSupport)));
  lattice.parameters = with_refined(lattice.parameters, [](const ParameterKey&, bool) { return true; });
  const auto moving = value_of(ConstraintTransform::create(lattice.parameters, {}));
  EXPECT_FALSE(value_of(support_membership(lattice, moving, value_of(moving.pack()), phase.two_theta_deg, kSupport)));
}

TEST(PawleySupportGuard, AnIncludedSampleOnAnEdgeMakesAGuard) {
  const double upper = 50.0 + radius_at(50.0);
  // Observed far above the model there: losing the sample would raise χ².
  const Guarded g = guarded(grid_with({upper}), {50.0}, {{upper, 100.0}});
  const auto guards = guards_of(g);
  ASSERT_TRUE(guards);
  ASSERT_EQ(guards->guards.size(), 1u);
  const SupportGuard& guard = guards->guards[0];
  EXPECT_EQ(guard.center_deg, 50.0);
  EXPECT_EQ(guard.radius_deg, radius_at(50.0));
  EXPECT_EQ(guard.support_fwhm, kSupport);
  EXPECT_LE(guard.margin_deg, 1e-13);
  EXPECT_TRUE(guard.keep_inside);
  EXPECT_FALSE(guard.keep_outside);

  // The gradient is that of r = 3·FWHM by the free variables (intensity
  // first, then U … Y).
  ASSERT_EQ(guard.gradient.size(), 6u);
  EXPECT_EQ(guard.gradient[0], 0.0);
  for (std::size_t j = 1; j < 6; ++j) {
    const double h = 1e-7;
    std::vector<double> up = g.free, down = g.free;
    up[j] += h;
    down[j] -= h;
    const double difference = (value_of(radius_gradient(50.0, kSupport, g.input, g.transform, up)).first -
                               value_of(radius_gradient(50.0, kSupport, g.input, g.transform, down)).first) /
                              (2.0 * h);
    EXPECT_NEAR(guard.gradient[j], difference, 1e-6 * std::abs(difference) + 1e-12) << j;
  }

  // The two rows of a guard that holds its radius from both sides.
  SupportGuards both = *guards;
  both.guards[0].keep_outside = true;
  const std::vector<double> scales = {1.0, 2.0, 1.0, 0.5, 1.0, 1.0};
  const InequalitySystem rows = both.constrain(InequalitySystem(6), scales);
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(rows.value(0), 0.0);
  EXPECT_EQ(rows.value(1), 0.0);
  for (std::size_t e = 0; e < rows.coefficients(0).size(); ++e) {
    EXPECT_EQ(rows.coefficients(0)[e], -rows.coefficients(1)[e]);
  }
  EXPECT_NEAR(rows.norm(1), 1.0, 1e-15);
}

TEST(PawleySupportGuard, WhatSuppressesOrPrunesGuards) {
  const double upper = 50.0 + radius_at(50.0);
  // Excluded edge sample: no guard.
  std::vector<double> x = grid_with({upper});
  model::PatternMask mask(x.size(), 1);
  mask[static_cast<std::size_t>(std::find(x.begin(), x.end(), upper) - x.begin())] = 0;
  EXPECT_FALSE(guards_of(guarded(x, {50.0}, {{upper, 100.0}}, mask)));
  // Observed below the model: losing the sample lowers χ², no flag is set.
  EXPECT_FALSE(guards_of(guarded(grid_with({upper}), {50.0}, {{upper, -100.0}})));
  // Two reflections at the same position share one guard; one bit apart
  // they bound the same sample and suppress every guard.
  EXPECT_EQ(guards_of(guarded(grid_with({upper}), {50.0, 50.0}, {{upper, 100.0}}))->guards.size(), 1u);
  EXPECT_FALSE(guards_of(guarded(grid_with({upper}), {50.0, std::nextafter(50.0, 51.0)}, {{upper, 100.0}})));

  // A second guard at 53° bounded by a sample just outside its window: with
  // the observation below the model there, letting it in would raise χ²;
  // above the model it would lower χ², and with two guards that negative
  // change removes them all.
  const double second_lower = std::nextafter(53.0 - radius_at(53.0), 0.0);
  const std::vector<double> two = grid_with({upper, second_lower});
  const auto pair = guards_of(guarded(two, {50.0, 53.0}, {{upper, 100.0}, {second_lower, -100.0}}));
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->guards.size(), 2u);
  EXPECT_TRUE(pair->guards[1].keep_outside);
  EXPECT_FALSE(pair->guards[1].keep_inside);
  EXPECT_FALSE(guards_of(guarded(two, {50.0, 53.0}, {{upper, 100.0}, {second_lower, 100.0}})));
  // Alone, a guard keeps its flags whatever the sign of its other change.
  const double lower_out = std::nextafter(50.0 - radius_at(50.0), 0.0);
  const auto alone = guards_of(guarded(grid_with({upper, lower_out}), {50.0}, {{upper, 100.0}, {lower_out, -100.0}}));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->guards[0].keep_inside);
  EXPECT_TRUE(alone->guards[0].keep_outside);
  const auto mixed = guards_of(guarded(grid_with({upper, lower_out}), {50.0}, {{upper, 100.0}, {lower_out, 100.0}}));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->guards[0].keep_inside);
  EXPECT_FALSE(mixed->guards[0].keep_outside);
}

TEST(PawleySupportGuard, RetractionMovesTrialPointsOntoThePermittedSide) {
  const double upper = 50.0 + radius_at(50.0);
  const Guarded g = guarded(grid_with({upper}), {50.0}, {{upper, 100.0}});
  const SupportGuards guards = *guards_of(g);
  const double reference = guards.guards[0].radius_deg;

  std::vector<double> wider = g.free;
  wider[3] *= 1.5;  // W up: the radius grows, which keep_inside allows
  const std::vector<double> before = wider;
  EXPECT_EQ(failure(guards.retract(g.input, g.transform, wider)), "ok");
  EXPECT_EQ(wider, before);

  std::vector<double> narrower = g.free;
  narrower[3] *= 0.5;
  ASSERT_LT(value_of(radius_gradient(50.0, kSupport, g.input, g.transform, narrower)).first, reference);
  EXPECT_EQ(failure(guards.retract(g.input, g.transform, narrower)), "ok");
  const double retracted = value_of(radius_gradient(50.0, kSupport, g.input, g.transform, narrower)).first;
  EXPECT_GE(retracted, reference);
  EXPECT_NEAR(retracted, reference, 1e-12);

  // With the profile held nothing can move the radius back.
  PawleyInput held = g.input;
  held.parameters = with_refined(held.parameters, [](const ParameterKey& key, bool) {
    return key.module() == "pawley_intensity";
  });
  const auto transform = value_of(ConstraintTransform::create(held.parameters, {}));
  std::vector<double> free = value_of(transform.pack());
  SupportGuards stuck{{SupportGuard{{0.0}, 50.0, reference - 0.01, kSupport, 0.0, true, false}}};
  EXPECT_EQ(failure(stuck.retract(held, transform, free)), "support-boundary retraction failed");
}

}  // namespace
}  // namespace velkarinth::workflows
