/*
 * Checks which project states holding TOF Le Bail analyses pass validation, and what is reported
 * for the first rule that breaks. The Project fixture assembles a state that validates, and the
 * table edits it so that one rule is broken, or two at once where their order matters, and
 * compares the message. The last test calls validate() directly and reads the error kind and
 * record id. An analysis has to agree with its histogram on instrument, pattern and phase order,
 * and with the project on phase names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crystallography/space_group_lookup.hpp"
#include "project_fixtures.hpp"
#include "project_state_cases.hpp"
#include "tof_lebail_test_support.hpp"
#include "workflows/tof_lebail/tof_project_state.hpp"

namespace velkarinth::workflows {
namespace {

using project_fixtures::validation_outcome;
using namespace tof_lebail_test;

engine::StructuralPhaseDefinition lab6_definition() {
  return project_fixtures::lanthanum_site_definition({4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0}, 221);
}

// Two TOF histograms on the small bank: "bank-1" sees phases a then b and
// has an analysis; "bank-2" has none.
struct Project {
  TofLeBailProjectState state;

  // The project comes first because the input reads its pattern back from state.project. The
  // instrument, the phase order and the names "phase a" and "phase b" made by the phase helper
  // must also match make_project, or the baseline itself would be rejected.
  Project() : state{make_project(), {}} {
    const auto input = value_of(TofLeBailInput::create(state.project.tof_histograms[0].pattern, small_instrument(),
                                                       {phase("a", {1.3}, {10.0}), phase("b", {1.8}, {5.0})}));
    state.analyses.push_back({id("bank-1"), input, options(2), std::nullopt});
  }

  // Static because it runs in the constructor's initializer list, before state exists.
  static model::ProjectRecord make_project() {
    auto project = project_fixtures::empty_project(id("tof-project"), "TOF");
    project.phases.push_back({id("a"), "phase a", lab6_definition(), {}});
    project.phases.push_back({id("b"), "phase b", lab6_definition(), {}});
    const auto grid = small_grid();
    const auto pattern = value_of(model::TofPatternRecord::create(grid, std::vector<double>(grid.size(), 3.0)));
    const auto experiment = value_of(model::TofExperimentRecord::create(small_instrument()));
    project.tof_histograms.push_back({id("bank-1"), "Bank 1", experiment, pattern, {id("a"), id("b")}});
    project.tof_histograms.push_back({id("bank-2"), "Bank 2", experiment, pattern, {id("b")}});
    return project;
  }
};

TEST(TofLeBailProjectState, RulesInOrder) {
  EXPECT_EQ(validation_outcome(Project().state), "valid");
  Project empty;
  empty.state.analyses.clear();
  EXPECT_EQ(validation_outcome(empty.state), "valid");

  project_fixtures::expect_state_cases<TofLeBailProjectState>(Project().state, {
      {"project record", [](auto& s) { s.project.name = " "; }, "project label must not be empty"},
      {"input", [](auto& s) { s.analyses[0].input.phases.clear(); }, "TOF Le Bail input requires at least one phase"},
      {"options before lookup",
       [](auto& s) {
         // Two rules are broken here; expecting the options message pins that check ahead of the
         // histogram lookup.
         s.analyses[0].options.cycles = 0;
         s.analyses[0].histogram_id = id("nowhere");
       },
       "invalid TOF Le Bail options"},
      {"checkpoint",
       [](auto& s) {
         // The checkpoint comes from a real refinement, so its numbering is the only flaw: the
         // history starts at 2 instead of 1.
         auto& analysis = s.analyses[0];
         auto checkpoint = value_of(refine_tof_lebail(analysis.input, analysis.options)).checkpoint;
         checkpoint.history[0].iteration = 2;
         analysis.checkpoint = checkpoint;
       },
       "checkpoint history must be contiguous and one-based"},
      {"duplicate", [](auto& s) { s.analyses.push_back(s.analyses[0]); }, "duplicate TOF analysis for histogram bank-1"},
      {"first analysis invalid before the duplicate",
       [](auto& s) {
         // The copy is taken before the edit, so entry 0 has bad options and entry 1 repeats its
         // histogram. The options message shows that entry 0 is validated before the duplicate is
         // reported.
         s.analyses.push_back(s.analyses[0]);
         s.analyses[0].options.tail_log = -1.0;
       },
       "invalid TOF Le Bail options"},
      {"unknown", [](auto& s) { s.analyses[0].histogram_id = id("bank-9"); }, "unknown TOF histogram bank-9"},
      {"instrument",
       [](auto& s) {
         // The histogram has 0 here, so even a difference of 1e-9 counts as another instrument.
         auto values = s.analyses[0].input.instrument.values();
         values[2] = 1e-9;  // difa
         s.analyses[0].input.instrument = value_of(profiles::TofInstrument::from_values(values));
       },
       "TOF analysis state differs from histogram bank-1"},
      {"pattern",
       [](auto& s) {
         const auto grid = small_grid();
         // Same grid, but 4.0 where the histogram has 3.0, so only the observed values differ.
         s.analyses[0].input.pattern =
             value_of(model::TofPatternRecord::create(grid, std::vector<double>(grid.size(), 4.0)));
       },
       "TOF analysis state differs from histogram bank-1"},
      {"reordered phases", [](auto& s) { std::swap(s.analyses[0].input.phases[0], s.analyses[0].input.phases[1]); },
       "TOF analysis phase order differs from histogram bank-1"},
      {"phase missing from the histogram", [](auto& s) { s.analyses[0].input.phases.pop_back(); },
       "TOF analysis phase order differs from histogram bank-1"},
      {"renamed phase", [](auto& s) { s.analyses[0].input.phases[1].name = "phase B"; },
       "TOF analysis phase state differs for b"},
  });
}

TEST(TofLeBailProjectState, ErrorsNameTheirRecord) {
  Project p;
  // The error has to point at phase "a", not at histogram bank-1 that contains it.
  p.state.analyses[0].input.phases[0].name = "other";
  const auto error = p.state.validate().error();
  EXPECT_EQ(error.kind(), TofProjectError::Kind::PhaseStateDiffers);
  ASSERT_NE(error.record_id(), nullptr);
  EXPECT_EQ(error.record_id()->text(), "a");
}

}  // namespace
}  // namespace velkarinth::workflows
