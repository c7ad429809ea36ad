/*
 * Each helper builds or receives one Python value and hands its reference to add_object, which
 * enters the name in __all__ and then sets the attribute. Failures travel as false with the
 * exception left pending, so callers can chain additions and stop at the first one that fails.
 */
#include "py/registry.hpp"

#include <deque>

namespace velkarinth::py {

bool add_object(PyObject* module, const char* name, PyObject* value) {
  Ref owned(value);
  // A null value means the call that made it failed and left its exception set, so callers can
  // pass a creation result straight in without testing it.
  if (!owned) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ leads to a new list; another lookup error stays set and is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

bool add_function(PyObject* module, const FunctionRow& row) {
  // Function objects point at their definition for the life of the process.
  static std::deque<PyMethodDef> definitions;
  // push_back on a deque never moves existing elements, so pointers held by earlier function
  // objects stay valid. A vector could relocate them.
  definitions.push_back(method_definition(row));
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  return add_object(module, row.signature->name,
                    PyCFunction_NewEx(&definitions.back(), module, module_name.get()));
}

bool add_functions(PyObject* module, std::span<const FunctionRow* const> rows) {
  for (const FunctionRow* row : rows) {
    if (!add_function(module, *row)) return false;
  }
  return true;
}

bool add_class(PyObject* module, PyObject* (*create)(PyObject* module)) {
  Ref type(create(module));
  if (!type) return false;
  Ref name(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.get())));
  if (!name) return false;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) return false;
  // text points into name's own buffer, so name has to stay alive until add_object returns.
  return add_object(module, text, type.release());
}

bool add_string_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items) {
  Ref tuple(PyTuple_New(Py_ssize_t(items.size())));
  if (!tuple) return false;
  Py_ssize_t index = 0;
  for (const char* item : items) {
    PyObject* text = PyUnicode_FromString(item);
    // PyTuple_SetItem takes over text even when it fails, so text must not be released here.
    if (text == nullptr || PyTuple_SetItem(tuple.get(), index++, text) < 0) return false;
  }
  return add_object(module, name, tuple.release());
}

bool add_string(PyObject* module, const char* name, const char* value) {
  return add_object(module, name, PyUnicode_FromString(value));
}

}  // namespace velkarinth::py
