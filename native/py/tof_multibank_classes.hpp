// The request classes of the joint TOF geometry refinement: _TofLeBailBank
// (one bank's Le Bail request), _TofSharedLatticePhase (one bounded cell
// shared by every bank) and _TofBankInstrumentModel (one bank's bounded
// instrument coefficients), each validated whole by its constructor.
#pragma once

#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "workflows/tof_multibank/tof_multibank.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

namespace velkarinth::py {

PyObject* create_tof_lebail_bank_type(PyObject* module);
PyObject* create_tof_shared_lattice_phase_type(PyObject* module);
PyObject* create_tof_bank_instrument_model_type(PyObject* module);

struct NativeTofLeBailBank {
  workflows::TofLeBailBank bank;
  BorrowState borrow;
};

struct NativeTofSharedLatticePhase {
  workflows::TofSharedLatticePhase phase;
  BorrowState borrow;
};

struct NativeTofBankInstrumentModel {
  workflows::TofBankInstrumentModel model;
  BorrowState borrow;
};

// Elements of the refinement's lists, each borrowed for the call.
using TofLeBailBankArgument = BorrowedInstance<NativeTofLeBailBank>;
using TofSharedLatticePhaseArgument = BorrowedInstance<NativeTofSharedLatticePhase>;
using TofBankInstrumentModelArgument = BorrowedInstance<NativeTofBankInstrumentModel>;
bool convert(PyObject* argument, const char* parameter, TofLeBailBankArgument& out);
bool convert(PyObject* argument, const char* parameter, TofSharedLatticePhaseArgument& out);
bool convert(PyObject* argument, const char* parameter, TofBankInstrumentModelArgument& out);

}  // namespace velkarinth::py
