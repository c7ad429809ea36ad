/*
 * Checks how a structural layout writes a list of physical values back into Rietveld phases. The
 * tests build phases with the shared helpers, read the layout's values in parameter order, change
 * some by index and pass the current and wanted lists to apply_value_change. They then inspect the
 * returned phases, or the error message when the phases or the lists do not fit the layout. The
 * current list matters because symmetry-bound coordinates move by the difference between the two
 * lists, while the other values are taken from the wanted list alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rietveld_structure_test_support.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows {
namespace {

using namespace structure_test;

// Parameter order of the tetragonal phase with everything selected: a, c,
// Fe1 q0 q1 occupancy U, O1 x y z occupancy U, Ca1 occupancy U, scale.
constexpr std::size_t kFeQ0 = 2;
// Two lattice values and four for Fe1 come before it. O1 takes 6 to 10, Ca1 at the origin has no
// coordinates and takes 11 and 12, and the scale is last at 13.
constexpr std::size_t kO1X = 6;

TEST(RietveldStructuralValues, SpecialPositionsMoveByIncrementsTheRestIsAbsolute) {
  const std::vector phases{tetragonal_phase()};
  const auto layout = layout_of(phases);
  auto current = values_of(layout);
  // The phase itself still has Fe1 at 0.2, 0.2, 0.3. Raising q0 from 0.02 to 0.05 must therefore
  // shift the atom by 0.03, not by 0.05.
  current[kFeQ0] = 0.02;
  auto wanted = current;
  wanted[kFeQ0] = 0.05;
  wanted[kO1X] = 0.14;
  wanted[1] = 5.52;   // c
  wanted[13] = 0.75;  // scale
  const auto changed = layout.apply_value_change(phases, current, wanted);
  ASSERT_TRUE(changed) << failure(changed);
  ASSERT_EQ(changed->size(), 1u);
  const auto& d = (*changed)[0].definition();
  // 0.03 along (1, 1, 0)/√2: 0.0212132 on x and on y.
  EXPECT_NEAR(d.fractional_xyz[0][0], 0.2 + 0.0212132, 1e-7);
  EXPECT_NEAR(d.fractional_xyz[0][1], 0.2 + 0.0212132, 1e-7);
  // Exact equality matters here: x and y must stay identical for the atom to remain on the
  // diagonal mirror.
  EXPECT_EQ(d.fractional_xyz[0][0], d.fractional_xyz[0][1]);
  EXPECT_EQ(d.fractional_xyz[0][2], 0.3);
  // O1 is at a general position, so 0.14 is written as it stands, and y and z come back with their
  // old values.
  EXPECT_EQ(d.fractional_xyz[1], (std::array<double, 3>{0.14, 0.31, 0.27}));
  EXPECT_EQ(d.fractional_xyz[2], (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(d.cell.c_angstrom, 5.52);
  // Only c was changed. The single variable a supplies both a and b of the tetragonal cell.
  EXPECT_EQ(d.cell.a_angstrom, kTetragonalA);
  EXPECT_EQ(d.cell.b_angstrom, kTetragonalA);
  EXPECT_EQ(d.scale, 0.75);
  EXPECT_EQ(d.occupancy, phases[0].definition().occupancy);
  // The given phases are untouched.
  EXPECT_EQ(phases[0], tetragonal_phase());

  // Equal lists move nothing and write every value back as it was.
  const auto same = layout.apply_value_change(phases, current, current);
  ASSERT_TRUE(same) << failure(same);
  EXPECT_EQ((*same)[0], phases[0]);
}

TEST(RietveldStructuralValues, TheCellIsRebuiltOnlyForALatticeKey) {
  // b differs from a by 1e-12 Å: within the metric tolerance, but a cell
  // rebuilt from the tetragonal variables would have b = a.
  auto definition = tetragonal_definition();
  definition.cell.b_angstrom = kTetragonalA + 1e-12;
  const std::vector phases{tetragonal_phase("tet", definition)};
  // Without a lattice key the list has one value, the scale, and the cell must pass through with
  // its tiny difference intact.
  const auto scale_only = layout_of(phases, {.phase_scale = true});
  const auto scaled = scale_only.apply_value_change(phases, std::vector{0.5}, std::vector{0.7});
  ASSERT_TRUE(scaled) << failure(scaled);
  EXPECT_EQ((*scaled)[0].definition().cell.b_angstrom, kTetragonalA + 1e-12);
  EXPECT_EQ((*scaled)[0].definition().scale, 0.7);

  const auto with_lattice = layout_of(phases, {.lattice = true});
  const auto values = values_of(with_lattice);
  // Equal lists still rebuild the cell once a lattice key exists: b is set from a and loses the
  // 1e-12.
  const auto rebuilt = with_lattice.apply_value_change(phases, values, values);
  ASSERT_TRUE(rebuilt) << failure(rebuilt);
  EXPECT_EQ((*rebuilt)[0].definition().cell.b_angstrom, kTetragonalA);
}

TEST(RietveldStructuralValues, DynamicPhasesRegenerateFixedPhasesKeepTheirList) {
  // The first phase carries a lattice domain and can generate its reflections again; the second
  // has a fixed list of five.
  const std::vector phases{cubic_phase(3.0, 2.9, 3.3), nacl_phase()};
  const auto parameterization = LatticeParameterization::create(group_of("P m -3 m"), {3, 3, 3, 90, 90, 90}).value();
  std::vector<std::optional<LatticeBounds>> bounds = bounds_around(phases);
  // Replaces the default 1 % range, 2.97 to 3.03, with the range the phase's own domain was made
  // with.
  bounds[0] = LatticeBounds::create(parameterization, {2.9}, {3.3}).value();
  const auto layout = RietveldStructuralLayout::create(phases, {.lattice = true}, bounds).value();
  const auto current = values_of(layout);
  // Each cubic phase contributes one edge, in phase order.
  ASSERT_EQ(current, (std::vector{3.0, kNaClA}));
  const auto changed = layout.apply_value_change(phases, current, std::vector{3.01, 5.66});
  ASSERT_TRUE(changed) << failure(changed);
  // The tie holds references, so both names refer to the phases inside the result and nothing is
  // copied.
  const auto& [iron, salt] = std::tie((*changed)[0], (*changed)[1]);
  EXPECT_EQ(iron, phases[0].regenerate_lattice_at_cell({3.01, 3.01, 3.01, 90, 90, 90})->first);
  // At a = 3.01 Å and λ = 1.5 Å, h² + k² + l² can reach (6.02 / 1.5)² = 16.1. The sums 1 to 16
  // without 7 and 15 are 14 values, and 9 counts twice (3,0,0 and 2,2,1), which gives 15.
  EXPECT_EQ(iron.reflection_count(), 15u);
  EXPECT_EQ(iron.reflection_ids().back(), "hkl:0,0,4");
  EXPECT_EQ(salt.definition().cell.a_angstrom, 5.66);
  EXPECT_EQ(salt.definition().cell.c_angstrom, 5.66);
  // The cell has moved, but the indices and their ids stay those of the original list.
  EXPECT_EQ(salt.definition().hkl, phases[1].definition().hkl);
  EXPECT_EQ(salt.reflection_ids(), phases[1].reflection_ids());
}

TEST(RietveldStructuralValues, PhasesMustBeTheLayoutsOwn) {
  const std::vector phases{tetragonal_phase(), warm_nacl_phase()};
  const auto layout = layout_of(phases);
  const auto values = values_of(layout);
  // The values fit the layout in each call, so a failure can only come from the phases.
  const auto apply = [&](std::vector<RietveldPhase> others) {
    return failure(layout.apply_value_change(others, values, values));
  };
  EXPECT_EQ(apply(phases), "ok");
  const std::string differ = "Rietveld parameter layout phase identities differ";
  // The same phases in another order are refused, because values are assigned by position.
  EXPECT_EQ(apply({phases[1], phases[0]}), differ);
  EXPECT_EQ(apply({phases[0]}), differ);
  EXPECT_EQ(apply({phases[0], phases[1], nacl_phase("third")}), differ);
  EXPECT_EQ(apply({tetragonal_phase("other"), phases[1]}), differ);
  // One site id differs, O2 for O1, while the definition and the phase id are unchanged.
  const auto renamed_site =
      RietveldPhase::new_with_site_ids(id("tet"), "tetragonal", {id("Fe1"), id("O2"), id("Ca1")},
                                       phases[0].definition(), phases[0].contributions())
          .value();
  EXPECT_EQ(apply({renamed_site, phases[1]}), differ);
  auto anisotropic = phases[1].definition();
  // The ids still match here. Switching Cl1 to anisotropic displacement is enough to make the
  // phase a different one.
  anisotropic.anisotropic_mask = {false, true};
  EXPECT_EQ(apply({phases[0], phases[1].with_definition(anisotropic).value()}), differ);
  auto other_group = phases[0].definition();
  // The cell and the atoms stay the same, but the space group decides which parameters are free.
  other_group.space_group = group_of("P 4/m");
  EXPECT_EQ(apply({phases[0].with_definition(other_group).value(), phases[1]}), differ);
  // The same identity check can be made alone, without value lists.
  EXPECT_EQ(failure(layout.validate_phases(phases)), "ok");
  EXPECT_EQ(failure(layout.validate_phases(std::vector{phases[1], phases[0]})), differ);
}

TEST(RietveldStructuralValues, ValueListsAndBounds) {
  const std::vector phases{warm_nacl_phase()};
  const auto layout = layout_of(phases);
  // Both atoms sit at fixed points, so no coordinate appears among the parameters.
  const auto values = values_of(layout);
  // a, Na1 occupancy, Na1 U, Cl1 occupancy, Cl1 U, scale.
  ASSERT_EQ(values.size(), 6u);
  const auto apply = [&](std::vector<double> current, std::vector<double> wanted) {
    return failure(layout.apply_value_change(phases, current, wanted));
  };
  const std::string mismatch = "Rietveld physical value length mismatch";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto shorter = values;
  shorter.pop_back();
  EXPECT_EQ(apply(values, shorter), mismatch);
  EXPECT_EQ(apply(shorter, values), mismatch);
  auto not_a_number = values;
  // Non-finite entries give the same message as a wrong length, whichever of the two lists holds
  // them.
  not_a_number[3] = nan;
  EXPECT_EQ(apply(not_a_number, values), mismatch);
  auto infinite = values;
  infinite[2] = inf;
  EXPECT_EQ(apply(values, infinite), mismatch);
  auto negative = values;
  negative[1] = -0.01;
  EXPECT_EQ(apply(values, negative), "parameter site[nacl/Na1].occupancy value -0.01 lies outside its bounds");
  auto too_large = values;
  // The upper bound of a is 5.64 × 1.01 = 5.6964. The scale is changed too, but the message names
  // only the lattice value, which comes first in parameter order.
  too_large[0] = 6.0;
  too_large[5] = -1.0;
  EXPECT_EQ(apply(values, too_large), "parameter lattice[nacl].a_angstrom value 6 lies outside its bounds");
  // The current values are not checked against the bounds.
  EXPECT_EQ(apply(negative, values), "ok");

  // A well-formed key that the layout lacks is no error but an empty optional: Cl1 has no free x,
  // and no phase is called tet. A malformed owner or a list of the wrong length does fail.
  EXPECT_EQ(layout.value_for("site", "nacl/Cl1", "u_iso_angstrom2", values).value(), 0.006);
  EXPECT_EQ(layout.value_for("site", "nacl/Cl1", "x", values).value(), std::nullopt);
  EXPECT_EQ(layout.value_for("phase", "tet", "scale", values).value(), std::nullopt);
  EXPECT_EQ(failure(layout.value_for("phase", " nacl", "scale", values)),
            "parameter owner_id must be trimmed, non-empty, and delimiter-safe");
  EXPECT_EQ(failure(layout.value_for("phase", "nacl", "scale", shorter)), mismatch);
}

}  // namespace
}  // namespace velkarinth::workflows
