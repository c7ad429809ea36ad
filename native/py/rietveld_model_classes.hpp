// The immutable values a CW Rietveld request is built from: _RietveldPhase
// (a workflow phase made from a _StructuralPhase, with the lattice bounds of
// a dynamic one), _RietveldBackground and _RietveldConstraint. None has a
// constructor; their static methods check every argument in a fixed order.
#pragma once

#include <optional>
#include <vector>

#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "py/reference.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::py {

struct NativeRietveldPhase {
  workflows::RietveldPhase phase;
  std::optional<workflows::LatticeBounds> lattice_bounds;  // dynamic phases only
  BorrowState borrow;
};

struct NativeRietveldBackground {
  workflows::BackgroundModel model;
  BorrowState borrow;
};

struct NativeRietveldConstraint {
  workflows::Constraint constraint;
  BorrowState borrow;
};

PyObject* create_rietveld_phase_type(PyObject* module);
PyObject* create_rietveld_background_type(PyObject* module);
PyObject* create_rietveld_constraint_type(PyObject* module);

// A `background` argument, borrowed for the call.
using RietveldBackgroundArgument = BorrowedInstance<NativeRietveldBackground>;
bool convert(PyObject* argument, const char* parameter, RietveldBackgroundArgument& out);

// The phase and the optional bounds of each element of a list, in order,
// into two lists reserved at the list's length; false with TypeError
// (another object) or RuntimeError set.
bool copy_rietveld_phases(const ListArgument& list, const char* parameter, std::vector<workflows::RietveldPhase>& phases,
                          std::vector<std::optional<workflows::LatticeBounds>>& bounds);
// The constraint of each element of a list, in order.
std::optional<std::vector<workflows::Constraint>> copy_rietveld_constraints(const ListArgument& list,
                                                                           const char* parameter);

}  // namespace velkarinth::py
