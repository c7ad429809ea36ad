/*
 * Saves and rebuilds whole analyses. Encoding flattens each analysis into a record that refers to
 * its histogram by ID. Decoding goes the other way through decode_one: counts are checked, the
 * histogram is looked up, phases and background are combined with it into an input, and the
 * remaining settings follow. The checkpoint comes last because it is decoded against the input,
 * selection, lattice bounds and constraints. decode_analysis and decode_state share decode_one,
 * for a single record and for a project's full list.
 */
#include "persistence/rietveld_wire/rietveld_analyses.hpp"

#include <utility>

#include "model/record_id.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "persistence/guard_allocation.hpp"
#include "persistence/wire/analysis_state.hpp"
#include "persistence/wire/map_each.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::rietveld_wire {

// All eight keys, null for an absent background or checkpoint.
VELKARINTH_DESCRIBE(WireRietveldAnalysis, histogram_id, phases, background, selection, constraints, options, covariance,
                    checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireRietveldAnalysis)

namespace {

using workflows::RietveldInput;

// Runs before decode_one reserves or converts anything, so an oversized record costs no further
// work. A count equal to its limit passes: with max_phases at 8, eight phase states are accepted
// and nine are refused.
std::expected<void, PersistenceError> check_counts(const WireRietveldAnalysis& record,
                                                   const ProjectReadLimits& limits) {
  if (record.phases.size() > limits.max_phases) {
    return std::unexpected(PersistenceError::limit_exceeded("Rietveld phase-state count exceeds max_phases"));
  }
  if (record.constraints.size() > limits.max_array_elements) {
    return std::unexpected(
        PersistenceError::limit_exceeded("Rietveld constraint count exceeds max_array_elements"));
  }
  // Parameters and history are each measured against the full limit, not against it together; a
  // limit of 1000 admits 1000 of both.
  if (record.checkpoint) {
    if (record.checkpoint->parameters.size() > limits.max_array_elements) {
      return std::unexpected(
          PersistenceError::limit_exceeded("Rietveld checkpoint parameter count exceeds max_array_elements"));
    }
    if (record.checkpoint->history.size() > limits.max_array_elements) {
      return std::unexpected(
          PersistenceError::limit_exceeded("Rietveld checkpoint history exceeds max_array_elements"));
    }
  }
  return {};
}

// The input of the histogram's radiation, with or without a background.
std::expected<RietveldInput, workflows::RietveldError> build_input(
    const model::HistogramRecord& histogram, std::vector<workflows::RietveldPhase> phases,
    std::optional<workflows::BackgroundModel> background) {
  const model::ExperimentRecord& experiment = histogram.experiment;
  // Null when the radiation has no fixed-wavelength spectrum. Together with the optional
  // background this gives the four cases below, and the input options are passed only if at least
  // one of the two is present.
  const model::FixedWavelengthSpectrum* spectrum = experiment.radiation().spectrum();
  if (spectrum && background) {
    return RietveldInput::create(histogram.pattern, experiment.instrument(), experiment.axial_geometry(),
                                 experiment.position_correction(), std::move(phases),
                                 {.background = std::move(*background), .fixed_spectrum = *spectrum});
  }
  if (spectrum) {
    return RietveldInput::create(histogram.pattern, experiment.instrument(), experiment.axial_geometry(),
                                 experiment.position_correction(), std::move(phases),
                                 {.background = std::nullopt, .fixed_spectrum = *spectrum});
  }
  if (background) {
    return RietveldInput::create(histogram.pattern, experiment.instrument(), experiment.axial_geometry(),
                                 experiment.position_correction(), std::move(phases),
                                 {.background = std::move(*background), .fixed_spectrum = std::nullopt});
  }
  // With neither a spectrum nor a background, the options argument is left out and its default
  // applies.
  return RietveldInput::create(histogram.pattern, experiment.instrument(), experiment.axial_geometry(),
                               experiment.position_correction(), std::move(phases));
}

// Takes the record by value and empties it piece by piece, so each part may be read only before
// its own move. Any failure returns at once and drops what was built so far. There is no
// allocation guard in here; decode_analysis puts one around the call.
std::expected<workflows::RietveldAnalysis, PersistenceError> decode_one(const model::ProjectRecord& project,
                                                                       WireRietveldAnalysis record,
                                                                       const ProjectReadLimits& limits,
                                                                       LoadExecutionContexts& contexts) {
  if (auto counted = check_counts(record, limits); !counted) return std::unexpected(std::move(counted.error()));
  auto histogram_id = model::RecordId::create(std::move(record.histogram_id));
  if (!histogram_id) return std::unexpected(invalid_with("invalid analysis histogram ID: ", histogram_id.error()));
  // Yields a pointer to a histogram record, which build_input reads further down, so the project
  // has to stay in place throughout the call.
  auto histogram = wire::get_histogram(project, *histogram_id, "analysis references unknown histogram");
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  std::vector<workflows::RietveldPhase> phases;
  // Runs parallel to phases: entry i belongs to phase i and is empty for a fixed phase. Three
  // phases with a fixed one in the middle give bounds, none, bounds.
  std::vector<std::optional<workflows::LatticeBounds>> lattice_bounds;
  phases.reserve(record.phases.size());
  lattice_bounds.reserve(record.phases.size());
  for (WirePhaseState& state : record.phases) {
    auto decoded = decode_phase_state(std::move(state), project, limits.max_array_elements);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Both lists grow by one entry in each pass, which keeps their indexes aligned; skipping
    // either push would pair later phases with the wrong bounds.
    phases.push_back(std::move(decoded->phase));
    lattice_bounds.push_back(std::move(decoded->lattice_bounds));
  }
  std::optional<workflows::BackgroundModel> background;
  if (record.background) {
    auto decoded = decode_background(std::move(*record.background));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    background = std::move(*decoded);
  }
  // The phases and background move into the input here. From this point they are reached through
  // the input, while the lattice bounds stay separate.
  auto input = build_input(**histogram, std::move(phases), std::move(background));
  if (!input) return std::unexpected(invalid_with("invalid analysis input: ", input.error()));
  auto selection = decode_selection(std::move(record.selection));
  if (!selection) return std::unexpected(std::move(selection.error()));
  auto constraints = wire::map_each(record.constraints, decode_constraint);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  // The contexts are passed on by reference rather than created here, so that the options of
  // several records can draw on the same set.
  auto options = decode_options(record.options, contexts);
  if (!options) return std::unexpected(std::move(options.error()));
  auto covariance = decode_covariance(record.covariance);
  if (!covariance) return std::unexpected(std::move(covariance.error()));
  std::optional<workflows::RietveldGeneralCheckpoint> checkpoint;
  if (record.checkpoint) {
    // The input, selection, bounds and constraints are passed without a move because the analysis
    // still needs them. This step therefore has to stay after their decoding and before the return
    // below, which moves them away.
    auto decoded = decode_checkpoint(std::move(*record.checkpoint), *input, *selection, lattice_bounds, *constraints);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    checkpoint = std::move(*decoded);
  }
  // Members are filled by position, so this order must follow the declaration of RietveldAnalysis.
  return workflows::RietveldAnalysis{std::move(*histogram_id), std::move(*input),      std::move(*selection),
                                     std::move(lattice_bounds), std::move(*constraints), std::move(*options),
                                     std::move(*covariance),    std::move(checkpoint)};
}

}  // namespace

// Guards the round trip: encode_analysis does not write the analysis's own bounds list, and
// loading refills it from the domains. Bounds that differ from the domain's would silently change
// between saving and loading.
std::expected<void, PersistenceError> check_storable(const workflows::RietveldProjectState& state) {
  for (const workflows::RietveldAnalysis& analysis : state.analyses) {
    const std::vector<workflows::RietveldPhase>& phases = analysis.input.phases;
    // Stops at the end of the shorter list, so only phases that have a bounds entry are compared;
    // a difference in length is not reported here.
    for (std::size_t i = 0; i < phases.size() && i < analysis.lattice_bounds.size(); ++i) {
      const auto& domain = phases[i].domain();
      const auto& bounds = analysis.lattice_bounds[i];
      // For a dynamic phase the entry must equal the domain's bounds, and an empty entry counts as
      // unequal, so it is refused too. For a fixed phase only an empty entry passes.
      if (domain ? bounds == domain->bounds() : !bounds) continue;
      return std::unexpected(PersistenceError::invalid_project("Rietveld lattice bounds of phase " +
                                                               phases[i].phase_id().text() +
                                                               " are not its reflection domain's"));
    }
  }
  return {};
}

// Phases are written in their input order, which lets decode_one rebuild the bounds list with the
// same indexes. The pattern, instrument and geometry are left out, since the histogram ID is
// enough to find them again.
WireRietveldAnalysis encode_analysis(const workflows::RietveldAnalysis& analysis) {
  WireRietveldAnalysis out;
  out.histogram_id = analysis.histogram_id.text();
  out.phases.reserve(analysis.input.phases.size());
  for (const workflows::RietveldPhase& phase : analysis.input.phases) out.phases.push_back(encode_phase_state(phase));
  // An absent background stays absent in the record instead of becoming a default one, so loading
  // can tell the two apart.
  if (analysis.input.background) out.background = encode_background(*analysis.input.background);
  out.selection = encode_selection(analysis.selection);
  out.constraints.reserve(analysis.constraints.size());
  for (const workflows::Constraint& constraint : analysis.constraints) {
    out.constraints.push_back(encode_constraint(constraint));
  }
  out.options = encode_options(analysis.options);
  out.covariance = encode_covariance(analysis.covariance);
  if (analysis.checkpoint) out.checkpoint = encode_checkpoint(*analysis.checkpoint);
  return out;
}

std::vector<WireRietveldAnalysis> encode_analyses(const workflows::RietveldProjectState& state) {
  std::vector<WireRietveldAnalysis> out;
  out.reserve(state.analyses.size());
  // The order of the analyses is kept in the list.
  for (const workflows::RietveldAnalysis& analysis : state.analyses) out.push_back(encode_analysis(analysis));
  return out;
}

std::expected<workflows::RietveldAnalysis, PersistenceError> decode_analysis(const model::ProjectRecord& project,
                                                                            WireRietveldAnalysis record,
                                                                            const ProjectReadLimits& limits,
                                                                            LoadExecutionContexts& contexts) {
  // The callback moves the record out of the parameter it captured by reference, so it is good for
  // one call only.
  return guard_allocation([&] { return decode_one(project, std::move(record), limits, contexts); });
}

std::expected<workflows::RietveldProjectState, PersistenceError> decode_state(model::ProjectRecord project,
                                                                             std::vector<WireRietveldAnalysis> records,
                                                                             const ProjectReadLimits& limits,
                                                                             LoadExecutionContexts& contexts) {
  // The project is moved into the shared decoder, so the callback must use the owner it is handed
  // and not the project parameter. Limits and contexts are captured by reference, which gives
  // every record of the load the same limits and the same set of contexts.
  return wire::decode_analysis_state<workflows::RietveldProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::limit_exceeded("Rietveld analysis count exceeds max_histograms"),
      "invalid native Rietveld project state: ", [&](const model::ProjectRecord& owner, WireRietveldAnalysis record) {
        return decode_one(owner, std::move(record), limits, contexts);
      });
}

}  // namespace velkarinth::persistence::rietveld_wire
