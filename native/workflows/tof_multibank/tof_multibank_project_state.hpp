// The stored joint TOF geometry analyses of a project: each ties several TOF
// histograms of the project record (one per bank) and some of its phases (the
// shared lattice phases) to the request, options and optional resume
// checkpoint used for them, and validate() checks that they still agree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_checkpoint.hpp"
#include "workflows/tof_multibank/tof_multibank_project_error.hpp"

namespace velkarinth::workflows {

struct TofMultiBankGeometryAnalysis {
  model::RecordId analysis_id;
  TofMultiBankGeometryInput input;  // bank IDs name TOF histograms, lattice phase IDs project phases
  TofMultiBankGeometryOptions options;
  std::optional<TofMultiBankGeometryCheckpoint> checkpoint;
};

struct TofMultiBankGeometryProjectState {
  model::ProjectRecord project;
  std::vector<TofMultiBankGeometryAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its input, options and
  // checkpoint; a new analysis ID; per bank a histogram used by no other bank
  // of any analysis, which exists with an equal pattern and instrument and
  // lists the bank's phase IDs in order, each a project phase of the bank
  // phase's name; per lattice phase a project phase of equal cell and
  // parameterisation.
  std::expected<void, TofMultiBankProjectError> validate() const;
};

}  // namespace velkarinth::workflows
