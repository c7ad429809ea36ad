// The readers and writers of the records described in tof_lebail_records.hpp.
#include "persistence/tof_wire/tof_lebail_records.hpp"

namespace velkarinth::persistence::tof_wire {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireTofPhase, WireTofBackground, WireTofOptions, WireTofIteration, WireTofCheckpoint, WireTofLeBailAnalysis)

}  // namespace velkarinth::persistence::tof_wire
