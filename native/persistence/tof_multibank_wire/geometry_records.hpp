// The stored records of joint TOF geometry analyses, the manifest's
// "tof_multibank_geometry_analyses" list: banks name their TOF histograms,
// lattice phases their project phases; reflection arrays and the per-bank
// residuals of the history are array references, everything else inline.
// Phases and backgrounds are the TOF Le Bail records.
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

struct WireResidual {
  ArrayReference included;           // bool (points)
  ArrayReference residual;           // float64 (points)
  ArrayReference weighted_residual;  // float64 (points)
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  friend bool operator==(const WireResidual&, const WireResidual&) = default;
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

constexpr auto describe(const WireBank*) {
  using R = WireBank;
  return json::record<R>("struct WireBank", json::field("bank_id", &R::bank_id), json::field("phases", &R::phases),
                         json::optional("background", &R::background));
}

constexpr auto describe(const WireLatticePhase*) {
  using R = WireLatticePhase;
  return json::record<R>("struct WireLatticePhase", json::field("phase_id", &R::phase_id),
                         json::field("lower", &R::lower), json::field("upper", &R::upper));
}

constexpr auto describe(const WireInstrumentBound*) {
  using R = WireInstrumentBound;
  return json::record<R>("struct WireInstrumentBound", json::field("parameter", &R::parameter),
                         json::field("lower", &R::lower), json::field("upper", &R::upper));
}

constexpr auto describe(const WireInstrumentModel*) {
  using R = WireInstrumentModel;
  return json::record<R>("struct WireInstrumentModel", json::field("bank_id", &R::bank_id),
                         json::field("bounds", &R::bounds));
}

constexpr auto describe(const WireGeometryOptions*) {
  using R = WireGeometryOptions;
  return json::record<R>("struct WireGeometryOptions",
                         json::fields_of(&R::lebail, json::kDescription<tof_wire::WireTofOptions>),
                         json::field("geometry_damping", &R::geometry_damping),
                         json::field("max_scaled_geometry_step", &R::max_scaled_geometry_step),
                         json::field("max_geometry_backtracks", &R::max_geometry_backtracks),
                         json::field("unresolved_correlation", &R::unresolved_correlation));
}

constexpr auto describe(const WireCheckpointBank*) {
  using R = WireCheckpointBank;
  return json::record<R>("struct WireCheckpointBank", json::field("bank_id", &R::bank_id),
                         json::field("instrument", &R::instrument), json::field("phases", &R::phases),
                         json::optional("background", &R::background));
}

constexpr auto describe(const WireLatticeState*) {
  using R = WireLatticeState;
  return json::record<R>("struct WireLatticeState", json::field("phase_id", &R::phase_id),
                         json::field("cell", &R::cell));
}

constexpr auto describe(const WireResidual*) {
  using R = WireResidual;
  return json::record<R>("struct WireResidual", json::field("included", &R::included),
                         json::field("residual", &R::residual),
                         json::field("weighted_residual", &R::weighted_residual), json::field("rp", &R::rp),
                         json::field("rwp", &R::rwp), json::field("chi_square", &R::chi_square),
                         json::field("reduced_chi_square", &R::reduced_chi_square));
}

constexpr auto describe(const WireAggregateMetrics*) {
  using R = WireAggregateMetrics;
  return json::record<R>("struct WireAggregateMetrics", json::field("included_samples", &R::included_samples),
                         json::field("rp", &R::rp), json::field("rwp", &R::rwp),
                         json::field("chi_square", &R::chi_square),
                         json::field("reduced_chi_square", &R::reduced_chi_square));
}

constexpr auto describe(const WireLatticeChange*) {
  using R = WireLatticeChange;
  return json::record<R>("struct WireLatticeChange", json::field("phase_id", &R::phase_id),
                         json::field("parameter_name", &R::parameter_name), json::field("before", &R::before),
                         json::field("after", &R::after), json::field("scaled_change", &R::scaled_change));
}

constexpr auto describe(const WireInstrumentChange*) {
  using R = WireInstrumentChange;
  return json::record<R>("struct WireInstrumentChange", json::field("bank_id", &R::bank_id),
                         json::field("parameter", &R::parameter), json::field("before", &R::before),
                         json::field("after", &R::after), json::field("scaled_change", &R::scaled_change));
}

constexpr auto describe(const WireGeometryIteration*) {
  using R = WireGeometryIteration;
  return json::record<R>(
      "struct WireGeometryIteration", json::field("iteration", &R::iteration),
      json::field("bank_metrics", &R::bank_metrics), json::field("metrics", &R::metrics),
      json::field("maximum_relative_intensity_change", &R::maximum_relative_intensity_change),
      json::field("maximum_absolute_background_change", &R::maximum_absolute_background_change),
      json::field("scaled_geometry_step_norm", &R::scaled_geometry_step_norm),
      json::field("lattice_parameter_changes", &R::lattice_parameter_changes),
      json::field("instrument_parameter_changes", &R::instrument_parameter_changes));
}

constexpr auto describe(const WireGeometryCheckpoint*) {
  using R = WireGeometryCheckpoint;
  return json::record<R>("struct WireGeometryCheckpoint", json::field("completed_iterations", &R::completed_iterations),
                         json::field("banks", &R::banks), json::field("lattice_phases", &R::lattice_phases),
                         json::field("history", &R::history));
}

constexpr auto describe(const WireTofMultiBankGeometryAnalysis*) {
  using R = WireTofMultiBankGeometryAnalysis;
  return json::record<R>("struct WireTofMultiBankGeometryAnalysis", json::field("analysis_id", &R::analysis_id),
                         json::field("banks", &R::banks), json::field("lattice_phases", &R::lattice_phases),
                         json::field("instrument_models", &R::instrument_models), json::field("options", &R::options),
                         json::optional("checkpoint", &R::checkpoint));
}

}  // namespace velkarinth::persistence::tof_multibank_wire
