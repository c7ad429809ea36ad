/*
 * Turns a refinement request into a project with one histogram and one analysis, and checks such
 * states. The pattern, instrument, radiation and phases are held twice, in the project record and
 * in each analysis input, so much of the checking is that the two copies agree. State validation
 * takes the project record first, then each analysis by itself, against its histogram and against
 * the project's phases, and stops at the first failure. The public validate methods wrap the local
 * functions and turn exhausted memory into an error value.
 */
#include "workflows/rietveld/rietveld_project_state.hpp"

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "workflows/pawley/pawley_input.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

using Error = RietveldProjectError;

std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> fail(Error::Kind kind, const model::RecordId& id) {
  return std::unexpected(Error::of_record(kind, id));
}

// Compares each member with those after it, which needs nothing but equality: in a, b, a the first
// pass already finds the third member. An empty selection has no repeats.
bool repeated_instrument(const RietveldParameterSelection& selection) {
  const auto& members = selection.instrument;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (std::find(members.begin() + static_cast<std::ptrdiff_t>(i) + 1, members.end(), members[i]) != members.end()) {
      return true;
    }
  }
  return false;
}

// Packing the initial values and unpacking them without clamping gives
// every value back within 2e-12.
std::expected<void, Error> validate_initial_values(const RietveldParameterLayout& layout,
                                                   const std::vector<Constraint>& constraints) {
  auto transform = ConstraintTransform::create(layout.parameters(), constraints);
  if (!transform) return std::unexpected(Error::constraint(std::move(transform.error())));
  auto state = validate_constraint_state(layout.parameters().specs(), *transform);
  if (state) return {};
  // The cause decides the kind: a wrapped constraint error is passed on as itself, an allocation
  // failure stays a resource failure, and whatever remains means that the values break their
  // constraints.
  if (const auto* inner = state.error().inner<ConstraintError>()) return std::unexpected(Error::constraint(*inner));
  if (state.error().kind() == RietveldGeneralRefinementError::Kind::DiagnosticAllocation) {
    return std::unexpected(Error::allocation_failure());
  }
  return fail(Error::Kind::InitialConstraintViolation);
}

std::expected<void, Error> validate_analysis(const RietveldAnalysis& analysis) {
  if (auto valid = analysis.input.validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
  if (repeated_instrument(analysis.selection)) {
    return std::unexpected(Error::general_parameter(
        RietveldGeneralParameterError::of(RietveldGeneralParameterError::Kind::InstrumentNotUnique)));
  }
  if (auto valid = analysis.options.validate(); !valid) {
    return std::unexpected(Error::refinement(std::move(valid.error())));
  }
  if (auto valid = analysis.covariance.validate(); !valid) {
    return std::unexpected(Error::general_refinement(std::move(valid.error())));
  }
  // Has to precede the layout, which receives the bounds alongside the input and relies on one
  // entry per phase; a phase without bounds still needs its empty entry.
  if (analysis.lattice_bounds.size() != analysis.input.phases.size()) {
    return fail(Error::Kind::LatticeBoundsMisaligned);
  }
  auto layout = RietveldParameterLayout::create(analysis.input, analysis.selection, analysis.lattice_bounds);
  if (!layout) return std::unexpected(Error::general_parameter(std::move(layout.error())));
  if (auto valid = validate_initial_values(*layout, analysis.constraints); !valid) return valid;
  // An analysis without a checkpoint is complete at this point.
  if (!analysis.checkpoint) return {};
  const RietveldGeneralCheckpoint& checkpoint = *analysis.checkpoint;
  if (!(checkpoint.accuracy == analysis.options.calculation.accuracy)) {
    return std::unexpected(
        Error::general_refinement(RietveldGeneralRefinementError::invalid_checkpoint("profile accuracy changed")));
  }
  // Reaching the limit is allowed: with a maximum of 20, a checkpoint at 20 iterations passes and
  // one at 21 fails.
  if (checkpoint.completed_iterations > analysis.options.limits.max_iterations()) {
    return fail(Error::Kind::CheckpointBeyondLimit);
  }
  // The checkpoint is checked against this analysis's own request, so changing the input,
  // selection, bounds or constraints beside a kept checkpoint can make the analysis invalid.
  if (auto valid = checkpoint.validate_for(analysis.input, analysis.selection, analysis.lattice_bounds,
                                           analysis.constraints);
      !valid) {
    return std::unexpected(Error::general_refinement(std::move(valid.error())));
  }
  return {};
}

bool repeats_histogram(const RietveldInput& input, const model::HistogramRecord& histogram) {
  const model::ExperimentRecord& experiment = histogram.experiment;
  const model::FixedWavelengthSpectrum* spectrum = experiment.radiation().spectrum();
  // The pointer is null when the histogram has no fixed spectrum. Then the input must have none
  // either; a spectrum on one side only is a mismatch.
  const bool same_radiation =
      spectrum ? input.fixed_spectrum && *input.fixed_spectrum == *spectrum : !input.fixed_spectrum.has_value();
  return input.pattern == histogram.pattern && same_instrument(input.instrument, experiment.instrument()) &&
         same_radiation && input.axial_geometry == experiment.axial_geometry() &&
         input.position_correction == experiment.position_correction();
}

// Builds the neutral contributions for the phase's reflection count and compares the counts and
// arrays exactly, so a slight deviation from neutral is enough to fail.
bool has_neutral_contributions(const RietveldPhase& phase) {
  const profiles::OwnedCwContributions& contributions = phase.contributions();
  const profiles::OwnedCwContributions neutral =
      profiles::OwnedCwContributions::neutral(phase.reflection_ids().size());
  return contributions.reflection_count() == neutral.reflection_count() &&
         contributions.parameter_count() == neutral.parameter_count() && contributions.arrays() == neutral.arrays();
}

std::expected<void, Error> validate_phases(const RietveldInput& input, const model::HistogramRecord& histogram,
                                           const model::ProjectRecord& project) {
  // Lengths count too: a missing or additional phase fails just like a swapped pair.
  if (!std::ranges::equal(input.phases, histogram.phase_ids,
                          [](const RietveldPhase& phase, const model::RecordId& id) { return phase.phase_id() == id; })) {
    return fail(Error::Kind::PhaseOrderMismatch, histogram.histogram_id);
  }
  for (const RietveldPhase& phase : input.phases) {
    // The match above covers only the histogram's list of identifiers; the project must also hold
    // a record for each one. A missing record is reported with the histogram's identifier, not the
    // phase's.
    const auto record = std::ranges::find_if(
        project.phases, [&](const model::StructuralPhaseRecord& r) { return r.phase_id == phase.phase_id(); });
    if (record == project.phases.end()) return fail(Error::Kind::PhaseOrderMismatch, histogram.histogram_id);
    if (!record->required_providers.empty()) return fail(Error::Kind::ProviderRequired, phase.phase_id());
    // The project's phase record is compared by name and definition only, so contributions that no
    // model can recompute would go unnoticed there. With a model, the stored ones may differ from
    // neutral.
    if (!phase.sample_physics() && !has_neutral_contributions(phase)) {
      return fail(Error::Kind::OpaqueContributions, phase.phase_id());
    }
    if (record->name != phase.name() || !(record->definition == phase.definition())) {
      return fail(Error::Kind::PhaseMismatch, phase.phase_id());
    }
  }
  return {};
}

std::expected<void, Error> validate_state(const RietveldProjectState& state) {
  if (auto valid = state.project.validate(); !valid) return std::unexpected(Error::domain(std::move(valid.error())));
  std::set<model::RecordId> analysed;
  for (const RietveldAnalysis& analysis : state.analyses) {
    // Runs before the duplicate check, so a second analysis of a histogram that is itself invalid
    // reports its own failure, not DuplicateAnalysis.
    if (auto valid = validate_analysis(analysis); !valid) return valid;
    // The insertion reports false in second when an earlier analysis already named this histogram.
    if (!analysed.insert(analysis.histogram_id).second) {
      return fail(Error::Kind::DuplicateAnalysis, analysis.histogram_id);
    }
    const auto histogram = std::ranges::find_if(state.project.histograms, [&](const model::HistogramRecord& record) {
      return record.histogram_id == analysis.histogram_id;
    });
    if (histogram == state.project.histograms.end()) return fail(Error::Kind::UnknownHistogram, analysis.histogram_id);
    if (!repeats_histogram(analysis.input, *histogram)) return fail(Error::Kind::StateMismatch, analysis.histogram_id);
    if (auto valid = validate_phases(analysis.input, *histogram, state.project); !valid) return valid;
  }
  return {};
}

}  // namespace

// The request is copied because the caller keeps it, while the identity is taken by value and its
// parts are moved into the project.
std::expected<RietveldProjectState, RietveldProjectError> make_rietveld_project_state(
    const RietveldRequest& request, RietveldProjectIdentity identity, const RietveldGeneralCheckpoint* checkpoint) try {
  const RietveldInput& input = request.input;
  std::vector<model::RecordId> phase_ids;
  std::vector<model::StructuralPhaseRecord> phases;
  for (const RietveldPhase& phase : input.phases) {
    phase_ids.push_back(phase.phase_id());
    // Recorded in the same order as the identifiers, with no required providers, which is what
    // validate_phases expects of a phase.
    phases.push_back(model::StructuralPhaseRecord{phase.phase_id(), phase.name(), phase.definition(), {}});
  }
  const model::Radiation radiation =
      input.fixed_spectrum ? model::Radiation::fixed_spectrum(identity.probe, *input.fixed_spectrum)
                           : model::Radiation::monochromatic(identity.probe, input.instrument.wavelength_angstrom);
  auto experiment =
      model::ExperimentRecord::create(input.instrument, radiation, input.axial_geometry, input.position_correction);
  if (!experiment) return std::unexpected(Error::domain(std::move(experiment.error())));
  // The histogram identifier is copied here because the analysis below needs it again; that last
  // use moves it.
  model::HistogramRecord histogram{identity.histogram_id, std::move(identity.histogram_name), std::move(*experiment),
                                   input.pattern, std::move(phase_ids)};
  model::ProjectRecord project{std::move(identity.project_id), identity.revision, std::move(identity.project_name),
                               {std::move(histogram)},        {},                 std::move(phases),
                               std::move(identity.metadata)};
  std::vector<RietveldAnalysis> analyses;
  // A null checkpoint gives an analysis without one; otherwise it is copied, so the pointer only
  // has to stay valid during the call.
  analyses.push_back(RietveldAnalysis{std::move(identity.histogram_id), input, request.selection,
                                      request.lattice_bounds, request.constraints, request.options,
                                      request.covariance, checkpoint ? std::optional(*checkpoint) : std::nullopt});
  return RietveldProjectState{std::move(project), std::move(analyses)};
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

std::expected<void, RietveldProjectError> RietveldAnalysis::validate() const {
  try {
    return validate_analysis(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::allocation_failure());
  }
}

std::expected<void, RietveldProjectError> RietveldProjectState::validate() const {
  try {
    // The checks allocate as they go, for the set of analysed histograms and the neutral arrays,
    // so memory can run out even though nothing is modified.
    return validate_state(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::allocation_failure());
  }
}

}  // namespace velkarinth::workflows
