/*
 * Checks how structural parameters (lattice, site coordinates, occupancy, U_iso and phase scale)
 * are laid out across phases and tied to each phase's native derivative rows. A layout is built
 * from phases, a selection and one optional lattice bound per phase. It then maps a parameter
 * direction forward to native tangents, and native gradients or Jacobians back to parameters,
 * through the same coefficients. The tests fix the order, bounds, scales and coefficients with
 * literal tables, check the two directions against each other with random vectors, and fix which
 * error wins when several are possible. Native indices start again at 0 in each phase, while
 * parameter indices run on through the phases.
 */
#include "workflows/rietveld/rietveld_structural_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rietveld_structure_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace structure_test;
using Kind = RietveldParameterError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
// About 0.7071. A unit step along this direction then has length 1, with √½ on x and on y.
const double kRoot2 = 1.0 / std::sqrt(2.0);  // as the site model normalises (1, 1, 0)

// One expected row: the parameter's specification and the native rows it moves, with their
// coefficients. Those indices count within the parameter's own phase.
struct ExpectedParameter {
  std::string key;
  std::string unit;
  double value, lower, upper, scale;
  std::vector<NativeCoefficient> native;
};

// Compares the specifications in order and then the native map of each. The assertions end this
// helper alone, so the calling test goes on after a failure.
void expect_parameters(const RietveldStructuralLayout& layout, const std::vector<ExpectedParameter>& expected) {
  const auto& specs = layout.parameters().specs();
  ASSERT_EQ(specs.size(), expected.size());
  // Mappings are stored by phase but carry the index of their parameter in the whole layout, so
  // they are first sorted into one table. An entry that stays null is a parameter without a
  // mapping and fails below.
  std::vector<const ParameterMapping*> mappings(specs.size(), nullptr);
  for (const auto& phase : layout.derivatives()) {
    for (const auto& mapping : phase.mappings) mappings.at(mapping.parameter) = &mapping;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(specs[i].key().text(), e.key) << i;
    EXPECT_EQ(specs[i].unit(), e.unit) << e.key;
    EXPECT_EQ(specs[i].value(), e.value) << e.key;
    // Infinite bounds are compared exactly because ∞ − ∞ is NaN, which lies within no tolerance.
    if (std::isinf(e.lower)) {
      EXPECT_EQ(specs[i].lower(), e.lower) << e.key;
    } else {
      EXPECT_NEAR(specs[i].lower(), e.lower, 1e-12) << e.key;
    }
    if (std::isinf(e.upper)) {
      EXPECT_EQ(specs[i].upper(), e.upper) << e.key;
    } else {
      EXPECT_NEAR(specs[i].upper(), e.upper, 1e-12) << e.key;
    }
    EXPECT_EQ(specs[i].scale(), e.scale) << e.key;
    EXPECT_TRUE(specs[i].refine()) << e.key;
    ASSERT_NE(mappings[i], nullptr) << e.key;
    ASSERT_EQ(mappings[i]->native.size(), e.native.size()) << e.key;
    for (std::size_t k = 0; k < e.native.size(); ++k) {
      EXPECT_EQ(mappings[i]->native[k].index, e.native[k].index) << e.key;
      EXPECT_NEAR(mappings[i]->native[k].coefficient, e.native[k].coefficient, 1e-15) << e.key;
    }
  }
}

// Native indices: tetragonal (n = 3) cell 0..5, xyz 6..14, occupancy 15..17,
// U_iso 18..20, scale 21; rock salt (n = 2) cell 0..5, xyz 6..11, occupancy
// 12, 13, U_iso 14, 15, scale 16.
TEST(RietveldStructuralLayout, FamiliesInOrderWithBoundsScalesAndNativeMaps) {
  // The two phases differ in the number of sites. A phase with n sites has 6 cell, 3n coordinate,
  // n occupancy, n U_iso and 1 scale rows, or 7 + 5n: 22 for three sites and 17 for two.
  const std::vector phases{tetragonal_phase(), warm_nacl_phase()};
  const auto layout = layout_of(phases);
  const double a = kTetragonalA, c = kTetragonalC;
  // Within a phase the order is lattice, then each site's coordinates, occupancy and U_iso, then
  // the scale. Site symmetry sets the coordinate rows: Fe1 moves along (1, 1, 0) and along z, O1
  // is free in x, y and z, and Ca1 has none. The tetragonal a moves cell rows 0 and 1 together,
  // while c moves row 2.
  expect_parameters(
      layout,
      {
          {"lattice[tet].a_angstrom", "angstrom", a, 0.99 * a, 1.01 * a, a, {{0, 1}, {1, 1}}},
          {"lattice[tet].c_angstrom", "angstrom", c, 0.99 * c, 1.01 * c, c, {{2, 1}}},
          {"site[tet/Fe1].q0", "fractional", 0, -0.5, 0.5, 1, {{6, kRoot2}, {7, kRoot2}}},
          {"site[tet/Fe1].q1", "fractional", 0, -0.5, 0.5, 1, {{8, 1}}},
          {"site[tet/Fe1].occupancy", "fraction", 0.9, 0, 1.9, 1, {{15, 1}}},
          {"site[tet/Fe1].u_iso_angstrom2", "angstrom^2", 0.01, 0, 0.5, 0.01, {{18, 1}}},
          {"site[tet/O1].x", "fractional", 0.13, -kInf, kInf, 1, {{9, 1}}},
          {"site[tet/O1].y", "fractional", 0.31, -kInf, kInf, 1, {{10, 1}}},
          {"site[tet/O1].z", "fractional", 0.27, -kInf, kInf, 1, {{11, 1}}},
          {"site[tet/O1].occupancy", "fraction", 1.0, 0, 2.1, 1, {{16, 1}}},
          {"site[tet/O1].u_iso_angstrom2", "angstrom^2", 0.02, 0, 0.5, 0.02, {{19, 1}}},
          // At the origin, an inversion centre: no coordinate parameter.
          {"site[tet/Ca1].occupancy", "fraction", 0.8, 0, 1.7, 1, {{17, 1}}},
          {"site[tet/Ca1].u_iso_angstrom2", "angstrom^2", 0.005, 0, 0.5, 0.01, {{20, 1}}},
          {"phase[tet].scale", "relative", 0.5, 0, kInf, 0.5, {{21, 1}}},
          {"lattice[nacl].a_angstrom", "angstrom", kNaClA, 0.99 * kNaClA, 1.01 * kNaClA, kNaClA,
           {{0, 1}, {1, 1}, {2, 1}}},
          {"site[nacl/Na1].occupancy", "fraction", 1.0, 0, 2.1, 1, {{12, 1}}},
          {"site[nacl/Na1].u_iso_angstrom2", "angstrom^2", 0.004, 0, 0.5, 0.01, {{14, 1}}},
          {"site[nacl/Cl1].occupancy", "fraction", 1.0, 0, 2.1, 1, {{13, 1}}},
          {"site[nacl/Cl1].u_iso_angstrom2", "angstrom^2", 0.006, 0, 0.5, 0.01, {{15, 1}}},
          {"phase[nacl].scale", "relative", 1.0, 0, kInf, 1, {{16, 1}}},
      });
  ASSERT_EQ(layout.derivatives().size(), 2u);
  EXPECT_EQ(layout.derivatives()[0].native_count, 22u);
  EXPECT_EQ(layout.derivatives()[1].native_count, 17u);
  EXPECT_EQ(layout.phase_ids(), (std::vector{id("tet"), id("nacl")}));
  EXPECT_EQ(layout.site_ids()[0], tetragonal_site_ids());
  EXPECT_EQ(layout.space_groups()[1], group_of("F m -3 m"));
  EXPECT_EQ(layout.anisotropic_masks()[0], (std::vector<bool>{false, false, false}));
  ASSERT_EQ(layout.site_models()[0].size(), 3u);
  EXPECT_EQ(layout.site_models()[0][0].free_count(), 2u);
  EXPECT_EQ(layout.site_models()[0][2].free_count(), 0u);

  // A native row is active if some parameter moves it, so derivatives for the other rows are not
  // needed.
  const auto active = layout.native_active_rows();
  ASSERT_EQ(active.phase_count(), 2u);
  // Rows 3 to 5 are the cell angles, which these systems fix, and rows 12 to 14 are the
  // coordinates of Ca1, which has no freedom. That leaves 16 of 22.
  const std::vector<std::size_t> tetragonal_active{0, 1, 2, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19, 20, 21};
  // Both sites of rock salt are fixed, so rows 6 to 11 are off along with the angles, which leaves
  // 8 of 17.
  const std::vector<std::size_t> nacl_active{0, 1, 2, 12, 13, 14, 15, 16};
  for (std::size_t p = 0; p < 2; ++p) {
    const auto& on = p == 0 ? tetragonal_active : nacl_active;
    const auto flags = active.phase(p);
    ASSERT_EQ(flags.size(), p == 0 ? 22u : 17u);
    for (std::size_t m = 0; m < flags.size(); ++m) EXPECT_EQ(flags[m], std::ranges::count(on, m) == 1) << p << " " << m;
  }
}

// The expected bounds grow with the value. For occupancy they fit max(1, 2v + 0.1): 0.3 gives 1,
// 0.6 gives 1.3 and 1.0 gives 2.1. For U_iso they fit max(0.5, 2v + 0.05), so 0.01 gives 0.5.
TEST(RietveldStructuralLayout, BoundsAndScalesFollowTheValues) {
  auto definition = nacl_definition();
  definition.occupancy = {0.3, 0.6};
  definition.u_iso_angstrom2 = {0.01, 0.4};
  // The second site is anisotropic, so selecting U_iso must give it no such parameter, even though
  // it has a value of 0.4.
  definition.anisotropic_mask = {false, true};
  // A phase scale of zero cannot serve as its own step size, so the expected parameter scale is 1.
  // The other phase, at 2.5, is scaled by its value.
  definition.scale = 0.0;
  auto other = nacl_definition(2.5);
  const std::vector phases{nacl_phase("a").with_definition(definition).value(),
                           nacl_phase("b").with_definition(other).value()};
  const RietveldStructuralSelection selection{.phase_scale = true, .occupancy = true, .u_iso = true};
  // The missing bounds are accepted because no lattice is selected, but there must still be one
  // entry per phase.
  const auto layout = RietveldStructuralLayout::create(phases, selection, std::vector<std::optional<LatticeBounds>>(2));
  ASSERT_TRUE(layout) << failure(layout);
  expect_parameters(*layout, {
                                 {"site[a/Na1].occupancy", "fraction", 0.3, 0, 1, 1, {{12, 1}}},
                                 {"site[a/Na1].u_iso_angstrom2", "angstrom^2", 0.01, 0, 0.5, 0.01, {{14, 1}}},
                                 // Anisotropic: its occupancy only.
                                 {"site[a/Cl1].occupancy", "fraction", 0.6, 0, 1.3, 1, {{13, 1}}},
                                 {"phase[a].scale", "relative", 0.0, 0, kInf, 1, {{16, 1}}},
                                 {"site[b/Na1].occupancy", "fraction", 1.0, 0, 2.1, 1, {{12, 1}}},
                                 {"site[b/Na1].u_iso_angstrom2", "angstrom^2", 0.0, 0, 0.5, 0.01, {{14, 1}}},
                                 {"site[b/Cl1].occupancy", "fraction", 1.0, 0, 2.1, 1, {{13, 1}}},
                                 {"site[b/Cl1].u_iso_angstrom2", "angstrom^2", 0.0, 0, 0.5, 0.01, {{15, 1}}},
                                 {"phase[b].scale", "relative", 2.5, 0, kInf, 2.5, {{16, 1}}},
                             });
  // With both sites isotropic again, 0.4 takes the upper bound past its floor: 2 · 0.4 + 0.05 =
  // 0.85. The scale follows the value once that is above 0.01.
  definition.u_iso_angstrom2 = {0.4, 0.4};
  definition.anisotropic_mask = {false, false};
  const std::vector warm{nacl_phase("a").with_definition(definition).value()};
  const auto u = RietveldStructuralLayout::create(warm, {.u_iso = true}, std::vector<std::optional<LatticeBounds>>(1));
  ASSERT_TRUE(u) << failure(u);
  EXPECT_NEAR(u->parameters().specs()[0].upper(), 0.85, 1e-15);
  EXPECT_EQ(u->parameters().specs()[0].scale(), 0.4);

  // A cubic lattice alone: one variable moving a, b and c.
  const std::vector cubic{nacl_phase()};
  expect_parameters(layout_of(cubic, {.lattice = true}),
                    {{"lattice[nacl].a_angstrom", "angstrom", kNaClA, 0.99 * kNaClA, 1.01 * kNaClA, kNaClA,
                      {{0, 1}, {1, 1}, {2, 1}}}});
}

// Several of these inputs are wrong in one family only, so the selection decides whether the error
// shows. Where two faults meet, the expected message tells which check runs first.
TEST(RietveldStructuralLayout, ConstructionFailuresInOrder) {
  const std::vector nacl{nacl_phase()};
  const std::vector tetragonal{tetragonal_phase()};
  const RietveldStructuralSelection lattice{.lattice = true};
  const auto create = [](std::span<const RietveldPhase> phases, RietveldStructuralSelection selection,
                         std::vector<std::optional<LatticeBounds>> bounds) {
    return failure(RietveldStructuralLayout::create(phases, selection, bounds));
  };
  // The bounds list must match the phases in length even when nothing is selected.
  EXPECT_EQ(create(nacl, {}, {}), "Rietveld phase counts must match");
  EXPECT_EQ(create(nacl, lattice, {std::nullopt}), "selected Rietveld lattices require finite bounds");
  // Bounds may be missing as long as the lattice is not selected.
  EXPECT_EQ(create(nacl, {.phase_scale = true}, {std::nullopt}), "ok");
  // Bounds of the tetragonal system (a, c) for a cubic phase (a).
  EXPECT_EQ(create(nacl, lattice, bounds_around(tetragonal)),
            "lattice bounds must be finite, ordered, physical, and contain the reference");
  // Bounds around another cell: the value lies outside them.
  auto larger = nacl_definition();
  // The bounds enclose a = 6.0 Å while the phase has 5.64 Å. They suit the cubic system, so the
  // fault is found only when the parameter itself is made, and the message names its key.
  larger.cell = {6.0, 6.0, 6.0, 90, 90, 90};
  const std::vector wide{nacl_phase().with_definition(larger).value()};
  EXPECT_EQ(create(nacl, lattice, bounds_around(wide)), "parameter lattice[nacl].a_angstrom value 5.64 lies outside its bounds");

  auto negative = nacl_definition();
  negative.occupancy = {-0.1, 1.0};
  const std::vector bad_occupancy{nacl_phase().with_definition(negative).value()};
  EXPECT_EQ(create(bad_occupancy, {.occupancy = true}, {std::nullopt}),
            "parameter site[nacl/Na1].occupancy value -0.1 lies outside its bounds");
  // The same negative occupancy passes here: a value is checked against bounds only when its
  // family becomes a parameter.
  EXPECT_EQ(create(bad_occupancy, {.u_iso = true}, {std::nullopt}), "ok");

  // Site models are built whatever the selection.
  auto no_tolerance = nacl_definition();
  no_tolerance.coordinate_tolerance = 0.0;
  const std::vector bad_sites{nacl_phase().with_definition(no_tolerance).value()};
  EXPECT_EQ(create(bad_sites, {}, {std::nullopt}), "Rietveld site coordinate model is invalid");
  // ... after the lattice family of the same phase.
  EXPECT_EQ(create(bad_sites, lattice, {std::nullopt}), "selected Rietveld lattices require finite bounds");

  // Keys are built from the phase id, so two phases with one id give the same key twice, and the
  // layout refuses it.
  const std::vector twins{nacl_phase(), nacl_phase()};
  EXPECT_EQ(create(twins, {.phase_scale = true}, {std::nullopt, std::nullopt}),
            "duplicate parameter key phase[nacl].scale");
}

// An empty selection is a valid layout and not an error. The phases keep their native sizes,
// tangents are zero vectors of full length, and both projections return empty vectors.
TEST(RietveldStructuralLayout, NothingSelected) {
  const std::vector phases{tetragonal_phase(), warm_nacl_phase()};
  const auto layout = layout_of(phases, {});
  EXPECT_EQ(layout.parameter_count(), 0u);
  ASSERT_EQ(layout.derivatives().size(), 2u);
  EXPECT_TRUE(layout.derivatives()[0].mappings.empty());
  EXPECT_EQ(layout.derivatives()[1].native_count, 17u);
  const auto tangents = layout.native_tangents({});
  ASSERT_TRUE(tangents) << failure(tangents);
  EXPECT_EQ((*tangents)[0], std::vector<double>(22, 0.0));
  EXPECT_EQ((*tangents)[1], std::vector<double>(17, 0.0));
  const auto active = layout.native_active_rows();
  for (std::size_t p = 0; p < 2; ++p) EXPECT_EQ(std::ranges::count(active.phase(p), true), 0);

  // A native Jacobian is flat, with one run of samples per native row: 22 rows of 4 samples are 88
  // values.
  const std::vector<double> g0(22, 1.0), g1(17, 1.0), j0(22 * 4, 1.0), j1(17 * 4, 1.0);
  const std::vector<std::span<const double>> gradients{g0, g1};
  EXPECT_EQ(layout.project_native_gradients(gradients).value(), std::vector<double>{});
  const std::vector<NativeJacobianView> jacobians{{j0, 22}, {j1, 17}};
  EXPECT_EQ(layout.project_native_jacobians(jacobians, 4).value(), std::vector<double>{});
  // Zero samples are valid too: the data is empty while the row counts still match the phases.
  const std::vector<NativeJacobianView> no_samples{{{}, 22}, {{}, 17}};
  EXPECT_EQ(layout.project_native_jacobians(no_samples, 0).value(), std::vector<double>{});
}

// The pull-backs are the transposes of the forward map: for any direction d,
// native gradients g and native Jacobians J, Σ g·T(d) = P(g)·d and
// P(J)·d = Σ J·T(d).
TEST(RietveldStructuralLayout, PullBacksAreTheTransposeOfTheForwardMap) {
  const std::vector phases{tetragonal_phase(), warm_nacl_phase()};
  const auto layout = layout_of(phases);
  const std::size_t count = layout.parameter_count();
  const std::size_t s = 7;
  // A fixed seed makes a failure repeatable. The order of the draw calls matters, as they share
  // one generator.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const auto draw = [&](std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = uniform(random);
    return v;
  };
  const auto d = draw(count);
  const std::vector<std::vector<double>> g{draw(22), draw(17)};
  const std::vector<std::vector<double>> j{draw(22 * s), draw(17 * s)};

  const auto tangents = layout.native_tangents(d).value();
  const std::vector<std::span<const double>> gradients{g[0], g[1]};
  const auto gradient = layout.project_native_gradients(gradients).value();
  double forward = 0.0, backward = 0.0;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t m = 0; m < g[p].size(); ++m) forward += g[p][m] * tangents[p][m];
  }
  for (std::size_t h = 0; h < count; ++h) backward += gradient[h] * d[h];
  // The tolerance is relative with 1 added, so it stays meaningful when the sums nearly cancel to
  // zero.
  EXPECT_NEAR(forward, backward, 1e-13 * (std::abs(forward) + 1.0));

  const std::vector<NativeJacobianView> natives{{j[0], 22}, {j[1], 17}};
  const auto jacobian = layout.project_native_jacobians(natives, s).value();
  ASSERT_EQ(jacobian.size(), s * count);
  for (std::size_t t = 0; t < s; ++t) {
    double structural = 0.0, native = 0.0;
    // The projected Jacobian has the same layout as the native ones: sample t of parameter h is at
    // h · s + t. With s = 7, sample 3 of parameter 2 is at 17.
    for (std::size_t h = 0; h < count; ++h) structural += jacobian[h * s + t] * d[h];
    for (std::size_t p = 0; p < 2; ++p) {
      for (std::size_t m = 0; m < g[p].size(); ++m) native += j[p][m * s + t] * tangents[p][m];
    }
    EXPECT_NEAR(structural, native, 1e-13 * (std::abs(native) + 1.0)) << t;
  }

  // A step along Fe1's q0 moves x and y of the first site by √½ each.
  std::vector<double> q0(count, 0.0);
  // Index 2 is q0 of Fe1, as the two lattice parameters of the tetragonal phase come before it.
  q0[2] = 1.0;
  const auto moved = layout.native_tangents(q0).value();
  for (std::size_t m = 0; m < 22; ++m) EXPECT_EQ(moved[0][m], m == 6 || m == 7 ? kRoot2 : 0.0) << m;
}

TEST(RietveldStructuralLayout, ProjectionFailures) {
  const std::vector phases{tetragonal_phase(), warm_nacl_phase()};
  const auto layout = layout_of(phases);
  const std::size_t count = layout.parameter_count();
  // The direction needs one entry for each of the 20 parameters, so 19 are refused and not padded
  // with zeros.
  EXPECT_EQ(failure(layout.native_tangents(std::vector<double>(count - 1))),
            "Rietveld parameter direction length mismatch");

  // One case leaves out a whole phase. The other keeps both but is one row short for the second,
  // which has 17 native rows.
  const std::vector<double> g0(22), g1(17), short_g1(16);
  EXPECT_EQ(failure(layout.project_native_gradients(std::vector<std::span<const double>>{g0})),
            "Rietveld phase counts must match");
  EXPECT_EQ(failure(layout.project_native_gradients(std::vector<std::span<const double>>{g0, short_g1})),
            "Rietveld native gradient length mismatch");

  const std::size_t s = 3;
  const std::vector<double> j0(22 * s), j1(17 * s), j1_short(16 * s);
  const auto project = [&](std::vector<NativeJacobianView> natives, std::size_t samples) {
    return failure(layout.project_native_jacobians(natives, samples));
  };
  EXPECT_EQ(project({{j0, 22}, {j1, 17}}, s), "ok");
  EXPECT_EQ(project({{j0, 22}}, s), "Rietveld phase counts must match");
  // Here the view agrees with itself, 16 rows with data for 16, but the phase has 17. The next
  // case claims 17 rows with data for 16. Both the row count and the data length are therefore
  // checked.
  EXPECT_EQ(project({{j0, 22}, {j1_short, 16}}, s), "Rietveld native gradient length mismatch");
  EXPECT_EQ(project({{j0, 22}, {j1_short, 17}}, s), "Rietveld native gradient length mismatch");
  // s·P overflows: refused before anything is allocated.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(project({{j0, 22}, {j1, 17}}, huge), "Rietveld derivative allocation overflow");
  // s·P fits but a phase's 22·s does not: still refused before allocating.
  const std::size_t large = std::numeric_limits<std::size_t>::max() / 21;
  EXPECT_EQ(project({{j0, 22}, {j1, 17}}, large), "Rietveld derivative allocation overflow");
}

}  // namespace
}  // namespace velkarinth::workflows
