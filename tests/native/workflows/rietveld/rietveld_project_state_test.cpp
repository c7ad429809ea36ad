/*
 * Checks the rules that tie a saved project to its Rietveld analyses, and the function that
 * assembles such a state from a request. The helpers build the project's histogram and phase
 * records, the analysis and its checkpoint from one input, so that they agree from the start. Each
 * refusal case then copies that state, disturbs one part and reads the message of validate().
 * Since validation stops at the first broken rule, a case must leave the parts checked earlier
 * consistent, which is why some rebuild the whole analysis rather than edit its input.
 */
#include "workflows/rietveld/rietveld_project_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rietveld_solver_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;

// Silicon under the phase ID `phase_id`; with a multiplier, every reflection's
// intensity is scaled by it through precomputed contributions.
RietveldPhase silicon_phase(const char* phase_id, std::optional<double> multiplier = std::nullopt) {
  auto definition = silicon_definition(kSiliconA, 1.0);
  // Read here because the definition is moved into the phase at the end.
  const std::size_t n = definition.hkl.size();
  auto contributions = profiles::OwnedCwContributions::neutral(n);
  if (multiplier) {
    profiles::OwnedCwContributionArrays arrays = contributions.arrays();
    // Only the intensity row changes; widths and position derivatives stay neutral and there are
    // no parameter columns. A multiplier of 1.1 thus raises each reflection by a tenth without
    // altering its shape.
    arrays.intensity_multiplier.assign(n, *multiplier);
    contributions = profiles::OwnedCwContributions::create(n, 0, std::move(arrays)).value();
  }
  return RietveldPhase::new_with_site_ids(id(phase_id), "silicon", {id("Si1")}, std::move(definition),
                                          std::move(contributions))
      .value();
}

// Takes instrument, geometry, position correction and pattern from the input, with radiation at
// the input's single wavelength, so the histogram matches the analysis it will be compared with.
// The phase IDs are passed separately to let a test list them in another order.
model::HistogramRecord histogram_of(const RietveldInput& input, std::vector<model::RecordId> phase_ids) {
  auto experiment = model::ExperimentRecord::create(
      input.instrument, model::Radiation::monochromatic(model::RadiationProbe::xray, input.instrument.wavelength_angstrom),
      input.axial_geometry, input.position_correction);
  EXPECT_TRUE(experiment) << failure(experiment);
  return {id("h1"), "silicon scan", std::move(*experiment), input.pattern, std::move(phase_ids)};
}

// Carries over the ID, name and definition but not the contributions. A phase with non-neutral
// contributions therefore holds something this record does not show.
model::StructuralPhaseRecord phase_record(const RietveldPhase& phase) {
  return {phase.phase_id(), phase.name(), phase.definition(), {}};
}

// The phase's layout values as an accepted state of no iterations.
RietveldGeneralCheckpoint fresh_checkpoint(const RietveldInput& input, const RietveldParameterSelection& selection,
                                           const std::vector<std::optional<LatticeBounds>>& bounds) {
  // The layout supplies the starting parameter values, and value() throws if the selection or
  // bounds do not fit the input. Callers must pass a combination the layout accepts.
  auto layout = RietveldParameterLayout::create(input, selection, bounds).value();
  // The empty history agrees with zero completed iterations. The input is copied into shared
  // storage, so later edits to the caller's input do not reach the checkpoint. Objective and
  // damping are plain constants, not results of a calculation.
  return RietveldGeneralCheckpoint{.accuracy = {},
                                   .input = std::make_shared<const RietveldInput>(input),
                                   .selection = selection,
                                   .lattice_bounds = bounds,
                                   .constraints = {},
                                   .parameters = layout.parameters(),
                                   .history = {},
                                   .completed_iterations = 0,
                                   .objective = 1.0,
                                   .damping = 1e-3};
}

RietveldAnalysis analysis_of(RietveldInput input, std::uint64_t max_iterations = 100) {
  // The phases are all silicon: one set of bounds serves each.
  const auto bounds = std::vector<std::optional<LatticeBounds>>(input.phases.size(), silicon_bounds(input)[0]);
  // Has to come before the input is moved into the analysis. Selection and bounds are the same on
  // both sides, because validation refuses a checkpoint whose selection differs from its analysis.
  auto checkpoint = fresh_checkpoint(input, silicon_selection(), bounds);
  return RietveldAnalysis{.histogram_id = id("h1"),
                          .input = std::move(input),
                          .selection = silicon_selection(),
                          .lattice_bounds = bounds,
                          .constraints = {},
                          .options = refinement_options({.max_iterations = max_iterations}),
                          .covariance = covariance_on(),
                          .checkpoint = std::move(checkpoint)};
}

// Built once on first use and handed out as const; a test that wants to change the state takes its
// own copy.
const RietveldProjectState& valid_state() {
  static const RietveldProjectState state = [] {
    RietveldInput input = silicon_start(silicon_pattern());
    input.phases = {silicon_phase("Si")};
    // The records are copied from the input here, ahead of the return statement that moves the
    // input into the analysis.
    model::ProjectRecord project{.project_id = id("silicon-project"),
                                 .revision = 1,
                                 .name = "Silicon",
                                 .histograms = {histogram_of(input, {id("Si")})},
                                 .tof_histograms = {},
                                 .phases = {phase_record(input.phases[0])},
                                 .metadata = {}};
    return RietveldProjectState{std::move(project), {analysis_of(std::move(input))}};
  }();
  return state;
}

// The three parts appear in messages as module[owner].name, for example lattice[Si].a_angstrom.
ParameterKey key(const char* module, const char* owner, const char* name) {
  return ParameterKey::create(module, owner, name).value();
}

// Re-makes the first analysis with the given iteration limit, keeping its
// checkpoint, which then claims ten completed iterations.
void ten_iterations_done_under_limit(RietveldProjectState& s, std::uint64_t max_iterations) {
  // Saved first, because the next assignment replaces the whole analysis, including its
  // checkpoint.
  const auto checkpoint = *s.analyses[0].checkpoint;
  s.analyses[0] = analysis_of(s.analyses[0].input, max_iterations);
  s.analyses[0].checkpoint = checkpoint;
  // The history stays empty. Under a limit of 9 the ten iterations exceed the limit, which is
  // reported first; under a limit of 10 that rule holds and the mismatch between ten iterations
  // and no history comes to light.
  s.analyses[0].checkpoint->completed_iterations = 10;
}

TEST(RietveldProjectState, ReportsTheFirstBrokenRule) {
  using Kind = RietveldProjectError::Kind;
  using P = RietveldInstrumentParameter;
  // A change edits a fresh copy of the valid state. The message is what failure() returns for the
  // outcome, which is "ok" on success, so accepted and refused states share one table.
  struct Case {
    std::string name;
    std::function<void(RietveldProjectState&)> change;
    std::string message;
  };
  // Faults found inside a checkpoint are reported with this text in front of the specific reason.
  const std::string checkpoint_text = "native complete Rietveld checkpoint is invalid: ";
  const std::vector<Case> cases = {
      {"valid", [](RietveldProjectState&) {}, "ok"},
      {"no analyses", [](RietveldProjectState& s) { s.analyses.clear(); }, "ok"},
      {"no checkpoint", [](RietveldProjectState& s) { s.analyses[0].checkpoint.reset(); }, "ok"},
      {"project", [](RietveldProjectState& s) { s.project.name = " "; }, "project label must not be empty"},
      {"repeated instrument",
       [](RietveldProjectState& s) { s.analyses[0].selection.instrument = {P::UDeg2, P::VDeg2, P::UDeg2}; },
       "Rietveld instrument selections must be unique"},
      // Two bounds for one phase fail before the layout, which would refuse
      // the Debye-Scherrer member on a Bragg-Brentano input.
      {"misaligned bounds",
       [](RietveldProjectState& s) {
         s.analyses[0].lattice_bounds.push_back(std::nullopt);
         s.analyses[0].selection.instrument = {P::DisplaceXMicrometre};
       },
       "Rietveld lattice bounds must align with phase order"},
      {"layout",
       [](RietveldProjectState& s) { s.analyses[0].selection.instrument = {P::DisplaceXMicrometre}; },
       "selected Rietveld position parameter does not match the geometry"},
      {"unknown constraint target",
       [](RietveldProjectState& s) {
         // The input has no phase X, so the layout holds no parameter under this key; the value
         // 5.0 plays no part in the refusal.
         s.analyses[0].constraints = {FixedConstraint::create(key("lattice", "X", "a_angstrom"), 5.0).value()};
       },
       "constraint target lattice[X].a_angstrom is not a parameter"},
      {"initial constraint",
       [](RietveldProjectState& s) {
         // This target does exist, since the phase is Si, but the starting edge is not 5.43. The
         // constraint must already hold for the initial values; it is not imposed on them.
         s.analyses[0].constraints = {FixedConstraint::create(key("lattice", "Si", "a_angstrom"), 5.43).value()};
       },
       "initial Rietveld values do not satisfy their constraints"},
      {"checkpoint accuracy",
       [](RietveldProjectState& s) { s.analyses[0].checkpoint->accuracy.fast_fcj = true; },
       checkpoint_text + "profile accuracy changed"},
      {"checkpoint beyond limit",
       [](RietveldProjectState& s) { ten_iterations_done_under_limit(s, 9); },
       "Rietveld checkpoint exceeds the saved maximum iteration limit"},
      {"checkpoint at the limit",
       [](RietveldProjectState& s) { ten_iterations_done_under_limit(s, 10); },
       checkpoint_text + "accepted iteration count does not match history"},
      {"checkpoint selection",
       [](RietveldProjectState& s) { s.analyses[0].checkpoint->selection.background = false; },
       checkpoint_text + "parameter selection changed"},
      {"duplicate", [](RietveldProjectState& s) { s.analyses.push_back(s.analyses[0]); },
       "histogram h1 has multiple Rietveld analyses"},
      {"unknown histogram", [](RietveldProjectState& s) { s.analyses[0].histogram_id = id("h2"); },
       "Rietveld analysis references unknown histogram h2"},
      {"no histograms", [](RietveldProjectState& s) { s.project.histograms.clear(); },
       "Rietveld analysis references unknown histogram h1"},
      {"background element",
       [](RietveldProjectState& s) {
         auto& pattern = s.project.histograms[0].pattern;
         std::vector<double> background = pattern.background_y();
         // A single changed sample is enough. The record is made anew from its own parts, so
         // everything except the background stays equal, and only the histogram's copy is touched.
         background[7] = 1.0;
         pattern = model::PatternRecord::create(pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(),
                                                pattern.mask(), std::move(background))
                       .value();
       },
       "Rietveld analysis state differs from histogram h1"},
      {"mask",
       [](RietveldProjectState& s) {
         auto& pattern = s.project.histograms[0].pattern;
         // Samples, uncertainties and background are passed through unchanged, which leaves the
         // mask as the only possible difference and shows that it belongs to the comparison.
         pattern = model::PatternRecord::create(pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(),
                                                model::PatternMask(pattern.sample_count(), 1), pattern.background_y())
                       .value();
       },
       "Rietveld analysis state differs from histogram h1"},
      {"zero shift -0 against 0",
       [](RietveldProjectState& s) {
         // The two zeros differ in their sign bit but compare equal as numbers, so a bitwise
         // comparison would wrongly refuse this state. The analysis is rebuilt with 0.0 to keep
         // its checkpoint in step, and only then does the histogram receive -0.0.
         RietveldInput input = s.analyses[0].input;
         input.position_correction.zero_shift_deg = 0.0;
         s.analyses[0] = analysis_of(input);
         input.position_correction.zero_shift_deg = -0.0;
         s.project.histograms[0] = histogram_of(input, {id("Si")});
       },
       "ok"},
      {"radiation",
       [](RietveldProjectState& s) {
         // The histogram gets two lines, at λ and 1.0025·λ with intensities 1 and 0.5, while the
         // analysis stays at one wavelength. Instrument, geometry and correction are the same, so
         // the radiation alone must cause the refusal.
         const RietveldInput& input = s.analyses[0].input;
         const auto lambda = input.instrument.wavelength_angstrom;
         auto spectrum = model::FixedWavelengthSpectrum::create({lambda, lambda * 1.0025}, {1.0, 0.5}).value();
         s.project.histograms[0].experiment =
             model::ExperimentRecord::create(input.instrument,
                                             model::Radiation::fixed_spectrum(model::RadiationProbe::xray, spectrum),
                                             input.axial_geometry, input.position_correction)
                 .value();
       },
       "Rietveld analysis state differs from histogram h1"},
      {"provider",
       [](RietveldProjectState& s) {
         // The analysis is untouched; the requirement sits on the project's phase record and is
         // refused because no such provider is available.
         s.project.phases[0].required_providers = {model::ProviderRequirement::create("dft", "1.0").value()};
       },
       "phase Si requires an unavailable external provider"},
      {"opaque contributions",
       [](RietveldProjectState& s) {
         // The analysis is rebuilt so that its checkpoint holds the same scaled phase. Name and
         // definition still equal the project's record, leaving the contributions as the only
         // thing to object to.
         RietveldInput input = s.analyses[0].input;
         input.phases = {silicon_phase("Si", 1.1)};
         s.analyses[0] = analysis_of(input);
       },
       "phase Si has opaque static sample-physics contributions"},
      {"phase name", [](RietveldProjectState& s) { s.project.phases[0].name = "Silicon standard"; },
       "Rietveld phase Si differs from project state"},
      {"phase definition",
       [](RietveldProjectState& s) { s.project.phases[0].definition.u_iso_angstrom2 = {0.006}; },
       "Rietveld phase Si differs from project state"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one change from leaking into the next.
    RietveldProjectState state = valid_state();
    c.change(state);
    const auto valid = state.validate();
    EXPECT_EQ(failure(valid), c.message) << c.name;
  }
  // The table compares text only. These two outcomes are also checked by kind, and the duplicate
  // by the histogram ID its error carries.
  RietveldProjectState state = valid_state();
  // No bounds for one phase is refused just as two were in the table: the list needs one entry per
  // phase, even if that entry is empty.
  state.analyses[0].lattice_bounds.clear();
  const auto misaligned = state.validate();
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(misaligned.error().kind(), Kind::LatticeBoundsMisaligned);
  state = valid_state();
  state.analyses.push_back(state.analyses[0]);
  const auto duplicate = state.validate();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), Kind::DuplicateAnalysis);
  EXPECT_EQ(duplicate.error().id(), id("h1"));
}

// A histogram listing phases B, A refused against an input of A, B; the
// input in the histogram's order passes.
TEST(RietveldProjectState, PhaseOrderFollowsTheHistogram) {
  RietveldInput input = silicon_start(silicon_pattern());
  // The two phases share structure and name and differ only in ID, so order can be judged by
  // nothing but the IDs.
  input.phases = {silicon_phase("A"), silicon_phase("B")};
  model::ProjectRecord project{.project_id = id("silicon-project"),
                               .revision = 1,
                               .name = "Silicon",
                               .histograms = {histogram_of(input, {id("B"), id("A")})},
                               .tof_histograms = {},
                               .phases = {phase_record(input.phases[0]), phase_record(input.phases[1])},
                               .metadata = {}};
  // One analysis in the order A, B serves all three checks below; only the histogram's references
  // change between them.
  const auto analysis = analysis_of(input);
  RietveldProjectState state{project, {analysis}};
  EXPECT_EQ(failure(state.validate()), "Rietveld phase order differs from histogram h1 references");
  // The project's own phase list was already A, B when the first check failed, so it is the
  // histogram's list that sets the required order.
  state.project.histograms[0].phase_ids = {id("A"), id("B")};
  EXPECT_EQ(failure(state.validate()), "ok");
  // A list that matches as far as it goes is still refused: the histogram must name as many phases
  // as the input holds.
  state.project.histograms[0].phase_ids = {id("A")};
  EXPECT_EQ(failure(state.validate()), "Rietveld phase order differs from histogram h1 references");
}

// The state a save records from a request and an identity is the one
// assembled by hand from the same parts, and it validates; a fixed spectrum
// becomes the histogram's radiation (not validated: this selection refines
// the lattice, which a fixed spectrum does not allow).
TEST(RietveldProjectState, MadeFromARequest) {
  const RietveldProjectState& expected = valid_state();
  const RietveldAnalysis& analysis = expected.analyses[0];
  // A request has neither a histogram ID nor a checkpoint. The first comes from the identity and
  // the second is a separate argument.
  const RietveldRequest request{analysis.input,       analysis.selection, analysis.lattice_bounds,
                                analysis.constraints, analysis.options,   analysis.covariance};
  const RietveldProjectIdentity identity{id("silicon-project"), 1, "Silicon", id("h1"), "silicon scan",
                                         model::RadiationProbe::xray, {}};
  // The expression &* turns the optional checkpoint into a plain pointer to its content; a null
  // pointer stands for no checkpoint, as the last check of this part shows.
  const auto made = make_rietveld_project_state(request, identity, &*analysis.checkpoint);
  ASSERT_TRUE(made) << failure(made);
  EXPECT_EQ(failure(made->validate()), "ok");
  // Compares the whole project, so the histogram and phase records made from the request must
  // equal those the helpers built by hand.
  EXPECT_EQ(made->project, expected.project);
  ASSERT_EQ(made->analyses.size(), 1u);
  EXPECT_EQ(made->analyses[0].histogram_id, id("h1"));
  EXPECT_TRUE(made->analyses[0].checkpoint);
  EXPECT_FALSE(make_rietveld_project_state(request, identity, nullptr)->analyses[0].checkpoint);

  RietveldRequest spectral = request;
  // Two wavelengths weighted 2 to 1 replace the single one. The change is made on a copy, so the
  // request used above keeps its monochromatic input.
  spectral.input.fixed_spectrum =
      model::FixedWavelengthSpectrum::create({request.input.instrument.wavelength_angstrom, 1.5444}, {2.0, 1.0})
          .value();
  const auto neutron = make_rietveld_project_state(
      spectral, {id("silicon-project"), 2, "Silicon", id("h1"), "silicon scan", model::RadiationProbe::neutron,
                 {{"source", "test"}}},
      nullptr);
  ASSERT_TRUE(neutron) << failure(neutron);
  const model::Radiation& radiation = neutron->project.histograms[0].experiment.radiation();
  // The input says nothing of the probe here; neutron comes from the identity, and the spectrum
  // from the input.
  EXPECT_EQ(radiation.probe(), model::RadiationProbe::neutron);
  // spectrum() returns a pointer, which must be known to be non-null before the next check
  // dereferences it.
  ASSERT_NE(radiation.spectrum(), nullptr);
  EXPECT_EQ(*radiation.spectrum(), *spectral.input.fixed_spectrum);
  EXPECT_EQ(neutron->project.metadata.at("source"), "test");
}

}  // namespace
}  // namespace velkarinth::workflows
