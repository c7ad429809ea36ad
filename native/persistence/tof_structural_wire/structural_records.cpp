// The readers and writers of the records described in structural_records.hpp.
#include "persistence/tof_structural_wire/structural_records.hpp"

namespace velkarinth::persistence::tof_structural_wire {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireTofCorrection, WireStructuralSelection, WireLatticeBounds, WireStructuralBank, WireInputOptions, WireRefinementOptions, WireAcceptedPhase, WireAcceptedBank, WireParameter, WireParameterChange, WireIteration, WireCheckpoint, WireStructuralTofAnalysis)

}  // namespace velkarinth::persistence::tof_structural_wire
