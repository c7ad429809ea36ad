// The stored records of structural TOF multi-bank analyses, the manifest's
// "structural_tof_multibank_analyses" list, every number inline: banks name
// their TOF histograms, the shared phase its project phase; the checkpoint
// holds the accepted structure, bank states, parameters and history.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/tof_multibank_wire/geometry_records.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"

namespace velkarinth::persistence::tof_structural_wire {

using WireBackground = tof_wire::WireTofBackground;
using WireInstrumentBound = tof_multibank_wire::WireInstrumentBound;
// null on either side: unbounded there.
using WireBounds = std::array<std::optional<double>, 2>;

// A plain string; also read from the one-key object {"neutral": null}.
enum class WireTofCorrection { Neutral, TimeOfFlightNeutronLorentz };

struct WireStructuralSelection {
  bool lattice = false;
  bool coordinates = false;
  bool occupancy = false;
  bool u_iso = false;
  friend bool operator==(const WireStructuralSelection&, const WireStructuralSelection&) = default;
};

struct WireLatticeBounds {
  std::vector<double> lower;
  std::vector<double> upper;
  friend bool operator==(const WireLatticeBounds&, const WireLatticeBounds&) = default;
};

struct WireStructuralBank {
  std::string bank_id;
  double two_theta_deg = 0.0;
  WireTofCorrection correction = WireTofCorrection::Neutral;
  double scale = 0.0;
  WireBounds scale_bounds;
  bool refine_scale = false;
  std::optional<WireBackground> background;
  bool refine_background = false;
  std::vector<WireInstrumentBound> instrument_bounds;
  friend bool operator==(const WireStructuralBank&, const WireStructuralBank&) = default;
};

struct WireInputOptions {
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  bool use_uncertainty = false;
  std::optional<std::uint64_t> requested_threads;  // none: automatic
  std::uint64_t minimum_parallel_tasks = 0;
  friend bool operator==(const WireInputOptions&, const WireInputOptions&) = default;
};

struct WireRefinementOptions {
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  std::optional<double> max_runtime_seconds;
  std::uint64_t max_consecutive_rejections = 0;
  std::uint64_t min_iterations = 0;
  double objective_tolerance = 0.0;
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;
  double damping_decrease = 0.0;
  double max_scaled_parameter_step = 0.0;
  std::uint64_t max_backtracks = 0;
  friend bool operator==(const WireRefinementOptions&, const WireRefinementOptions&) = default;
};

struct WireAcceptedPhase {
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::vector<std::array<double, 3>> fractional_xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso_angstrom2;
  friend bool operator==(const WireAcceptedPhase&, const WireAcceptedPhase&) = default;
};

struct WireAcceptedBank {
  std::string bank_id;
  std::vector<double> instrument;  // 15 coefficients when valid
  double scale = 0.0;
  std::optional<std::vector<double>> background_coefficients;
  friend bool operator==(const WireAcceptedBank&, const WireAcceptedBank&) = default;
};

struct WireParameter {
  std::string module;
  std::string owner_id;
  std::string name;
  double value = 0.0;
  std::string unit;
  WireBounds bounds;
  double scale = 0.0;
  bool refine = false;
  friend bool operator==(const WireParameter&, const WireParameter&) = default;
};

struct WireParameterChange {
  std::string module;
  std::string owner_id;
  std::string name;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;
  friend bool operator==(const WireParameterChange&, const WireParameterChange&) = default;
};

struct WireIteration {
  std::uint64_t iteration = 0;
  double objective = 0.0;
  double objective_change = 0.0;
  double scaled_step_norm = 0.0;
  double damping = 0.0;
  std::uint64_t backtracks = 0;
  std::vector<WireParameterChange> parameter_changes;
  friend bool operator==(const WireIteration&, const WireIteration&) = default;
};

struct WireCheckpoint {
  WireAcceptedPhase phase;
  std::vector<WireAcceptedBank> banks;
  std::vector<WireParameter> parameters;
  double objective = 0.0;
  double damping = 0.0;
  std::vector<WireIteration> history;
  friend bool operator==(const WireCheckpoint&, const WireCheckpoint&) = default;
};

struct WireStructuralTofAnalysis {
  std::string analysis_id;
  std::string phase_id;
  std::vector<std::string> site_ids;
  WireStructuralSelection structural_selection;
  std::optional<WireLatticeBounds> lattice_bounds;
  std::vector<WireStructuralBank> banks;
  WireInputOptions input_options;
  WireRefinementOptions options;
  std::optional<WireCheckpoint> checkpoint;
  friend bool operator==(const WireStructuralTofAnalysis&, const WireStructuralTofAnalysis&) = default;
};

constexpr auto describe(const WireTofCorrection*) {
  return json::names<WireTofCorrection>("enum WireTofCorrection", {"neutral", "time_of_flight_neutron_lorentz"});
}

constexpr auto describe(const WireStructuralSelection*) {
  using R = WireStructuralSelection;
  return json::record<R>("struct WireStructuralSelection", json::field("lattice", &R::lattice),
                         json::field("coordinates", &R::coordinates), json::field("occupancy", &R::occupancy),
                         json::field("u_iso", &R::u_iso));
}

constexpr auto describe(const WireLatticeBounds*) {
  using R = WireLatticeBounds;
  return json::record<R>("struct WireLatticeBounds", json::field("lower", &R::lower), json::field("upper", &R::upper));
}

constexpr auto describe(const WireStructuralBank*) {
  using R = WireStructuralBank;
  return json::record<R>("struct WireStructuralBank", json::field("bank_id", &R::bank_id),
                         json::field("two_theta_deg", &R::two_theta_deg), json::field("correction", &R::correction),
                         json::field("scale", &R::scale), json::field("scale_bounds", &R::scale_bounds),
                         json::field("refine_scale", &R::refine_scale), json::optional("background", &R::background),
                         json::field("refine_background", &R::refine_background),
                         json::field("instrument_bounds", &R::instrument_bounds));
}

constexpr auto describe(const WireInputOptions*) {
  using R = WireInputOptions;
  return json::record<R>("struct WireInputOptions", json::field("support_fwhm", &R::support_fwhm),
                         json::field("tail_log", &R::tail_log), json::field("use_uncertainty", &R::use_uncertainty),
                         json::optional("requested_threads", &R::requested_threads),
                         json::field("minimum_parallel_tasks", &R::minimum_parallel_tasks));
}

constexpr auto describe(const WireRefinementOptions*) {
  using R = WireRefinementOptions;
  return json::record<R>(
      "struct WireRefinementOptions", json::field("max_iterations", &R::max_iterations),
      json::field("max_evaluations", &R::max_evaluations),
      json::optional("max_runtime_seconds", &R::max_runtime_seconds),
      json::field("max_consecutive_rejections", &R::max_consecutive_rejections),
      json::field("min_iterations", &R::min_iterations), json::field("objective_tolerance", &R::objective_tolerance),
      json::field("parameter_tolerance", &R::parameter_tolerance),
      json::field("initial_damping", &R::initial_damping), json::field("damping_increase", &R::damping_increase),
      json::field("damping_decrease", &R::damping_decrease),
      json::field("max_scaled_parameter_step", &R::max_scaled_parameter_step),
      json::field("max_backtracks", &R::max_backtracks));
}

constexpr auto describe(const WireAcceptedPhase*) {
  using R = WireAcceptedPhase;
  return json::record<R>("struct WireAcceptedPhase", json::field("cell", &R::cell),
                         json::field("fractional_xyz", &R::fractional_xyz), json::field("occupancy", &R::occupancy),
                         json::field("u_iso_angstrom2", &R::u_iso_angstrom2));
}

constexpr auto describe(const WireAcceptedBank*) {
  using R = WireAcceptedBank;
  return json::record<R>("struct WireAcceptedBank", json::field("bank_id", &R::bank_id),
                         json::field("instrument", &R::instrument), json::field("scale", &R::scale),
                         json::optional("background_coefficients", &R::background_coefficients));
}

constexpr auto describe(const WireParameter*) {
  using R = WireParameter;
  return json::record<R>("struct WireParameter", json::field("module", &R::module),
                         json::field("owner_id", &R::owner_id), json::field("name", &R::name),
                         json::field("value", &R::value), json::field("unit", &R::unit),
                         json::field("bounds", &R::bounds), json::field("scale", &R::scale),
                         json::field("refine", &R::refine));
}

constexpr auto describe(const WireParameterChange*) {
  using R = WireParameterChange;
  return json::record<R>("struct WireParameterChange", json::field("module", &R::module),
                         json::field("owner_id", &R::owner_id), json::field("name", &R::name),
                         json::field("before", &R::before), json::field("after", &R::after),
                         json::field("scaled_change", &R::scaled_change));
}

constexpr auto describe(const WireIteration*) {
  using R = WireIteration;
  return json::record<R>("struct WireIteration", json::field("iteration", &R::iteration),
                         json::field("objective", &R::objective), json::field("objective_change", &R::objective_change),
                         json::field("scaled_step_norm", &R::scaled_step_norm), json::field("damping", &R::damping),
                         json::field("backtracks", &R::backtracks),
                         json::field("parameter_changes", &R::parameter_changes));
}

constexpr auto describe(const WireCheckpoint*) {
  using R = WireCheckpoint;
  return json::record<R>("struct WireCheckpoint", json::field("phase", &R::phase), json::field("banks", &R::banks),
                         json::field("parameters", &R::parameters), json::field("objective", &R::objective),
                         json::field("damping", &R::damping), json::field("history", &R::history));
}

constexpr auto describe(const WireStructuralTofAnalysis*) {
  using R = WireStructuralTofAnalysis;
  return json::record<R>("struct WireStructuralTofAnalysis", json::field("analysis_id", &R::analysis_id),
                         json::field("phase_id", &R::phase_id), json::field("site_ids", &R::site_ids),
                         json::field("structural_selection", &R::structural_selection),
                         json::optional("lattice_bounds", &R::lattice_bounds), json::field("banks", &R::banks),
                         json::field("input_options", &R::input_options), json::field("options", &R::options),
                         json::optional("checkpoint", &R::checkpoint));
}

}  // namespace velkarinth::persistence::tof_structural_wire
