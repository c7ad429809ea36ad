// The stored TOF Le Bail analyses of a project: each ties one TOF histogram
// of the project record to the input, options and optional resume
// checkpoint used for it, and validate() checks that they still agree with
// the histograms and phases.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"
#include "workflows/tof_lebail/tof_project_error.hpp"

namespace velkarinth::workflows {

struct TofLeBailAnalysis {
  model::RecordId histogram_id;
  TofLeBailInput input;
  TofLeBailOptions options;
  std::optional<TofLeBailCheckpoint> checkpoint;
};

struct TofLeBailProjectState {
  model::ProjectRecord project;
  std::vector<TofLeBailAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its input, options and
  // checkpoint; a histogram analysed once; that TOF histogram exists with an
  // equal pattern and instrument; the phase IDs in the histogram's order;
  // each phase's name as the project's phase of that ID.
  std::expected<void, TofProjectError> validate() const;
};

}  // namespace velkarinth::workflows
