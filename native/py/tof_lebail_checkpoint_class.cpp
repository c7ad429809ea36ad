/*
 * Instantiates the shared checkpoint class template for the TOF Le Bail state and exposes its type
 * creation and conversion as plain functions.
 */
#include "py/tof_lebail_checkpoint_class.hpp"

namespace velkarinth::py {

using Class = CheckpointClass<workflows::TofLeBailCheckpoint>;

PyObject* create_tof_lebail_checkpoint_type(PyObject* module) { return Class::create_type(module); }

PyObject* tof_lebail_checkpoint_to_python(workflows::TofLeBailCheckpoint&& checkpoint) {
  return Class::to_python(std::move(checkpoint));
}

}  // namespace velkarinth::py
