/*
 * Tests the rules that ProjectRecord::validate applies across a whole project: labels, unique IDs,
 * phase references, providers and metadata keys. A builder makes one project that passes; each
 * case takes a fresh copy, damages it and compares the resulting message. Because the project is
 * an aggregate whose members can be changed freely after its parts were created, its validity is
 * established by calling validate and not by construction. The last test covers equality through
 * the nested parts.
 */
#include "model/project_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "crystallography/space_group_lookup.hpp"

namespace velkarinth::model {
namespace {

// Dereferences without a check, so it may only be given text that is a valid ID.
RecordId id(const char* text) { return *RecordId::create(text); }

// The arrays run in parallel: hkl pairs with multiplicity, where the cubic family {1,1,1} has 8
// members and {2,2,0} has 12, and the site arrays hold one entry each for the single site. The two
// offset arrays may stay empty.
engine::StructuralPhaseDefinition silicon() {
  return engine::StructuralPhaseDefinition{
      .cell = {5.431020511, 5.431020511, 5.431020511, 90.0, 90.0, 90.0},
      .space_group = crystallography::space_group_by_number(227)->space_group,
      .hkl = {{1, 1, 1}, {2, 2, 0}},
      .multiplicity = {8, 12},
      .fractional_xyz = {{0.125, 0.125, 0.125}},
      .occupancy = {1.0},
      .u_iso_angstrom2 = {0.0059},
      .anisotropic_mask = {false},
      .u_aniso_cif_angstrom2 = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      .scattering_species = {"Si"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::xray_non_resonant,
      .correction_model = {},
  };
}

// The cases below index into this layout: phases "si" and "si.2", one constant-wavelength
// histogram "h1" that refers to both, and one time-of-flight histogram "t1" that refers to "si"
// only. Changing it means going through those cases again.
ProjectRecord valid_project() {
  // Used for both the instrument and the radiation; if they differed, create would fail and the
  // dereference below would have no record to read.
  const double lambda = 1.5405929;
  ProjectRecord project{.project_id = id("proj-1"),
                        .revision = 3,
                        .name = "Round robin",
                        .histograms = {},
                        .tof_histograms = {},
                        .phases = {},
                        .metadata = {}};
  // The "strain" requirement in version 1 is what the repeated-provider case adds a second time.
  project.phases.push_back({id("si"), "Silicon", silicon(), {*ProviderRequirement::create("strain", "1")}});
  project.phases.push_back({id("si.2"), "Silicon again", silicon(), {}});
  project.histograms.push_back(
      {id("h1"), "Lab",
       *ExperimentRecord::create({lambda, 0.004, -0.002, 0.0012, 0.018, 0.011},
                                 Radiation::monochromatic(RadiationProbe::xray, lambda), std::nullopt, {}),
       *PatternRecord::create({20.0, 20.01, 20.02}), {id("si"), id("si.2")}});
  profiles::TofInstrument::Coefficients tof{};
  tof[1] = 22585.0;
  project.tof_histograms.push_back({id("t1"), "Bank 2",
                                    *TofExperimentRecord::create(*profiles::TofInstrument::from_values(tof)),
                                    *TofPatternRecord::create({1000.0, 1001.0}), {id("si")}});
  // An empty value under a proper key is part of the valid project, since only the keys must not
  // be blank.
  project.metadata["owner"] = "";
  return project;
}

std::string outcome(const ProjectRecord& project) {
  const auto valid = project.validate();
  return valid ? std::string("valid") : valid.error().message();
}

TEST(ProjectRecord, RulesInOrder) {
  EXPECT_EQ(outcome(valid_project()), "valid");
  // The first member only labels a failure in the test output; the function makes the damage and
  // the last member is the message expected for it.
  const struct {
    const char* what;
    std::function<void(ProjectRecord&)> change;
    const char* message;
  } cases[] = {
      {"project label", [](ProjectRecord& p) { p.name = " \u3000 "; }, "project label must not be empty"},
      {"project label first", [](ProjectRecord& p) { p.name = ""; p.phases[0].name = ""; },
       "project label must not be empty"},
      {"phase label", [](ProjectRecord& p) { p.phases[1].name = std::string(2, '\t'); }, "phase label must not be empty"},
      {"phase definition", [](ProjectRecord& p) { p.phases[0].definition.scattering_species.clear(); },
       "all structural site arrays must have the same site count"},
      {"duplicate phase", [](ProjectRecord& p) { p.phases[1].phase_id = id("si"); }, "duplicate phase ID si"},
      {"repeated provider",
       [](ProjectRecord& p) { p.phases[0].required_providers.push_back(*ProviderRequirement::create("strain", "1")); },
       "phase si repeats provider strain"},
      {"histogram label", [](ProjectRecord& p) { p.histograms[0].name = ""; }, "histogram label must not be empty"},
      {"unknown phase", [](ProjectRecord& p) { p.histograms[0].phase_ids.push_back(id("quartz")); },
       "histogram h1 references unknown phase quartz"},
      {"repeated phase", [](ProjectRecord& p) { p.histograms[0].phase_ids.push_back(id("si.2")); },
       "histogram h1 repeats phase si.2"},
      {"duplicate CW histogram", [](ProjectRecord& p) { p.histograms.push_back(p.histograms[0]); },
       "duplicate histogram ID h1"},
      {"TOF label", [](ProjectRecord& p) { p.tof_histograms[0].name = "  "; }, "TOF histogram label must not be empty"},
      {"TOF reuses a CW ID", [](ProjectRecord& p) { p.tof_histograms[0].histogram_id = id("h1"); },
       "duplicate histogram ID h1"},
      {"TOF phase reference", [](ProjectRecord& p) { p.tof_histograms[0].phase_ids.push_back(id("si")); },
       "histogram t1 repeats phase si"},
      {"metadata key", [](ProjectRecord& p) { p.metadata["   "] = "x"; }, "metadata keys must not be empty"},
      {"CW before TOF", [](ProjectRecord& p) { p.histograms[0].name = ""; p.tof_histograms[0].name = ""; },
       "histogram label must not be empty"},
  };
  for (const auto& c : cases) {
    // A fresh project for each case keeps the changes from piling up, as an earlier fault would
    // otherwise mask a later one.
    auto project = valid_project();
    c.change(project);
    // Several cases break two rules and so fix the order. Renaming the second phase to "si" also
    // leaves the reference to "si.2" dangling, yet the duplicate phase is reported, so phases are
    // checked before histograms. Giving the time-of-flight histogram the ID "h1" is a duplicate
    // too: both histogram lists share one set of IDs.
    EXPECT_EQ(outcome(project), c.message) << c.what;
  }

  // One provider in two versions is allowed, as are empty metadata values.
  auto project = valid_project();
  // A repeat means the same ID and the same version, though the message for it names only the ID.
  project.phases[0].required_providers.push_back(*ProviderRequirement::create("strain", "2"));
  project.metadata["note"] = "";
  EXPECT_EQ(outcome(project), "valid");
}

TEST(ProjectRecord, EqualityByValue) {
  EXPECT_EQ(valid_project(), valid_project());
  auto other = valid_project();
  other.revision = 4;
  EXPECT_FALSE(other == valid_project());
  // Restores the revision, so that the missing phase reference is the only difference in the next
  // comparison.
  other = valid_project();
  other.histograms[0].phase_ids.pop_back();
  EXPECT_FALSE(other == valid_project());
  // A record holding a NaN is unequal to itself.
  auto with_nan = valid_project();
  with_nan.phases[0].definition.occupancy[0] = std::numeric_limits<double>::quiet_NaN();
  // Both sides are the same object, so a shortcut on identity or a bytewise comparison would call
  // them equal; comparing the doubles by value does not.
  EXPECT_FALSE(with_nan == with_nan);
}

}  // namespace
}  // namespace velkarinth::model
