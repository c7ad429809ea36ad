// NumPy's C array interface, taken from its "_ARRAY_API" capsule on the
// first call that checks or creates an array (importing the module must not
// import NumPy). Only the array conversions include this header.
#pragma once

#include "py/reference.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// Built against NumPy 2 headers, the module runs with NumPy 1.24 and later.
#define NPY_TARGET_VERSION NPY_1_24_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velkarinth_numpy_array_api
#ifndef VELKARINTH_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace velkarinth::py {

// Imports NumPy and its array interface once; false with the exception set
// when NumPy is missing or incompatible.
bool ensure_numpy();

}  // namespace velkarinth::py
