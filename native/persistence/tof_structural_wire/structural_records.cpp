// The readers and writers of the records described in structural_records.hpp.
#include "persistence/tof_structural_wire/structural_records.hpp"

namespace velkarinth::persistence::tof_structural_wire {

// The pointer parameter is never read; its type alone selects this overload for the enum. No
// enumerator is named in the list, so position ties each string to its value: "neutral" is first
// like Neutral, and the Lorentz name second. Reordering or inserting an enumerator therefore needs
// the same change here, or stored corrections would change meaning.
constexpr auto describe(const WireTofCorrection*) {
  return json::names<WireTofCorrection>("enum WireTofCorrection", {"neutral", "time_of_flight_neutron_lorentz"});
}

// The macro knows only the members named in its list, so a member added to a struct must also be
// added to its line here to be stored. Each list below follows the member order of its struct, and
// records used as members are described ahead of the records that hold them. A new record type
// also has to join the codec list at the end, which names the same types as the one in the header.
VELKARINTH_DESCRIBE(WireStructuralSelection, lattice, coordinates, occupancy, u_iso)

VELKARINTH_DESCRIBE(WireLatticeBounds, lower, upper)

VELKARINTH_DESCRIBE(WireStructuralBank, bank_id, two_theta_deg, correction, scale, scale_bounds, refine_scale,
                    background, refine_background, instrument_bounds)

VELKARINTH_DESCRIBE(WireInputOptions, support_fwhm, tail_log, use_uncertainty, requested_threads,
                    minimum_parallel_tasks)

VELKARINTH_DESCRIBE(WireRefinementOptions, max_iterations, max_evaluations, max_runtime_seconds,
                    max_consecutive_rejections, min_iterations, objective_tolerance, parameter_tolerance,
                    initial_damping, damping_increase, damping_decrease, max_scaled_parameter_step, max_backtracks)

VELKARINTH_DESCRIBE(WireAcceptedPhase, cell, fractional_xyz, occupancy, u_iso_angstrom2)

VELKARINTH_DESCRIBE(WireAcceptedBank, bank_id, instrument, scale, background_coefficients)

VELKARINTH_DESCRIBE(WireParameter, module, owner_id, name, value, unit, bounds, scale, refine)

VELKARINTH_DESCRIBE(WireParameterChange, module, owner_id, name, before, after, scaled_change)

VELKARINTH_DESCRIBE(WireIteration, iteration, objective, objective_change, scaled_step_norm, damping, backtracks,
                    parameter_changes)

VELKARINTH_DESCRIBE(WireCheckpoint, phase, banks, parameters, objective, damping, history)

VELKARINTH_DESCRIBE(WireStructuralTofAnalysis, analysis_id, phase_id, site_ids, structural_selection, lattice_bounds,
                    banks, input_options, options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireTofCorrection, WireStructuralSelection, WireLatticeBounds, WireStructuralBank,
                                    WireInputOptions, WireRefinementOptions, WireAcceptedPhase, WireAcceptedBank,
                                    WireParameter, WireParameterChange, WireIteration, WireCheckpoint,
                                    WireStructuralTofAnalysis)

}  // namespace velkarinth::persistence::tof_structural_wire
