// What the CW and TOF histogram records share: their five keys
// (histogram_id, name, pattern, experiment, phase_ids) and the decoding
// steps around their own pattern and experiment constructors.
#pragma once

#include <expected>
#include <utility>

#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/pattern_arrays.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

// The record of a CW or TOF histogram, named `name`.
template <class Histogram>
constexpr auto describe_histogram(std::string_view name) {
  using R = Histogram;
  return json::record<R>(name, json::field("histogram_id", &R::histogram_id), json::field("name", &R::name),
                         json::field("pattern", &R::pattern), json::field("experiment", &R::experiment),
                         json::field("phase_ids", &R::phase_ids));
}

// In order: the pattern's arrays, the histogram ID, Pattern::create, the
// experiment, the phase IDs.
template <class Record, class Pattern, class WireHistogramRecord, class DecodeExperiment>
std::expected<Record, PersistenceError> decode_histogram_parts(WireHistogramRecord& wire, ArrayMap& arrays,
                                                               DecodeExperiment&& decode_experiment) {
  auto taken = take_pattern_arrays(arrays, wire.pattern);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto id = decode_record_id(std::move(wire.histogram_id));
  if (!id) return std::unexpected(std::move(id.error()));
  model::PatternArrays& a = *taken;
  auto pattern = Pattern::create(std::move(a.coordinates), std::move(a.observed_y), std::move(a.uncertainty),
                                 std::move(a.mask), std::move(a.background_y));
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto experiment = decode_experiment(std::move(wire.experiment));
  if (!experiment) return std::unexpected(std::move(experiment.error()));
  auto phase_ids = decode_record_ids(std::move(wire.phase_ids));
  if (!phase_ids) return std::unexpected(std::move(phase_ids.error()));
  return Record{std::move(*id), std::move(wire.name), std::move(*experiment), std::move(*pattern),
                std::move(*phase_ids)};
}

}  // namespace velkarinth::persistence::wire
