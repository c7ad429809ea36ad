// The readers and writers of the records described in geometry_records.hpp.
#include "persistence/tof_multibank_wire/geometry_records.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireBank, WireLatticePhase, WireInstrumentBound, WireInstrumentModel, WireGeometryOptions, WireCheckpointBank, WireLatticeState, WireAggregateMetrics, WireLatticeChange, WireInstrumentChange, WireGeometryIteration, WireGeometryCheckpoint, WireTofMultiBankGeometryAnalysis)

}  // namespace velkarinth::persistence::tof_multibank_wire
