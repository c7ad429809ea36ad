// The class _TofLeBailCheckpoint: the immutable last accepted state of a TOF
// Le Bail refinement, returned by one refinement call and passed to another
// to resume it. Python reads only the number of completed cycles.
#pragma once

#include "py/reference.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::py {

PyObject* create_tof_lebail_checkpoint_type(PyObject* module);

// A new _TofLeBailCheckpoint holding the state (the class must exist).
PyObject* tof_lebail_checkpoint_to_python(workflows::TofLeBailCheckpoint&& checkpoint);

// A `checkpoint` argument: the object's state, valid while the call runs
// (the caller holds the object); a run copies it.
struct TofLeBailCheckpointArgument {
  const workflows::TofLeBailCheckpoint* checkpoint = nullptr;
};
bool convert(PyObject* argument, const char* parameter, TofLeBailCheckpointArgument& out);

}  // namespace velkarinth::py
