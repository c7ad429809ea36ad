#include "py/tof_lebail_checkpoint_class.hpp"

#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

namespace {

using workflows::TofLeBailCheckpoint;

PyTypeObject* checkpoint_type = nullptr;

PyObject* completed_iterations(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(native_of<TofLeBailCheckpoint>(self).completed_iterations);
}

PyObject* representation(PyObject* self) {
  Ref count(completed_iterations(self, nullptr));
  if (!count) return nullptr;
  return PyUnicode_FromFormat("<_TofLeBailCheckpoint completed_iterations=%S>", count.get());
}

}  // namespace

PyObject* create_tof_lebail_checkpoint_type(PyObject*) {
  static PyGetSetDef properties[] = {
      {"completed_iterations", completed_iterations, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition{
      "velkarinth._core._TofLeBailCheckpoint",
      sizeof(Instance<TofLeBailCheckpoint>),
      nullptr,
      &destroy_instance<TofLeBailCheckpoint>,
      "Opaque validated continuation state returned by TOF refinement.",
      nullptr,
      properties,
      &representation,
  };
  return create_class(definition, checkpoint_type);
}

PyObject* tof_lebail_checkpoint_to_python(TofLeBailCheckpoint&& checkpoint) {
  if (checkpoint_type == nullptr) return raise_runtime_error("_TofLeBailCheckpoint is not registered");
  return create_instance(checkpoint_type, std::move(checkpoint));
}

bool convert(PyObject* argument, const char* parameter, TofLeBailCheckpointArgument& out) {
  if (!is_instance_argument(argument, parameter, checkpoint_type, "_TofLeBailCheckpoint")) return false;
  out.checkpoint = &native_of<TofLeBailCheckpoint>(argument);
  return true;
}

}  // namespace velkarinth::py
