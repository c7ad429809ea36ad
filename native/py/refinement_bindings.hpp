// The registration steps of the refinement binding areas, called by module
// initialisation in the module's order (module.cpp), each adding its classes
// and functions; false with the exception set.
#pragma once

#include "py/reference.hpp"

namespace velkarinth::py {

// _RietveldPhase, _RietveldBackground, _RietveldConstraint, _RietveldRequest,
// _RietveldCancellation, _RietveldCheckpoint, _StoredRietveldProject,
// _RietveldResult
bool register_rietveld(PyObject* module);
// residual_diagnostics
bool register_fit_diagnostics(PyObject* module);
// _estimate_effective_profile
bool register_profile_estimation(PyObject* module);
// _TofLeBailCancellation, _TofLeBailCheckpoint, _refine_tof_lebail
bool register_tof_lebail(PyObject* module);
// _PawleyJacobian, _pawley_prepare, _pawley_calculate, _pawley_refine
bool register_pawley(PyObject* module);
// _tof_pawley_prepare, _tof_pawley_calculate, _tof_pawley_refine,
// _tof_pawley_save
bool register_tof_pawley(PyObject* module);
// _ProjectBundle
bool register_project_bundle(PyObject* module);
// _TofLeBailBank, _TofSharedLatticePhase, _TofBankInstrumentModel,
// _TofMultiBankGeometryCheckpoint, _refine_tof_multibank_geometry
bool register_tof_multibank(PyObject* module);
// _StructuralTofPhase, _StructuralTofBank, _StructuralTofMultiBankCheckpoint,
// _refine_structural_tof_multibank
bool register_tof_structural_multibank(PyObject* module);

}  // namespace velkarinth::py
