/*
 * Checks the structural Rietveld layout and the objective's derivative products on the PbSO4
 * tutorial data, and skips both tests when the dataset files are absent. The first test fixes the
 * order, scales and bounds of the layout's 25 parameters. The second builds an objective on each
 * pattern and computes one scalar in three ways: from the dense Jacobian, from the forward product
 * and from the backward product. For the X-ray pattern it then recalculates the profile with
 * shifted phases and compares two Jacobian columns with the differences. That step picks its
 * columns by position, so it relies on the order the first test pins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pbso4_rietveld.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_objective.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows {
namespace {

// With all five flags on, the layout holds lattice, coordinate, occupancy, U_iso and phase scale
// parameters.
constexpr RietveldStructuralSelection kEverything{true, true, true, true, true};

// Returns a list with a single entry, so it fits an input of one phase. The margins are 1 % on
// edges and 1° on angles: a = 8.48 Å may move between 8.3952 and 8.5648.
std::vector<std::optional<LatticeBounds>> bounds_around(const RietveldPhase& phase) {
  const auto parameterization =
      LatticeParameterization::create(phase.definition().space_group, phase.definition().cell).value();
  return {LatticeBounds::around(parameterization, 0.01, 1.0).value()};
}

// Needs a pattern that has both observed values and uncertainties, since both optionals are
// dereferenced, and a count no larger than the sample count, or the end iterator would run past
// the data.
model::PatternRecord first_points(const model::PatternRecord& pattern, std::size_t count) {
  const auto first = [&](const std::vector<double>& values) {
    return std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  };
  return model::PatternRecord::create(first(pattern.x_deg()), first(*pattern.observed_y()),
                                      first(*pattern.uncertainty()))
      .value();
}

RietveldCalculationOptions options_with(std::size_t workers) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  return RietveldCalculationOptions::create(true, std::move(policy), 20.0).value();
}

// PbSO4-Wyckoff.cif in Pnma: Pb, S, O1 and O2 on the mirror of 4c
// (x, 1/4, z), O3 on 8d.
TEST(RietveldStructuralPbso4, TwentyFiveParametersOfTheTutorialStructure) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto input = pbso4::neutron_input();
  ASSERT_TRUE(input) << input.error();
  const auto& phases = input->phases;
  const auto layout = RietveldStructuralLayout::create(phases, kEverything, bounds_around(phases[0]));
  ASSERT_TRUE(layout) << layout.error().message();
  const auto& specs = layout->parameters().specs();
  std::vector<std::string> keys;
  for (const auto& spec : specs) keys.push_back(spec.key().text());
  // Lattice first, then the sites in phase order, the scale last: 3 + 4 × 4 + 5 + 1 = 25. A mirror
  // site has two coordinates q0 and q1, the general site O3 has x, y and z.
  const std::vector<std::string> expected{
      "lattice[PbSO4].a_angstrom",     "lattice[PbSO4].b_angstrom",     "lattice[PbSO4].c_angstrom",
      "site[PbSO4/Pb].q0",             "site[PbSO4/Pb].q1",             "site[PbSO4/Pb].occupancy",
      "site[PbSO4/Pb].u_iso_angstrom2", "site[PbSO4/S].q0",             "site[PbSO4/S].q1",
      "site[PbSO4/S].occupancy",       "site[PbSO4/S].u_iso_angstrom2",  "site[PbSO4/O1].q0",
      "site[PbSO4/O1].q1",             "site[PbSO4/O1].occupancy",      "site[PbSO4/O1].u_iso_angstrom2",
      "site[PbSO4/O2].q0",             "site[PbSO4/O2].q1",             "site[PbSO4/O2].occupancy",
      "site[PbSO4/O2].u_iso_angstrom2", "site[PbSO4/O3].x",             "site[PbSO4/O3].y",
      "site[PbSO4/O3].z",              "site[PbSO4/O3].occupancy",      "site[PbSO4/O3].u_iso_angstrom2",
      "phase[PbSO4].scale"};
  EXPECT_EQ(keys, expected);
  // A cell edge is scaled by its own starting length.
  EXPECT_EQ(specs[0].scale(), 8.48);
  EXPECT_EQ(specs[1].scale(), 5.398);
  EXPECT_EQ(specs[2].scale(), 6.958);
  for (const auto& spec : specs) {
    const std::string& name = spec.key().name();
    if (name == "occupancy") {
      EXPECT_EQ(spec.value(), 1.0);
      EXPECT_EQ(spec.lower(), 0.0);
      EXPECT_NEAR(spec.upper(), 2.1, 1e-15);
      EXPECT_EQ(spec.scale(), 1.0);
    } else if (name == "u_iso_angstrom2") {
      EXPECT_EQ(spec.value(), 0.010);
      EXPECT_EQ(spec.upper(), 0.5);
      EXPECT_EQ(spec.scale(), 0.01);
    }
  }
  // 4c moves along x and along z.
  for (std::size_t site = 0; site < 4; ++site) {
    const auto& model = layout->site_models()[0][site];
    // Six numbers for two free coordinates: q0 moves x by 1 and q1 moves z by 1. The entries for y
    // are zero, so y stays on the mirror at 1/4.
    EXPECT_EQ(model.basis(), (std::vector<double>{1, 0, 0, 0, 0, 1})) << site;
  }
  // O3 is on no symmetry element, which is why its keys above are plain x, y and z.
  EXPECT_FALSE(layout->site_models()[0][4].constrained());
}

// The products of both tutorial inputs (neutron: dynamic phase; X-ray: Kα1/Kα2,
// FCJ, size and microstrain) agree with the dense Jacobian, whose lattice and
// Pb q0 columns match central differences of the X-ray pattern.
TEST(RietveldStructuralPbso4, ObjectiveProductsOnBothTutorialPatterns) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  // The fixed seed makes a failure repeatable. Both passes draw from this one generator, so the
  // X-ray vectors depend on what the neutron pass has used.
  std::mt19937_64 random(4);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (const bool xray : {false, true}) {
    auto input = xray ? pbso4::xray_input() : pbso4::neutron_input();
    ASSERT_TRUE(input) << input.error();
    // The cut has to come before the objective is built, because n and the Jacobian's size follow
    // from this pattern.
    if (xray) input->pattern = first_points(input->pattern, 1500);  // 16 to 46°
    const auto phases = input->phases;
    auto layout = RietveldStructuralLayout::create(phases, kEverything, bounds_around(phases[0])).value();
    // For the differences below, peak windows that cover the whole grid: a
    // peak moved across a window edge would put a step into them.
    auto settings = options_with(2);
    // The neutron pass ends before the differences and keeps its normal windows. The same settings
    // go to the objective and to the recalculated patterns, so both sides see equal windows.
    if (xray) settings.support_fwhm = 1000.0;
    auto objective = PreparedRietveldObjective::new_cached(*input, settings, layout,
                                                           std::make_shared<engine::StructuralPreparationCache>());
    ASSERT_TRUE(objective) << objective.error().message();
    const auto linear = objective->linearize();
    ASSERT_TRUE(linear) << linear.error().message();
    const std::size_t n = input->pattern.sample_count();
    const std::size_t count = layout.parameter_count();
    // d has one entry per parameter and w one per pattern point, the input sizes of jvp and vjp.
    std::vector<double> d(count), w(n);
    for (double& x : d) x = uniform(random);
    for (double& x : w) x = uniform(random);
    const auto forward = objective->jvp(d).value();
    const auto backward = objective->vjp(w).value();
    // All three sums are wᵀJd. The tolerance follows the sum of absolute terms because the plain
    // sum can cancel: terms of 1000 and -999.9 leave 0.1, yet their rounding error belongs to a
    // magnitude of 1999.9.
    double dense = 0.0, magnitude = 0.0, by_jvp = 0.0, by_vjp = 0.0;
    for (std::size_t p = 0; p < count; ++p) {
      for (std::size_t t = 0; t < n; ++t) {
        // The Jacobian is stored parameter by parameter, n values each: with n = 1500, parameter 3
        // at point 10 is element 4510.
        const double term = w[t] * linear->jacobian[p * n + t] * d[p];
        dense += term;
        magnitude += std::abs(term);
      }
      by_vjp += backward[p] * d[p];
    }
    // The second member of the forward result is the change of the pattern along d.
    for (std::size_t t = 0; t < n; ++t) by_jvp += w[t] * forward.second[t];
    EXPECT_NEAR(by_jvp, dense, 1e-12 * magnitude) << (xray ? "X-ray" : "neutron");
    EXPECT_NEAR(by_vjp, dense, 1e-12 * magnitude) << (xray ? "X-ray" : "neutron");
    if (!xray) continue;

    std::vector<double> values;
    for (const auto& spec : layout.parameters().specs()) values.push_back(spec.value());
    // Positions 0 and 3 in the key order of the first test. They cover a parameter that moves the
    // peaks and one that moves an atom.
    for (const std::size_t p : {std::size_t{0}, std::size_t{3}}) {  // a, Pb q0
      // The step is relative to the parameter's scale: a scale of 8.48 gives 8.48e-6, far inside
      // the 1 % bounds that apply_value_change enforces.
      const double h = 1e-6 * layout.parameters().specs()[p].scale();
      auto up = values, down = values;
      up[p] += h;
      down[p] -= h;
      auto plus = *input, minus = *input;
      // Both sides start from the same unshifted phases and values. For q0 only the difference
      // between the two lists counts, here +h and then -h.
      plus.phases = layout.apply_value_change(phases, values, up).value();
      minus.phases = layout.apply_value_change(phases, values, down).value();
      const auto y_plus = calculate_rietveld_pattern(plus, settings).value().profile_y;
      const auto y_minus = calculate_rietveld_pattern(minus, settings).value().profile_y;
      double largest = 0.0, error = 0.0;
      for (std::size_t t = 0; t < n; ++t) {
        const double column = linear->jacobian[p * n + t];
        largest = std::max(largest, std::abs(column));
        // The error is measured against the column's largest entry, since a pointwise ratio would
        // mean nothing where the derivative is close to zero.
        error = std::max(error, std::abs((y_plus[t] - y_minus[t]) / (2.0 * h) - column));
      }
      EXPECT_LE(error, 2e-6 * largest) << layout.parameters().specs()[p].key().text();
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
