// The stored structural TOF analyses of a project against its record.
#include <gtest/gtest.h>

#include <functional>

#include "tof_structural_test_support.hpp"
#include "workflows/tof_structural/tof_structural_project_state.hpp"
#include "project_fixtures.hpp"
#include "project_state_cases.hpp"

namespace velkarinth::workflows {
namespace {

using project_fixtures::validation_outcome;
using namespace tof_structural_test;

// Histograms "north" and "south" (the two test banks, phase lab6) and a
// spare one; analysis "joint" refines both banks.
StructuralTofMultiBankProjectState project_state() {
  // The project's phase and histograms and the analysis are built from this one request, so they
  // agree until a case changes one side.
  const auto input = make_input(Lab6Structure{}, two_banks(kNorthStart, kSouthStart));
  auto project = project_fixtures::empty_project(id("structural-project"), "structural TOF");
  project.phases.push_back({id("lab6"), "LaB6", input.phase.definition(), {}});
  // Same structure under another ID, so that a later case can attach a second, known phase to a
  // histogram.
  project.phases.push_back({id("other"), "other", input.phase.definition(), {}});
  project.tof_histograms = bank_histograms(input);
  StructuralTofMultiBankProjectState state{std::move(project), {}};
  state.analyses.push_back({id("joint"), input, solver_options(5, 100), std::nullopt});
  return state;
}

// A checkpoint whose accepted state moved both bank scales.
StructuralTofMultiBankCheckpoint moved_checkpoint(const StructuralTofMultiBankInput& request) {
  const auto layout = value_of(StructuralTofMultiBankLayout::create(request));
  auto values = layout.values();
  // The factor has to keep both scales inside their bounds, because apply_value_change refuses
  // values outside them.
  for (const auto& mapping : layout.bank_mappings()) values[*mapping.scale_parameter] *= 1.5;
  const auto accepted = value_of(layout.apply_value_change(request, layout.values(), values));
  // The parameter set and the accepted request come from the same vector, so the checkpoint agrees
  // with itself.
  const auto parameters = value_of(parameter_set_with_values(layout.parameters(), values));
  return checkpoint_state(request, accepted, parameters, 1.0, {}, 1e-3);
}

TEST(StructuralTofProjectState, RulesInOrder) {
  const auto base = project_state();
  EXPECT_EQ(validation_outcome(base), "valid");
  // Each case edits a copy of the valid state and names the first message expected; nullptr stands
  // for a state that remains valid.
  project_fixtures::expect_state_cases<StructuralTofMultiBankProjectState>(base, {
      {"a checkpoint with refined scales",
       [](auto& s) { s.analyses[0].checkpoint = moved_checkpoint(s.analyses[0].input); }, nullptr},
      {"the project record", [](auto& s) { s.project.name = " "; }, "project label must not be empty"},
      {"the request before the options",
       [](auto& s) {
         // Both the request and the options are broken here. The message of the request shows that
         // it is checked first.
         s.analyses[0].input.tail_log = 0.0;
         s.analyses[0].options.initial_damping = 0.0;
       },
       "structural TOF support controls must be finite and positive"},
      {"the options", [](auto& s) { s.analyses[0].options.damping_decrease = 1.0; },
       "structural TOF solver options are invalid"},
      {"the checkpoint",
       [](auto& s) {
         // The checkpoint is otherwise the one accepted in the first case, so the zero damping
         // alone causes the refusal.
         auto stored = moved_checkpoint(s.analyses[0].input);
         stored.damping = 0.0;
         s.analyses[0].checkpoint = std::move(stored);
       },
       "structural TOF checkpoint is invalid"},
      {"a repeated analysis ID", [](auto& s) { s.analyses.push_back(s.analyses[0]); },
       "duplicate structural TOF analysis joint"},
      {"a histogram in two analyses",
       [](auto& s) {
         // The copy gets its own ID, since the duplicate rule would otherwise answer first. Both
         // analyses then claim the same banks, and north is reported as the first of them.
         s.analyses.push_back(s.analyses[0]);
         s.analyses[1].analysis_id = id("again");
       },
       "TOF histogram north belongs to multiple structural analyses"},
      {"a renamed phase", [](auto& s) { s.project.phases[0].name = "lanthanum hexaboride"; },
       "structural TOF phase state differs for lab6"},
      {"a provider requirement",
       [](auto& s) {
         // The structure is untouched; a requirement added to the project's phase is enough to
         // make it differ from the analysis.
         s.project.phases[0].required_providers.push_back(
             value_of(model::ProviderRequirement::create("provider", "1")));
       },
       "structural TOF phase state differs for lab6"},
      {"no TOF histograms", [](auto& s) { s.project.tof_histograms.clear(); }, "unknown TOF histogram north"},
      {"another instrument",
       [](auto& s) {
         // Index 1 is the south histogram. North still matches its bank, so the message must name
         // south.
         s.project.tof_histograms[1].experiment =
             value_of(model::TofExperimentRecord::create(instrument(0.0, 3501.0, 10.0)));
       },
       "structural TOF bank state differs from histogram south"},
      {"a second phase on a histogram",
       [](auto& s) { s.project.tof_histograms[0].phase_ids.push_back(id("other")); },
       "structural TOF phase order differs from histogram north"},
  });
}

}  // namespace
}  // namespace velkarinth::workflows
