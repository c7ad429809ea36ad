// The extension module velkarinth._core. PyInit__core is the only symbol
// the shared object exports; it builds the module once per process and adds
// the classes, the module-level functions and the constants in a fixed
// order, which is also the order of __all__.
#include <cstdint>
#include <optional>

#include "persistence/arrays/sha256.hpp"
#include "py/execution_policy_class.hpp"
#include "py/functions.hpp"
#include "py/refinement_bindings.hpp"
#include "py/reflection_generator_class.hpp"
#include "py/registry.hpp"
#include "py/scattering_classes.hpp"
#include "py/structural_model_class.hpp"
#include "py/structural_multiphase_class.hpp"
#include "py/structural_phase_class.hpp"
#include "py/structural_spectrum_class.hpp"

namespace velkarinth::py {

namespace {

// The module is built by the first interpreter that imports it and kept for
// the process; other (sub-)interpreters are refused, since the module's
// types and functions belong to that one interpreter.
std::optional<std::int64_t> owning_interpreter;
PyObject* kept_module = nullptr;

// No per-module state. A non-negative size (rather than -1) makes the
// interpreter call PyInit__core for every import from another interpreter,
// so that the check above runs.
PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "Native Python module.", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* (*const kClasses[])(PyObject*) = {
    create_execution_policy_type,
    create_xray_scattering_type,
    create_neutron_scattering_type,
    create_reflection_generator_type,
    create_structural_phase_type,
    create_structural_spectrum_type,
    create_structural_model_type,
    create_structural_multiphase_type,
};

// The refinement binding areas, each adding its classes and functions.
bool (*const kRefinementAreas[])(PyObject*) = {
    register_rietveld,
    register_fit_diagnostics,
    register_profile_estimation,
    register_tof_lebail,
    register_pawley,
    register_tof_pawley,
    register_project_bundle,
    register_tof_multibank,
    register_tof_structural_multibank,
};

const FunctionRow* const kFunctions[] = {
    &unit_cell_geometry_row,
    &unit_cell_d_spacings_row,
    &p1_structure_factors_dense_row,
    &p1_structure_factors_jvp_row,
    &p1_structure_factors_vjp_row,
    &scattering_table_provenance_row,
    &integrated_intensity_correction_row,
    &xray_scattering_species_metadata_row,
    &neutron_scattering_species_metadata_row,
    &space_group_by_number_row,
    &space_group_by_symbol_row,
    &space_group_from_hall_symbol_row,
    &parse_cif_text_row,
    &parse_powder_text_row,
    &read_powder_file_row,
    &parse_tof_powder_text_row,
    &read_tof_powder_file_row,
    &parse_gsas_tof_instrument_text_row,
    &read_gsas_tof_instrument_file_row,
    &run_native_validation_row,
    &profile_row,
    &tch_shape_from_fwhm_row,
    &profile_tch_row,
    &profile_fcj_row,
    &profile_tof_row,
    &smooth_bruckner_row,
    &accumulate_row,
    &accumulate_tch_row,
    &accumulate_values_row,
    &cw_profile_parameters_row,
    &tof_profile_parameters_row,
    &accumulate_tof_row,
    &accumulate_cw_row,
    &accumulate_cw_contributions_row,
    &accumulate_cw_fcj_row,
    &accumulate_cw_components_row,
};

bool add_constants(PyObject* module) {
  return add_string_tuple(module, "PARAMETER_ORDER", {"intensity", "position", "fwhm", "eta"}) &&
         add_string_tuple(module, "TCH_PARAMETER_ORDER",
                          {"intensity", "position", "gaussian_fwhm", "lorentzian_fwhm"}) &&
         add_string_tuple(module, "CW_LOCAL_PARAMETER_ORDER", {"intensity", "position"}) &&
         add_string_tuple(module, "TOF_LOCAL_PARAMETER_ORDER", {"intensity", "d_spacing"}) &&
         add_string_tuple(module, "TOF_GLOBAL_PARAMETER_ORDER",
                          {"zero", "difc", "difa", "difb", "alpha", "beta0", "beta1", "betaq", "sigma0", "sigma1",
                           "sigma2", "sigmaq", "x", "y", "z"}) &&
         add_string_tuple(module, "CW_GLOBAL_PARAMETER_ORDER", {"u", "v", "w", "x", "y"}) &&
         add_string_tuple(module, "CW_FCJ_GLOBAL_PARAMETER_ORDER",
                          {"u", "v", "w", "x", "y", "sample_over_radius", "detector_over_radius"}) &&
         add_string(module, "BUILD_MODE", "release") &&
         add_string(module, "NATIVE_CIF_BACKEND", "velkarinth-native") &&
         add_string(module, "NATIVE_CIF_BACKEND_VERSION", "0.7.0");
}

bool initialise(PyObject* module) {
  for (const auto create : kClasses) {
    if (!add_class(module, create)) return false;
  }
  for (const auto add_area : kRefinementAreas) {
    if (!add_area(module)) return false;
  }
  return add_functions(module, kFunctions) && add_constants(module);
}

}  // namespace

}  // namespace velkarinth::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  using namespace velkarinth::py;
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (owning_interpreter && *owning_interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError, "velkarinth._core does not support sub-interpreters");
    return nullptr;
  }
  owning_interpreter = interpreter;
  if (kept_module != nullptr) return Py_NewRef(kept_module);
  // libcrypto is initialised here, on the importing thread, never lazily
  // inside a digest on a solving thread (see prepare_sha256).
  if (!velkarinth::persistence::prepare_sha256()) {
    PyErr_SetString(PyExc_ImportError, "velkarinth._core could not initialise OpenSSL's SHA-256");
    return nullptr;
  }
  Ref module(PyModule_Create(&core_module));
  if (!module || !initialise(module.get())) return nullptr;
  kept_module = Py_NewRef(module.get());
  return module.release();
}
