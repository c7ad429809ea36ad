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

// encode_analysis fills the four flags by position; since they are all bool, reordering them would
// swap meanings without a compile error.
struct WireStructuralSelection {
  bool lattice = false;
  bool coordinates = false;
  bool occupancy = false;
  bool u_iso = false;
  friend bool operator==(const WireStructuralSelection&, const WireStructuralSelection&) = default;
};

// Plain doubles, so unlike WireBounds there is no null for an open side. An analysis without
// lattice bounds leaves out the whole record.
struct WireLatticeBounds {
  std::vector<double> lower;
  std::vector<double> upper;
  // Memberwise and exact, as in the records below: doubles are compared without tolerance, and a
  // NaN makes a record unequal even to itself.
  friend bool operator==(const WireLatticeBounds&, const WireLatticeBounds&) = default;
};

// A bank as set up in the analysis input. It carries bounds for the instrument parameters but not
// the instrument values, and its scale is the input one; the accepted scale is in
// WireAcceptedBank.
struct WireStructuralBank {
  std::string bank_id;
  double two_theta_deg = 0.0;
  WireTofCorrection correction = WireTofCorrection::Neutral;
  double scale = 0.0;
  WireBounds scale_bounds;
  bool refine_scale = false;
  // Empty when the bank has no background.
  std::optional<WireBackground> background;
  bool refine_background = false;
  std::vector<WireInstrumentBound> instrument_bounds;
  friend bool operator==(const WireStructuralBank&, const WireStructuralBank&) = default;
};

// The first three members are copied from the analysis input; the last two describe its execution
// policy.
struct WireInputOptions {
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  bool use_uncertainty = false;
  std::optional<std::uint64_t> requested_threads;  // none: automatic
  std::uint64_t minimum_parallel_tasks = 0;
  friend bool operator==(const WireInputOptions&, const WireInputOptions&) = default;
};

// The member order is the order in which encode_options supplies the values, so both must change
// together.
struct WireRefinementOptions {
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  // Optional, so that having no runtime value stays distinct from a limit of zero.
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

// The three lists carry no site IDs, so entries are tied to their sites by position alone and must
// keep the order of the phase definition.
struct WireAcceptedPhase {
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::vector<std::array<double, 3>> fractional_xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso_angstrom2;
  friend bool operator==(const WireAcceptedPhase&, const WireAcceptedPhase&) = default;
};

// The accepted values of one bank, labelled with its ID. Angle, correction, bounds and refine
// flags are found only in WireStructuralBank.
struct WireAcceptedBank {
  std::string bank_id;
  std::vector<double> instrument;  // 15 coefficients when valid
  double scale = 0.0;
  // Empty when the accepted bank has no background; a present but empty list is a different state.
  std::optional<std::vector<double>> background_coefficients;
  friend bool operator==(const WireAcceptedBank&, const WireAcceptedBank&) = default;
};

// module, owner_id and name together form the parameter key. The scale belongs to the parameter
// and is separate from its value and bounds.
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

// Repeats the three key strings of WireParameter, so a change names its parameter without relying
// on list position.
struct WireParameterChange {
  std::string module;
  std::string owner_id;
  std::string name;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;
  friend bool operator==(const WireParameterChange&, const WireParameterChange&) = default;
};

// parameter_changes stays last because encode_iteration initialises the members by position and
// ends with an empty list.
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

// Parameters and history keep the order they have in memory. The phase and banks here are the
// accepted state, next to the starting state held by the analysis.
struct WireCheckpoint {
  WireAcceptedPhase phase;
  std::vector<WireAcceptedBank> banks;
  std::vector<WireParameter> parameters;
  double objective = 0.0;
  double damping = 0.0;
  std::vector<WireIteration> history;
  friend bool operator==(const WireCheckpoint&, const WireCheckpoint&) = default;
};

// The root record: phase_id and site_ids refer to the project phase instead of copying its
// structure, and the checkpoint is empty for an analysis that has none.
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

// Described, and compiled once, in structural_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireTofCorrection, WireStructuralSelection, WireLatticeBounds, WireStructuralBank,
                         WireInputOptions, WireRefinementOptions, WireAcceptedPhase, WireAcceptedBank, WireParameter,
                         WireParameterChange, WireIteration, WireCheckpoint, WireStructuralTofAnalysis)

}  // namespace velkarinth::persistence::tof_structural_wire
