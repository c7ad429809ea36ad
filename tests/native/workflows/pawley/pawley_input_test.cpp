/*
 * Exercises the path from phases, instrument and background to a parameter table and then to a
 * validated Pawley input. The validation tests start from an input that passes, alter part of it,
 * and compare the text given by failure() with the expected message, where "ok" stands for
 * success. The table tests pin order, units, bounds and scales, because validation holds the
 * stored table to that same contract position by position. The closing tests build phases from a
 * lattice domain and pin which reflections are listed, in what order and at what angles.
 */
#include "workflows/pawley/pawley_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "workflows/background/amorphous_background.hpp"
#include "workflows/background/polynomial_background.hpp"
#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

// The shared base gives a table of ten parameters: two intensities for alpha, one for beta, five
// profile values and two background coefficients. Beta's zero intensity reaches the scale floor,
// and the negative V shows that a profile value may lie below zero.
PawleyInput two_phase_input() {
  // The value count has to match the grid: (60 - 20) / 0.05 + 1 = 801 samples with both ends
  // included.
  auto pattern = pattern_of(grid(20.0, 60.0, 0.05), std::vector<double>(801, 10.0));
  std::vector<PawleyPhase> phases = {fixed_phase("alpha", {25.0, 40.0}, {100.0, 50.0}),
                                     fixed_phase("beta", {33.0}, {0.0})};
  auto background = BackgroundModel(value_of(PolynomialBackground::create("bg", {1.0, 0.5})));
  return input_of(std::move(pattern), instrument_of(0.01, -0.005, 0.004, 0.02, 0.0), std::move(phases), background);
}

TEST(PawleyParameterTable, CanonicalOrderUnitsBoundsScalesAndFlags) {
  const PawleyInput input = two_phase_input();
  const auto& specs = input.parameters.specs();
  // The assertion ends the test on a wrong count, since the loop and the fixed indices below would
  // otherwise read past the end of specs or keys.
  ASSERT_EQ(specs.size(), 3u + 5u + 2u);
  // Order is part of the contract: phases as given, then the five profile values, then the
  // background. Both phases own an "r0", and only the owner in brackets keeps the two keys apart.
  const std::vector<std::string> keys = {
      "pawley_intensity[alpha].r0", "pawley_intensity[alpha].r1",  "pawley_intensity[beta].r0",
      "pawley_profile[instrument].u_deg2", "pawley_profile[instrument].v_deg2", "pawley_profile[instrument].w_deg2",
      "pawley_profile[instrument].x_deg",  "pawley_profile[instrument].y_deg",  "pawley_background[bg].coefficient_0",
      "pawley_background[bg].coefficient_1"};
  const std::vector<std::string> units = {"y*degree", "y*degree", "y*degree", "degree^2", "degree^2",
                                          "degree^2", "degree",   "degree",   "y",        "y"};
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].key().text(), keys[i]) << i;
    EXPECT_EQ(specs[i].unit(), units[i]) << i;
  }
  // Intensities: [0, ∞), refined, scale max(|v|, 0.001).
  EXPECT_EQ(specs[0].lower(), 0.0);
  EXPECT_EQ(specs[0].upper(), kInf);
  EXPECT_EQ(specs[0].scale(), 100.0);
  // Beta starts at 0, so max(|0|, 0.001) yields the floor and the scale never becomes zero.
  EXPECT_EQ(specs[2].scale(), 0.001);
  EXPECT_TRUE(specs[2].refine());
  // Profile: unbounded, held; a negative V keeps its sign.
  EXPECT_EQ(specs[4].value(), -0.005);
  // Index 4 is V, after three intensities and U. Its scale is the magnitude |-0.005| = 0.005, so
  // the sign stays in the value alone.
  EXPECT_EQ(specs[4].scale(), 0.005);
  EXPECT_EQ(specs[4].lower(), -kInf);
  EXPECT_FALSE(specs[4].refine());
  // Index 7 is Y, which starts at 0 and so gets the same 0.001 floor as a zero intensity.
  EXPECT_EQ(specs[7].scale(), 0.001);
  // Background: refined.
  EXPECT_TRUE(specs[8].refine());
  EXPECT_EQ(specs[9].value(), 0.5);
}

TEST(PawleyParameterTable, LatticeVariablesComeLastWithTheDomainBounds) {
  const auto domain = domain_of("I m -3 m", {3.165, 3.165, 3.165, 90, 90, 90}, {30.0, 100.0});
  const auto phase = value_of(PawleyPhase::from_domain("W", domain));
  const auto table =
      value_of(pawley_parameters({phase}, instrument_of(0.01, 0.0, 0.004, 0.0, 0.0), std::nullopt, true));
  // A cubic cell has a single free length, so one lattice variable follows the profile values and
  // back() finds it. With no background passed, nothing stands between the two groups.
  const ParameterSpec& a = table.specs().back();
  EXPECT_EQ(a.key().text(), "pawley_lattice[W].a_angstrom");
  EXPECT_EQ(a.unit(), "angstrom");
  EXPECT_EQ(a.value(), 3.165);
  // The bounds are compared exactly, so the table has to take them from the domain and not compute
  // its own.
  EXPECT_EQ(a.lower(), domain.bounds().lower()[0]);
  EXPECT_EQ(a.upper(), domain.bounds().upper()[0]);
  EXPECT_FALSE(a.refine());
  // One intensity per reflection, five profile values and one lattice variable; a background would
  // add its coefficients to this sum.
  EXPECT_EQ(table.size(), phase.reflection_count() + 5 + 1);
  // Signed intensities have no lower bound.
  EXPECT_EQ(table.specs()[0].lower(), -kInf);

  const auto hexagonal = domain_of("P 63/m m c", {3.2, 3.2, 5.2, 90, 90, 120}, {30.0, 100.0});
  const auto hexagonal_phase = value_of(PawleyPhase::from_domain("Mg", hexagonal));
  const auto angles =
      value_of(pawley_parameters({hexagonal_phase}, instrument_of(0.01, 0.0, 0.004, 0.0, 0.0), std::nullopt, false));
  // A hexagonal cell varies a and c, so the last entry is c and no longer a.
  EXPECT_EQ(angles.specs()[angles.size() - 1].key().name(), "c_angstrom");
  const auto triclinic = domain_of("P -1", {5.0, 6.0, 7.0, 80, 85, 95}, {30.0, 50.0});
  const auto triclinic_phase = value_of(PawleyPhase::from_domain("T", triclinic));
  const auto six =
      value_of(pawley_parameters({triclinic_phase}, instrument_of(0.01, 0.0, 0.004, 0.0, 0.0), std::nullopt, false));
  // A triclinic cell frees all three lengths and all three angles. Angles follow lengths, which
  // puts gamma last, with degrees as its unit in place of angstrom.
  EXPECT_EQ(six.specs()[six.size() - 1].key().name(), "gamma_deg");
  EXPECT_EQ(six.specs()[six.size() - 1].unit(), "degree");
}

TEST(PawleyParameterTable, RefusesWhatItCannotName) {
  const auto instrument = instrument_of(0.01, 0.0, 0.004, 0.0, 0.0);
  struct Case {
    std::vector<PawleyPhase> phases;
    bool signed_intensities;
    std::string message;
  };
  // Leaves two positions and two intensities but a single id, so the table has no name for the
  // second intensity.
  PawleyPhase short_ids = fixed_phase("p", {30.0, 40.0}, {1.0, 2.0});
  short_ids.reflection_ids.pop_back();
  // A negative area fails only because unsigned intensities are bounded below by 0. Blanks at the
  // edge and brackets are refused in an owner because the key text is built as module[owner].name.
  // Two phases with the same id collide as soon as they share a reflection id, here r0.
  const std::vector<Case> cases = {
      {{fixed_phase("p", {30.0}, {-5.0})}, false, "parameter pawley_intensity[p].r0 value -5 lies outside its bounds"},
      {{fixed_phase(" p", {30.0}, {1.0})}, false, "parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {{fixed_phase("p[1]", {30.0}, {1.0})}, false, "parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {{short_ids}, false, "reflection/area shape mismatch"},
      {{fixed_phase("p", {30.0}, {1.0}), fixed_phase("p", {40.0}, {1.0})}, false,
       "duplicate parameter key pawley_intensity[p].r0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(pawley_parameters(c.phases, instrument, std::nullopt, c.signed_intensities)), c.message);
  }
  // The same -5 that was refused above is accepted once intensities are signed, and its scale is
  // the magnitude 5.
  const auto signed_table =
      value_of(pawley_parameters({fixed_phase("p", {30.0}, {-5.0})}, instrument, std::nullopt, true));
  EXPECT_EQ(signed_table.specs()[0].scale(), 5.0);
}

// Each case breaks one rule of a valid input.
TEST(PawleyInputValidation, ReportsTheFirstBrokenRule) {
  // change edits a fresh valid input in place, and message is what validate() must then report,
  // with "ok" for an edit that keeps the input valid.
  struct Case {
    std::string name;
    std::function<void(PawleyInput&)> change;
    std::string message;
  };
  // The edits leave the parameter table as it was built, so renaming a phase also makes its keys
  // stale. Such a case must still report the phase identity, which pins that rule ahead of the
  // table comparison.
  const std::vector<Case> cases = {
      {"valid", [](PawleyInput&) {}, "ok"},
      {"instrument", [](PawleyInput& in) { in.instrument.u_deg2 = kInf; }, "instrument parameter U must be finite"},
      {"spectrum",
       [](PawleyInput& in) { in.fixed_spectrum = value_of(model::FixedWavelengthSpectrum::create({1.6, 1.62}, {1, 0.5})); },
       "spectrum reference wavelength differs from instrument"},
      {"no phases", [](PawleyInput& in) { in.phases.clear(); }, "Pawley requires phases"},
      {"amorphous background",
       [](PawleyInput& in) {
         // The amorphous background is well formed, as value_of unwraps it, yet Pawley input
         // refuses it; the polynomial one in the base input passes the same rule.
         in.background = BackgroundModel(value_of(AmorphousBackground::create(
             "hump", {value_of(AmorphousPeak::create(10.0, 30.0, 5.0))})));
       },
       "Pawley requires a coefficient-invariant background"},
      {"blank phase", [](PawleyInput& in) { in.phases[1].id = " \u00a0"; }, "invalid or duplicate phase identity"},
      {"slash phase", [](PawleyInput& in) { in.phases[1].id = "a/b"; }, "invalid or duplicate phase identity"},
      {"repeated phase", [](PawleyInput& in) { in.phases[1].id = "alpha"; }, "invalid or duplicate phase identity"},
      {"no intensities",
       [](PawleyInput& in) {
         // All three arrays are emptied together, so their lengths still agree at zero. The case
         // shows that agreement is not enough and a phase needs at least one reflection.
         in.phases[1].intensities.clear();
         in.phases[1].two_theta_deg.clear();
         in.phases[1].reflection_ids.clear();
       },
       "Pawley reflection shape mismatch"},
      {"short positions", [](PawleyInput& in) { in.phases[0].two_theta_deg.pop_back(); },
       "Pawley reflection shape mismatch"},
      {"repeated reflection", [](PawleyInput& in) { in.phases[0].reflection_ids[1] = "r0"; },
       "invalid or duplicate reflection identity"},
      {"position outside", [](PawleyInput& in) { in.phases[0].two_theta_deg[1] = 180.0; },
       "constant-wavelength reflection 1 is invalid: two_theta must be finite and within (0, 180) degrees"},
      {"table length",
       [](PawleyInput& in) {
         // specs is a copy, and the shortened list of nine is accepted by ParameterSet::create.
         // Only the comparison with the ten expected parameters can find the loss.
         auto specs = in.parameters.specs();
         specs.pop_back();
         in.parameters = value_of(ParameterSet::create(specs));
       },
       "Pawley parameter table shape mismatch"},
      {"reordered table",
       [](PawleyInput& in) {
         // The length stays at ten and every key is still present, so this fails on position
         // alone.
         auto specs = in.parameters.specs();
         std::swap(specs[0], specs[1]);
         in.parameters = value_of(ParameterSet::create(specs));
       },
       "Pawley parameter identity, unit or bound contract mismatch"},
      {"widened bound",
       [](PawleyInput& in) {
         // A lower bound of -1 would admit negative areas although signed_intensities is off. The
         // reference s points into specs, which is fine here because create has read it before the
         // assignment replaces the element.
         auto specs = in.parameters.specs();
         const ParameterSpec& s = specs[0];
         specs[0] = value_of(ParameterSpec::create(s.key(), s.unit(), s.value(), -1.0, s.upper(), s.scale(), true));
         in.parameters = value_of(ParameterSet::create(specs));
       },
       "Pawley parameter identity, unit or bound contract mismatch"},
      {"narrowed bound",
       [](PawleyInput& in) {
         // Bounds of [0.5, 1e6] lie inside [0, ∞), and the value 100 fits them, so the table is
         // accepted. The changed scale and refine flag pass too, which shows that neither belongs
         // to the checked contract.
         auto specs = in.parameters.specs();
         const ParameterSpec& s = specs[0];
         specs[0] = value_of(ParameterSpec::create(s.key(), s.unit(), s.value(), 0.5, 1e6, 7.0, false));
         in.parameters = value_of(ParameterSet::create(specs));
       },
       "ok"},
      {"leading blank id", [](PawleyInput& in) { in.phases[1].id = " beta"; },
       "parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {"constraint",
       [](PawleyInput& in) {
         // Each constraint is valid by itself; the fault is that both fix the same key, whatever
         // values they hold.
         in.constraints = {value_of(FixedConstraint::create(key_of("profile", "instrument", "u_deg2"), 0.02)),
                           value_of(FixedConstraint::create(key_of("profile", "instrument", "u_deg2"), 0.03))};
       },
       "parameter pawley_profile[instrument].u_deg2 is constrained more than once"},
  };
  for (const Case& c : cases) {
    // Every case needs its own input, or the edit of one case would carry over into the next.
    PawleyInput input = two_phase_input();
    c.change(input);
    EXPECT_EQ(failure(input.validate()), c.message) << c.name;
  }
}

TEST(PawleyInputValidation, WavelengthsAgreeWithinTheirOwnRules) {
  PawleyInput input = two_phase_input();
  // The smallest possible step above the instrument wavelength separates the two rules: a spectrum
  // that far off is still accepted, while a lattice domain is not.
  const double next = std::nextafter(kCuKa1, 2.0);
  input.fixed_spectrum = value_of(model::FixedWavelengthSpectrum::create({next, kCuKa2}, {1.0, 0.5}));
  EXPECT_EQ(failure(input.validate()), "ok");

  // A lattice domain must carry the instrument wavelength bit for bit.
  auto cubic = domain_of("I m -3 m", {3.165, 3.165, 3.165, 90, 90, 90}, {30.0, 58.0});
  auto phase = value_of(PawleyPhase::from_domain("W", cubic));
  PawleyInput lattice = input_of(pattern_of(grid(20.0, 60.0, 0.05), std::vector<double>(801, 1.0)),
                                 instrument_of(0.01, 0.0, 0.004, 0.0, 0.0, next), {phase});
  EXPECT_EQ(failure(lattice.validate()), "Pawley lattice wavelength differs from instrument");
  // Moving the instrument back to the domain's own wavelength is the only change, so the refusal
  // above came from that single step.
  lattice.instrument.wavelength_angstrom = kCuKa1;
  EXPECT_EQ(failure(lattice.validate()), "ok");
  // Without a lattice the Miller indices are not needed.
  lattice.phases[0].lattice.reset();
  lattice.phases[0].hkl.clear();
  // Dropping the lattice also drops its variable from the expected table, so the old table would
  // be one entry too long and has to be rebuilt before validating.
  lattice.parameters = value_of(pawley_parameters(lattice.phases, lattice.instrument, std::nullopt, false));
  EXPECT_EQ(failure(lattice.validate()), "ok");
}

TEST(PawleyInputValidation, SameReflectionIdInTwoPhasesIsAccepted) {
  PawleyInput input = two_phase_input();
  // Reflection ids must be unique within a phase but not across phases. The assertion keeps the
  // test meaningful: alpha has an r0 as well, so the overlap has to be present in the helper's
  // data.
  ASSERT_EQ(input.phases[1].reflection_ids[0], "r0");
  EXPECT_EQ(failure(input.validate()), "ok");
}

TEST(PawleyInputEquality, ComparesEveryFieldByValue) {
  const PawleyInput a = two_phase_input();
  PawleyInput b = a;
  EXPECT_EQ(a, b);
  // The base value is 0.0, and -0.0 compares equal to it; a bytewise comparison would tell the two
  // apart.
  b.instrument.y_width_deg = -0.0;
  EXPECT_EQ(a, b);
  // Even a difference of 1e-300 counts, so equality applies no tolerance.
  b.instrument.y_width_deg = 1e-300;
  EXPECT_NE(a, b);
  b = a;
  b.signed_intensities = true;
  EXPECT_NE(a, b);
  b = a;
  // NaN differs from itself, so an input holding one is not equal even to itself.
  b.phases[0].two_theta_deg[0] = kNaN;
  EXPECT_NE(b, b);
}

TEST(PawleyPhaseFromDomain, TakesTheVisibleReflectionsInGeneratorOrder) {
  const crystallography::UnitCell cell{3.165, 3.165, 3.165, 90, 90, 90};
  const auto domain = domain_of("I m -3 m", cell, {40.0, 90.0}, kCuKa1, 7.0);
  const auto phase = value_of(PawleyPhase::from_domain("W", domain));
  // Generating again from the same cell gives the reference list. It carries a visible flag for
  // each reflection, so entries with the flag off must be left out before the ids are compared.
  const auto generated = value_of(domain.generate(cell, nullptr));
  std::vector<std::string> visible;
  for (std::size_t r = 0; r < generated.reflection_ids.size(); ++r) {
    if (generated.visible[r]) visible.push_back(generated.reflection_ids[r]);
  }
  EXPECT_EQ(phase.reflection_ids, visible);
  // bcc below 90°: 110, 200, 211, 220 (310 lies beyond), named by the
  // generator's representatives.
  EXPECT_EQ(phase.reflection_ids,
            (std::vector<std::string>{"hkl:0,1,-1", "hkl:0,0,2", "hkl:1,-2,-1", "hkl:0,2,-2"}));
  for (std::size_t r = 0; r < phase.reflection_count(); ++r) {
    EXPECT_GE(phase.two_theta_deg[r], 40.0);
    EXPECT_LE(phase.two_theta_deg[r], 90.0);
    // The last argument of domain_of above, 7.0, is the starting intensity given to each
    // reflection.
    EXPECT_EQ(phase.intensities[r], 7.0);
  }
  ASSERT_TRUE(phase.lattice);
  EXPECT_EQ(*phase.lattice, domain);
}

TEST(PawleyPhaseFromDomain, ASpectrumListsEveryLineSortedAsText) {
  const crystallography::UnitCell cell{3.165, 3.165, 3.165, 90, 90, 90};
  const auto domain = domain_of("I m -3 m", cell, {40.0, 90.0});
  const auto one_line = value_of(model::FixedWavelengthSpectrum::create({kCuKa1}, {1.0}));
  // With one line at the domain's wavelength the phase equals that of from_domain, so it keeps the
  // generator's order, where hkl:0,1,-1 precedes hkl:0,0,2. The text order appears only with the
  // second line below.
  EXPECT_EQ(value_of(PawleyPhase::from_spectrum_domain("W", domain, one_line)),
            value_of(PawleyPhase::from_domain("W", domain)));

  // At 1.2 Å, 310 and 222 enter the window (73.7° and 82.1°) and 110 leaves
  // it (31.1°); every reflection seen at either line is listed, sorted as
  // text, and placed at the domain's own wavelength (222 at 114.9°).
  const auto two_lines = value_of(model::FixedWavelengthSpectrum::create({kCuKa1, 1.2}, {1.0, 0.5}));
  const auto phase = value_of(PawleyPhase::from_spectrum_domain("W", domain, two_lines));
  EXPECT_EQ(phase.reflection_ids, (std::vector<std::string>{"hkl:0,0,2", "hkl:0,1,-1", "hkl:0,1,-3", "hkl:0,2,-2",
                                                            "hkl:1,-2,-1", "hkl:2,-2,-2"}));
  // Index 2 is hkl:0,1,-3, with d = 3.165 / √10 ≈ 1.001 Å. At about 1.5406 Å, sin θ ≈ 0.770 and 2θ
  // ≈ 100.6°. A listed position may therefore lie beyond the 90° end of the window when only the
  // other line brings the reflection inside.
  EXPECT_NEAR(phase.two_theta_deg[2], 100.6, 0.05);
  EXPECT_NEAR(phase.two_theta_deg.back(), 114.9, 0.05);
  for (const double intensity : phase.intensities) EXPECT_EQ(intensity, 100.0);
}

}  // namespace
}  // namespace velkarinth::workflows
