// The readers and writers of the records described in tof_residual.hpp.
#include "persistence/tof_wire/tof_residual.hpp"

namespace velkarinth::persistence::tof_wire {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireResidual)

}  // namespace velkarinth::persistence::tof_wire
