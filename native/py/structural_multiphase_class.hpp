// The class _StructuralMultiphase: several structural phase models on one
// grid, with a profile accuracy that set_profile_accuracy may change while
// no calculation holds the object.
#pragma once

#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_structural_multiphase_type(PyObject* module);

}  // namespace velkarinth::py
