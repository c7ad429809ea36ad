// The stored structural TOF analyses of a project: each ties TOF histograms
// of the project record (one per bank) and one of its phases to the request,
// options and optional checkpoint used for them; validate() checks that they
// still agree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_structural/tof_structural_project_error.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::workflows {

struct StructuralTofMultiBankAnalysis {
  model::RecordId analysis_id;
  StructuralTofMultiBankInput input;  // bank IDs name TOF histograms, the phase a project phase
  StructuralTofMultiBankRefinementOptions options;
  std::optional<StructuralTofMultiBankCheckpoint> checkpoint;
};

struct StructuralTofMultiBankProjectState {
  model::ProjectRecord project;
  std::vector<StructuralTofMultiBankAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its request, options
  // and checkpoint; a new analysis ID; a project phase of the same ID, name
  // and definition without provider requirements; per bank a histogram used
  // by no other bank, which exists with an equal pattern and instrument and
  // lists exactly the analysis phase.
  std::expected<void, StructuralTofProjectError> validate() const;
};

}  // namespace velkarinth::workflows
