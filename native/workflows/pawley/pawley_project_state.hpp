// The Pawley side of a project: an analysis fits one CW histogram with a
// complete Pawley input, its solver controls and, once a refinement has run,
// its last accepted checkpoint; the project state holds the shared project
// record with its analyses. Both validate against themselves and against the
// shared histograms and phases.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "workflows/pawley/cw_pawley.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/pawley/pawley_options.hpp"

namespace velkarinth::workflows {

struct PawleyAnalysis {
  std::string histogram_id;  // the project's CW histogram that the analysis fits
  PawleyInput input;         // repeats the histogram's pattern, instrument, axial geometry and spectrum
  PawleyOptions options;
  std::optional<CwPawleyCheckpoint> checkpoint;

  // The input, the controls ("invalid Pawley controls"), then a checkpoint's
  // own input and options equal to the analysis's, its damping and history
  // ("stale or corrupt Pawley analysis checkpoint"), and its free values
  // unpacked by the input's transform (the constraint error's message).
  std::expected<void, PawleyError> validate() const;
};

struct PawleyProjectState {
  model::ProjectRecord project;
  std::vector<PawleyAnalysis> analyses;  // at most one per histogram

  // The project record, then per analysis in order: its own rules, a
  // histogram not analysed before ("duplicate Pawley histogram analysis"), a
  // CW histogram of that id ("unknown Pawley histogram owner"), the shared
  // pattern, instrument, axial geometry, neutral position correction and
  // spectrum ("Pawley analysis differs from shared histogram state"), the
  // cell and space group of every lattice phase that is also a project phase
  // ("Pawley cell/symmetry differs from shared phase metadata"), and the
  // histogram's phase order when it lists one ("Pawley shared phase order
  // mismatch").
  std::expected<void, PawleyError> validate() const;
};

}  // namespace velkarinth::workflows
