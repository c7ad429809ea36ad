// The records a project is made of: CW and TOF histograms (a pattern seen by
// an experiment, with the phases observed in it), structural phases with the
// providers they need, and the project record whose validate() checks them
// all. CW and TOF histograms share one identifier space.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "engine/prepared_structural_phase.hpp"
#include "model/domain_error.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "model/provider_requirement.hpp"
#include "model/record_id.hpp"

namespace velkarinth::model {

// Histogram and phase records have no check of their own: the project's
// validate() covers them.
struct HistogramRecord {
  RecordId histogram_id;
  std::string name;
  ExperimentRecord experiment;
  PatternRecord pattern;
  std::vector<RecordId> phase_ids;  // in the caller's order

  friend bool operator==(const HistogramRecord&, const HistogramRecord&) = default;
};

struct TofHistogramRecord {
  RecordId histogram_id;
  std::string name;
  TofExperimentRecord experiment;
  TofPatternRecord pattern;
  std::vector<RecordId> phase_ids;

  friend bool operator==(const TofHistogramRecord&, const TofHistogramRecord&) = default;
};

struct StructuralPhaseRecord {
  RecordId phase_id;
  std::string name;
  engine::StructuralPhaseDefinition definition;
  std::vector<ProviderRequirement> required_providers;

  friend bool operator==(const StructuralPhaseRecord&, const StructuralPhaseRecord&) = default;
};

struct ProjectRecord {
  RecordId project_id;
  std::uint64_t revision = 0;
  std::string name;  // the project label
  std::vector<HistogramRecord> histograms;
  std::vector<TofHistogramRecord> tof_histograms;
  std::vector<StructuralPhaseRecord> phases;
  std::map<std::string, std::string> metadata;  // sorted by key

  // The first violated rule, in this order: the project label; each phase
  // (label, definition, unique ID, providers not blank and not repeated);
  // each CW histogram (label, pattern, experiment, unique ID, known and
  // unrepeated phase references); each TOF histogram likewise; the metadata
  // keys.
  std::expected<void, DomainError> validate() const;

  friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

}  // namespace velkarinth::model
