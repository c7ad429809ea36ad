/*
 * Checks how a Rietveld phase moves to another reflection list and when two phases are alike
 * enough for one to restart from the other. The regeneration tests first carry numbered
 * contribution rows from one identifier list to another, then drive the same idea through
 * regenerate_lattice_at_cell, where a cell change adds or drops reflections. The restart tests
 * start with the separate identity checks for correction, sample physics and reflection domain,
 * then compare whole phases built by changed_nacl or from a lattice domain. In those comparisons
 * refined values may differ, while settings held fixed during refinement must agree, some of them
 * bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rietveld_test_support.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::workflows {
namespace {

using namespace rietveld_test;
using Kind = RietveldError::Kind;

// n rows: row i holds i + 1 (widths), 1 + (i + 1)/10 (multiplier) and
// position derivatives; column p of the parameter derivatives holds
// 100·(p + 1) + i, its negative and its half.
profiles::OwnedCwContributions rows(std::size_t n, std::size_t parameters) {
  profiles::OwnedCwContributionArrays a;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = static_cast<double>(i + 1);
    a.gaussian_variance_deg2.push_back(r);
    // Each array gets its own scale or sign, so a transfer that mixed up two arrays would show in
    // the expected numbers.
    a.lorentzian_fwhm_deg.push_back(2.0 * r);
    a.intensity_multiplier.push_back(1.0 + r / 10.0);
    a.d_gaussian_variance_d_position.push_back(-r);
    a.d_lorentzian_fwhm_d_position.push_back(3.0 * r);
    a.d_intensity_multiplier_d_position.push_back(r / 100.0);
  }
  // The parameter loop is the outer one, so each parameter's n values lie together and row i of
  // parameter p sits at index p·n + i. With n = 5, row 3 of the second parameter is entry 8 and
  // holds 203.
  for (std::size_t p = 0; p < parameters; ++p) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = 100.0 * static_cast<double>(p + 1) + static_cast<double>(i);
      a.d_gaussian_variance_d_parameters.push_back(v);
      a.d_lorentzian_fwhm_d_parameters.push_back(-v);
      a.d_intensity_multiplier_d_parameters.push_back(v / 2.0);
    }
  }
  return profiles::OwnedCwContributions::create(n, parameters, std::move(a)).value();
}

TEST(RietveldRegeneration, ContributionsFollowTheirIdentifiers) {
  const std::vector<std::string> before = {"hkl:1,0,0", "hkl:1,1,0", "hkl:1,1,1", "hkl:2,0,0", "hkl:2,1,0"};
  // 2,0,0 moves from position 3 of 5 to 0 of 4; 3,0,0 is new.
  const std::vector<std::string> after = {"hkl:2,0,0", "hkl:3,0,0", "hkl:1,0,0", "hkl:1,1,0"};
  const auto current = rows(5, 2);
  const auto moved = transfer_contributions(current, before, after);
  ASSERT_TRUE(moved) << failure(moved);
  EXPECT_EQ(moved->reflection_count(), 4u);
  EXPECT_EQ(moved->parameter_count(), 2u);
  const auto& a = moved->arrays();
  // New row 0 is 2,0,0, which was old row 3 with r = 4, hence 4.0. The unknown 3,0,0 takes neutral
  // values: zero width and zero derivatives, but a multiplier of 1, since 0 would wipe out its
  // intensity.
  EXPECT_EQ(a.gaussian_variance_deg2, (std::vector<double>{4.0, 0.0, 1.0, 2.0}));
  EXPECT_EQ(a.lorentzian_fwhm_deg, (std::vector<double>{8.0, 0.0, 2.0, 4.0}));
  EXPECT_EQ(a.intensity_multiplier, (std::vector<double>{1.4, 1.0, 1.1, 1.2}));
  EXPECT_EQ(a.d_gaussian_variance_d_position, (std::vector<double>{-4.0, 0.0, -1.0, -2.0}));
  EXPECT_EQ(a.d_lorentzian_fwhm_d_position, (std::vector<double>{12.0, 0.0, 3.0, 6.0}));
  EXPECT_EQ(a.d_intensity_multiplier_d_position, (std::vector<double>{0.04, 0.0, 0.01, 0.02}));
  // Entries 3 and 8 of the old matrices become entries 0 and 4.
  EXPECT_EQ(a.d_gaussian_variance_d_parameters,
            (std::vector<double>{103.0, 0.0, 100.0, 101.0, 203.0, 0.0, 200.0, 201.0}));
  EXPECT_EQ(a.d_lorentzian_fwhm_d_parameters,
            (std::vector<double>{-103.0, 0.0, -100.0, -101.0, -203.0, 0.0, -200.0, -201.0}));
  // Old entry 3 is 103 / 2 = 51.5 and old entry 8 is 203 / 2 = 101.5. The new stride is 4 rather
  // than 5, so the second parameter starts at entry 4.
  EXPECT_EQ(a.d_intensity_multiplier_d_parameters,
            (std::vector<double>{51.5, 0.0, 50.0, 50.5, 101.5, 0.0, 100.0, 100.5}));

  // A reflection that leaves and comes back is neutral again.
  const auto left = transfer_contributions(current, before, std::vector<std::string>(before.begin(), before.end() - 1));
  ASSERT_TRUE(left);
  const auto back = transfer_contributions(*left, std::vector<std::string>(before.begin(), before.end() - 1), before);
  ASSERT_TRUE(back);
  // The dropped reflection had a variance of 5.0 in the first set. The second transfer sees just
  // the four rows in left, so nothing of that value can return.
  EXPECT_EQ(back->arrays().gaussian_variance_deg2.back(), 0.0);
  EXPECT_EQ(back->arrays().intensity_multiplier.back(), 1.0);
  // Entries 4 and 9 are the last row of the first and second parameter at a stride of 5.
  EXPECT_EQ(back->arrays().d_gaussian_variance_d_parameters[4], 0.0);
  EXPECT_EQ(back->arrays().d_gaussian_variance_d_parameters[9], 0.0);

  // With the lists exchanged, four identifiers are offered for five rows. The old list must name
  // each row of the contributions, so this is an error and not a partial transfer.
  EXPECT_EQ(transfer_contributions(current, after, before).error().kind(), Kind::InvalidReflectionIdentities);
}

// Pm-3m, λ = 1.5 Å: the list ends at h² + k² + l² < 4a²/λ², so at a = 3.01 Å
// the reflection 4,0,0 (16) has entered.
TEST(RietveldRegeneration, GrowingCellAddsAReflection) {
  // At a = 3.0 the limit is 4 · 9 / 2.25 = 16 exactly, and the strict comparison keeps 4,0,0 out.
  // The sums 1 to 6 and 8 to 14 give 14 reflections, as 9 counts twice (3,0,0 and 2,2,1). At 3.01
  // the limit is 16.11.
  const auto phase = cubic_phase(3.0, 2.9, 3.3);
  const auto before = phase;
  const auto regenerated = phase.regenerate_lattice_at_cell({3.01, 3.01, 3.01, 90, 90, 90});
  ASSERT_TRUE(regenerated) << failure(regenerated);
  const auto& [grown, change] = *regenerated;
  // Regeneration returns a new phase and must leave the one it was called on as it was; the copy
  // taken beforehand proves it.
  EXPECT_EQ(phase, before);
  EXPECT_EQ(change.phase_id, id("iron"));
  EXPECT_EQ(change.added_reflection_ids, std::vector<std::string>{"hkl:0,0,4"});
  EXPECT_TRUE(change.removed_reflection_ids.empty());
  EXPECT_EQ(change.preserved_reflection_count, 14u);
  ASSERT_EQ(grown.reflection_count(), 15u);
  // Preserved reflections keep their order and the new one comes last. The three-iterator
  // std::equal reads as many entries from grown as phase has, so the count has to be asserted
  // first.
  EXPECT_TRUE(std::equal(phase.reflection_ids().begin(), phase.reflection_ids().end(), grown.reflection_ids().begin()));
  EXPECT_EQ(grown.definition().cell.a_angstrom, 3.01);
  EXPECT_EQ(grown.definition().hkl.back(), (Hkl{0, 0, 4}));
  // The six equivalents are ±4 along each of the three axes.
  EXPECT_EQ(grown.definition().multiplicity.back(), 6u);
  EXPECT_EQ(grown.contributions().arrays(), profiles::OwnedCwContributions::neutral(15).arrays());
  EXPECT_EQ(grown.domain(), phase.domain());

  // Regenerating at the present cell must change nothing: the lists of added and removed
  // reflections are empty and the result equals the source phase.
  const auto unchanged = phase.regenerate_lattice_at_cell(phase.definition().cell);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->second.added_reflection_ids.empty());
  EXPECT_TRUE(unchanged->second.removed_reflection_ids.empty());
  EXPECT_EQ(unchanged->second.preserved_reflection_count, 14u);
  EXPECT_EQ(unchanged->first, phase);

  // 3.4 lies above the upper limit of 3.3 given to cubic_phase, so the call fails instead of
  // extending the domain.
  const auto outside = phase.regenerate_lattice_at_cell({3.4, 3.4, 3.4, 90, 90, 90});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), Kind::Lattice);
  const auto fixed = nacl_phase().regenerate_lattice_at_cell({5.7, 5.7, 5.7, 90, 90, 90});
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "fixed Rietveld phases cannot regenerate topology");
}

// P1 without Friedel merging: a = 8 Å lists h from −10 to 10; at a = 0.7 Å
// (d < λ/2 for every h ≠ 0) only the 0,k,l reflections of b = c = 1.6 Å
// stay.
TEST(RietveldRegeneration, RemovedIdentifiersAreInByteOrder) {
  const UnitCell cell{8.0, 1.6, 1.6, 90, 90, 90};
  auto parameterization = LatticeParameterization::create(group_of("P 1"), cell).value();
  // P 1 ties no cell parameters together, so the bounds have six entries, lengths before angles.
  // The range for a has to hold both cells used here, 8.0 and 0.7.
  auto bounds = LatticeBounds::create(parameterization, {0.65, 1.55, 1.55, 89.9, 89.9, 89.9},
                                      {8.2, 1.65, 1.65, 90.1, 90.1, 90.1})
                    .value();
  // The parameterization is moved from here, so the bounds, which are built from it, must be
  // created earlier.
  auto domain = LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), kLambda, {10.0, 170.0},
                                                1.0, false, 1'000'000, 1.0)
                    .value();
  // The cubic definition supplies the atom; its cell and space group are replaced so that they
  // agree with the P 1 domain.
  auto definition = cubic_definition(8.0);
  definition.cell = cell;
  definition.space_group = group_of("P 1");
  const auto phase = RietveldPhase::from_lattice_domain(id("p1"), "triclinic", {id("Fe1")}, definition, domain);
  ASSERT_TRUE(phase) << failure(phase);
  // Half the wavelength is 0.75 Å. With right angles, d is at most a / |h|, so at a = 0.7 Å a
  // reflection with h ≠ 0 is out of reach.
  const auto shrunk = phase->regenerate_lattice_at_cell({0.7, 1.6, 1.6, 90, 90, 90});
  ASSERT_TRUE(shrunk) << failure(shrunk);
  const auto& removed = shrunk->second.removed_reflection_ids;
  EXPECT_TRUE(std::ranges::is_sorted(removed));
  // Returns the position of an identifier, or the size of the list if it is absent. The two
  // ASSERT_LT lines therefore prove presence before positions are compared.
  const auto at = [&](const char* text) {
    return std::ranges::find(removed, std::string(text)) - removed.begin();
  };
  ASSERT_LT(at("hkl:10,0,0"), std::ssize(removed));
  ASSERT_LT(at("hkl:1,0,0"), std::ssize(removed));
  // Identifiers sort as text and not as numbers: '-' comes before '1', and "10" comes before "2"
  // because '1' is less than '2'. Sorting by index value would break the second check.
  EXPECT_LT(at("hkl:-1,0,0"), at("hkl:1,0,0"));
  EXPECT_LT(at("hkl:10,0,0"), at("hkl:2,0,0"));
  EXPECT_TRUE(shrunk->second.added_reflection_ids.empty());
  // Each old reflection is counted once, either as preserved or as removed.
  EXPECT_EQ(shrunk->second.preserved_reflection_count + removed.size(), phase->reflection_count());
  for (const auto& hkl : shrunk->first.definition().hkl) EXPECT_EQ(hkl[0], 0);
}

TEST(RietveldRestart, CorrectionIdentity) {
  using Model = IntegratedIntensityCorrectionModel;
  const struct {
    Model a;
    Model b;
    bool matches;
  } cases[] = {
      {Model::neutral(), Model::neutral(), false},
      {Model::bragg_brentano_unpolarized_lp(1.5), Model::bragg_brentano_unpolarized_lp(1.6), true},
      {Model::bragg_brentano_unpolarized_lp(1.5), Model::bragg_brentano_polarized_lp(1.5, 0.5), false},
      {Model::bragg_brentano_polarized_lp(1.5, 0.5), Model::bragg_brentano_polarized_lp(1.6, 0.5), true},
      {Model::bragg_brentano_polarized_lp(1.5, 0.5), Model::bragg_brentano_polarized_lp(1.5, 0.5000000000000001),
       false},
      {Model::constant_wavelength_neutron_lorentz(1.5), Model::constant_wavelength_neutron_lorentz(2.0), true},
      {Model::constant_wavelength_neutron_lorentz(1.5), Model::neutral(), false},
      {Model::time_of_flight_neutron_lorentz(90.0), Model::time_of_flight_neutron_lorentz(90.0), true},
      {Model::time_of_flight_neutron_lorentz(0.0), Model::time_of_flight_neutron_lorentz(-0.0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correction_identity_matches(c.a, c.b), c.matches) << c.a.name() << " / " << c.b.name();
  }
}

TEST(RietveldRestart, SamplePhysicsIdentity) {
  using M = RietveldSamplePhysicsModel;
  const M size{IsotropicSize{100.0, 0.9}};
  const M march{MarchDollase{0.8, {0.0, 0.0, 1.0}}};
  const M strain{IsotropicMicrostrain{1e-3}};
  EXPECT_TRUE(sample_physics_model_identity_matches(size, M{IsotropicSize{250.0, 0.9}}));
  // The second value is a fixed setting and is compared exactly, so the next double above 0.9
  // already fails. The first value is refined and may go from 100 to 250.
  EXPECT_FALSE(sample_physics_model_identity_matches(size, M{IsotropicSize{100.0, 0.9000000000000001}}));
  EXPECT_TRUE(sample_physics_model_identity_matches(march, M{MarchDollase{1.2, {0.0, 0.0, 1.0}}}));
  // The axis is compared by bits. An ordinary == would treat 0.0 and -0.0 as equal and let this
  // pair through.
  EXPECT_FALSE(sample_physics_model_identity_matches(march, M{MarchDollase{0.8, {0.0, -0.0, 1.0}}}));
  EXPECT_TRUE(sample_physics_model_identity_matches(strain, M{IsotropicMicrostrain{5e-3}}));
  // Both hold 1e-3, so it is the kind of model that decides.
  EXPECT_FALSE(sample_physics_model_identity_matches(strain, M{IsotropicLorentzianMicrostrain{1e-3}}));
  // Composites are compared member by member under the same rules, so a refined size may differ
  // inside one too. Order and length count, as the next two checks show.
  EXPECT_TRUE(sample_physics_model_identity_matches(M{SamplePhysicsComposite{{size, march}}},
                                                    M{SamplePhysicsComposite{{M{IsotropicSize{5.0, 0.9}}, march}}}));
  EXPECT_FALSE(sample_physics_model_identity_matches(M{SamplePhysicsComposite{{size, march}}},
                                                     M{SamplePhysicsComposite{{march, size}}}));
  EXPECT_FALSE(sample_physics_model_identity_matches(M{SamplePhysicsComposite{{size}}},
                                                     M{SamplePhysicsComposite{{size, size}}}));
}

TEST(RietveldRestart, DomainIdentity) {
  const auto domain = cubic_domain(3.0, 2.9, 3.3);
  const auto moved = cubic_domain(3.0, 2.9, 3.3, 1.6);
  EXPECT_TRUE(reflection_domain_identity_matches(std::nullopt, std::nullopt));
  EXPECT_FALSE(reflection_domain_identity_matches(domain, std::nullopt));
  EXPECT_FALSE(reflection_domain_identity_matches(std::nullopt, domain));
  EXPECT_TRUE(reflection_domain_identity_matches(domain, moved));
  // This domain differs from the first in its last argument as well, but the check above shows
  // that this alone does no harm. The upper limit of 3.4 against 3.3 is what fails.
  EXPECT_FALSE(reflection_domain_identity_matches(domain, cubic_domain(3.0, 2.9, 3.4, 1.6)));
}

using PhaseChange = std::function<engine::StructuralPhaseDefinition(engine::StructuralPhaseDefinition)>;

// Builds a fixed phase from the rock salt definition after applying one change, so that each table
// row below differs from the base in a single respect.
RietveldPhase changed_nacl(const PhaseChange& change, const char* phase_id = "nacl",
                           std::vector<model::RecordId> site_ids = nacl_site_ids()) {
  auto definition = change(nacl_definition());
  // The count is taken after the change, so the contributions fit the altered list, and before the
  // call, because definition is moved in the same argument list.
  const std::size_t n = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(id(phase_id), "renamed", std::move(site_ids), std::move(definition),
                                                profiles::OwnedCwContributions::neutral(n));
  EXPECT_TRUE(phase) << failure(phase);
  return std::move(*phase);
}

// Each row is compared twice with the base. The last argument of
// restart_compatible_with_wavelength says whether a different wavelength is tolerated; other
// differences in fixed settings fail either way.
TEST(RietveldRestart, FixedPhasesCompareTheirFixedSettings) {
  using Model = IntegratedIntensityCorrectionModel;
  using Definition = engine::StructuralPhaseDefinition;
  const auto base = nacl_phase();
  const struct {
    const char* label;
    RietveldPhase other;
    bool compatible;
    bool compatible_with_wavelength;
  } cases[] = {
      {"refinable values differ",
       changed_nacl([](Definition d) {
         // Cell, coordinates, occupancies, displacements and scale are what a refinement moves, so
         // they may differ together without blocking a restart.
         d.cell = {5.7, 5.7, 5.7, 90, 90, 90};
         d.fractional_xyz[1] = {0.5, 0.5, 0.49};
         d.occupancy = {0.9, 1.0};
         d.u_iso_angstrom2 = {0.01, 0.02};
         d.scale = 7.0;
         return d;
       }),
       true, true},
      {"phase ID", changed_nacl(std::identity{}, "salt"), false, false},
      {"site IDs in another order", changed_nacl(std::identity{}, "nacl", {id("Cl1"), id("Na1")}), false, false},
      {"space group", changed_nacl([](Definition d) { d.space_group = group_of("F -4 3 m"); return d; }), false, false},
      {"anisotropic mask", changed_nacl([](Definition d) { d.anisotropic_mask[0] = true; return d; }), false, false},
      {"U_aniso", changed_nacl([](Definition d) { d.u_aniso_cif_angstrom2[1][3] = 1e-4; return d; }), false, false},
      {"species", changed_nacl([](Definition d) { d.scattering_species[0] = "K"; return d; }), false, false},
      {"offsets", changed_nacl([](Definition d) {
         d.scattering_real_offset = {0.0, 0.0};
         d.scattering_imag_offset = {0.0, 0.0};
         return d;
       }),
       false, false},
      {"coordinate tolerance one bit off",
       changed_nacl([](Definition d) { d.coordinate_tolerance = 1.0000000000000002e-4; return d; }), false, false},
      {"scattering model",
       changed_nacl([](Definition d) { d.scattering_model = engine::ScatteringModel::xray_non_resonant; return d; }),
       false, false},
      {"correction wavelength",
       changed_nacl([](Definition d) {
         // The one row whose two results differ: the kind of correction is the same and just its
         // wavelength has changed, so the flag decides.
         d.correction_model = Model::constant_wavelength_neutron_lorentz(1.6);
         return d;
       }),
       false, true},
      {"neutral correction", changed_nacl([](Definition d) { d.correction_model = Model::neutral(); return d; }), false,
       false},
      {"reordered reflections", changed_nacl([](Definition d) {
         // Indices and multiplicities are swapped together, so the list describes the same
         // reflections and its order is the sole difference. Order matters because fixed phases
         // are compared position by position.
         std::swap(d.hkl[0], d.hkl[1]);
         std::swap(d.multiplicity[0], d.multiplicity[1]);
         return d;
       }),
       false, false},
      {"multiplicity", changed_nacl([](Definition d) { d.multiplicity[4] = 16; return d; }), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.restart_compatible_with_wavelength(c.other, false), c.compatible) << c.label;
    EXPECT_EQ(base.restart_compatible_with_wavelength(c.other, true), c.compatible_with_wavelength) << c.label;
  }

  // A Lorentz-polarisation correction against a neutral one, either way.
  const auto lp = changed_nacl(
      [](Definition d) { d.correction_model = Model::bragg_brentano_polarized_lp(kLambda, 0.5); return d; });
  const auto neutral = changed_nacl([](Definition d) { d.correction_model = Model::neutral(); return d; });
  // Both directions are tried because the comparison must be symmetric, and both flags because a
  // tolerated wavelength must not excuse another kind of correction.
  for (const bool flag : {false, true}) {
    EXPECT_FALSE(lp.restart_compatible_with_wavelength(neutral, flag));
    EXPECT_FALSE(neutral.restart_compatible_with_wavelength(lp, flag));
    EXPECT_TRUE(neutral.restart_compatible_with_wavelength(neutral, flag));
  }

  // Sample physics: a model on one side only fails; refined values may differ.
  const auto sized = base.replace_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{100.0, 0.9}});
  EXPECT_FALSE(base.restart_compatible_with_wavelength(sized, true));
  EXPECT_FALSE(sized.restart_compatible_with_wavelength(base, true));
  EXPECT_TRUE(sized.restart_compatible_with_wavelength(
      base.replace_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{400.0, 0.9}}), false));
  // The refined size is equal this time, yet the fixed second value, 1.0 against 0.9, rules the
  // pair out.
  EXPECT_FALSE(sized.restart_compatible_with_wavelength(
      base.replace_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{100.0, 1.0}}), false));

  // U_aniso holding NaN never matches, not even itself.
  const auto nan_aniso = changed_nacl([](Definition d) {
    // U_aniso is compared by value, where NaN is unequal to itself. A comparison by bits, as used
    // for the march axis, would accept this pair.
    d.u_aniso_cif_angstrom2[0][0] = std::numeric_limits<double>::quiet_NaN();
    return d;
  });
  EXPECT_FALSE(nan_aniso.restart_compatible_with_wavelength(nan_aniso, true));
}

TEST(RietveldRestart, DynamicPhasesCompareTheirDomains) {
  const auto phase = cubic_phase(3.0, 2.9, 3.3);
  // Another cell and another reflection list under the same domain.
  const auto grown = phase.with_definition(cubic_definition(3.2)).value();
  // Guards the premise of the next check: at a = 3.2 the limit is 18.2 instead of 16, so the lists
  // differ. Unlike fixed phases, phases with a domain may differ in their reflections.
  ASSERT_NE(grown.reflection_count(), phase.reflection_count());
  EXPECT_TRUE(phase.restart_compatible_with_wavelength(grown, false));

  // The wavelength belongs to the domain here, so the flag governs it just as it does for the
  // correction of a fixed phase.
  const auto other_wavelength = phase.with_wavelength(1.6).value();
  EXPECT_FALSE(phase.restart_compatible_with_wavelength(other_wavelength, false));
  EXPECT_TRUE(phase.restart_compatible_with_wavelength(other_wavelength, true));
  EXPECT_TRUE(other_wavelength.restart_compatible_with_wavelength(phase, true));

  // Same identifier, site and cell as phase, so the upper bound of 3.4 alone makes the two
  // incompatible.
  const auto other_bounds = RietveldPhase::from_lattice_domain(id("iron"), "iron", {id("Fe1")}, cubic_definition(3.0),
                                                               cubic_domain(3.0, 2.9, 3.4))
                                .value();
  EXPECT_FALSE(phase.restart_compatible_with_wavelength(other_bounds, true));

  // One dynamic and one fixed phase of the same reflections.
  auto definition = phase.definition();
  // The definition is passed as a copy. Moving it would be wrong, since the next argument reads
  // its hkl and the order of evaluation is not fixed.
  const auto fixed = RietveldPhase::new_with_site_ids(id("iron"), "iron", {id("Fe1")}, definition,
                                                      profiles::OwnedCwContributions::neutral(definition.hkl.size()))
                         .value();
  // A domain on one side only never matches, even though the definitions are equal.
  EXPECT_FALSE(phase.restart_compatible_with_wavelength(fixed, true));
  EXPECT_FALSE(fixed.restart_compatible_with_wavelength(phase, true));
}

}  // namespace
}  // namespace velkarinth::workflows
