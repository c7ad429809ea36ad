// The stored CW histogram: WireHistogram in the manifest's "histograms"
// list, with its pattern's arrays in the array map under
// "histogram.{id}.{x_deg|observed_y|uncertainty|mask|background_y}", and
// the conversions to and from HistogramRecord.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"
#include "persistence/wire/experiment_codec.hpp"
#include "persistence/wire/histogram_parts.hpp"
#include "persistence/wire/pattern_arrays.hpp"

namespace velkarinth::persistence::wire {

// References to the pattern's arrays, the grid x_deg first; an optional one
// is none exactly when the pattern lacks that array.
struct WirePattern : PatternReferences {};

struct WireHistogram {
  std::string histogram_id;
  std::string name;
  WirePattern pattern;
  WireExperiment experiment;
  std::vector<std::string> phase_ids;
  friend bool operator==(const WireHistogram&, const WireHistogram&) = default;
};

// Adds up to five arrays (each copied once) to the writer. The record is not
// validated.
std::expected<WireHistogram, PersistenceError> encode_histogram(const model::HistogramRecord& histogram,
                                                                ArrayWriter& writer);

// In order: the arrays (the grid of any shape gives n, the others must have
// shape (n)), the histogram ID, PatternRecord::create, the experiment, the
// phase IDs. Every referenced array leaves the map, also on failure.
std::expected<model::HistogramRecord, PersistenceError> decode_histogram(WireHistogram wire, ArrayMap& arrays);

// Described, and compiled once, in histogram_codec.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WirePattern, WireHistogram)

}  // namespace velkarinth::persistence::wire
