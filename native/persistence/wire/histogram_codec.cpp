#include "persistence/wire/histogram_codec.hpp"

#include <fmt/format.h>

#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {
namespace {

constexpr json::Field kPatternFields[] = {{"x_deg"},
                                          {"observed_y", json::Presence::Optional},
                                          {"uncertainty", json::Presence::Optional},
                                          {"mask", json::Presence::Optional},
                                          {"background_y"}};
constexpr json::RecordTable kPatternTable{"struct WirePattern", kPatternFields};

constexpr json::Field kHistogramFields[] = {{"histogram_id"}, {"name"}, {"pattern"}, {"experiment"}, {"phase_ids"}};
constexpr json::RecordTable kHistogramTable{"struct WireHistogram", kHistogramFields};

}  // namespace

std::expected<WireHistogram, PersistenceError> encode_histogram(const model::HistogramRecord& histogram,
                                                                ArrayWriter& writer) {
  const model::PatternRecord& pattern = histogram.pattern;
  auto references = add_pattern_arrays(writer, fmt::format("histogram.{}", histogram.histogram_id.text()), "x_deg",
                                       pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(), pattern.mask(),
                                       pattern.background_y());
  if (!references) return std::unexpected(std::move(references.error()));
  return WireHistogram{histogram.histogram_id.text(), histogram.name, WirePattern{std::move(*references)},
                       encode_experiment(histogram.experiment), encode_record_ids(histogram.phase_ids)};
}

std::expected<model::HistogramRecord, PersistenceError> decode_histogram(WireHistogram wire, ArrayMap& arrays) {
  auto taken = take_pattern_arrays(arrays, wire.pattern);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto id = decode_record_id(std::move(wire.histogram_id));
  if (!id) return std::unexpected(std::move(id.error()));
  model::PatternArrays& a = *taken;
  auto pattern = model::PatternRecord::create(std::move(a.coordinates), std::move(a.observed_y),
                                              std::move(a.uncertainty), std::move(a.mask), std::move(a.background_y));
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto experiment = decode_experiment(std::move(wire.experiment));
  if (!experiment) return std::unexpected(std::move(experiment.error()));
  auto phase_ids = decode_record_ids(std::move(wire.phase_ids));
  if (!phase_ids) return std::unexpected(std::move(phase_ids.error()));
  return model::HistogramRecord{std::move(*id), std::move(wire.name), std::move(*experiment), std::move(*pattern),
                                std::move(*phase_ids)};
}

json::Status read_into(json::Reader& in, WirePattern& out) { return read_pattern_references(in, kPatternTable, out); }

json::Status read_into(json::Reader& in, WireHistogram& out) {
  return json::read_record(in, kHistogramTable, [&](json::Reader& value, std::size_t field) -> json::Status {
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

void write_value(json::Writer& out, const WirePattern& pattern) { write_pattern_references(out, "x_deg", pattern); }

void write_value(json::Writer& out, const WireHistogram& histogram) {
  out.begin_object();
  json::write_member(out, "histogram_id", histogram.histogram_id);
  json::write_member(out, "name", histogram.name);
  json::write_member(out, "pattern", histogram.pattern);
  json::write_member(out, "experiment", histogram.experiment);
  json::write_member(out, "phase_ids", histogram.phase_ids);
  out.end_object();
}

}  // namespace velkarinth::persistence::wire
