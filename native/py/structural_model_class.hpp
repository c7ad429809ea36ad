// The class _PreparedStructuralModel: one phase model for a multiphase
// calculation, monochromatic (a phase with one contribution set) or under a
// fixed spectrum (sharing the spectrum's contribution sets). Made only by
// its two static methods.
#pragma once

#include "engine/structural_multiphase.hpp"
#include "py/component_contributions.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_structural_model_type(PyObject* module);

struct NativePreparedStructuralModel {
  engine::PreparedStructuralModel model;
  ComponentContributions contributions;
};

// An element of a model list: the instance's native model, or null with the
// cast TypeError (no argument name) set.
const NativePreparedStructuralModel* structural_model_of(PyObject* element);

}  // namespace velkarinth::py
