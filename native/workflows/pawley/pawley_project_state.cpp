/*
 * Checks that Pawley analyses are consistent in themselves and with the project record they belong
 * to. An analysis is checked from the inside out: input, options, then the checkpoint if there is
 * one. The project check validates the shared record first, then takes each analysis in turn,
 * finds its histogram by id and compares the duplicated data. The first failure ends the check and
 * is returned, so the order of the tests decides which message a caller sees.
 */
#include "workflows/pawley/pawley_project_state.hpp"

#include <algorithm>
#include <new>
#include <set>
#include <string_view>

#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

std::expected<void, PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

bool repeats_histogram(const PawleyInput& input, const model::HistogramRecord& histogram) {
  const model::ExperimentRecord& experiment = histogram.experiment;
  const engine::PositionCorrection& correction = experiment.position_correction();
  const model::FixedWavelengthSpectrum* spectrum = experiment.radiation().spectrum();
  // A null spectrum pointer means the histogram has no fixed spectrum, and then the input must
  // have none either; otherwise both must exist and be equal.
  const bool same_spectrum = spectrum ? input.fixed_spectrum && *spectrum == *input.fixed_spectrum
                                      : !input.fixed_spectrum.has_value();
  // The histogram's position correction must be neutral: a zero shift of 0.01 degrees, or either
  // geometry correction being set, makes the comparison fail.
  return histogram.pattern == input.pattern && same_instrument(experiment.instrument(), input.instrument) &&
         experiment.axial_geometry() == input.axial && correction.zero_shift_deg == 0.0 &&
         !correction.bragg_brentano && !correction.debye_scherrer && same_spectrum;
}

bool matches_project_phases(const PawleyInput& input, const model::ProjectRecord& project) {
  for (const PawleyPhase& phase : input.phases) {
    // Only lattice phases carry a cell to compare, and those whose id the project does not list
    // are passed over, so neither case counts as a mismatch.
    if (!phase.lattice) continue;
    const auto shared = std::find_if(project.phases.begin(), project.phases.end(),
                                     [&](const model::StructuralPhaseRecord& record) {
                                       return record.phase_id.text() == phase.id;
                                     });
    if (shared == project.phases.end()) continue;
    const LatticeParameterization& lattice = phase.lattice->parameterization();
    // Cell parameters are compared without a tolerance, so even a small change to the project's
    // cell makes the analysis disagree with it.
    if (cell_parameters(lattice.reference_cell()) != cell_parameters(shared->definition.cell) ||
        !(lattice.space_group() == shared->definition.space_group)) {
      return false;
    }
  }
  return true;
}

bool matches_phase_order(const PawleyInput& input, const model::HistogramRecord& histogram) {
  if (histogram.phase_ids.empty()) return true;
  // The four-iterator form also compares lengths: an input with two phases fails against a
  // histogram listing three, even if the first two agree.
  return std::equal(input.phases.begin(), input.phases.end(), histogram.phase_ids.begin(), histogram.phase_ids.end(),
                    [](const PawleyPhase& phase, const model::RecordId& id) { return phase.id == id.text(); });
}

std::expected<void, PawleyError> validate_analysis(const PawleyAnalysis& analysis) {
  if (auto valid = analysis.input.validate(); !valid) return valid;
  if (auto valid = analysis.options.validate(); !valid) return valid;
  if (!analysis.checkpoint) return {};
  const CwPawleyCheckpoint& checkpoint = *analysis.checkpoint;
  // This match runs before the free values are unpacked, so a checkpoint belonging to another
  // input or other options is reported as stale and not as a constraint error.
  if (!match_checkpoint(checkpoint, analysis.input, analysis.options)) {
    return fail("stale or corrupt Pawley analysis checkpoint");
  }
  auto transform = ConstraintTransform::create(analysis.input.parameters, analysis.input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  // Only the success of unpacking matters here; the expanded values are discarded.
  if (auto values = transform->unpack(checkpoint.free, false); !values) {
    return std::unexpected(PawleyError::from(values.error()));
  }
  return {};
}

std::expected<void, PawleyError> validate_state(const PawleyProjectState& state) {
  if (auto valid = state.project.validate(); !valid) return std::unexpected(PawleyError::from(valid.error()));
  // The set holds views of the histogram ids inside state.analyses, which stays unchanged for as
  // long as the set lives.
  std::set<std::string_view> analysed;
  for (const PawleyAnalysis& analysis : state.analyses) {
    if (auto valid = validate_analysis(analysis); !valid) return valid;
    // insert reports false for an id already present, so the second analysis of a histogram is the
    // one that fails.
    if (!analysed.insert(analysis.histogram_id).second) return fail("duplicate Pawley histogram analysis");
    const auto histogram = std::find_if(state.project.histograms.begin(), state.project.histograms.end(),
                                        [&](const model::HistogramRecord& record) {
                                          return record.histogram_id.text() == analysis.histogram_id;
                                        });
    // The iterator is dereferenced by the checks below, so an unknown id has to return here.
    if (histogram == state.project.histograms.end()) return fail("unknown Pawley histogram owner");
    if (!repeats_histogram(analysis.input, *histogram)) return fail("Pawley analysis differs from shared histogram state");
    if (!state.project.phases.empty() && !matches_project_phases(analysis.input, state.project)) {
      return fail("Pawley cell/symmetry differs from shared phase metadata");
    }
    if (!matches_phase_order(analysis.input, *histogram)) return fail("Pawley shared phase order mismatch");
  }
  return {};
}

}  // namespace

std::expected<void, PawleyError> PawleyAnalysis::validate() const {
  // The checks build sets, strings and a transform; an allocation failure among them becomes an
  // error value and does not escape as an exception.
  try {
    return validate_analysis(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

std::expected<void, PawleyError> PawleyProjectState::validate() const {
  try {
    return validate_state(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

}  // namespace velkarinth::workflows
