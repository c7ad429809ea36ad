// The iteration history of a stored Rietveld checkpoint: one record per
// accepted iteration with its parameter changes (keys as WireKey objects) and
// the reflection-list changes of its dynamic phases.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/rietveld_wire/constraint_records.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireParameterChange {
  WireKey key;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;
  friend bool operator==(const WireParameterChange&, const WireParameterChange&) = default;
};

struct WireTopologyChange {
  std::string phase_id;
  std::vector<std::string> added_reflection_ids;
  std::vector<std::string> removed_reflection_ids;
  std::uint64_t preserved_reflection_count = 0;
  friend bool operator==(const WireTopologyChange&, const WireTopologyChange&) = default;
};

struct WireIteration {
  std::uint64_t iteration = 0;
  double objective = 0.0;
  double objective_change = 0.0;
  double scaled_step_norm = 0.0;
  double damping = 0.0;
  std::uint64_t cg_iterations = 0;
  std::uint64_t backtracks = 0;
  std::vector<WireParameterChange> parameter_changes;
  std::vector<WireTopologyChange> topology_changes;
  double rwp = 0.0;
  double rp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  friend bool operator==(const WireIteration&, const WireIteration&) = default;
};

WireIteration encode_iteration(const workflows::RietveldIterationRecord& record);
// The parameter keys in order (their error unchanged), then the topology
// phase IDs ("invalid topology phase ID: {}"); nothing else is checked.
std::expected<workflows::RietveldIterationRecord, PersistenceError> decode_iteration(WireIteration record);

// Described, and compiled once, in history_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireParameterChange, WireTopologyChange, WireIteration)

}  // namespace velkarinth::persistence::rietveld_wire
