/*
 * Flattens each analysis into a record whose long vectors go to a shared array writer, leaving
 * only references behind. encode_analysis derives a name prefix from the histogram ID and passes
 * it down through encode_phase, encode_checkpoint and encode_iteration, each level adding its own
 * index so that names stay unique within the writer. Scalars, options and background are copied
 * inline and cannot fail. The first error is handed straight up, and nothing here takes back the
 * arrays added before it.
 */
#include "persistence/tof_wire/tof_lebail_encoding.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "persistence/persistence_error.hpp"
#include "persistence/guard_allocation.hpp"
#include "persistence/wire/stored_policy.hpp"

namespace velkarinth::persistence::tof_wire {
namespace {

// Takes the result of an ArrayData factory as it is, so a caller can nest the factory call and
// check one result for both a rejected array and a rejected name.
std::expected<ArrayReference, PersistenceError> add(wire::ArrayWriter& arrays, std::string name,
                                                    std::expected<ArrayData, PersistenceError> data) {
  if (!data) return std::unexpected(std::move(data.error()));
  return arrays.add(std::move(name), std::move(*data));
}

// `count` is the length the caller expects, not one read from `values`: with 3 reflection IDs and
// 2 d-spacings the shape is {3} for 2 elements, and the array's own shape check fails.
std::expected<ArrayReference, PersistenceError> add_f64(wire::ArrayWriter& arrays, std::string name,
                                                        const std::vector<double>& values, std::uint64_t count) {
  return add(arrays, std::move(name), ArrayData::f64(values, {count}));
}

}  // namespace

// The reserves, string formatting and vector copies below can all throw on exhausted memory; the
// guard around the whole encoding turns that into an error value.
std::expected<EncodedTofAnalyses, PersistenceError> encode_analyses(const workflows::TofLeBailProjectState& state) {
  return guard_allocation(
      [&] { return wire::encode_with_arrays<WireTofLeBailAnalysis>(state.analyses, encode_analysis); });
}

std::expected<WireTofLeBailAnalysis, PersistenceError> encode_analysis(const workflows::TofLeBailAnalysis& analysis,
                                                                      wire::ArrayWriter& arrays) {
  // Histogram "b1" gives "tof_analysis.b1", and its first phase then stores
  // "tof_analysis.b1.phase.0.hkl". Two analyses of one histogram that both hold a phase would
  // therefore collide as duplicate names.
  const std::string prefix = fmt::format("tof_analysis.{}", analysis.histogram_id.text());
  WireTofLeBailAnalysis record;
  record.phases.reserve(analysis.input.phases.size());
  for (std::size_t i = 0; i < analysis.input.phases.size(); ++i) {
    auto phase = encode_phase(analysis.input.phases[i], fmt::format("{}.phase.{}", prefix, i), arrays);
    if (!phase) return std::unexpected(std::move(phase.error()));
    record.phases.push_back(std::move(*phase));
  }
  // Without a checkpoint the optional stays empty, which is distinct from a stored checkpoint with
  // zero completed iterations.
  if (analysis.checkpoint) {
    auto checkpoint = encode_checkpoint(*analysis.checkpoint, prefix, arrays);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    record.checkpoint = std::move(*checkpoint);
  }
  record.histogram_id = analysis.histogram_id.text();
  if (analysis.input.background) record.background = encode_background(*analysis.input.background);
  record.options = encode_options(analysis.options);
  return record;
}

std::expected<WireTofPhase, PersistenceError> encode_phase(const workflows::TofLeBailPhase& phase,
                                                          std::string_view prefix, wire::ArrayWriter& arrays) {
  // The reflection IDs set the length that all three arrays must match, as the IDs themselves are
  // stored inline without a shape.
  const std::uint64_t n = phase.reflection_ids.size();
  std::vector<std::int32_t> hkl;
  hkl.reserve(phase.hkl.size() * 3);
  // Row by row, so that row i belongs to reflection i: {1,0,0} and {1,1,1} become 1,0,0,1,1,1 with
  // shape {2,3}.
  for (const auto& triple : phase.hkl) hkl.insert(hkl.end(), triple.begin(), triple.end());
  auto hkl_reference = add(arrays, fmt::format("{}.hkl", prefix), ArrayData::i32(std::move(hkl), {n, 3}));
  if (!hkl_reference) return std::unexpected(std::move(hkl_reference.error()));
  auto d_reference = add_f64(arrays, fmt::format("{}.d_spacing_angstrom", prefix), phase.d_spacing_angstrom, n);
  if (!d_reference) return std::unexpected(std::move(d_reference.error()));
  auto intensity_reference =
      add_f64(arrays, fmt::format("{}.integrated_intensity", prefix), phase.integrated_intensity, n);
  if (!intensity_reference) return std::unexpected(std::move(intensity_reference.error()));
  // Positional initialisation in the member order of WireTofPhase. The three references share one
  // type, so swapping two of them would still compile and store the wrong arrays.
  return WireTofPhase{phase.phase_id.text(),          phase.name,
                      phase.reflection_ids,           std::move(*hkl_reference),
                      std::move(*d_reference),        std::move(*intensity_reference),
                      phase.scale};
}

std::expected<WireTofCheckpoint, PersistenceError> encode_checkpoint(const workflows::TofLeBailCheckpoint& checkpoint,
                                                                    std::string_view prefix,
                                                                    wire::ArrayWriter& arrays) {
  WireTofCheckpoint record;
  record.phase_integrated_intensity.reserve(checkpoint.phases.size());
  for (std::size_t j = 0; j < checkpoint.phases.size(); ++j) {
    // "checkpoint_phase": a histogram ID may itself end in ".checkpoint",
    // and every name keeps exactly three dot-free parts after the ID.
    const std::vector<double>& intensities = checkpoint.phases[j].integrated_intensity;
    // The record keeps no phase ID here, so position j is the only link to a phase. The shape
    // comes from the vector itself; agreement with the phase's reflection count is not checked at
    // this point.
    auto reference = add_f64(arrays, fmt::format("{}.checkpoint_phase.{}.integrated_intensity", prefix, j),
                             intensities, intensities.size());
    if (!reference) return std::unexpected(std::move(reference.error()));
    record.phase_integrated_intensity.push_back(std::move(*reference));
  }
  record.history.reserve(checkpoint.history.size());
  for (std::size_t k = 0; k < checkpoint.history.size(); ++k) {
    auto iteration = encode_iteration(checkpoint.history[k], fmt::format("{}.history.{}", prefix, k), arrays);
    if (!iteration) return std::unexpected(std::move(iteration.error()));
    record.history.push_back(std::move(*iteration));
  }
  // Only the coefficients are kept, and an absent background stays distinct from an empty
  // coefficient list.
  if (checkpoint.background) record.background_coefficients = checkpoint.background->coefficients;
  record.completed_iterations = checkpoint.completed_iterations;
  return record;
}

std::expected<WireTofIteration, PersistenceError> encode_iteration(
    const workflows::TofLeBailIterationRecord& iteration, std::string_view prefix, wire::ArrayWriter& arrays) {
  // encode_residual uses the length of `included` as the shape of all three arrays, so the lengths
  // are compared first. The metrics are stored inline and never pass through the array's
  // finiteness check, which makes this their only one here.
  if (!is_sound_residual(iteration) || !std::isfinite(iteration.maximum_relative_intensity_change) ||
      !std::isfinite(iteration.maximum_absolute_background_change)) {
    return std::unexpected(
        PersistenceError::invalid_project("TOF checkpoint history contains mismatched or non-finite metrics"));
  }
  auto fit = encode_residual(iteration, prefix, arrays);
  if (!fit) return std::unexpected(std::move(fit.error()));
  return WireTofIteration{iteration.iteration, std::move(*fit), iteration.maximum_relative_intensity_change,
                          iteration.maximum_absolute_background_change};
}

WireTofBackground encode_background(const workflows::TofChebyshevBackground& background) {
  return WireTofBackground{background.background_id, background.coefficients, background.domain_us};
}

WireTofOptions encode_options(const workflows::TofLeBailOptions& options) {
  WireTofOptions wire;
  wire.cycles = options.cycles;
  wire.redistribution_damping = options.redistribution_damping;
  wire.initial_intensity_floor = options.initial_intensity_floor;
  wire.minimum_calculated = options.minimum_calculated;
  wire.support_fwhm = options.support_fwhm;
  wire.tail_log = options.tail_log;
  wire.use_uncertainty = options.use_uncertainty;
  wire.redistribution_use_uncertainty = options.redistribution_use_uncertainty;
  // Handles requested_threads and minimum_parallel_tasks, the two fields not assigned above. The
  // local `wire` does not hide the namespace, because a name before `::` is looked up without
  // regard to variables.
  wire::store_policy(options.execution, wire);
  return wire;
}

}  // namespace velkarinth::persistence::tof_wire
