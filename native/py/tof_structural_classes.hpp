// The request classes of the structural TOF refinement: _StructuralTofPhase
// (one neutral, unit-scale phase shared by every bank) and _StructuralTofBank
// (one bank's pattern, instrument, angle, correction, scale, background and
// instrument selection), each checked by its constructor as far as one
// object allows.
#pragma once

#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/tof_structural/tof_structural_input.hpp"

namespace velkarinth::py {

PyObject* create_structural_tof_phase_type(PyObject* module);
PyObject* create_structural_tof_bank_type(PyObject* module);

struct NativeStructuralTofPhase {
  workflows::RietveldPhase phase;
  BorrowState borrow;
};

struct NativeStructuralTofBank {
  workflows::StructuralTofBank bank;
  BorrowState borrow;
};

// The phase and the elements of the bank list, each borrowed for the call.
using StructuralTofPhaseArgument = BorrowedInstance<NativeStructuralTofPhase>;
using StructuralTofBankArgument = BorrowedInstance<NativeStructuralTofBank>;
bool convert(PyObject* argument, const char* parameter, StructuralTofPhaseArgument& out);
bool convert(PyObject* argument, const char* parameter, StructuralTofBankArgument& out);

}  // namespace velkarinth::py
