/*
 * Checks how a phase is built, how it reacts to a new definition or wavelength, and how its sample
 * physics turns into per-reflection widths and intensity multipliers. Fixed phases hold the
 * reflection list they are given, while dynamic ones draw theirs from a lattice domain, and the
 * tests contrast the two wherever a cell or wavelength changes. The with_ and replace_ calls
 * return a new phase, so results are compared against the phase they started from. Refusals are
 * told apart by error kind, and by exact text where two rules could be confused.
 */
#include "workflows/rietveld/rietveld_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>

#include "rietveld_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace rietveld_test;
using Kind = RietveldError::Kind;

// Used as a cell edge below. NaN compares unequal even to itself, so a cell holding it cannot pass
// for an unchanged one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Contributions for n reflections with two parameter columns and values
// that tell the rows apart.
profiles::OwnedCwContributions marked_contributions(std::size_t n) {
  profiles::OwnedCwContributionArrays a;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i);
    // The + 1 keeps variance and width above zero at reflection 0. Reflection 2 gets variance
    // 0.03, width 0.06 and multiplier 1.2, so a swapped row or array shows up in a comparison.
    a.gaussian_variance_deg2.push_back(0.01 * (r + 1.0));
    a.lorentzian_fwhm_deg.push_back(0.02 * (r + 1.0));
    a.intensity_multiplier.push_back(1.0 + 0.1 * r);
    a.d_gaussian_variance_d_position.push_back(0.001 * r);
    a.d_lorentzian_fwhm_d_position.push_back(-0.002 * r);
    a.d_intensity_multiplier_d_position.push_back(0.003 * r);
  }
  // Parameter derivatives are stored parameter by parameter: all n values of parameter 0, then all
  // n of parameter 1. With n = 5, element 7 is parameter 1 at reflection 2, where v = 12 and the
  // three arrays hold 12, -12 and 6. The values stay distinct for n up to 10.
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = 10.0 * static_cast<double>(p) + static_cast<double>(i);
      a.d_gaussian_variance_d_parameters.push_back(v);
      a.d_lorentzian_fwhm_d_parameters.push_back(-v);
      a.d_intensity_multiplier_d_parameters.push_back(0.5 * v);
    }
  }
  // The 2 must equal the number of passes of the loop above, since it states how many derivative
  // columns the flat arrays hold.
  return profiles::OwnedCwContributions::create(n, 2, std::move(a)).value();
}

// Builds a fixed phase with neutral contributions and hands back the unopened result, so that a
// test can inspect a refusal. Giving contribution_count sets a row count that disagrees with the
// reflection list.
std::expected<RietveldPhase, RietveldError> nacl_with(std::string name, std::vector<model::RecordId> site_ids,
                                                      engine::StructuralPhaseDefinition definition,
                                                      std::optional<std::size_t> contribution_count = {}) {
  // Counted before the definition is moved: argument evaluation order is not fixed, so reading hkl
  // inside the call could meet a list already moved from.
  const std::size_t n = contribution_count.value_or(definition.hkl.size());
  return RietveldPhase::new_with_site_ids(id("nacl"), std::move(name), std::move(site_ids), std::move(definition),
                                          profiles::OwnedCwContributions::neutral(n));
}

TEST(RietveldPhase, ReflectionIdentifiers) {
  EXPECT_EQ(reflection_id({-1, 0, 2}), "hkl:-1,0,2");
  EXPECT_EQ(reflection_id({10, -20, 3}), "hkl:10,-20,3");
  // The smallest 32-bit value has no positive counterpart in its type, so text built by negating
  // the index would overflow here.
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(reflection_id({kMin, 0, kMin}), "hkl:-2147483648,0,-2147483648");

  // A fixed phase names its reflections in the order its definition lists them, and starts without
  // a domain or a sample-physics model.
  const auto phase = nacl_phase();
  EXPECT_EQ(phase.reflection_ids(),
            (std::vector<std::string>{"hkl:1,1,1", "hkl:2,0,0", "hkl:2,2,0", "hkl:3,1,1", "hkl:2,2,2"}));
  EXPECT_FALSE(phase.is_dynamic());
  EXPECT_FALSE(phase.sample_physics());
}

TEST(RietveldPhase, FixedPhaseKeepsWhatItIsGiven) {
  // Two derivative columns and uneven rows make a dropped or reordered array visible, which
  // neutral contributions would hide.
  auto contributions = marked_contributions(5);
  // The copy has to be taken here, because the contributions are moved into the phase on the next
  // statement.
  const auto arrays = contributions.arrays();
  const auto phase = RietveldPhase::new_with_site_ids(id("nacl"), "  rock salt \t", nacl_site_ids(), nacl_definition(),
                                                      std::move(contributions));
  ASSERT_TRUE(phase) << failure(phase);
  // A name is refused when it is blank, but an accepted one keeps its surrounding spaces and tab
  // untrimmed.
  EXPECT_EQ(phase->name(), "  rock salt \t");
  EXPECT_EQ(phase->contributions().parameter_count(), 2u);
  EXPECT_EQ(phase->contributions().arrays(), arrays);
  EXPECT_EQ(phase->definition(), nacl_definition());
}

// Each case breaks the rule it names and every later one it can.
TEST(RietveldPhase, ValidationReportsTheFirstBrokenRule) {
  auto bad_cell = nacl_definition();
  bad_cell.cell.a_angstrom = -1.0;
  auto repeated_reflection = nacl_definition();
  repeated_reflection.hkl[1] = repeated_reflection.hkl[0];
  auto one_site = nacl_definition();
  // Overlapping faults pin the order of the checks. Three IDs with Na1 twice, for two sites, break
  // both the count and the uniqueness rule, and the count must be reported. Likewise four
  // contribution rows for five reflections must be noticed before the repeated reflection. The
  // blank name includes U+3000, the ideographic space, so blankness is not limited to ASCII.
  const struct {
    const char* label;
    std::expected<RietveldPhase, RietveldError> phase;
    Kind kind;
    std::string message;
  } cases[] = {
      {"blank name before a bad site count", nacl_with(" \t\u3000", {id("Na1")}, nacl_definition()),
       Kind::EmptyPhaseName, "Rietveld phase names must be non-empty"},
      {"definition before sites", nacl_with("x", {id("Na1")}, bad_cell), Kind::StructuralPattern, ""},
      {"count before uniqueness", nacl_with("x", {id("Na1"), id("Na1"), id("Cl1")}, nacl_definition()),
       Kind::SiteCountMismatch, "Rietveld site IDs must match the asymmetric-site count"},
      {"equal site IDs", nacl_with("x", {id("Na1"), id("Na1")}, nacl_definition()), Kind::DuplicateSiteId,
       "Rietveld site IDs must be unique within a phase"},
      {"contributions before reflection IDs", nacl_with("x", nacl_site_ids(), repeated_reflection, 4),
       Kind::ContributionCountMismatch, "sample-physics contributions must match the phase reflection count"},
      {"a repeated reflection", nacl_with("x", nacl_site_ids(), repeated_reflection), Kind::InvalidReflectionIdentities,
       "Rietveld reflection identities are invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.phase) << c.label;
    EXPECT_EQ(c.phase.error().kind(), c.kind) << c.label;
    // An empty message in the table means only the kind is compared in this loop; the text of that
    // case is compared after it.
    if (!c.message.empty()) {
      EXPECT_EQ(c.phase.error().message(), c.message) << c.label;
    }
  }
  // A wrapped error shows the definition's own message.
  EXPECT_EQ(cases[1].phase.error().message(), bad_cell.validate().error().message());
}

TEST(RietveldPhase, ReorderedReflectionsNoLongerMatchTheirIdentifiers) {
  const auto phase = nacl_phase();
  auto reordered = nacl_definition();
  // Index and multiplicity are swapped together, so each reflection keeps its own multiplicity and
  // the order is the only thing that changed.
  std::swap(reordered.hkl[0], reordered.hkl[1]);
  std::swap(reordered.multiplicity[0], reordered.multiplicity[1]);
  const auto changed = phase.with_definition(reordered);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::TopologyMismatch);
  EXPECT_EQ(changed.error().message(), "Rietveld reflection topology does not match the current cell/domain");

  // A fixed phase takes a definition with the same reflections whole.
  auto moved = nacl_definition(3.0);
  moved.u_iso_angstrom2 = {0.01, 0.02};
  moved.cell = {5.7, 5.7, 5.7, 90, 90, 90};
  const auto taken = phase.with_definition(moved);
  ASSERT_TRUE(taken) << failure(taken);
  EXPECT_EQ(taken->definition(), moved);
  EXPECT_EQ(taken->reflection_ids(), phase.reflection_ids());

  // Both lists lose their last entry and still agree with each other. What fails is the match with
  // the five stored contribution rows, and that is reported as a count mismatch before identifiers
  // come into play.
  auto fewer = nacl_definition();
  fewer.hkl.pop_back();
  fewer.multiplicity.pop_back();
  EXPECT_EQ(phase.with_definition(fewer).error().kind(), Kind::ContributionCountMismatch);
}

TEST(RietveldPhase, DynamicPhaseTakesTheDomainReflections) {
  // The cell edge is 3.0 Å and the domain admits edges from 2.9 to 3.3 Å; the bounds matter again
  // for the refused cell at the end.
  const auto phase = cubic_phase(3.0, 2.9, 3.3);
  ASSERT_TRUE(phase.is_dynamic());
  // Pm-3m at a = 3 Å and λ = 1.5 Å: every h² + k² + l² below 16 that is a
  // sum of three squares (not 7, 15), in order of d, each family named by
  // its least member after Friedel's mapping.
  EXPECT_EQ(phase.reflection_ids(),
            (std::vector<std::string>{"hkl:0,0,1", "hkl:0,1,-1", "hkl:1,-1,-1", "hkl:0,0,2", "hkl:0,1,-2",
                                      "hkl:1,-2,-1", "hkl:0,2,-2", "hkl:0,0,3", "hkl:1,-2,-2", "hkl:0,1,-3",
                                      "hkl:1,-3,-1", "hkl:2,-2,-2", "hkl:0,2,-3", "hkl:1,-3,-2"}));
  // The first family is 0,0,1, whose six members are the positive and negative directions of the
  // three cubic axes.
  EXPECT_EQ(phase.definition().multiplicity.front(), 6u);
  EXPECT_EQ(phase.contributions().arrays(), profiles::OwnedCwContributions::neutral(14).arrays());

  // The edge of 3.5 Å lies above the 3.3 Å bound. The lattice error is wrapped: the kind becomes
  // Lattice while the message stays that of the inner error.
  const auto outside = RietveldPhase::from_lattice_domain(id("iron"), "iron", {id("Fe1")}, cubic_definition(3.5),
                                                          cubic_domain(3.0, 2.9, 3.3));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), Kind::Lattice);
  EXPECT_EQ(outside.error().message(), LatticeError::cell_outside_bounds().message());
}

TEST(RietveldPhase, DynamicDefinitionChangesRegenerateOnlyWhenTheCellMoves) {
  const auto phase = cubic_phase(3.0, 2.9, 3.3);

  // Same cell: the new definition is taken whole, so its empty reflection
  // list is refused rather than replaced.
  auto same_cell = cubic_definition(3.0);
  same_cell.u_iso_angstrom2 = {0.01};
  EXPECT_EQ(phase.with_definition(same_cell).error().kind(), Kind::ContributionCountMismatch);
  // With the phase's own lists copied in, the fourteen contribution rows match again and the
  // changed displacement value is accepted.
  same_cell.hkl = phase.definition().hkl;
  same_cell.multiplicity = phase.definition().multiplicity;
  const auto kept = phase.with_definition(same_cell);
  ASSERT_TRUE(kept) << failure(kept);
  EXPECT_EQ(kept->definition(), same_cell);

  // A longer edge: the domain's list at 3.2 Å (now with 4,0,0 etc.) replaces
  // the definition's own, the other values are the new definition's.
  auto longer = cubic_definition(3.2);
  longer.u_iso_angstrom2 = {0.02};
  const auto moved = phase.with_definition(longer);
  ASSERT_TRUE(moved) << failure(moved);
  EXPECT_EQ(moved->definition().u_iso_angstrom2, longer.u_iso_angstrom2);
  EXPECT_EQ(moved->definition().cell.a_angstrom, 3.2);
  EXPECT_GT(moved->reflection_count(), phase.reflection_count());
  // At 3.2 Å the limit 4a²/λ² rises from 16 to 18.2, so sums 16, 17 and 18 join the list. Index 14
  // is the first place after the earlier fourteen entries, and sum 16 fills it with 0,0,4.
  EXPECT_EQ(moved->reflection_ids()[14], "hkl:0,0,4");
  EXPECT_EQ(moved->definition().hkl.size(), moved->reflection_ids().size());

  // One angle off, or a NaN edge: regeneration is attempted and the domain
  // refuses the cell.
  auto tilted = phase.definition();
  tilted.cell.gamma_deg = 90.5;
  auto not_a_number = phase.definition();
  not_a_number.cell.b_angstrom = kNaN;
  for (const auto& definition : {tilted, not_a_number}) {
    const auto refused = phase.with_definition(definition);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Lattice);
  }
}

TEST(RietveldPhase, WavelengthReachesTheCorrectionAndTheDomain) {
  using Model = IntegratedIntensityCorrectionModel;
  // Models that carry a wavelength must come back with 1.6 in its place and their other value,
  // such as 0.7, untouched. The neutral and time-of-flight models carry none and must come back
  // equal.
  const struct {
    Model before;
    Model after;
  } cases[] = {
      {Model::neutral(), Model::neutral()},
      {Model::bragg_brentano_unpolarized_lp(1.5), Model::bragg_brentano_unpolarized_lp(1.6)},
      {Model::bragg_brentano_polarized_lp(1.5, 0.7), Model::bragg_brentano_polarized_lp(1.6, 0.7)},
      {Model::constant_wavelength_neutron_lorentz(1.5), Model::constant_wavelength_neutron_lorentz(1.6)},
      {Model::time_of_flight_neutron_lorentz(90.0), Model::time_of_flight_neutron_lorentz(90.0)},
  };
  for (const auto& c : cases) {
    auto definition = nacl_definition();
    definition.correction_model = c.before;
    auto phase = nacl_with("x", nacl_site_ids(), definition).value();
    const auto moved = phase.with_wavelength(1.6);
    ASSERT_TRUE(moved) << failure(moved);
    EXPECT_EQ(moved->definition().correction_model, c.after) << c.before.name();
    // Without a domain there is no Bragg limit to apply again, so the fixed phase keeps its list
    // at the new wavelength.
    EXPECT_EQ(moved->reflection_ids(), phase.reflection_ids());
  }

  // A dynamic phase: the domain moves to 1.65 Å and the Bragg limit with it
  // (h² + k² + l² < 4a²/λ² = 13.2), so 3,2,1 leaves.
  const auto dynamic = cubic_phase(3.0, 2.9, 3.3);
  const auto moved = dynamic.with_wavelength(1.65);
  ASSERT_TRUE(moved) << failure(moved);
  EXPECT_EQ(moved->domain()->wavelength_angstrom(), 1.65);
  EXPECT_EQ(moved->reflection_count(), dynamic.reflection_count() - 1);
  // The sum 14 of 3,2,1 is above 13.2 while the sum 13 of 0,2,-3 is still below it, which makes
  // that family the last one left.
  EXPECT_EQ(moved->reflection_ids().back(), "hkl:0,2,-3");
  EXPECT_EQ(dynamic.with_wavelength(-1.0).error().kind(), Kind::Lattice);
}

TEST(RietveldPhase, SamplePhysicsIsReplacedWithoutChecks) {
  // A negative strain is stored as given and compares equal when read back; the model is only
  // judged when it is resolved, further down.
  const RietveldSamplePhysicsModel invalid{IsotropicMicrostrain{-1.0}};
  auto phase = nacl_phase().with_sample_physics(invalid);
  EXPECT_EQ(phase.sample_physics(), invalid);
  const auto replaced = phase.replace_sample_physics(std::nullopt);
  EXPECT_FALSE(replaced.sample_physics());
  // Removing the model gave a new phase, so this one still holds the invalid model that the next
  // call must refuse.
  EXPECT_EQ(phase.sample_physics(), invalid);
  const auto resolved = phase.resolved_sample_physics(instrument(), {});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), Kind::SamplePhysics);
  EXPECT_EQ(resolved.error().message(), SamplePhysicsError::invalid_model().message());
}

TEST(RietveldPhase, WithoutAModelTheStoredContributionsAreResolved) {
  const auto phase = RietveldPhase::new_with_site_ids(id("nacl"), "rock salt", nacl_site_ids(), nacl_definition(),
                                                      marked_contributions(5))
                         .value();
  const auto resolved = phase.resolved_sample_physics(instrument(), {});
  ASSERT_TRUE(resolved) << failure(resolved);
  EXPECT_EQ(resolved->contributions.arrays(), phase.contributions().arrays());
  // The two derivative columns travel with the stored rows, yet there are no names for them: names
  // accompany a model, and this phase has none.
  EXPECT_EQ(resolved->contributions.parameter_count(), 2u);
  EXPECT_TRUE(resolved->parameter_names.empty());
}

// The model is evaluated at the observed positions: Bragg's law plus the
// zero shift, σ² = (360/π)²·ε²·tan²θ for an rms strain ε.
TEST(RietveldPhase, ModelIsEvaluatedAtTheObservedPositions) {
  const double strain = 2e-3;
  // A quarter of a degree moves tan²θ far beyond the 1e-12 tolerance below, so leaving out the
  // shift could not go unnoticed.
  const double zero_shift = 0.25;
  const auto phase = nacl_phase().with_sample_physics(RietveldSamplePhysicsModel{IsotropicMicrostrain{strain}});
  engine::PositionCorrection correction;
  correction.zero_shift_deg = zero_shift;
  const auto resolved = phase.resolved_sample_physics(instrument(), correction);
  ASSERT_TRUE(resolved) << failure(resolved);
  EXPECT_EQ(resolved->parameter_names, std::vector<std::string>{"isotropic_microstrain.rms"});
  const auto& variance = resolved->contributions.arrays().gaussian_variance_deg2;
  for (std::size_t i = 0; i < phase.reflection_count(); ++i) {
    const auto& h = phase.definition().hkl[i];
    // In a cubic cell d = a/√(h² + k² + l²), which lets the test compute positions without using
    // the engine.
    const double d = kNaClA / std::sqrt(double(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]));
    const double two_theta = 2.0 * std::asin(kLambda / (2.0 * d)) * 180.0 / std::numbers::pi + zero_shift;
    // The shift is added to 2θ first and the sum is then halved, so the tangent is taken at the
    // observed angle, not the ideal one.
    const double t = std::tan(two_theta / 2.0 * std::numbers::pi / 180.0);
    // For ε = 0.002 the factor (360/π)·ε is about 0.229°, giving a variance of about 0.0525·tan²θ
    // in squared degrees.
    const double expected = std::pow(360.0 / std::numbers::pi, 2) * strain * strain * t * t;
    EXPECT_NEAR(variance[i], expected, 1e-12 * expected) << i;
  }

  // Bragg's law has no angle once λ exceeds 2d. The failure comes from finding positions, so its
  // kind is StructuralPattern and not SamplePhysics.
  const auto unreachable = phase.resolved_sample_physics(instrument(4.0), {});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), Kind::StructuralPattern);
}

// March-Dollase factors average over the group's rotations, so the listed
// member of a family does not matter: about (1, 1, 0), 1,1,1 alone and
// 1,-1,-1 alone would differ.
TEST(RietveldPhase, ModelSeesTheSpaceGroupRotations) {
  const RietveldSamplePhysicsModel march{MarchDollase{0.8, {1.0, 1.0, 0.0}}};
  auto other_members = nacl_definition();
  // Each entry is another member of the family at the same index in the usual list, so rows can be
  // compared one to one. Against the axis (1, 1, 0), cos² is 2/3 for 1,1,1 but 0 for 1,-1,-1.
  other_members.hkl = {{1, -1, -1}, {0, 0, -2}, {0, 2, -2}, {-1, 3, 1}, {2, -2, 2}};
  const auto listed = nacl_phase().with_sample_physics(march).resolved_sample_physics(instrument(), {});
  const auto others = nacl_with("x", nacl_site_ids(), other_members)
                          .value()
                          .with_sample_physics(march)
                          .resolved_sample_physics(instrument(), {});
  ASSERT_TRUE(listed && others);
  const auto& a = listed->contributions.arrays().intensity_multiplier;
  const auto& b = others->contributions.arrays().intensity_multiplier;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-14) << i;
  // Guards against agreement for the wrong reason: if the model were ignored, both lists would
  // hold neutral multipliers and the loop would still pass.
  EXPECT_NE(a[0], 1.0);
}

}  // namespace
}  // namespace velkarinth::workflows
