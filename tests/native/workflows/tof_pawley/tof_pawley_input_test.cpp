/*
 * Checks how a TOF Pawley input is described and validated before any evaluation. The first tests
 * pin the parameter table derived from banks and shared cells: its row order, keys, units, bounds,
 * scales and refine flags. The later ones start from a valid two-bank input, alter one thing and
 * compare the message of validate() with the expected rule. Since the table is stored in the input
 * beside the banks it was derived from, a change to the banks can leave the two out of step. A
 * test that needs a valid input after such a change has to rebuild the table.
 */
#include "workflows/tof_pawley/tof_pawley_input.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tof_pawley_test_support.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_pawley_test;

// Shared by the tests of this file: 1000 points 2 µs apart, from 1000 to 2998 µs.
const std::vector<double>& grid() {
  static const std::vector<double> t = tof_grid(1000.0, 1000);
  return t;
}

// One phase with three families given by d-spacing alone, so no shared cell is needed. The table
// has 3 + 15 rows, plus one for each Chebyshev coefficient.
TofPawleyInput one_bank(std::optional<TofChebyshevBackground> background = std::nullopt) {
  return input_of({bank_of("b1", zero_pattern(grid()), {phase_of("p", {1.2, 1.6, 2.2}, {10.0, 20.0, 30.0})},
                           std::move(background))});
}

TEST(TofPawleyParameters, CanonicalTableOrderKeysUnitsAndBounds) {
  const TofPawleyInput plain = one_bank();
  ASSERT_EQ(plain.parameters.size(), 18u);
  const auto& specs = plain.parameters.specs();
  // Intensities come first, one row per family in the phase's order. Their lower bound is 0
  // because signed intensities are not enabled, and they are refined by default.
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(specs[r].key(), key_of("intensity", "b1:p", fmt::format("r{}", r)));
    EXPECT_EQ(specs[r].unit(), "y*microsecond");
    EXPECT_EQ(specs[r].lower(), 0.0);
    EXPECT_TRUE(specs[r].refine());
  }
  // The units are listed in the order of TOF_GLOBAL_PARAMETER_ORDER, which the loop below walks
  // with the same index.
  const std::vector<std::string> units = {"microsecond", "microsecond/angstrom", "microsecond/angstrom^2",
                                          "microsecond*angstrom", "angstrom/microsecond", "1/microsecond",
                                          "angstrom^4/microsecond", "angstrom^2/microsecond", "microsecond^2",
                                          "microsecond^2/angstrom^2", "microsecond^2/angstrom^4",
                                          "microsecond^2/angstrom", "microsecond/angstrom", "microsecond/angstrom^2",
                                          "microsecond"};
  for (std::size_t k = 0; k < 15; ++k) {
    const ParameterSpec& spec = specs[3 + k];
    EXPECT_EQ(spec.key(), key_of("profile", "b1", std::string(profiles::TOF_GLOBAL_PARAMETER_ORDER[k])));
    EXPECT_EQ(spec.unit(), units[k]);
    EXPECT_FALSE(spec.refine());
    // Index 1 is DIFC. Its lower bound is the smallest positive normal double, which keeps it
    // above zero without setting a practical limit; the other 14 values are unbounded on both
    // sides.
    EXPECT_EQ(spec.lower(), k == 1 ? 2.2250738585072014e-308 : -kInf) << k;
    EXPECT_EQ(spec.upper(), kInf);
  }
  EXPECT_EQ(specs[4].value(), 1000.0);
  // The scale is the magnitude of the starting value, so a free value starts at 1 here. A starting
  // value of zero takes the floor of 0.001 instead, as the next check shows, because it could not
  // serve as a divisor.
  EXPECT_EQ(specs[4].scale(), 1000.0);
  EXPECT_EQ(specs[3].scale(), 0.001);  // zero = 0

  const TofPawleyInput with_background = one_bank(chebyshev({5.0, -0.0005, 2.0}, grid()));
  ASSERT_EQ(with_background.parameters.size(), 21u);
  for (std::size_t k = 0; k < 3; ++k) {
    // Background rows follow the 18 rows of the bank's intensities and instrument values.
    const ParameterSpec& spec = with_background.parameters.specs()[18 + k];
    EXPECT_EQ(spec.key(), key_of("background", "b1", fmt::format("c{}", k)));
    EXPECT_EQ(spec.unit(), "y");
    EXPECT_TRUE(spec.refine());
  }
  // The magnitude 0.0005 lies below the floor, so the scale becomes 0.001; the coefficient of 5
  // keeps its own magnitude.
  EXPECT_EQ(with_background.parameters.specs()[19].scale(), 0.001);
  EXPECT_EQ(with_background.parameters.specs()[18].scale(), 5.0);
  EXPECT_TRUE(plain.validate());
  EXPECT_TRUE(with_background.validate());
}

TEST(TofPawleyParameters, BanksThenSharedCellsAndStartingValueRules) {
  const auto cell = cubic_cell("lab6", 4.0);
  const std::vector<crystallography::Hkl> hkl = {{1, 0, 0}, {1, 1, 0}};
  // Both banks observe the same phase and share one cell, yet each has its own intensities.
  std::vector<TofPawleyBank> banks = {
      bank_of("north", zero_pattern(grid()), {cubic_phase("lab6", 4.0, hkl, {1.0, 2.0})}),
      bank_of("south", zero_pattern(grid()), {cubic_phase("lab6", 4.0, hkl, {3.0, 4.0})})};
  const auto table = value_of(tof_pawley_parameters(banks, {cell}, false));
  // Each bank contributes its two intensities and 15 instrument values before the next bank
  // begins. The single cell edge follows after all the banks, which makes 35 rows.
  ASSERT_EQ(table.size(), 2u + 15u + 2u + 15u + 1u);
  EXPECT_EQ(table.specs()[0].key().owner_id(), "north:lab6");
  // Row 17 is the first after north's 2 + 15 rows. The owner joins bank and phase, so the same
  // phase in two banks yields distinct keys.
  EXPECT_EQ(table.specs()[17].key().owner_id(), "south:lab6");
  const ParameterSpec& a = table.specs().back();
  EXPECT_EQ(a.key(), key_of("lattice", "lab6", "a_angstrom"));
  EXPECT_EQ(a.unit(), "angstrom");
  // The edge may move by 1 % either side of its start, from 3.96 to 4.04 Å, and is held until a
  // caller releases it.
  EXPECT_EQ(a.lower(), 4.0 * 0.99);
  EXPECT_EQ(a.upper(), 4.0 * 1.01);
  EXPECT_FALSE(a.refine());

  // Unsigned intensities refuse a negative start; signed ones take it with
  // its magnitude as scale.
  banks[0].phases[0].intensities[0] = -5.0;
  // The refusal comes from the bound check of the parameter itself: −5 lies below the lower bound
  // of 0.
  EXPECT_EQ(failure(tof_pawley_parameters(banks, {cell}, false)),
            "parameter pawley_intensity[north:lab6].r0 value -5 lies outside its bounds");
  const auto signed_table = value_of(tof_pawley_parameters(banks, {cell}, true));
  EXPECT_EQ(signed_table.specs()[0].lower(), -kInf);
  // The scale is the magnitude, 5, and not the signed value, so the free value starts at −1.
  EXPECT_EQ(signed_table.specs()[0].scale(), 5.0);
  banks[0].phases[0].intensities.pop_back();
  // One intensity is left for two reflections. The table builder checks this itself, before any
  // input exists to be validated.
  EXPECT_EQ(failure(tof_pawley_parameters(banks, {cell}, true)), "TOF reflection/area shape mismatch");
}

// A rule's message and the change to a valid two-bank input that breaks it.
struct Case {
  // Printed when the case fails, to tell apart the cases that share a message.
  const char* name;
  // Applied to a fresh valid input, so no case sees another's change.
  std::function<void(TofPawleyInput&)> change;
  // "ok" marks a change that must be accepted.
  std::string message;
};

// Phase c is tied to the shared cell in both banks and carries indices. Phase f exists in b1 only
// and has plain d-spacings, which lets cases alter a free phase without touching the shared one.
TofPawleyInput two_banks() {
  const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}};
  return input_of({bank_of("b1", zero_pattern(grid()), {cubic_phase("c", 4.0, hkl, {1.0, 1.0}),
                                                         phase_of("f", {1.3}, {1.0})}),
                   bank_of("b2", zero_pattern(grid()), {cubic_phase("c", 4.0, hkl, {1.0, 1.0})})},
                  {cubic_cell("c", 4.0)});
}

// Rebuilds the table after a change to the banks or cells.
void retable(TofPawleyInput& input) {
  // Replaces the whole table, so refine flags, bounds or values set by hand before this call are
  // lost.
  input.parameters = value_of(tof_pawley_parameters(input.banks, input.shared_lattice, input.signed_intensities));
}

TEST(TofPawleyInput, RulesInTheirOrder) {
  // The base must be valid, or the cases below would report its fault instead of the one they
  // introduce.
  ASSERT_TRUE(two_banks().validate());
  // Most bank changes below also leave the table out of step, yet the expected message names the
  // bank or phase rule. This pins the order: banks, cells and phases are judged before the table,
  // and constraints after it. The identity "b[1" shows two layers of rules, as it passes the colon
  // check and is then refused as a parameter owner.
  const std::vector<Case> cases = {
      {"no banks", [](TofPawleyInput& i) { i.banks.clear(); }, "TOF Pawley requires banks and positive finite tail_log"},
      {"tail 0", [](TofPawleyInput& i) { i.tail_log = 0.0; }, "TOF Pawley requires banks and positive finite tail_log"},
      {"tail NaN", [](TofPawleyInput& i) { i.tail_log = kNaN; }, "TOF Pawley requires banks and positive finite tail_log"},
      {"tail inf", [](TofPawleyInput& i) { i.tail_log = kInf; }, "TOF Pawley requires banks and positive finite tail_log"},
      {"duplicate cell", [](TofPawleyInput& i) { i.shared_lattice.push_back(i.shared_lattice[0]); },
       "duplicate shared Pawley cell"},
      {"unused cell", [](TofPawleyInput& i) { i.shared_lattice.push_back(cubic_cell("other", 5.0)); },
       "unused shared Pawley cell"},
      {"colon", [](TofPawleyInput& i) { i.banks[0].id = "b:1"; },
       "TOF bank/phase identity must be nonempty and contain no colon"},
      {"leading space", [](TofPawleyInput& i) { i.banks[0].id = " b1"; },
       "TOF bank/phase identity must be nonempty and contain no colon"},
      {"trailing no-break space", [](TofPawleyInput& i) { i.banks[0].id = "b1\u00a0"; },
       "TOF bank/phase identity must be nonempty and contain no colon"},
      {"empty id", [](TofPawleyInput& i) { i.banks[0].id.clear(); },
       "TOF bank/phase identity must be nonempty and contain no colon"},
      {"bracket", [](TofPawleyInput& i) { i.banks[0].id = "b[1"; },
       "parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {"same bank id", [](TofPawleyInput& i) { i.banks[1].id = "b1"; },
       "duplicate/empty TOF bank or missing density normalization provenance"},
      {"no phases", [](TofPawleyInput& i) { i.banks[1].phases.clear(); },
       "duplicate/empty TOF bank or missing density normalization provenance"},
      {"blank normalisation", [](TofPawleyInput& i) { i.banks[1].normalization = " \t"; },
       "duplicate/empty TOF bank or missing density normalization provenance"},
      {"one sample", [](TofPawleyInput& i) { i.banks[0].pattern = zero_pattern({1000.0}); },
       "TOF Pawley requires at least two samples per bank"},
      {"background domain", [](TofPawleyInput& i) {
         // Points 10 and 20 lie at 1020 and 1040 µs, so the grid reaches past the domain on both
         // sides.
         i.banks[0].background = chebyshev({1.0}, {grid()[10], grid()[20]});
       }, "TOF grid extends outside the Chebyshev background domain"},
      {"background over the grid", [](TofPawleyInput& i) {
         // A domain whose ends equal those of the grid is accepted. The background adds a
         // coefficient row, so the table must be rebuilt before the input can be valid.
         i.banks[0].background = chebyshev({1.0}, grid());
         retable(i);
       }, "ok"},
      {"phase colon", [](TofPawleyInput& i) { i.banks[0].phases[1].id = "f:2"; },
       "TOF bank/phase identity must be nonempty and contain no colon"},
      {"phase twice", [](TofPawleyInput& i) { i.banks[0].phases[1].id = "c"; }, "duplicate TOF Pawley phase"},
      {"no families", [](TofPawleyInput& i) { i.banks[0].phases[1] = phase_of("f", {}, {}); },
       "TOF Pawley family shape mismatch"},
      {"short intensities", [](TofPawleyInput& i) { i.banks[0].phases[1].intensities.push_back(1.0); },
       "TOF Pawley family shape mismatch"},
      {"shared without hkl", [](TofPawleyInput& i) { i.banks[1].phases[0].hkl.clear(); },
       "TOF Pawley family shape mismatch"},
      {"d zero", [](TofPawleyInput& i) { i.banks[0].phases[1].d_spacing_angstrom[0] = 0.0; },
       "TOF d-spacings must be positive finite"},
      {"family twice", [](TofPawleyInput& i) { i.banks[1].phases[0].reflection_ids[1] = "r0"; },
       "duplicate TOF family identity"},
      {"family key", [](TofPawleyInput& i) { i.banks[1].phases[0].reflection_ids[1] = "r]"; },
       "parameter name must be trimmed, non-empty, and delimiter-safe"},
      {"table short", [](TofPawleyInput& i) {
         std::vector<ParameterSpec> specs = i.parameters.specs();
         // Drops the last row, which is the shared cell edge, and leaves the others intact.
         specs.pop_back();
         i.parameters = value_of(ParameterSet::create(std::move(specs)));
       }, "TOF Pawley parameter table shape mismatch"},
      {"negative intensity bound", [](TofPawleyInput& i) {
         std::vector<ParameterSpec> specs = i.parameters.specs();
         const ParameterSpec& s = specs[0];
         // The replacement is built completely before it is assigned, which matters because `s`
         // refers to the very element being overwritten. A lower bound of −1 would allow negative
         // intensities in an input that does not enable signed ones.
         specs[0] = value_of(ParameterSpec::create(s.key(), s.unit(), s.value(), -1.0, s.upper(), s.scale(), true));
         i.parameters = value_of(ParameterSet::create(std::move(specs)));
       }, "TOF Pawley parameter identity/unit/bound mismatch"},
      {"other unit", [](TofPawleyInput& i) {
         std::vector<ParameterSpec> specs = i.parameters.specs();
         const ParameterSpec& s = specs[0];
         // Only the unit differs, so this shows that the unit is compared as well as the key.
         specs[0] = value_of(ParameterSpec::create(s.key(), "y*degree", s.value(), s.lower(), s.upper(), s.scale(), true));
         i.parameters = value_of(ParameterSet::create(std::move(specs)));
       }, "TOF Pawley parameter identity/unit/bound mismatch"},
      {"narrower bound, value, scale and flag", [](TofPawleyInput& i) {
         std::vector<ParameterSpec> specs = i.parameters.specs();
         const ParameterSpec& s = specs[0];
         // The table may differ from the derived one in value, scale and refine flag, and may
         // tighten bounds: [1, 9] lies within the original range from 0 upwards.
         specs[0] = value_of(ParameterSpec::create(s.key(), s.unit(), 7.0, 1.0, 9.0, 3.0, false));
         i.parameters = value_of(ParameterSet::create(std::move(specs)));
       }, "ok"},
      {"unknown constraint key", [](TofPawleyInput& i) {
         // There is no bank b9, so the constraint's key matches no row of the table.
         i.constraints.push_back(Constraint(value_of(FixedConstraint::create(key_of("intensity", "b9:c", "r0"), 1.0))));
       }, "constraint target pawley_intensity[b9:c].r0 is not a parameter"},
  };
  for (const Case& c : cases) {
    TofPawleyInput input = two_banks();
    c.change(input);
    EXPECT_EQ(failure(input.validate()), c.message) << c.name;
  }
}

TEST(TofPawleyInput, DifcAnchorsFreeCellLengths) {
  // Adds to the default flags and removes none, so the intensities stay refined in all variants.
  const auto refine = [](std::function<bool(const ParameterKey&)> chosen) {
    TofPawleyInput input = two_banks();
    input.parameters = with_refined(input.parameters, [&](const ParameterKey& key, bool flag) {
      return flag || chosen(key);
    });
    return input;
  };
  const auto length_and = [](std::vector<std::string> banks) {
    // The list is captured by value because the returned predicate outlives the argument it was
    // made from.
    return [banks](const ParameterKey& key) {
      if (key.module() == "pawley_lattice") return true;
      if (key.module() != "pawley_profile" || key.name() != "difc") return false;
      return std::find(banks.begin(), banks.end(), key.owner_id()) != banks.end();
    };
  };
  const char* unanchored =
      "shared cell lengths and their observing banks' DIFC values are unanchored; fix one observing bank DIFC";
  // Peak positions depend on the product of DIFC and cell length. With both DIFC values free, a
  // longer cell can be offset by lower DIFC values in all banks, so nothing fixes the length.
  EXPECT_EQ(failure(refine(length_and({"b1", "b2"})).validate()), unanchored);
  // One held DIFC is enough: b2 fixes the length, and b1's DIFC is then determined by its own
  // peaks.
  EXPECT_EQ(failure(refine(length_and({"b1"})).validate()), "ok");
  EXPECT_EQ(failure(refine(length_and({})).validate()), "ok");

  // A fixed constraint holds b2's DIFC.
  TofPawleyInput held = refine(length_and({"b1", "b2"}));
  // The refine flag of b2's DIFC stays set. The rule therefore has to take constraints into
  // account, not just the flags.
  held.constraints.push_back(Constraint(value_of(FixedConstraint::create(key_of("profile", "b2", "difc"), 1000.0))));
  EXPECT_EQ(failure(held.validate()), "ok");

  // A held cell length leaves both DIFC free.
  const TofPawleyInput length_held = refine([](const ParameterKey& key) {
    return key.module() == "pawley_profile" && key.name() == "difc";
  });
  // With the length held, each bank's DIFC is fixed by its own peak positions.
  EXPECT_EQ(failure(length_held.validate()), "ok");
}

TEST(TofPawleyInput, IdentityOwnerOffsetsAndEquality) {
  EXPECT_TRUE(tof_pawley::identity("bank-1"));
  // A tab inside the name is refused too, not only white space at its ends.
  EXPECT_EQ(failure(tof_pawley::identity("a\tb")), "parameter owner_id must be trimmed, non-empty, and delimiter-safe");
  EXPECT_EQ(tof_pawley::owner("b1", "lab6"), "b1:lab6");
  TofPawleyInput input = two_banks();
  input.banks[1].pattern = zero_pattern(tof_grid(900.0, 2000));
  // The offsets have one entry more than there are banks: bank k covers samples from entry k up to
  // entry k + 1, and the last entry is the total of 1000 + 2000.
  EXPECT_EQ(input.sample_offsets(), (std::vector<std::size_t>{0, 1000, 3000}));

  // Two separately built inputs are equal, so the comparison looks at contents and not at object
  // identity.
  EXPECT_EQ(two_banks(), two_banks());
  TofPawleyInput changed = two_banks();
  changed.banks[0].phases[1].d_spacing_angstrom[0] = kNaN;
  // NaN differs from itself, so an input holding one is unequal even to itself. A shortcut that
  // compares addresses first would break this.
  EXPECT_FALSE(changed == changed);
  changed = two_banks();
  changed.tail_log = 19.0;
  // Settings outside the banks and the table take part in the comparison as well.
  EXPECT_FALSE(changed == two_banks());
}

}  // namespace
}  // namespace velkarinth::workflows
