// What the CW and TOF histogram records share: their five keys
// (histogram_id, name, pattern, experiment, phase_ids) and the decoding
// steps around their own pattern and experiment constructors.
#pragma once

#include <expected>
#include <utility>

#include "persistence/arrays/array_data.hpp"
#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/pattern_arrays.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

template <class WireHistogramRecord>
json::Status read_histogram_fields(json::Reader& in, const json::RecordTable& table, WireHistogramRecord& out) {
  return json::read_record(in, table, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.histogram_id);
      case 1:
        return json::read_into(value, out.name);
      case 2:
        return read_into(value, out.pattern);
      case 3:
        return read_into(value, out.experiment);
      default:
        return json::read_into(value, out.phase_ids);
    }
  });
}

template <class WireHistogramRecord>
void write_histogram_fields(json::Writer& out, const WireHistogramRecord& histogram) {
  out.begin_object();
  json::write_member(out, "histogram_id", histogram.histogram_id);
  json::write_member(out, "name", histogram.name);
  json::write_member(out, "pattern", histogram.pattern);
  json::write_member(out, "experiment", histogram.experiment);
  json::write_member(out, "phase_ids", histogram.phase_ids);
  out.end_object();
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
