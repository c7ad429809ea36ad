#include "persistence/wire/histogram_codec.hpp"

#include <fmt/format.h>

#include "persistence/wire/histogram_parts.hpp"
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
  return decode_histogram_parts<model::HistogramRecord, model::PatternRecord>(wire, arrays, decode_experiment);
}

json::Status read_into(json::Reader& in, WirePattern& out) { return read_pattern_references(in, kPatternTable, out); }

json::Status read_into(json::Reader& in, WireHistogram& out) {
  return read_histogram_fields(in, kHistogramTable, out);
}

void write_value(json::Writer& out, const WirePattern& pattern) { write_pattern_references(out, "x_deg", pattern); }

void write_value(json::Writer& out, const WireHistogram& histogram) { write_histogram_fields(out, histogram); }

}  // namespace velkarinth::persistence::wire
