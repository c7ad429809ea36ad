/*
 * Builds heap types for the native classes, tells whether an argument is an instance of one, and
 * packs results into tuples and matrices. create_class turns a ClassDefinition into a type and
 * stores a second reference in `kept`. is_instance_argument tests arguments against such a type
 * pointer and refuses everything while that pointer is null, so a class has to be created before
 * its instances can be accepted.
 */
#include "py/class_support.hpp"

#include <iterator>

#include "py/arrays.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

namespace {

// Without tp_new CPython would inherit object's; this refuses instantiation
// with the interpreter's own message instead.
PyObject* refuse_instantiation(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name.get());
  return nullptr;
}

}  // namespace

PyObject* create_class(const ClassDefinition& definition, PyTypeObject*& kept) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(definition.constructor != nullptr ? definition.constructor
                                                                             : &refuse_instantiation)},
      {Py_tp_dealloc, reinterpret_cast<void*>(definition.deallocate)},
      {Py_tp_doc, const_cast<char*>(definition.doc)},
      {Py_tp_methods, definition.methods},
      {Py_tp_getset, definition.properties},
      {Py_tp_repr, reinterpret_cast<void*>(definition.representation)},
      {0, nullptr},
  };
  // Slots with a null value would be refused; drop them from the list.
  PyType_Slot used[std::size(slots)];
  int count = 0;
  for (const PyType_Slot& slot : slots) {
    // The terminator has a null value too, so it is kept by its slot number; without it
    // PyType_FromSpec would read past the list.
    if (slot.slot == 0 || slot.pfunc != nullptr) used[count++] = slot;
  }
  // The type refers to the method and property tables without copying them, so both must outlive
  // it.
  PyType_Spec spec = {definition.qualified_name, definition.basic_size, 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, used};
  PyObject* type = PyType_FromSpec(&spec);
  if (type != nullptr) {
    // A repeated call replaces the earlier type, so `kept` must be null or an owned reference; on
    // failure it stays untouched.
    Py_XDECREF(reinterpret_cast<PyObject*>(kept));
    kept = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
  }
  return type;
}

bool is_instance_argument(PyObject* argument, const char* parameter, PyTypeObject* type, const char* type_name) {
  // Instances of subclasses pass as well.
  if (type == nullptr || !PyObject_TypeCheck(argument, type)) {
    raise_cannot_cast(parameter, argument, type_name);
    return false;
  }
  return true;
}

PyObject* tuple_of(std::vector<Ref>& items) {
  for (const Ref& item : items) {
    if (!item) return nullptr;
  }
  Ref tuple(PyTuple_New(Py_ssize_t(items.size())));
  if (!tuple) return nullptr;
  // PyTuple_SetItem takes over the reference, hence release(); the check above ensures that no
  // item is given up when another is null.
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SetItem(tuple.get(), Py_ssize_t(i), items[i].release());
  return tuple.release();
}

}  // namespace velkarinth::py

namespace velkarinth::py {

PyObject* int64_matrix(std::size_t rows, std::size_t columns, std::vector<std::int64_t>&& values) {
  // The product of rows and columns must equal the value count: 2 by 3 needs 6 values, otherwise
  // reshape raises ValueError.
  Ref flat(adopt_array(std::move(values)));
  if (!flat) return nullptr;
  return PyObject_CallMethod(flat.get(), "reshape", "nn", Py_ssize_t(rows), Py_ssize_t(columns));
}

}  // namespace velkarinth::py
