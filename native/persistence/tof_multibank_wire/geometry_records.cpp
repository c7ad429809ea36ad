// The readers and writers of the records described in geometry_records.hpp.
#include "persistence/tof_multibank_wire/geometry_records.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

// Each list names the members that the record's codec handles, so a member added to a struct in
// the header needs an entry in its list here too.
VELKARINTH_DESCRIBE(WireBank, bank_id, phases, background)

VELKARINTH_DESCRIBE(WireLatticePhase, phase_id, lower, upper)

VELKARINTH_DESCRIBE(WireInstrumentBound, parameter, lower, upper)

VELKARINTH_DESCRIBE(WireInstrumentModel, bank_id, bounds)

constexpr auto describe(const WireGeometryOptions*) {
  using R = WireGeometryOptions;
  // Written by hand because fields_of splices the WireTofOptions description into this record: its
  // keys stand beside "geometry_damping" instead of under a "lebail" key. A key added to
  // WireTofOptions must therefore differ from the four names below. The unnamed pointer parameter
  // only selects this overload by type and is not read.
  return json::record<R>("struct WireGeometryOptions",
                         json::fields_of(&R::lebail, json::kDescription<tof_wire::WireTofOptions>),
                         json::field("geometry_damping", &R::geometry_damping),
                         json::field("max_scaled_geometry_step", &R::max_scaled_geometry_step),
                         json::field("max_geometry_backtracks", &R::max_geometry_backtracks),
                         json::field("unresolved_correlation", &R::unresolved_correlation));
}

// A checkpoint bank lists instrument coefficients, which WireBank lacks. Iterations record
// instrument values before and after a step, so the checkpoint's coefficients need not equal the
// bank's starting ones.
VELKARINTH_DESCRIBE(WireCheckpointBank, bank_id, instrument, phases, background)

VELKARINTH_DESCRIBE(WireLatticeState, phase_id, cell)

VELKARINTH_DESCRIBE(WireAggregateMetrics, included_samples, rp, rwp, chi_square, reduced_chi_square)

VELKARINTH_DESCRIBE(WireLatticeChange, phase_id, parameter_name, before, after, scaled_change)

VELKARINTH_DESCRIBE(WireInstrumentChange, bank_id, parameter, before, after, scaled_change)

VELKARINTH_DESCRIBE(WireGeometryIteration, iteration, bank_metrics, metrics, maximum_relative_intensity_change,
                    maximum_absolute_background_change, scaled_geometry_step_norm, lattice_parameter_changes,
                    instrument_parameter_changes)

VELKARINTH_DESCRIBE(WireGeometryCheckpoint, completed_iterations, banks, lattice_phases, history)

VELKARINTH_DESCRIBE(WireTofMultiBankGeometryAnalysis, analysis_id, banks, lattice_phases, instrument_models, options,
                    checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireBank, WireLatticePhase, WireInstrumentBound, WireInstrumentModel,
                                    WireGeometryOptions, WireCheckpointBank, WireLatticeState, WireAggregateMetrics,
                                    WireLatticeChange, WireInstrumentChange, WireGeometryIteration,
                                    WireGeometryCheckpoint, WireTofMultiBankGeometryAnalysis)

}  // namespace velkarinth::persistence::tof_multibank_wire
