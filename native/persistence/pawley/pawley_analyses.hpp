// The Pawley analyses of a saved project: WirePawleyAnalysis in the
// manifest's "pawley_analyses" list holds what belongs to the analysis
// (phases, background, parameters, constraints, controls, checkpoint) and
// names the CW histogram whose pattern and instrument complete its Pawley
// document. Saving and loading obey exactly the rules of that document; the
// records are converted directly, never through the document's text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/pawley/pawley_records.hpp"
#include "persistence/persistence_error.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_project_state.hpp"

namespace velkarinth::persistence::pawley {

struct WirePawleyAnalysis {
  std::string histogram_id;
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  bool signed_intensities = false;
  std::optional<std::vector<WireSpec>> parameters;  // none: the canonical table
  std::vector<WireConstraint> constraints;
  WireOptions options;
  std::optional<WireCheckpoint> checkpoint;
  friend bool operator==(const WirePawleyAnalysis&, const WirePawleyAnalysis&) = default;
};

// PawleyProjectState::validate first, then per analysis in order the records
// of its document as the writer makes them (its messages as InvalidProject),
// the analysis part kept. The checkpoint's digest covers the histogram's
// data.
std::expected<std::vector<WirePawleyAnalysis>, PersistenceError> encode_analyses(
    const workflows::PawleyProjectState& state);

// In order: more records than max_histograms ("too many Pawley analyses");
// per record its histogram ID, the CW histogram of that ID ("unknown Pawley
// histogram owner"), the bound on its domains' operation products, and the
// document rebuilt from the histogram and the record, read by the document
// rules (a phase generated from its domain within a candidate box of
// max_array_elements); then PawleyProjectState::validate. Every rejection
// but the operation bound is InvalidProject with the rule's message.
std::expected<workflows::PawleyProjectState, PersistenceError> decode_state(model::ProjectRecord project,
                                                                            std::vector<WirePawleyAnalysis> records,
                                                                            const ProjectReadLimits& limits);

// The document records of an analysis as the writer makes them (its
// messages as InvalidProject), which must write. With a checkpoint the
// digest has already written the input and options, and the checkpoint
// record holds only finite numbers. Without one they are written here
// without the arrays and instruments that the histograms hold (left empty:
// a valid pattern or instrument holds only finite values), which names any
// failure at the same place.
template <class Records>
std::expected<Records, PersistenceError> writable_records(std::expected<Records, workflows::PawleyError> records) {
  if (!records) return std::unexpected(PersistenceError::invalid_project(records.error().message(), records.error()));
  if (!records->checkpoint) {
    if (auto written = json::check_writable(*records); !written) {
      return std::unexpected(PersistenceError::invalid_project(written.error().message(), written.error()));
    }
  }
  return std::move(*records);
}

// Described, and compiled once, in pawley_analyses.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WirePawleyAnalysis)

}  // namespace velkarinth::persistence::pawley
