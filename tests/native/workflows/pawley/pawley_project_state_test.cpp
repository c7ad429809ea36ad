/*
 * Builds one project state that passes validation, breaks it in one way at a time and compares the
 * text from validate() with the expected text. The state holds the same facts twice, in the shared
 * project and in the Pawley analysis with its checkpoint, so many cases alter one copy and leave
 * the other alone. Both copies are built from the same constants and the same input, which is what
 * makes the unchanged state valid. Cases that expect "ok" mark what validation tolerates.
 */
#include "workflows/pawley/pawley_project_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "project_fixtures.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

const crystallography::UnitCell kTungsten{3.165, 3.165, 3.165, 90, 90, 90};

model::RecordId id(const char* text) { return value_of(model::RecordId::create(text)); }

// One reflection and one atom at the origin, so the reflection arrays and the atom arrays have one
// entry each. Multiplicity 12 belongs to 110 in a cubic cell: three places for the zero times four
// sign choices. Only the cell is a parameter, so a case can change it and keep the rest equal.
engine::StructuralPhaseDefinition tungsten(const crystallography::UnitCell& cell) {
  return engine::StructuralPhaseDefinition{
      .cell = cell,
      .space_group = group_of("I m -3 m"),
      .hkl = {{1, 1, 0}},
      .multiplicity = {12},
      .fractional_xyz = {{0.0, 0.0, 0.0}},
      .occupancy = {1.0},
      .u_iso_angstrom2 = {0.003},
      .anisotropic_mask = {false},
      .u_aniso_cif_angstrom2 = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      .scattering_species = {"W"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::xray_non_resonant,
      .correction_model = {},
  };
}

const profiles::ConstantWavelengthInstrument kInstrument = instrument_of(0.004, -0.002, 0.003, 0.02, 0.004);

// The domain limits repeat the grid limits, 35° and 95°. W takes its reflections from a cell and a
// space group, while X is given by a peak position at 50° and an intensity, with no cell passed
// in.
PawleyInput analysed_input() {
  const std::vector<double> x = grid(35.0, 95.0, 0.05);
  auto lattice = value_of(PawleyPhase::from_domain("W", domain_of("I m -3 m", kTungsten, {35.0, 95.0})));
  return input_of(pattern_of(x, std::vector<double>(x.size(), 5.0)), kInstrument,
                  {lattice, fixed_phase("X", {50.0}, {10.0})});
}

PawleyProjectState valid_state() {
  const PawleyInput input = analysed_input();
  auto project = project_fixtures::empty_project(id("pawley-project"), "Tungsten");
  project.phases.push_back({id("W"), "Tungsten", tungsten(kTungsten), {}});
  project.phases.push_back({id("X"), "Unknown", tungsten(kTungsten), {}});
  // Instrument, pattern and phase order (W before X) repeat those of the input; the cases below
  // make them differ.
  project.histograms.push_back(
      {id("h1"), "Lab",
       value_of(model::ExperimentRecord::create(
           kInstrument, model::Radiation::monochromatic(model::RadiationProbe::xray, kCuKa1), std::nullopt, {})),
       input.pattern, {id("W"), id("X")}});
  const PawleyOptions options = options_of(PawleySolverKind::Dense);
  CwPawleyCheckpoint checkpoint = fresh_checkpoint(input, options, packed(input), true);
  // These values are made up, so the valid case also shows that validation does not compare them
  // with the χ² of the input.
  checkpoint.chi_square_history = {3.0, 2.0, 1.0};
  return PawleyProjectState{std::move(project), {PawleyAnalysis{"h1", input, options, std::move(checkpoint)}}};
}

TEST(PawleyProjectState, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(PawleyProjectState&)> change;
    std::string message;
  };
  // Messages are compared whole, so a change must break its own rule without tripping another that
  // is reported first. The history cases show the limits: {3.0} passes, {3.0, 3.0} and {3.0, 4.0}
  // do not, so successive χ² values must fall strictly.
  const std::vector<Case> cases = {
      {"valid", [](PawleyProjectState&) {}, "ok"},
      {"no analyses", [](PawleyProjectState& s) { s.analyses.clear(); }, "ok"},
      {"no checkpoint", [](PawleyProjectState& s) { s.analyses[0].checkpoint.reset(); }, "ok"},
      {"project", [](PawleyProjectState& s) { s.project.name = " "; }, "project label must not be empty"},
      {"input", [](PawleyProjectState& s) { s.analyses[0].input.phases[1].id = "a/b"; },
       "invalid or duplicate phase identity"},
      {"controls", [](PawleyProjectState& s) { s.analyses[0].options.damping = 0.0; }, "invalid Pawley controls"},
      {"history one", [](PawleyProjectState& s) { s.analyses[0].checkpoint->chi_square_history = {3.0}; }, "ok"},
      {"history equal", [](PawleyProjectState& s) { s.analyses[0].checkpoint->chi_square_history = {3.0, 3.0}; },
       "stale or corrupt Pawley analysis checkpoint"},
      {"history rising", [](PawleyProjectState& s) { s.analyses[0].checkpoint->chi_square_history = {3.0, 4.0}; },
       "stale or corrupt Pawley analysis checkpoint"},
      {"checkpoint options",
       [](PawleyProjectState& s) { s.analyses[0].checkpoint->options.use_uncertainty = false; },
       "stale or corrupt Pawley analysis checkpoint"},
      {"checkpoint damping", [](PawleyProjectState& s) { s.analyses[0].checkpoint->damping = kInf; },
       "stale or corrupt Pawley analysis checkpoint"},
      {"checkpoint free", [](PawleyProjectState& s) { s.analyses[0].checkpoint->free.pop_back(); },
       "free vector length 4 does not match expected length 5"},
      {"duplicate", [](PawleyProjectState& s) { s.analyses.push_back(s.analyses[0]); },
       "duplicate Pawley histogram analysis"},
      {"owner", [](PawleyProjectState& s) { s.analyses[0].histogram_id = "h2"; }, "unknown Pawley histogram owner"},
      {"pattern",
       [](PawleyProjectState& s) {
         // Rebuilds the shared pattern on the same x with one observation raised from 5.0 to 6.0;
         // the copy in the analysis stays at 5.0.
         auto& histogram = s.project.histograms[0];
         std::vector<double> observed = *histogram.pattern.observed_y();
         observed[3] = 6.0;
         histogram.pattern = pattern_of(histogram.pattern.x_deg(), observed);
       },
       "Pawley analysis differs from shared histogram state"},
      {"zero shift -0",
       [](PawleyProjectState& s) {
         engine::PositionCorrection correction;
         // -0.0 equals 0.0 and differs only in its sign bit, so the comparison has to go by value,
         // not by bytes.
         correction.zero_shift_deg = -0.0;
         s.project.histograms[0].experiment = value_of(model::ExperimentRecord::create(
             kInstrument, model::Radiation::monochromatic(model::RadiationProbe::xray, kCuKa1), std::nullopt,
             correction));
       },
       "ok"},
      {"zero shift",
       [](PawleyProjectState& s) {
         engine::PositionCorrection correction;
         // Tiny but not equal to zero: the comparison has no tolerance.
         correction.zero_shift_deg = 1e-300;
         s.project.histograms[0].experiment = value_of(model::ExperimentRecord::create(
             kInstrument, model::Radiation::monochromatic(model::RadiationProbe::xray, kCuKa1), std::nullopt,
             correction));
       },
       "Pawley analysis differs from shared histogram state"},
      {"axial",
       [](PawleyProjectState& s) {
         s.project.histograms[0].experiment = value_of(model::ExperimentRecord::create(
             kInstrument, model::Radiation::monochromatic(model::RadiationProbe::xray, kCuKa1),
             profiles::AxialGeometry{0.01, 0.01}, {}));
       },
       "Pawley analysis differs from shared histogram state"},
      {"instrument",
       [](PawleyProjectState& s) {
         auto instrument = kInstrument;
         instrument.y_width_deg = 0.005;
         s.project.histograms[0].experiment = value_of(model::ExperimentRecord::create(
             instrument, model::Radiation::monochromatic(model::RadiationProbe::xray, kCuKa1), std::nullopt, {}));
       },
       "Pawley analysis differs from shared histogram state"},
      {"cell",
       [](PawleyProjectState& s) {
         crystallography::UnitCell cell = kTungsten;
         // The next double above 90, about 1.4e-14 larger, already counts as a different cell.
         cell.gamma_deg = std::nextafter(90.0, 91.0);
         s.project.phases[0].definition = tungsten(cell);
       },
       "Pawley cell/symmetry differs from shared phase metadata"},
      {"lattice phase not in the project",
       [](PawleyProjectState& s) {
         // The first phase is W. Its id leaves the histogram as well, so no reference to the
         // erased phase remains; W then has no shared cell to be compared with. The last case
         // empties the id list alone and also passes, so the order rule applies only where the
         // histogram lists phases.
         s.project.phases.erase(s.project.phases.begin());
         s.project.histograms[0].phase_ids.clear();
       },
       "ok"},
      {"order",
       [](PawleyProjectState& s) { s.project.histograms[0].phase_ids = {id("X"), id("W")}; },
       "Pawley shared phase order mismatch"},
      {"no order", [](PawleyProjectState& s) { s.project.histograms[0].phase_ids.clear(); }, "ok"},
  };
  for (const Case& c : cases) {
    // A new state for each case, because change() edits it in place and the edits must not carry
    // over.
    PawleyProjectState state = valid_state();
    c.change(state);
    EXPECT_EQ(failure(state.validate()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace velkarinth::workflows
