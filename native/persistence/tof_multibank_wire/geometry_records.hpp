// The stored records of joint TOF geometry analyses, the manifest's
// "tof_multibank_geometry_analyses" list: banks name their TOF histograms,
// lattice phases their project phases; reflection arrays and the per-bank
// residuals of the history are array references, everything else inline.
// Phases, backgrounds and residuals are the TOF Le Bail records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

using wire::ArrayReference;
using WirePhase = tof_wire::WireTofPhase;
using WireBackground = tof_wire::WireTofBackground;
using WireResidual = tof_wire::WireResidual;

struct WireBank {
  std::string bank_id;
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  friend bool operator==(const WireBank&, const WireBank&) = default;
};

struct WireLatticePhase {
  std::string phase_id;
  std::vector<double> lower;  // one per lattice variable, in variable order
  std::vector<double> upper;
  friend bool operator==(const WireLatticePhase&, const WireLatticePhase&) = default;
};

struct WireInstrumentBound {
  std::string parameter;  // a coefficient name, "zero" … "z"
  double lower = 0.0;
  double upper = 0.0;
  friend bool operator==(const WireInstrumentBound&, const WireInstrumentBound&) = default;
};

struct WireInstrumentModel {
  std::string bank_id;
  std::vector<WireInstrumentBound> bounds;
  friend bool operator==(const WireInstrumentModel&, const WireInstrumentModel&) = default;
};

// The TOF Le Bail options record's ten keys first, then the geometry
// controls.
struct WireGeometryOptions {
  tof_wire::WireTofOptions lebail;
  double geometry_damping = 0.0;
  double max_scaled_geometry_step = 0.0;
  std::uint64_t max_geometry_backtracks = 0;
  double unresolved_correlation = 0.0;
  friend bool operator==(const WireGeometryOptions&, const WireGeometryOptions&) = default;
};

struct WireCheckpointBank {
  std::string bank_id;
  std::vector<double> instrument;  // 15 coefficients when valid
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  friend bool operator==(const WireCheckpointBank&, const WireCheckpointBank&) = default;
};

struct WireLatticeState {
  std::string phase_id;
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  friend bool operator==(const WireLatticeState&, const WireLatticeState&) = default;
};

struct WireAggregateMetrics {
  std::uint64_t included_samples = 0;
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  friend bool operator==(const WireAggregateMetrics&, const WireAggregateMetrics&) = default;
};

struct WireLatticeChange {
  std::string phase_id;
  std::string parameter_name;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;
  friend bool operator==(const WireLatticeChange&, const WireLatticeChange&) = default;
};

struct WireInstrumentChange {
  std::string bank_id;
  std::string parameter;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;
  friend bool operator==(const WireInstrumentChange&, const WireInstrumentChange&) = default;
};

struct WireGeometryIteration {
  std::uint64_t iteration = 0;
  std::vector<WireResidual> bank_metrics;
  WireAggregateMetrics metrics;
  double maximum_relative_intensity_change = 0.0;
  double maximum_absolute_background_change = 0.0;
  double scaled_geometry_step_norm = 0.0;
  std::vector<WireLatticeChange> lattice_parameter_changes;
  std::vector<WireInstrumentChange> instrument_parameter_changes;
  friend bool operator==(const WireGeometryIteration&, const WireGeometryIteration&) = default;
};

struct WireGeometryCheckpoint {
  std::uint64_t completed_iterations = 0;
  std::vector<WireCheckpointBank> banks;
  std::vector<WireLatticeState> lattice_phases;
  std::vector<WireGeometryIteration> history;
  friend bool operator==(const WireGeometryCheckpoint&, const WireGeometryCheckpoint&) = default;
};

struct WireTofMultiBankGeometryAnalysis {
  std::string analysis_id;
  std::vector<WireBank> banks;
  std::vector<WireLatticePhase> lattice_phases;
  std::vector<WireInstrumentModel> instrument_models;
  WireGeometryOptions options;
  std::optional<WireGeometryCheckpoint> checkpoint;
  friend bool operator==(const WireTofMultiBankGeometryAnalysis&, const WireTofMultiBankGeometryAnalysis&) = default;
};

// Described, and compiled once, in geometry_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireBank, WireLatticePhase, WireInstrumentBound, WireInstrumentModel, WireGeometryOptions,
                         WireCheckpointBank, WireLatticeState, WireAggregateMetrics, WireLatticeChange,
                         WireInstrumentChange, WireGeometryIteration, WireGeometryCheckpoint,
                         WireTofMultiBankGeometryAnalysis)

}  // namespace velkarinth::persistence::tof_multibank_wire
