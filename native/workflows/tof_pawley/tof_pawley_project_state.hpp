// The TOF Pawley side of a project: an analysis is a TOF Pawley request over
// some of the project's TOF histograms and phases with, once refined, the
// checkpoint of its last accepted state; the project state holds the shared
// project record with these analyses and checks that they agree.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/tof_pawley/tof_pawley.hpp"

namespace velkarinth::workflows {

struct TofPawleyAnalysis {
  model::RecordId analysis_id;  // unique within the state
  TofPawleyInput input;         // each bank repeats the TOF histogram of its ID
  PawleyOptions options;
  std::optional<TofPawleyCheckpoint> checkpoint;  // absent before the first refinement
};

struct TofPawleyProjectState {
  model::ProjectRecord project;
  std::vector<TofPawleyAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: a new ID ("duplicate TOF
  // Pawley analysis"), the input, the controls, the checkpoint (its request
  // equal to the analysis's, not support-local, its damping and history;
  // "stale TOF Pawley checkpoint"; then its free values unpacked by the
  // input's transform), each bank against the TOF histogram of its ID
  // ("unknown TOF Pawley histogram owner", "TOF Pawley analysis differs from
  // shared histogram state", "TOF Pawley shared phase order mismatch") and
  // each shared cell against the project phase of its ID, when there is one
  // ("TOF Pawley shared cell/symmetry mismatch").
  std::expected<void, PawleyError> validate() const;
};

}  // namespace velkarinth::workflows
