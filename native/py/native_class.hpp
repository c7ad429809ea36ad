// Python objects that hold one native value, built by their constructor
// and destroyed with the object. Types are heap types from PyType_FromSpec.
#pragma once

#include <new>
#include <utility>

#include "py/reference.hpp"

namespace velkarinth::py {

template <class Native>
struct Instance {
  PyObject_HEAD
  Native native;
};

template <class Native>
Native& native_of(PyObject* self) {
  return reinterpret_cast<Instance<Native>*>(self)->native;
}

// A new instance of type holding native.
template <class Native>
PyObject* create_instance(PyTypeObject* type, Native&& native) {
  auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = allocate(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Instance<Native>*>(self)->native) Native(std::forward<Native>(native));
  return self;
}

template <class Native>
void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<Native>*>(self)->native.~Native();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

}  // namespace velkarinth::py
