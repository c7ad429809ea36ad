/*
 * Rebuilds TOF Le Bail analyses from their stored records, the loaded arrays and the project they
 * belong to. decode_state runs decode_analysis on the records, which builds phases, input, options
 * and an optional checkpoint through the smaller decoders. The input has to exist before the
 * checkpoint, because phase count, reflection counts, background presence and pattern length are
 * all taken from it. The array map and the execution contexts are passed by reference through the
 * calls. The first failure ends the decoding and is returned as a PersistenceError.
 */
#include "persistence/tof_wire/tof_lebail_decoding.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "persistence/wire/array_map.hpp"
#include "persistence/wire/record_ids.hpp"
#include "persistence/wire/analysis_state.hpp"
#include "persistence/wire/map_each.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::tof_wire {
namespace {

// Fetches the array with the expected shape, then converts it to 32-bit integers; an error from
// either step reaches the caller unchanged.
std::expected<std::vector<std::int32_t>, PersistenceError> take_i32(ArrayMap& arrays, std::string_view name,
                                                                    const std::vector<std::uint64_t>& shape) {
  auto array = wire::take_array(arrays, name, shape);
  if (!array) return std::unexpected(std::move(array.error()));
  return std::move(*array).into_i32();
}

}  // namespace

// Puts the workflow's message behind a common prefix and also passes on the error itself, so the
// cause is kept as more than text.
PersistenceError workflow_error(const workflows::TofLeBailError& error) {
  return PersistenceError::invalid_project(fmt::format("invalid TOF analysis record: {}", error.message()), error);
}

// The shared helper gets the count limit, the error for exceeding it, the message prefix for an
// invalid state and the decoder for one record. max_histograms serves here as the cap on the
// number of analyses.
std::expected<workflows::TofLeBailProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofLeBailAnalysis> records, ArrayMap& arrays,
    const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
  return wire::decode_analysis_state<workflows::TofLeBailProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::limit_exceeded("project exceeds max_histograms TOF analyses"),
      "invalid native TOF project state: ", [&](const model::ProjectRecord& owner, WireTofLeBailAnalysis record) {
        return decode_analysis(std::move(record), owner, arrays, limits, contexts);
      });
}

// Pattern and instrument come from the project histogram that the record names; the record itself
// supplies only phases, background, options and checkpoint.
std::expected<workflows::TofLeBailAnalysis, PersistenceError> decode_analysis(WireTofLeBailAnalysis record,
                                                                             const model::ProjectRecord& project,
                                                                             ArrayMap& arrays,
                                                                             const ProjectReadLimits& limits,
                                                                             LoadExecutionContexts& contexts) {
  // Checked before any ID or array is decoded, so an oversized record costs no further work. The
  // limit is inclusive: with max_phases 8, eight phases pass and nine fail.
  if (record.phases.size() > limits.max_phases) {
    return std::unexpected(PersistenceError::limit_exceeded("TOF analysis exceeds max_phases"));
  }
  auto histogram_id = wire::decode_record_id(std::move(record.histogram_id));
  if (!histogram_id) return std::unexpected(std::move(histogram_id.error()));
  auto histogram = wire::get_tof_histogram(project, *histogram_id, "unknown TOF histogram");
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  auto phases = wire::map_each(record.phases, [&](WireTofPhase phase) { return decode_phase(std::move(phase), arrays); });
  if (!phases) return std::unexpected(std::move(phases.error()));
  // Works on the histogram found in the project, so an unknown ID has already ended the call
  // above.
  auto input = workflows::TofLeBailInput::create((*histogram)->pattern, (*histogram)->experiment.instrument(),
                                                 std::move(*phases));
  if (!input) return std::unexpected(workflow_error(input.error()));
  if (record.background) {
    auto background = decode_background(*record.background);
    if (!background) return std::unexpected(std::move(background.error()));
    // The input is moved into the call and replaced by its result, which can fail on its own and
    // is therefore checked again before use.
    input = std::move(*input).with_refinable_background(std::move(*background));
    if (!input) return std::unexpected(workflow_error(input.error()));
  }
  auto options = decode_options(record.options, contexts);
  if (!options) return std::unexpected(std::move(options.error()));
  std::optional<workflows::TofLeBailCheckpoint> checkpoint;
  if (record.checkpoint) {
    // Decoded against the finished input, background included, since the checkpoint's background
    // must match it.
    auto decoded = decode_checkpoint(std::move(*record.checkpoint), *input, arrays);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    checkpoint = std::move(*decoded);
  }
  return workflows::TofLeBailAnalysis{std::move(*histogram_id), std::move(*input), std::move(*options),
                                      std::move(checkpoint)};
}

// The number of reflection IDs fixes the shapes of all three arrays: {n, 3} for hkl and {n} for
// spacings and intensities. wrap words only a failure of the phase's own creation; ID and array
// errors are returned as they are.
std::expected<workflows::TofLeBailPhase, PersistenceError> decode_phase(WireTofPhase record, ArrayMap& arrays,
                                                                        WorkflowErrorWrap wrap) {
  // Read first, because reflection_ids is moved away further down.
  const std::uint64_t n = record.reflection_ids.size();
  auto values = take_i32(arrays, record.hkl.array, {n, 3});
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::array<std::int32_t, 3>> hkl(n);
  // The flat array holds three indices per reflection in row order: reflection 1 takes elements 3,
  // 4 and 5.
  for (std::size_t r = 0; r < n; ++r) hkl[r] = {(*values)[3 * r], (*values)[3 * r + 1], (*values)[3 * r + 2]};
  auto phase_id = wire::decode_record_id(std::move(record.phase_id));
  if (!phase_id) return std::unexpected(std::move(phase_id.error()));
  auto d = wire::take_f64(arrays, record.d_spacing_angstrom.array, {n});
  if (!d) return std::unexpected(std::move(d.error()));
  auto intensities = wire::take_f64(arrays, record.integrated_intensity.array, {n});
  if (!intensities) return std::unexpected(std::move(intensities.error()));
  auto phase = workflows::TofLeBailPhase::create(std::move(*phase_id), std::move(record.name),
                                                 std::move(record.reflection_ids), std::move(hkl), std::move(*d),
                                                 std::move(*intensities), record.scale);
  if (!phase) return std::unexpected(wrap(phase.error()));
  return std::move(*phase);
}

std::expected<workflows::TofChebyshevBackground, PersistenceError> decode_background(const WireTofBackground& record,
                                                                                    WorkflowErrorWrap wrap) {
  // The decoded ID is used only as a check and then dropped; create below receives the stored
  // string.
  auto id = wire::decode_record_id(record.background_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto background = workflows::TofChebyshevBackground::create(record.background_id, record.coefficients,
                                                              record.domain_us);
  if (!background) return std::unexpected(wrap(background.error()));
  return std::move(*background);
}

// A policy failure gets its own message rather than the analysis prefix of workflow_error, which
// covers the remaining options.
std::expected<workflows::TofLeBailOptions, PersistenceError> decode_options(const WireTofOptions& record,
                                                                           LoadExecutionContexts& contexts) {
  auto policy = wire::stored_policy(record, contexts);
  if (!policy) {
    return std::unexpected(
        PersistenceError::invalid_project(fmt::format("invalid TOF execution policy: {}", policy.error().message()),
                                          policy.error()));
  }
  auto options = workflows::TofLeBailOptions::create(
      record.cycles, record.use_uncertainty, std::move(*policy), record.redistribution_damping,
      record.initial_intensity_floor, record.minimum_calculated, record.support_fwhm, record.tail_log);
  if (!options) return std::unexpected(workflow_error(options.error()));
  // Not an argument of create, so it has to be set on the finished options; leaving this out would
  // lose the stored choice.
  options->redistribution_use_uncertainty = record.redistribution_use_uncertainty;
  return std::move(*options);
}

// The checkpoint stores only what changes during the iterations. Names, reflections, spacings,
// scales and the background's ID and domain are taken from the input, so the two cannot disagree
// on them.
std::expected<workflows::TofLeBailCheckpoint, PersistenceError> decode_checkpoint(
    WireTofCheckpoint record, const workflows::TofLeBailInput& input, ArrayMap& arrays) {
  // The loop below indexes the stored list by input phase, so the counts must agree first.
  if (record.phase_integrated_intensity.size() != input.phases.size()) {
    return std::unexpected(
        PersistenceError::invalid_project("TOF checkpoint phase intensity count differs from input"));
  }
  workflows::TofLeBailCheckpoint checkpoint;
  checkpoint.phases.reserve(input.phases.size());
  for (std::size_t j = 0; j < input.phases.size(); ++j) {
    const workflows::TofLeBailPhase& phase = input.phases[j];
    // The length comes from the input phase, not the record. For a phase with 40 reflections the
    // array is requested with shape {40}.
    auto intensities = wire::take_f64(arrays, record.phase_integrated_intensity[j].array, {phase.reflection_count()});
    if (!intensities) return std::unexpected(std::move(intensities.error()));
    // Copies the input phase and replaces only its intensities. Going through create again lets
    // the phase's own checks reject stored values.
    auto accepted = workflows::TofLeBailPhase::create(phase.phase_id, phase.name, phase.reflection_ids, phase.hkl,
                                                      phase.d_spacing_angstrom, std::move(*intensities), phase.scale);
    if (!accepted) return std::unexpected(workflow_error(accepted.error()));
    checkpoint.phases.push_back(std::move(*accepted));
  }
  // Rejects a mismatch in either direction. This also guarantees that the coefficients
  // dereferenced below exist whenever the input has a background.
  if (input.background.has_value() != record.background_coefficients.has_value()) {
    return std::unexpected(
        PersistenceError::invalid_project("TOF checkpoint background presence differs from input"));
  }
  if (input.background) {
    auto background = workflows::TofChebyshevBackground::create(
        input.background->background_id, std::move(*record.background_coefficients), input.background->domain_us);
    if (!background) return std::unexpected(workflow_error(background.error()));
    checkpoint.background = std::move(*background);
  }
  // Each history entry's residual is decoded against the point count of the input pattern.
  const std::size_t points = input.pattern.tof_us().size();
  checkpoint.history.reserve(record.history.size());
  for (const WireTofIteration& entry : record.history) {
    auto iteration = decode_iteration(entry, arrays, points);
    if (!iteration) return std::unexpected(std::move(iteration.error()));
    checkpoint.history.push_back(std::move(*iteration));
  }
  // Taken from the record as stored, not derived from the length of the history.
  checkpoint.completed_iterations = record.completed_iterations;
  return checkpoint;
}

// Combines the residual part, written straight into the result by decode_residual, with the three
// scalars that belong to the iteration itself.
std::expected<workflows::TofLeBailIterationRecord, PersistenceError> decode_iteration(const WireTofIteration& record,
                                                                                     ArrayMap& arrays,
                                                                                     std::size_t points) {
  workflows::TofLeBailIterationRecord iteration;
  // Only success or failure matters in fit; the decoded data arrives through the iteration
  // argument. On failure the partly filled record is discarded.
  if (auto fit = decode_residual(record.fit, arrays, points, iteration); !fit) {
    return std::unexpected(std::move(fit.error()));
  }
  iteration.iteration = record.iteration;
  iteration.maximum_relative_intensity_change = record.maximum_relative_intensity_change;
  iteration.maximum_absolute_background_change = record.maximum_absolute_background_change;
  return iteration;
}

}  // namespace velkarinth::persistence::tof_wire
