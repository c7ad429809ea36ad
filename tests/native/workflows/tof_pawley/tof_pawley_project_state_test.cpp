/*
 * Checks the validation rules that tie stored TOF Pawley analyses and their checkpoints to the
 * histograms and phases of a project. A builder makes one consistent state, and a table of cases
 * alters a fresh one and compares the reported message, or "ok", with the expected one. The
 * analysis and the project hold separate patterns, instruments and cells, so a change on one side
 * alone is what the shared-state rules detect. A last test runs a real refinement and stores its
 * checkpoint to show that what the solver returns passes the same rules.
 */
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "crystallography/space_group_lookup.hpp"
#include "project_fixtures.hpp"
#include "tof_pawley_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_pawley_test;

model::RecordId id(const char* text) { return value_of(model::RecordId::create(text)); }

engine::StructuralPhaseDefinition cubic_definition(double a) {
  return project_fixtures::lanthanum_site_definition({a, a, a, 90.0, 90.0, 90.0}, 221);
}

// Histograms "b1" (phases c then f) and "b2" (no phase list); one analysis
// over both banks with the shared cubic cell "c", refined once.
struct Project {
  TofPawleyProjectState state;

  // The checkpoint takes its copy of the input before the input is moved into the analysis; the
  // reverse order would store a moved-from input. Its history falls from 9 to 4, its damping is
  // positive and support_local is false, as the checkpoint rules need.
  Project() : state{make_project(), {}} {
    const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}};
    // The free vector has 2 + 1 intensities for b1 and 2 for b2, five in all, because the cell is
    // held. The case that drops one value relies on this count.
    TofPawleyInput input = input_of(
        {bank_of("b1", pattern(), {cubic_phase("c", 4.0, hkl, {1.0, 1.0}), phase_of("f", {1.3}, {1.0})}),
         bank_of("b2", pattern(), {cubic_phase("c", 4.0, hkl, {1.0, 2.0})})},
        {cubic_cell("c", 4.0)});
    const PawleyOptions options = tof_options(PawleySolverKind::Dense);
    TofPawleyCheckpoint checkpoint{input, packed(input), {9.0, 4.0}, options, 1e-3, true, false};
    state.analyses.push_back({id("first"), std::move(input), options, std::move(checkpoint)});
  }

  static model::TofPatternRecord pattern() {
    const std::vector<double> t = tof_grid(1000.0, 500);
    return tof_pattern(t, std::vector<double>(t.size(), 3.0));
  }

  static model::ProjectRecord make_project() {
    auto project = project_fixtures::empty_project(id("tof-pawley-project"), "TOF Pawley");
    project.phases.push_back({id("c"), "cubic", cubic_definition(4.0), {}});
    project.phases.push_back({id("f"), "fixed", cubic_definition(5.0), {}});
    const auto experiment = value_of(model::TofExperimentRecord::create(instrument_of()));
    project.tof_histograms.push_back({id("b1"), "Bank 1", experiment, pattern(), {id("c"), id("f")}});
    // The empty phase list means that the project states no order for this histogram, and
    // validation accepts it although the analysis has phase c there.
    project.tof_histograms.push_back({id("b2"), "Bank 2", experiment, pattern(), {}});
    return project;
  }
};

std::string outcome(const TofPawleyProjectState& state) { return failure(state.validate()); }

TEST(TofPawleyProjectState, RulesInOrder) {
  EXPECT_EQ(outcome(Project().state), "ok");
  Project empty;
  empty.state.analyses.clear();
  EXPECT_EQ(outcome(empty.state), "ok");

  const auto checkpoint_of = [](TofPawleyProjectState& s) -> TofPawleyCheckpoint& { return *s.analyses[0].checkpoint; };
  const struct {
    const char* what;
    std::function<void(TofPawleyProjectState&)> change;
    std::string message;
  } cases[] = {
      {"project", [](TofPawleyProjectState& s) { s.project.name = " "; }, "project label must not be empty"},
      {"same analysis ID", [](TofPawleyProjectState& s) { s.analyses.push_back(s.analyses[0]); },
       "duplicate TOF Pawley analysis"},
      {"two analyses of one histogram",
       [](TofPawleyProjectState& s) {
         // The same histograms may belong to several analyses, as long as the analysis IDs differ.
         s.analyses.push_back(s.analyses[0]);
         s.analyses[1].analysis_id = id("second");
       },
       "ok"},
      {"input", [](TofPawleyProjectState& s) { s.analyses[0].input.tail_log = -1.0; },
       "TOF Pawley requires banks and positive finite tail_log"},
      {"controls", [](TofPawleyProjectState& s) { s.analyses[0].options.tolerance = 0.0; }, "invalid Pawley controls"},
      {"no checkpoint", [](TofPawleyProjectState& s) { s.analyses[0].checkpoint.reset(); }, "ok"},
      {"other controls",
       [&](TofPawleyProjectState& s) { checkpoint_of(s).options.tolerance = 1e-8; }, "stale TOF Pawley checkpoint"},
      {"other values",
       [&](TofPawleyProjectState& s) {
         // The checkpoint's copy now has 2.0 where the analysis has 1.0, and such a difference
         // makes it stale even though the free vector is unchanged.
         checkpoint_of(s).input.parameters =
             with_values(checkpoint_of(s).input.parameters, {{key_of("intensity", "b1:f", "r0"), 2.0}});
       },
       "stale TOF Pawley checkpoint"},
      {"support-local", [&](TofPawleyProjectState& s) { checkpoint_of(s).support_local = true; },
       "stale TOF Pawley checkpoint"},
      {"zero damping", [&](TofPawleyProjectState& s) { checkpoint_of(s).damping = 0.0; }, "stale TOF Pawley checkpoint"},
      {"subnormal damping",
       [&](TofPawleyProjectState& s) { checkpoint_of(s).damping = std::numeric_limits<double>::denorm_min(); }, "ok"},
      {"equal history", [&](TofPawleyProjectState& s) { checkpoint_of(s).chi_square_history = {4.0, 4.0}; },
       "stale TOF Pawley checkpoint"},
      {"empty history", [&](TofPawleyProjectState& s) { checkpoint_of(s).chi_square_history.clear(); },
       "stale TOF Pawley checkpoint"},
      {"one value", [&](TofPawleyProjectState& s) { checkpoint_of(s).chi_square_history = {4.0}; }, "ok"},
      {"minus zero", [&](TofPawleyProjectState& s) { checkpoint_of(s).chi_square_history = {1.0, -0.0}; }, "ok"},
      {"short free", [&](TofPawleyProjectState& s) { checkpoint_of(s).free.pop_back(); },
       "free vector length 4 does not match expected length 5"},
      {"stale before a bank that differs",
       [&](TofPawleyProjectState& s) {
         // Two rules are broken at once, and the message shows that the checkpoint is checked
         // before the bank is looked up in the project.
         checkpoint_of(s).support_local = true;
         s.project.tof_histograms[0].histogram_id = id("b9");
       },
       "stale TOF Pawley checkpoint"},
      {"unknown histogram",
       [](TofPawleyProjectState& s) { s.project.tof_histograms[1].histogram_id = id("b9"); },
       "unknown TOF Pawley histogram owner"},
      {"instrument by one bit",
       [](TofPawleyProjectState& s) {
         auto values = instrument_of().values();
         // One representable step is enough to fail, so the instruments are compared exactly and
         // not within a tolerance.
         values[1] = std::nextafter(values[1], 2000.0);
         s.project.tof_histograms[0].experiment =
             value_of(model::TofExperimentRecord::create(value_of(profiles::TofInstrument::from_values(values))));
       },
       "TOF Pawley analysis differs from shared histogram state"},
      {"mask on one side",
       [](TofPawleyProjectState& s) {
         const std::vector<double> t = tof_grid(1000.0, 500);
         // A mask of ones includes every sample, as having no mask does, yet the two count as
         // different: the presence of the mask is compared too.
         s.project.tof_histograms[1].pattern =
             tof_pattern(t, std::vector<double>(t.size(), 3.0), std::nullopt, model::PatternMask(t.size(), 1));
       },
       "TOF Pawley analysis differs from shared histogram state"},
      {"phase order",
       [](TofPawleyProjectState& s) { s.project.tof_histograms[0].phase_ids = {id("f"), id("c")}; },
       "TOF Pawley shared phase order mismatch"},
      {"cell", [](TofPawleyProjectState& s) { s.project.phases[0].definition = cubic_definition(4.001); },
       "TOF Pawley shared cell/symmetry mismatch"},
      {"no project phase of the cell",
       [](TofPawleyProjectState& s) {
         s.project.phases[0].phase_id = id("other");
         s.project.tof_histograms[0].phase_ids = {id("other"), id("f")};
       },
       "TOF Pawley shared phase order mismatch"},
      {"no project phase and no phase list",
       [](TofPawleyProjectState& s) {
         s.project.phases[0].phase_id = id("other");
         // Without a list there is no order to compare, and no project phase named c is left to
         // compare the cell with, so the state is accepted.
         s.project.tof_histograms[0].phase_ids.clear();
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A new project for each case keeps the changes from adding up.
    Project project;
    c.change(project.state);
    EXPECT_EQ(outcome(project.state), c.message) << c.what;
  }
}

TEST(TofPawleyProjectState, ARefinedCheckpointIsAccepted) {
  Project project;
  TofPawleyAnalysis& analysis = project.state.analyses[0];
  const TofPawleyResult result = [&] {
    TofPawleyRuntime runtime = runtime_of(20);
    return value_of(refine_tof_pawley_with_runtime(analysis.input, analysis.options, std::nullopt, runtime));
  }();
  // Asserted first because validation rejects a support-local checkpoint as stale, as the table
  // above shows.
  EXPECT_FALSE(result.checkpoint.support_local);
  analysis.checkpoint = result.checkpoint;
  EXPECT_EQ(outcome(project.state), "ok");
}

}  // namespace
}  // namespace velkarinth::workflows
