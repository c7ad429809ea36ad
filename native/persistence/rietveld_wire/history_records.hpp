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

constexpr auto describe(const WireParameterChange*) {
  using R = WireParameterChange;
  return json::record<R>("struct WireParameterChange", json::field("key", &R::key), json::field("before", &R::before),
                         json::field("after", &R::after), json::field("scaled_change", &R::scaled_change));
}

constexpr auto describe(const WireTopologyChange*) {
  using R = WireTopologyChange;
  return json::record<R>("struct WireTopologyChange", json::field("phase_id", &R::phase_id),
                         json::field("added_reflection_ids", &R::added_reflection_ids),
                         json::field("removed_reflection_ids", &R::removed_reflection_ids),
                         json::field("preserved_reflection_count", &R::preserved_reflection_count));
}

constexpr auto describe(const WireIteration*) {
  using R = WireIteration;
  return json::record<R>(
      "struct WireIteration", json::field("iteration", &R::iteration), json::field("objective", &R::objective),
      json::field("objective_change", &R::objective_change), json::field("scaled_step_norm", &R::scaled_step_norm),
      json::field("damping", &R::damping), json::field("cg_iterations", &R::cg_iterations),
      json::field("backtracks", &R::backtracks), json::field("parameter_changes", &R::parameter_changes),
      json::field("topology_changes", &R::topology_changes), json::field("rwp", &R::rwp), json::field("rp", &R::rp),
      json::field("chi_square", &R::chi_square), json::field("reduced_chi_square", &R::reduced_chi_square));
}

}  // namespace velkarinth::persistence::rietveld_wire
