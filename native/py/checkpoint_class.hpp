// The opaque checkpoint classes of the refinements: each object holds one
// immutable last accepted state, has no constructor, shows Python only its
// read-only `completed_iterations`, and is handed to later calls, which copy
// the state.
#pragma once

#include <cstdint>
#include <utility>

#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

// Specialised per checkpoint record with `name`, `qualified_name`, `doc`
// and `completed_iterations(const Checkpoint&)`.
template <class Checkpoint>
struct CheckpointTraits;

template <class Checkpoint>
class CheckpointClass {
 public:
  using Traits = CheckpointTraits<Checkpoint>;

  static PyObject* create_type(PyObject*) {
    static PyGetSetDef properties[] = {
        {"completed_iterations", completed_iterations, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    const ClassDefinition definition{
        Traits::qualified_name, sizeof(Instance<Checkpoint>), nullptr, &destroy_instance<Checkpoint>,
        Traits::doc,            nullptr,                      properties, &representation,
    };
    return create_class(definition, type_);
  }

  // A new object holding the state (the class must exist).
  static PyObject* to_python(Checkpoint&& checkpoint) {
    if (type_ == nullptr) return raise_runtime_error(std::string(Traits::name) + " is not registered");
    return create_instance(type_, std::move(checkpoint));
  }

  // The state of an instance argument, valid while the call runs.
  static const Checkpoint* from_argument(PyObject* argument, const char* parameter) {
    if (!is_instance_argument(argument, parameter, type_, Traits::name)) return nullptr;
    return &native_of<Checkpoint>(argument);
  }

 private:
  static PyObject* completed_iterations(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(Traits::completed_iterations(native_of<Checkpoint>(self)));
  }

  static PyObject* representation(PyObject* self) {
    Ref count(completed_iterations(self, nullptr));
    if (!count) return nullptr;
    return PyUnicode_FromFormat("<%s completed_iterations=%S>", Traits::name, count.get());
  }

  static inline PyTypeObject* type_ = nullptr;
};

// A `checkpoint` argument: the object's state, valid while the call runs
// (the caller holds the object); a run copies it.
template <class Checkpoint>
struct CheckpointArgument {
  const Checkpoint* checkpoint = nullptr;
};

template <class Checkpoint>
bool convert(PyObject* argument, const char* parameter, CheckpointArgument<Checkpoint>& out) {
  out.checkpoint = CheckpointClass<Checkpoint>::from_argument(argument, parameter);
  return out.checkpoint != nullptr;
}

}  // namespace velkarinth::py
