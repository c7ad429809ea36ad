/*
 * Ties a constant-wavelength histogram's JSON record to its arrays. Encoding puts the pattern's
 * arrays in the writer and keeps their references in the record, while decoding delegates to the
 * shared histogram steps with this kind's record, pattern and experiment types.
 */
#include "persistence/wire/histogram_codec.hpp"

#include <fmt/format.h>

#include "persistence/wire/histogram_parts.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

constexpr auto describe(const WirePattern*) { return describe_pattern<WirePattern>("struct WirePattern", "x_deg"); }

constexpr auto describe(const WireHistogram*) { return describe_histogram<WireHistogram>("struct WireHistogram"); }

VELKARINTH_RECORD_CODEC_DEFINITIONS(WirePattern, WireHistogram)

std::expected<WireHistogram, PersistenceError> encode_histogram(const model::HistogramRecord& histogram,
                                                                ArrayWriter& writer) {
  const model::PatternRecord& pattern = histogram.pattern;
  // The ID makes the names unique within a save: ID h1 gives histogram.h1.x_deg, and a second
  // histogram h1 fails as a duplicate.
  auto references = add_pattern_arrays(writer, fmt::format("histogram.{}", histogram.histogram_id.text()), "x_deg",
                                       pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(), pattern.mask(),
                                       pattern.background_y());
  if (!references) return std::unexpected(std::move(references.error()));
  return WireHistogram{histogram.histogram_id.text(), histogram.name, WirePattern{std::move(*references)},
                       encode_experiment(histogram.experiment), encode_record_ids(histogram.phase_ids)};
}

std::expected<model::HistogramRecord, PersistenceError> decode_histogram(WireHistogram wire, ArrayMap& arrays) {
  // wire is this function's own copy, passed as an lvalue so that the shared steps can move its
  // strings and vectors out.
  return decode_histogram_parts<model::HistogramRecord, model::PatternRecord>(wire, arrays, decode_experiment);
}

}  // namespace velkarinth::persistence::wire
