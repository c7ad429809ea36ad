// What the native model classes share: building their heap types, checking
// that an argument is an instance of one of them, and result tuples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/borrow.hpp"
#include "py/converters.hpp"
#include "py/native_class.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

struct ClassDefinition {
  const char* qualified_name;  // "velkarinth._core.{name}"
  int basic_size;
  // tp_new; null for a class that Python cannot instantiate directly.
  newfunc constructor;
  destructor deallocate;
  const char* doc;
  PyMethodDef* methods;      // null-terminated, or null
  PyGetSetDef* properties;   // null-terminated, or null
  reprfunc representation = nullptr;  // tp_repr, or null for object's
};

// The type object of definition; on success `kept` holds a further
// reference to it for argument checks.
PyObject* create_class(const ClassDefinition& definition, PyTypeObject*& kept);

// The definition of a class whose instances hold one Native value.
template <class Native>
ClassDefinition native_class_definition(const char* qualified_name, newfunc constructor, const char* doc,
                                        PyMethodDef* methods = nullptr, PyGetSetDef* properties = nullptr,
                                        reprfunc representation = nullptr) {
  return {qualified_name, sizeof(Instance<Native>), constructor, &destroy_instance<Native>, doc,
          methods,        properties,               representation};
}

// The instance argument of one of these classes; raises the argument
// TypeError "... cannot be cast as '{type_name}'" otherwise.
bool is_instance_argument(PyObject* argument, const char* parameter, PyTypeObject* type, const char* type_name);

// The native value of an instance argument whose Native holds a BorrowState
// `borrow`, under a shared borrow for as long as this value lives (the
// call): the argument TypeError for another object, RuntimeError "Already
// borrowed" while the object is borrowed exclusively. The object is held
// too, since an element of a sequence argument may lose its last other
// reference while the call runs.
template <class Native>
struct BorrowedInstance {
  Ref object;
  const Native* native = nullptr;
  std::optional<SharedBorrow> borrow;
};
template <class Native>
bool borrow_instance(PyObject* argument, const char* parameter, PyTypeObject* type, const char* type_name,
                     BorrowedInstance<Native>& out) {
  if (!is_instance_argument(argument, parameter, type, type_name)) return false;
  Native& native = native_of<Native>(argument);
  auto borrow = SharedBorrow::take(native.borrow);
  if (!borrow) return false;
  out.object = Ref::borrow(argument);
  out.borrow.emplace(std::move(*borrow));
  out.native = &native;
  return true;
}

// The values copy(native) makes of instances borrowed for the call, in order.
template <class Native, class Copy>
auto copy_borrowed(const std::vector<BorrowedInstance<Native>>& instances, Copy copy) {
  std::vector<std::remove_cvref_t<std::invoke_result_t<Copy&, const Native&>>> values;
  values.reserve(instances.size());
  for (const BorrowedInstance<Native>& instance : instances) values.push_back(std::invoke(copy, *instance.native));
  return values;
}

// The elements of a list of such instances, each borrowed while copy(native)
// makes its value; in list order, the first failing element ends the copy.
template <class Native, class Value, class Copy>
std::optional<std::vector<Value>> copy_instances(const ListArgument& list, const char* parameter, PyTypeObject* type,
                                                 const char* type_name, Copy copy) {
  const Py_ssize_t count = PyList_Size(list.list);
  if (count < 0) return std::nullopt;
  std::vector<Value> values;
  values.reserve(std::size_t(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref element(Py_XNewRef(PyList_GetItem(list.list, i)));
    BorrowedInstance<Native> instance;
    if (!element || !borrow_instance(element.get(), parameter, type, type_name, instance)) return std::nullopt;
    values.push_back(copy(*instance.native));
  }
  return values;
}

// One species key per site.
using SpeciesKeys = TextSequence;

// A tuple taking over items; null when any item is null (its exception set).
PyObject* tuple_of(std::vector<Ref>& items);

// A list of str, one per text.
template <class Texts>
PyObject* string_list(const Texts& texts) {
  Ref list(PyList_New(Py_ssize_t(texts.size())));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& text : texts) {
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), index++, item);
  }
  return list.release();
}

}  // namespace velkarinth::py

namespace velkarinth::py {

// Row-major (rows, columns) int64 array taking over values (reshaped view of
// the adopted buffer, no copy).
PyObject* int64_matrix(std::size_t rows, std::size_t columns, std::vector<std::int64_t>&& values);

}  // namespace velkarinth::py
