// The class _TofLeBailCheckpoint: the immutable last accepted state of a TOF
// Le Bail refinement, returned by one refinement call and passed to another
// to resume it. Python reads only the number of completed cycles.
#pragma once

#include "py/checkpoint_class.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::py {

template <>
struct CheckpointTraits<workflows::TofLeBailCheckpoint> {
  static constexpr const char* name = "_TofLeBailCheckpoint";
  static constexpr const char* qualified_name = "velkarinth._core._TofLeBailCheckpoint";
  static constexpr const char* doc = "Opaque validated continuation state returned by TOF refinement.";
  static std::uint64_t completed_iterations(const workflows::TofLeBailCheckpoint& checkpoint) {
    return checkpoint.completed_iterations;
  }
};

PyObject* create_tof_lebail_checkpoint_type(PyObject* module);

// A new _TofLeBailCheckpoint holding the state (the class must exist).
PyObject* tof_lebail_checkpoint_to_python(workflows::TofLeBailCheckpoint&& checkpoint);

using TofLeBailCheckpointArgument = CheckpointArgument<workflows::TofLeBailCheckpoint>;

}  // namespace velkarinth::py
