"""The extension module as built and installed: import, symbols, ABI,
registration order and constants."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

import velkarinth._core as core

CLASSES = ["_ExecutionPolicy", "_PreparedXrayScattering", "_PreparedNeutronScattering", "_PreparedReflectionGenerator", "_StructuralPhase", "_StructuralSpectrum", "_PreparedStructuralModel", "_StructuralMultiphase"]
# The refinement binding areas, in their registration order.
REFINEMENT = [
    "_RietveldPhase", "_RietveldBackground", "_RietveldConstraint", "_RietveldRequest", "_RietveldCancellation",
    "_RietveldCheckpoint", "_StoredRietveldProject", "_RietveldResult",
    "residual_diagnostics", "_estimate_effective_profile", "_TofLeBailCancellation", "_TofLeBailCheckpoint",
    "_refine_tof_lebail", "_PawleyJacobian", "_pawley_prepare", "_pawley_calculate", "_pawley_refine",
    "_tof_pawley_prepare", "_tof_pawley_calculate", "_tof_pawley_refine", "_tof_pawley_save",
    "_ProjectBundle",
    "_TofLeBailBank", "_TofSharedLatticePhase", "_TofBankInstrumentModel",
    "_TofMultiBankGeometryCheckpoint", "_refine_tof_multibank_geometry", "_StructuralTofPhase", "_StructuralTofBank",
    "_StructuralTofMultiBankCheckpoint", "_refine_structural_tof_multibank",
]
FUNCTIONS = [
    "unit_cell_geometry", "unit_cell_d_spacings", "p1_structure_factors_dense", "p1_structure_factors_jvp",
    "p1_structure_factors_vjp", "scattering_table_provenance", "integrated_intensity_correction",
    "xray_scattering_species_metadata", "neutron_scattering_species_metadata", "_space_group_by_number",
    "_space_group_by_symbol", "_space_group_from_hall_symbol", "_parse_cif_text",
    "_parse_powder_text", "_read_powder_file", "_parse_tof_powder_text", "_read_tof_powder_file",
    "_parse_gsas_tof_instrument_text", "_read_gsas_tof_instrument_file", "_run_native_validation", "profile",
    "tch_shape_from_fwhm", "profile_tch",
    "profile_fcj", "profile_tof", "smooth_bruckner", "accumulate", "accumulate_tch", "accumulate_values",
    "cw_profile_parameters", "tof_profile_parameters", "accumulate_tof", "accumulate_cw", "accumulate_cw_contributions",
    "accumulate_cw_fcj",
    "accumulate_cw_components",
]
CONSTANTS = {
    "PARAMETER_ORDER": ("intensity", "position", "fwhm", "eta"),
    "TCH_PARAMETER_ORDER": ("intensity", "position", "gaussian_fwhm", "lorentzian_fwhm"),
    "CW_LOCAL_PARAMETER_ORDER": ("intensity", "position"),
    "TOF_LOCAL_PARAMETER_ORDER": ("intensity", "d_spacing"),
    "TOF_GLOBAL_PARAMETER_ORDER": (
        "zero", "difc", "difa", "difb", "alpha", "beta0", "beta1", "betaq",
        "sigma0", "sigma1", "sigma2", "sigmaq", "x", "y", "z",
    ),
    "CW_GLOBAL_PARAMETER_ORDER": ("u", "v", "w", "x", "y"),
    "CW_FCJ_GLOBAL_PARAMETER_ORDER": ("u", "v", "w", "x", "y", "sample_over_radius", "detector_over_radius"),
    "BUILD_MODE": "release",
    "NATIVE_CIF_BACKEND": "velkarinth-native",
    "NATIVE_CIF_BACKEND_VERSION": "0.7.0",
}


def test_import_does_not_import_numpy():
    code = "import sys, velkarinth._core; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "False"


def test_second_import_returns_the_same_module():
    import importlib

    assert importlib.import_module("velkarinth._core") is core
    saved = sys.modules.pop("velkarinth._core")
    try:
        assert importlib.import_module("velkarinth._core") is saved
    finally:
        sys.modules["velkarinth._core"] = saved


def test_stable_abi_and_single_exported_symbol():
    path = Path(core.__file__)
    assert path.name.endswith(".abi3.so")
    nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]
    # The space-group table is embedded: nothing of spglib or OpenMP's runtime.
    imported = subprocess.run(["nm", "-D", str(path)], capture_output=True, text=True, check=True).stdout
    assert not re.findall(r"\b(?:spg\w*|GOMP_\w+|omp_\w+)", imported)
    ldd = subprocess.run(["ldd", str(path)], capture_output=True, text=True)
    if ldd.returncode == 0:
        assert "libgomp" not in ldd.stdout and "symspg" not in ldd.stdout


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = (
        "import _xxsubinterpreters as interpreters, velkarinth._core\n"
        "interpreter = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(interpreter, 'import velkarinth._core')\n"
        "except interpreters.RunFailedError as error:\n"
        "    print(error)\n"
    )
    del interpreters
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert "ImportError" in out.stdout


def test_module_identity_and_registration_order():
    assert core.__name__ == "velkarinth._core"
    assert core.__doc__ == "Native Python module."
    assert core.__all__ == CLASSES + REFINEMENT + FUNCTIONS + list(CONSTANTS)


@pytest.mark.parametrize("name, value", CONSTANTS.items())
def test_constants_are_exact(name, value):
    constant = getattr(core, name)
    assert type(constant) is type(value)
    assert constant == value
    if isinstance(value, tuple):
        assert all(type(item) is str for item in constant)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    import types

    function = getattr(core, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__module__ == "velkarinth._core"
    assert function.__self__ is core
