// Additions to the module: every class, function and constant is appended
// to __all__ (created on the first addition) and then set as an attribute.
// Each returns false with the exception set.
#pragma once

#include <initializer_list>
#include <span>

#include "py/binding.hpp"

namespace velkarinth::py {

// Takes over value (also on failure).
bool add_object(PyObject* module, const char* name, PyObject* value);
// A built-in function bound to the module; its __module__ is the module's name.
bool add_function(PyObject* module, const FunctionRow& row);
bool add_functions(PyObject* module, std::span<const FunctionRow* const> rows);
// A class created by create(module); added under its __name__.
bool add_class(PyObject* module, PyObject* (*create)(PyObject* module));
bool add_string_tuple(PyObject* module, const char* name, std::initializer_list<const char*> items);
bool add_string(PyObject* module, const char* name, const char* value);

}  // namespace velkarinth::py
