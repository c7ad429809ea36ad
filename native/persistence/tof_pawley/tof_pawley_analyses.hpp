// The TOF Pawley analyses of a saved project: WireTofPawleyAnalysis in the
// manifest's "tof_pawley_analyses" list holds its request without the bank
// data, each bank (WireBankAnalysis) naming the TOF histogram whose pattern
// and instrument complete the document. Saving and loading obey exactly the
// rules of that document; the records are converted directly, never
// through the document's text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/tof_pawley/tof_pawley_records.hpp"
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"

namespace velkarinth::persistence::tof_pawley {

struct WireBankAnalysis {
  std::string id;  // the TOF histogram that supplies the bank's data
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  std::string normalization;
  friend bool operator==(const WireBankAnalysis&, const WireBankAnalysis&) = default;
};

struct WireTofPawleyAnalysis {
  std::string analysis_id;
  std::vector<WireBankAnalysis> banks;
  std::vector<WireCell> shared_lattice;
  bool signed_intensities = false;
  double tail_log = 0.0;
  std::optional<std::vector<WireSpec>> parameters;  // none: derived from banks and cells
  std::vector<WireConstraint> constraints;
  WireOptions options;
  std::optional<WireCheckpoint> checkpoint;
  friend bool operator==(const WireTofPawleyAnalysis&, const WireTofPawleyAnalysis&) = default;
};

// TofPawleyProjectState::validate first, then per analysis in order the
// records of its document as the writer makes them (its messages as
// InvalidProject), the banks without their data. The checkpoint's digest
// covers the histograms' data.
std::expected<std::vector<WireTofPawleyAnalysis>, PersistenceError> encode_analyses(
    const workflows::TofPawleyProjectState& state);

// In order: more records than max_histograms ("too many TOF Pawley
// analyses"); per record more banks than max_histograms ("too many TOF
// Pawley banks"), a bank ID given twice ("duplicate/empty TOF bank or
// missing density normalization provenance"), each bank's TOF histogram
// ("unknown TOF Pawley histogram owner"), the bound on each cell's
// operation products, the document rebuilt from the histograms and the
// record and read by the document rules, the analysis ID; then
// TofPawleyProjectState::validate. Every rejection but the operation bound
// is InvalidProject with the rule's message.
std::expected<workflows::TofPawleyProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofPawleyAnalysis> records, const ProjectReadLimits& limits);

// Described, and compiled once, in tof_pawley_analyses.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireBankAnalysis, WireTofPawleyAnalysis)

}  // namespace velkarinth::persistence::tof_pawley
