// The request classes of the structural TOF refinement: _StructuralTofPhase
// (one neutral, unit-scale phase shared by every bank) and _StructuralTofBank
// (one bank's pattern, instrument, angle, correction, scale, background and
// instrument selection), each checked by its constructor as far as one
// object allows.
#pragma once

#include "py/request_objects.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/tof_structural/tof_structural_input.hpp"

namespace velkarinth::py {

PyObject* create_structural_tof_phase_type(PyObject* module);
PyObject* create_structural_tof_bank_type(PyObject* module);

using StructuralTofPhaseArgument = RequestArgument<workflows::RietveldPhase>;
using StructuralTofBankArgument = RequestArgument<workflows::StructuralTofBank>;
bool convert(PyObject* argument, const char* parameter, StructuralTofPhaseArgument& out);
bool convert(PyObject* argument, const char* parameter, StructuralTofBankArgument& out);

}  // namespace velkarinth::py
