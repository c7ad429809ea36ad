// The stored joint TOF geometry analyses of a project and their rules, in
// order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "project_fixtures.hpp"
#include "project_state_cases.hpp"
#include "tof_geometry_problems.hpp"
#include "tof_multibank_test_support.hpp"
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"

namespace velkarinth::workflows {
namespace {

using project_fixtures::validation_outcome;
using namespace tof_multibank_test;
namespace problems = tof_geometry_problems;
using P = profiles::TofInstrumentParameter;

// Both test phases use the same site definition, so they differ only in the cell and the group
// number passed in.
engine::StructuralPhaseDefinition definition(const UnitCell& cell, std::int32_t group) {
  return project_fixtures::lanthanum_site_definition(cell, group);
}

// Histograms b1 and b2 (the two test banks, phases cub then tet) and a third,
// b3, that no analysis uses; analysis "joint" refines the cubic cell with
// ZERO of b1.
TofMultiBankGeometryProjectState project_state() {
  // Phases are added as cub then tet, the order in which the banks hold them. The histogram phase
  // lists below repeat it, because validation compares the order and not just the set.
  auto project = project_fixtures::empty_project(id("joint-project"), "joint TOF");
  project.phases.push_back({id("cub"), "phase cub", definition(cubic_phase().cell, 221), {}});
  project.phases.push_back({id("tet"), "phase tet", definition(tetragonal_phase().cell, 123), {}});
  TofMultiBankGeometryInput input;
  input.banks = two_banks().banks;
  for (const auto& bank : input.banks) {
    // Instrument and pattern are copied from the bank itself. Validation compares them exactly, so
    // values that were merely close would make the base state invalid.
    project.tof_histograms.push_back({bank.bank_id, "bank " + bank.bank_id.text(),
                                      value_of(model::TofExperimentRecord::create(bank.input.instrument)),
                                      bank.input.pattern, {id("cub"), id("tet")}});
  }
  // A copy of the b2 histogram under a new ID. Being unused, it shows that histograms outside any
  // analysis are allowed.
  project.tof_histograms.push_back(project.tof_histograms.back());
  project.tof_histograms.back().histogram_id = id("b3");
  // Only the cubic cell is refined. The tetragonal phase stays in the banks and the project, so a
  // refined phase list may be shorter than the phase list of the banks.
  input.lattice_phases = {cubic_phase()};
  input.instrument_models = {value_of(TofBankInstrumentModel::create(id("b1"), {{P::Zero, -10.0, 10.0}}))};
  // The project is moved into the state, so everything that needs it has to be done above this
  // line.
  TofMultiBankGeometryProjectState state{std::move(project), {}};
  state.analyses.push_back({id("joint"), std::move(input), problems::options(2, 1, 0.0, 0.1, 4), std::nullopt});
  return state;
}

TEST(TofMultiBankGeometryProjectState, RulesInOrder) {
  const auto base = project_state();
  EXPECT_EQ(validation_outcome(base), "valid");
  auto empty = base;
  // A project without joint analyses is valid, so the rules on banks and histograms apply per
  // analysis.
  empty.analyses.clear();
  EXPECT_EQ(validation_outcome(empty), "valid");

  // Builds a checkpoint of the starting point: the state is restored without an earlier checkpoint
  // and stored with an empty history, so its counts agree with zero completed iterations.
  const auto checkpoint = [](const TofMultiBankGeometryAnalysis& analysis) {
    const auto state = value_of(restore_state(analysis.input, analysis.options, nullptr));
    return checkpoint_from_state(analysis.input, state.states, state.cells, state.instruments, {});
  };
  // The cases follow the order of the rules. Where a case breaks two of them, the expected message
  // is that of the earlier rule.
  project_fixtures::expect_state_cases<TofMultiBankGeometryProjectState>(base, {
      {"a checkpoint", [&](auto& s) { s.analyses[0].checkpoint = checkpoint(s.analyses[0]); }, nullptr},
      {"the project record", [](auto& s) { s.project.name = " "; }, "project label must not be empty"},
      {"the input", [](auto& s) { s.analyses[0].input.instrument_models.clear(); },
       "multi-bank TOF instrument refinement requires at least one selected bank"},
      {"Le Bail options before any lookup",
       [](auto& s) {
         // The options are made invalid and the histograms removed. The message about the options
         // shows that they are checked before b1 is looked up.
         s.analyses[0].options.lebail.cycles = 0;
         s.project.tof_histograms.clear();
       },
       "invalid TOF Le Bail options"},
      {"geometry options", [](auto& s) { s.analyses[0].options.unresolved_correlation = 2.0; },
       "invalid joint TOF geometry options"},
      {"the checkpoint",
       [&](auto& s) {
         // One completed iteration is claimed while the history is still empty, which is the
         // disagreement in counts that must be refused.
         auto stored = checkpoint(s.analyses[0]);
         stored.completed_iterations = 1;
         s.analyses[0].checkpoint = std::move(stored);
       },
       "joint TOF geometry checkpoint counts differ from the request"},
      {"a repeated analysis ID", [](auto& s) { s.analyses.push_back(s.analyses[0]); },
       "duplicate joint TOF analysis joint"},
      {"the first of two invalid",
       [](auto& s) {
         // The copy is taken first, so it keeps valid options but repeats the ID "joint". The
         // damping error of analysis 0 wins, which means an analysis is checked in full before the
         // next one's ID.
         s.analyses.push_back(s.analyses[0]);
         s.analyses[0].options.geometry_damping = -1.0;
       },
       "invalid joint TOF geometry options"},
      {"a histogram in two analyses",
       [](auto& s) {
         // The ID is changed so that the duplicate-ID rule passes. The two analyses then share
         // both banks, and b1 is named because it comes first.
         s.analyses.push_back(s.analyses[0]);
         s.analyses[1].analysis_id = id("second");
       },
       "TOF histogram b1 belongs to multiple joint analyses"},
      {"an unknown histogram", [](auto& s) { s.project.tof_histograms[1].histogram_id = id("b9"); },
       "unknown TOF histogram b2"},
      {"another instrument",
       [](auto& s) {
         // One instrument value moves by a single rounding step, which is enough to count as a
         // different instrument.
         auto values = s.project.tof_histograms[0].experiment.instrument().values();
         values[1] = std::nextafter(values[1], 0.0);
         s.project.tof_histograms[0].experiment =
             value_of(model::TofExperimentRecord::create(value_of(profiles::TofInstrument::from_values(values))));
       },
       "joint TOF bank state differs from histogram b1"},
      {"another pattern",
       [](auto& s) {
         // A single observed value changes while the time axis, uncertainties, mask and background
         // are kept. Histogram b1 still matches, so the message names b2.
         const auto& p = s.project.tof_histograms[1].pattern;
         auto observed = *p.observed_y();
         observed[7] += 1.0;
         s.project.tof_histograms[1].pattern = value_of(
             model::TofPatternRecord::create(p.tof_us(), observed, p.uncertainty(), p.mask(), p.background_y()));
       },
       "joint TOF bank state differs from histogram b2"},
      {"phases in another order", [](auto& s) { s.project.tof_histograms[0].phase_ids = {id("tet"), id("cub")}; },
       "joint TOF phase order differs from histogram b1"},
      {"a phase name", [](auto& s) { s.project.phases[1].name = "tetragonal"; },
       "joint TOF phase state differs for tet"},
      {"a lattice cell one ulp off in alpha",
       [](auto& s) { s.project.phases[0].definition.cell.alpha_deg = std::nextafter(90.0, 91.0); },
       "joint TOF lattice state differs from project phase cub"},
  });

  // A project phase whose cell its own group does not describe: the lattice
  // error.
  auto state = base;
  // Group 221 needs a = b = c, and only c is changed, so the parameterization cannot express the
  // cell. This differs from the last case above, where the cells merely disagree.
  state.project.phases[0].definition.cell.c_angstrom = 4.5;
  const auto refused = state.validate();
  ASSERT_FALSE(refused);
  // The error is nested: the project error wraps a geometry error, whose own kind identifies the
  // lattice as the cause.
  ASSERT_EQ(refused.error().kind(), TofMultiBankProjectError::Kind::Geometry);
  EXPECT_EQ(refused.error().geometry_error()->kind(), TofMultiBankGeometryError::Kind::Lattice);
}

}  // namespace
}  // namespace velkarinth::workflows
