// The accepted state of a stored Rietveld analysis: profile accuracy,
// completed iterations, the accepted value of each parameter by key, the
// objective, the damping and the history; when coordinates are refined, the
// accepted fractional coordinates of every site, since a site on a special
// position is refined as a displacement from the position it holds (0 in the
// accepted state), which the values alone cannot restore. The rest of the
// checkpoint is rebuilt from the analysis, and the whole checked against it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/rietveld_wire/constraint_records.hpp"
#include "persistence/rietveld_wire/history_records.hpp"
#include "workflows/rietveld/rietveld_checkpoint.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireParameterValue {
  WireKey key;
  double value = 0.0;  // in the parameter's own unit
  friend bool operator==(const WireParameterValue&, const WireParameterValue&) = default;
};

struct WireCheckpoint {
  bool fast_fcj = false;                      // written only when true
  std::optional<double> tail_area_tolerance;  // written only when present
  std::uint64_t completed_iterations = 0;
  std::vector<WireParameterValue> parameters;  // in the parameter set's order
  double objective = 0.0;
  double damping = 0.0;
  std::vector<WireIteration> history;
  // Per phase, per site: x, y, z of the accepted state; written only when
  // not empty (the selection refines coordinates).
  std::vector<std::vector<std::array<double, 3>>> accepted_fractional_xyz;
  friend bool operator==(const WireCheckpoint&, const WireCheckpoint&) = default;
};

WireCheckpoint encode_checkpoint(const workflows::RietveldGeneralCheckpoint& checkpoint);

// Against the analysis as decoded, in order: its parameter layout ("invalid
// checkpoint layout: {}"), the value count ("checkpoint parameter count
// changed"), each key then its place ("checkpoint parameter order changed"),
// the values ("invalid checkpoint parameters: {}"), the accepted input
// ("invalid checkpoint accepted state: {}", also for accepted coordinates
// that do not match the phases' sites), the history, and
// RietveldGeneralCheckpoint::validate_for ("invalid checkpoint: {}").
std::expected<workflows::RietveldGeneralCheckpoint, PersistenceError> decode_checkpoint(
    WireCheckpoint record, const workflows::RietveldInput& input,
    const workflows::RietveldParameterSelection& selection,
    std::span<const std::optional<workflows::LatticeBounds>> lattice_bounds,
    std::span<const workflows::Constraint> constraints);

// Described, and compiled once, in checkpoint_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireParameterValue, WireCheckpoint)

}  // namespace velkarinth::persistence::rietveld_wire
