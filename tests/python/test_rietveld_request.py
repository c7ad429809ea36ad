"""The CW Rietveld request classes from Python: phases, backgrounds and
constraints built by their static methods, the request's 49 arguments and
the order of their checks on the lead sulfate X-ray pattern, its two
mutators, and the cancellation object shared with a running refinement."""

import inspect
import math
import threading

import numpy as np
import pytest

import velkarinth._core as core
from velkarinth._core import (
    _ExecutionPolicy,
    _RietveldBackground,
    _RietveldCancellation,
    _RietveldConstraint,
    _RietveldPhase,
    _RietveldRequest,
)

from structural_support import CU_KA1, CU_KA2, DATASETS, Pbso4
from thread_support import run_in_threads

NAMES = [
    "x_deg", "observed_y", "uncertainty", "mask", "fixed_background_y", "wavelength_angstrom", "u_deg2", "v_deg2",
    "w_deg2", "x_width_deg", "y_width_deg", "zero_shift_deg", "sample_displacement_mm", "displace_x_micrometre",
    "displace_y_micrometre", "goniometer_radius_mm", "fcj_sample_over_radius", "fcj_detector_over_radius",
    "background", "phases", "phase_scale", "lattice", "coordinates", "occupancy", "u_iso", "instrument_parameters",
    "refine_background", "sample_physics", "constraints", "execution", "max_iterations", "max_evaluations",
    "max_runtime_seconds", "max_consecutive_rejections", "min_iterations", "objective_tolerance",
    "parameter_tolerance", "initial_damping", "damping_increase", "damping_decrease", "cg_tolerance",
    "max_cg_iterations", "max_scaled_parameter_step", "max_backtracks", "use_uncertainty", "support_fwhm",
    "estimate_covariance", "max_covariance_parameters", "unresolved_correlation",
]
SITES = ["Pb1", "S1", "O1", "O2", "O3"]
GRID = (15.0, 45.0)


@pytest.fixture(scope="module")
def setup():
    return Pbso4(grid=(GRID[0], GRID[1], 0.05))


@pytest.fixture(scope="module")
def pattern():
    """2θ, counts and σ of PBSO4.XRA (GSAS standard: 10° to 160° by 0.025°, ten counts per line) within GRID."""
    path = DATASETS / "gsasii-pbso4-cw" / "PBSO4.XRA"
    if not path.exists():
        pytest.skip(f"{path} is absent")
    lines = path.read_text().splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("BANK"))
    fields = lines[header].split()
    start, step = float(fields[5]) / 100.0, float(fields[6]) / 100.0
    counts = [float(line[i : i + 8]) for line in lines[header + 1 :] for i in range(0, 80, 8) if line[i : i + 8].strip()]
    x = start + step * np.arange(len(counts))
    keep = (x >= GRID[0]) & (x <= GRID[1])
    y = np.array(counts)[keep]
    return x[keep].copy(), y, np.sqrt(np.maximum(y, 1.0))


def fixed_phase(setup, **changes):
    arguments = dict(base=setup.phase, phase_id="pbso4", name="PbSO4", site_ids=SITES, physics=[])
    arguments.update(changes)
    return _RietveldPhase.fixed(**arguments)


def dynamic_phase(setup, **changes):
    cell = setup.cell
    arguments = dict(
        base=setup.phase, phase_id="pbso4", name="PbSO4", site_ids=SITES, physics=[],
        lower=[0.99 * v for v in cell[:3]], upper=[1.01 * v for v in cell[:3]], wavelength_angstrom=CU_KA1,
        visible_two_theta_min_deg=GRID[0], visible_two_theta_max_deg=GRID[1], merge_friedel=True,
        max_candidates=10**6, guard_scale=1.05,
    )
    arguments.update(changes)
    return _RietveldPhase.dynamic(**arguments)


def request_arguments(setup, pattern, **changes):
    x, y, sigma = pattern
    values = dict(
        x_deg=x, observed_y=y, uncertainty=sigma, mask=None, fixed_background_y=np.zeros_like(x),
        wavelength_angstrom=CU_KA1, u_deg2=0.004, v_deg2=-0.002, w_deg2=0.003, x_width_deg=0.02, y_width_deg=0.01,
        zero_shift_deg=0.01, sample_displacement_mm=None, displace_x_micrometre=None, displace_y_micrometre=None,
        goniometer_radius_mm=None, fcj_sample_over_radius=None, fcj_detector_over_radius=None,
        background=_RietveldBackground.chebyshev("background", [100.0, -5.0, 1.0], [GRID[0], GRID[1]]),
        phases=None, phase_scale=True, lattice=True, coordinates=False, occupancy=False,
        u_iso=False, instrument_parameters=["zero_shift_deg", "u_deg2"], refine_background=True,
        sample_physics=False, constraints=[], execution=setup.policy, max_iterations=20, max_evaluations=200,
        max_runtime_seconds=None, max_consecutive_rejections=4, min_iterations=1, objective_tolerance=1e-8,
        parameter_tolerance=1e-8, initial_damping=1e-3, damping_increase=10.0, damping_decrease=0.1,
        cg_tolerance=1e-10, max_cg_iterations=100, max_scaled_parameter_step=1.0, max_backtracks=4,
        use_uncertainty=True, support_fwhm=8.0, estimate_covariance=True, max_covariance_parameters=100,
        unresolved_correlation=0.95,
    )
    assert list(values) == NAMES
    values.update(changes)
    if values["phases"] is None:  # only a setup of the lead sulfate sites has this default
        values["phases"] = [fixed_phase(setup)]
    return values


def test_signatures_documentation_and_registration_order():
    assert list(inspect.signature(_RietveldRequest).parameters) == NAMES
    assert _RietveldRequest.__doc__ == "Complete owned native request assembled by the Python adapter."
    assert _RietveldPhase.__doc__ == "One owned built-in phase plus its optional guarded lattice bounds."
    assert _RietveldBackground.__doc__ == "One owned built-in analytical background."
    assert _RietveldConstraint.__doc__ == "One native fixed, affine, or multi-source constraint."
    assert _RietveldCancellation.__doc__ == "Thread-safe native cancellation shared with a detached solver call."
    assert _RietveldRequest.set_fixed_spectrum.__doc__ == (
        "Attach a validated fixed spectrum before refinement or serialization.")
    signatures = {
        _RietveldPhase.fixed: "(base, phase_id, name, site_ids, physics)",
        _RietveldPhase.dynamic: "(base, phase_id, name, site_ids, physics, lower, upper, wavelength_angstrom, "
        "visible_two_theta_min_deg, visible_two_theta_max_deg, merge_friedel, max_candidates, guard_scale)",
        _RietveldBackground.polynomial: "(background_id, coefficients)",
        _RietveldBackground.chebyshev: "(background_id, coefficients, domain_deg)",
        _RietveldBackground.point: "(background_id, knot_x, values)",
        _RietveldBackground.amorphous: "(background_id, peaks)",
        _RietveldBackground.composite: "(background_id, components)",
        _RietveldConstraint.fixed: "(target, value)",
        _RietveldConstraint.affine: "(target, source, multiplier, offset)",
        _RietveldConstraint.linear: "(target, terms, offset)",
        _RietveldCancellation: "()",
        _RietveldCancellation.request: "($self, reason)",
        _RietveldRequest.set_fixed_spectrum: "($self, wavelengths, weights)",
        _RietveldRequest.set_profile_accuracy: "($self, fast_fcj, tail_area_tolerance)",
    }
    for function, text in signatures.items():
        assert function.__text_signature__ == text
    for cls in (_RietveldPhase, _RietveldBackground, _RietveldConstraint):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        _RietveldCancellation("reason")
    names = core.__all__
    order = ["_RietveldPhase", "_RietveldBackground", "_RietveldConstraint", "_RietveldRequest",
             "_RietveldCancellation"]
    assert names[names.index(order[0]) : names.index(order[0]) + 5] == order
    assert names.index("_RietveldCancellation") < names.index("residual_diagnostics")
    assert names.index("_StructuralMultiphase") < names.index("_RietveldPhase")


def test_valid_request_and_representations(setup, pattern):
    request = _RietveldRequest(**request_arguments(setup, pattern))
    assert repr(request) == f"<_RietveldRequest points={pattern[0].size} phases=['pbso4']>"
    assert repr(fixed_phase(setup)) == "<_RietveldPhase pbso4 fixed>"
    assert repr(dynamic_phase(setup)) == "<_RietveldPhase pbso4 dynamic>"
    assert repr(_RietveldBackground.point("knots \"a\"", [10.0, 20.0], [1.0, 2.0])) == (
        "<_RietveldBackground point 'knots \"a\"'>")
    assert repr(_RietveldConstraint.fixed(("phase", "pbso4", "scale"), 1.0)) == (
        "<_RietveldConstraint fixed phase[pbso4].scale>")
    # Positional arguments, None where allowed, a mask, numpy scalars for every number.
    values = request_arguments(setup, pattern, uncertainty=None, background=None,
                               mask=np.ones(pattern[0].size, dtype=bool), max_iterations=np.uint8(5),
                               support_fwhm=np.float32(6.0), phase_scale=np.True_, instrument_parameters=())
    _RietveldRequest(*values.values())


def replace_with_strided(setup, pattern):
    return dict(x_deg=np.repeat(pattern[0], 2)[::2])


ARGUMENT_ROWS = [
    # (changes, exception, message fragment)
    (dict(x_deg=None), TypeError, "argument 'x_deg'"),
    (dict(observed_y=[1.0, 2.0]), TypeError, "argument 'observed_y'"),
    (dict(mask=np.array([1, 0])), TypeError, "argument 'mask'"),
    (dict(wavelength_angstrom="1.5"), TypeError, "argument 'wavelength_angstrom'"),
    (dict(background=0), TypeError, "argument 'background'"),
    (dict(phases=()), TypeError, "argument 'phases'"),
    (dict(phase_scale=1), TypeError, "argument 'phase_scale'"),
    (dict(instrument_parameters="u_deg2"), TypeError, "argument 'instrument_parameters'"),
    (dict(constraints=()), TypeError, "argument 'constraints'"),
    (dict(execution=None), TypeError, "argument 'execution'"),
    (dict(max_iterations=-1), OverflowError, ""),
    (dict(max_iterations=2**64), OverflowError, ""),
    (dict(max_iterations=3.0), TypeError, "argument 'max_iterations'"),
    (dict(max_runtime_seconds="1"), TypeError, "argument 'max_runtime_seconds'"),
    (dict(use_uncertainty=None), TypeError, "argument 'use_uncertainty'"),
    (dict(unresolved_correlation=None), TypeError, "argument 'unresolved_correlation'"),
    # The first failing conversion wins over every later check.
    (dict(observed_y=None, support_fwhm=0.0, phases=[]), TypeError, "argument 'observed_y'"),
    (dict(phases=[None]), TypeError, "argument 'phases'"),
    (dict(constraints=[_RietveldBackground.polynomial("b", [1.0])]), TypeError, "argument 'constraints'"),
    (dict(phases=[], support_fwhm=0.0), ValueError, "at least one Rietveld phase is required"),
    (dict(instrument_parameters=["x_width_deg"]), ValueError,
     'unsupported native Rietveld instrument parameter "x_width_deg"'),
    (dict(instrument_parameters=["u_deg2", "U_deg2"]), ValueError,
     'unsupported native Rietveld instrument parameter "U_deg2"'),
    (dict(instrument_parameters=["u_deg2", "u_deg2"]), ValueError, "Rietveld instrument selections must be unique"),
    (dict(max_iterations=0, damping_increase=1.0), ValueError, "refinement limits must be positive and finite"),
    (dict(max_runtime_seconds=math.inf), ValueError, "refinement limits must be positive and finite"),
    (dict(support_fwhm=0.0, damping_increase=1.0), ValueError, "Rietveld calculation options are invalid"),
    (dict(min_iterations=21), ValueError, "native Rietveld options are invalid"),
    (dict(damping_decrease=1.0), ValueError, "native Rietveld options are invalid"),
    (dict(unresolved_correlation=1.5, estimate_covariance=False), ValueError,
     "native Rietveld covariance options are invalid"),
    (dict(max_covariance_parameters=0), ValueError, "native Rietveld covariance options are invalid"),
    (dict(wavelength_angstrom=1.54), ValueError, ""),
    (dict(fcj_sample_over_radius=0.01), ValueError, "FCJ sample and detector ratios must be provided together"),
    (dict(sample_displacement_mm=0.1, goniometer_radius_mm=200.0, displace_x_micrometre=1.0), ValueError,
     "one complete Bragg-Brentano or Debye-Scherrer geometry is required"),
    (dict(goniometer_radius_mm=200.0), ValueError,
     "one complete Bragg-Brentano or Debye-Scherrer geometry is required"),
    (dict(displace_x_micrometre=1.0, goniometer_radius_mm=200.0), ValueError,
     "one complete Bragg-Brentano or Debye-Scherrer geometry is required"),
]


@pytest.mark.parametrize("changes, exception, fragment", ARGUMENT_ROWS)
def test_argument_checks_in_order(setup, pattern, changes, exception, fragment):
    with pytest.raises(exception) as raised:
        _RietveldRequest(**request_arguments(setup, pattern, **changes))
    assert fragment in str(raised.value)


def test_unknown_instrument_parameter_lists_the_names_in_a_note(setup, pattern):
    # The message itself is fixed; the note shown under it lists what is accepted.
    with pytest.raises(ValueError) as raised:
        _RietveldRequest(**request_arguments(setup, pattern, instrument_parameters=["zero_deg"]))
    assert str(raised.value) == 'unsupported native Rietveld instrument parameter "zero_deg"'
    assert raised.value.__notes__ == [
        "refinable instrument parameters: u_deg2, v_deg2, w_deg2, x_deg, y_deg, wavelength_angstrom, "
        "zero_shift_deg, sample_displacement_mm, displace_x_micrometre, displace_y_micrometre"]


@pytest.mark.parametrize("changes, note", [
    (dict(min_iterations=5, max_iterations=3), "min_iterations (5) exceeds max_iterations (3)"),
    (dict(min_iterations=0), "min_iterations (0) must be at least 1"),
    (dict(max_cg_iterations=0, cg_tolerance=0.0), "max_cg_iterations (0) must be at least 1"),
    (dict(cg_tolerance=0.0), "cg_tolerance (0) must be finite and positive"),
    (dict(cg_tolerance=0.0, damping_increase=0.5), "damping_increase (0.5) must exceed 1"),
    (dict(objective_tolerance=math.nan), "objective_tolerance (nan) must be finite and positive"),
    (dict(max_scaled_parameter_step=math.inf), "max_scaled_parameter_step (inf) must be finite and positive"),
    (dict(damping_increase=0.5), "damping_increase (0.5) must exceed 1"),
    (dict(damping_increase=1.0, damping_decrease=1.5), "damping_increase (1) must exceed 1"),
    (dict(damping_decrease=1.5), "damping_decrease (1.5) must be below 1"),
])
def test_invalid_solver_options_name_the_first_broken_rule_in_a_note(setup, pattern, changes, note):
    with pytest.raises(ValueError) as raised:
        _RietveldRequest(**request_arguments(setup, pattern, **changes))
    assert str(raised.value) == "native Rietveld options are invalid"
    assert raised.value.__notes__ == [note]


@pytest.mark.parametrize("changes, message, note", [
    (dict(support_fwhm=0.0, damping_increase=1.0), "Rietveld calculation options are invalid",
     "support_fwhm (0) must be finite and positive"),
    (dict(support_fwhm=math.nan), "Rietveld calculation options are invalid",
     "support_fwhm (nan) must be finite and positive"),
    (dict(max_covariance_parameters=0, unresolved_correlation=1.5), "native Rietveld covariance options are invalid",
     "max_covariance_parameters (0) must be at least 1"),
    (dict(unresolved_correlation=1.5, estimate_covariance=False), "native Rietveld covariance options are invalid",
     "unresolved_correlation (1.5) must be in [0, 1]"),
    (dict(unresolved_correlation=-math.inf), "native Rietveld covariance options are invalid",
     "unresolved_correlation (-inf) must be in [0, 1]"),
])
def test_invalid_calculation_and_covariance_options_name_the_broken_rule_in_a_note(setup, pattern, changes, message,
                                                                                    note):
    with pytest.raises(ValueError) as raised:
        _RietveldRequest(**request_arguments(setup, pattern, **changes))
    assert str(raised.value) == message
    assert raised.value.__notes__ == [note]


def test_array_checks_name_their_argument(setup, pattern):
    x = pattern[0]
    with pytest.raises(TypeError, match="argument 'x_deg'"):
        _RietveldRequest(**request_arguments(setup, pattern, x_deg=x.astype(np.float32)))
    with pytest.raises(TypeError, match="argument 'x_deg'"):
        _RietveldRequest(**request_arguments(setup, pattern, x_deg=x.reshape(1, -1)))
    with pytest.raises(ValueError, match="^x_deg must be a contiguous one-dimensional array$"):
        _RietveldRequest(**request_arguments(setup, pattern, x_deg=np.repeat(x, 2)[::2]))
    with pytest.raises(ValueError, match="^fixed_background_y must be a contiguous one-dimensional array$"):
        _RietveldRequest(**request_arguments(setup, pattern, fixed_background_y=np.zeros(2 * x.size)[::2]))
    with pytest.raises(ValueError, match="^background_y must match the pattern sample count$"):
        _RietveldRequest(**request_arguments(setup, pattern, fixed_background_y=np.zeros(x.size - 1)))
    with pytest.raises(ValueError, match="^pattern coordinates must be strictly increasing$"):
        _RietveldRequest(**request_arguments(setup, pattern, x_deg=x[::-1].copy()))
    # The request owns copies: later writes to the arrays change nothing it checked.
    y = pattern[1].copy()
    request = _RietveldRequest(**request_arguments(setup, pattern, observed_y=y))
    y[:] = np.nan
    assert repr(request).startswith("<_RietveldRequest")


def test_argument_count_and_keywords(setup, pattern):
    values = request_arguments(setup, pattern)
    with pytest.raises(TypeError):
        _RietveldRequest(*list(values.values())[:48])
    with pytest.raises(TypeError):
        _RietveldRequest(**values, unknown=1)
    del values["unresolved_correlation"]
    with pytest.raises(TypeError):
        _RietveldRequest(**values)


@pytest.mark.parametrize("geometry", [
    dict(sample_displacement_mm=0.1, goniometer_radius_mm=200.0),
    dict(displace_x_micrometre=1.0, displace_y_micrometre=-2.0, goniometer_radius_mm=200.0),
    dict(fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.02),
    dict(),
])
def test_complete_geometries_pass(setup, pattern, geometry):
    _RietveldRequest(**request_arguments(setup, pattern, **geometry))


def test_phases(setup):
    plain = fixed_phase(setup)
    assert fixed_phase(setup, physics=[("isotropic_size", [100.0, 0.9]), ("march_dollase", (1.0, 0.0, 0.0, 1.0))])
    assert fixed_phase(setup, physics=[("isotropic_microstrain", [1e-3])] * 2)
    assert fixed_phase(setup, phase_id="a" * 128, name="  spaced  ")
    failures = [
        (dict(site_ids=SITES[:4]), "Rietveld site IDs must match the asymmetric-site count"),
        (dict(site_ids=SITES[:4] + ["Pb1"]), "Rietveld site IDs must be unique within a phase"),
        (dict(phase_id="a" * 129), f'invalid stable record ID "{"a" * 129}"'),
        (dict(phase_id=""), 'invalid stable record ID ""'),
        (dict(phase_id="pb so4"), 'invalid stable record ID "pb so4"'),
        (dict(phase_id="pbsö4"), 'invalid stable record ID "pbsö4"'),
        (dict(site_ids=["Pb1", "S1", "O1", "O 2", "O3"]), 'invalid stable record ID "O 2"'),
        (dict(name=" \t"), "Rietveld phase names must be non-empty"),
        (dict(physics=[("isotropic_size", [100.0])]), 'unsupported native sample-physics record "isotropic_size"'),
        (dict(physics=[("size", [100.0, 1.0])]), 'unsupported native sample-physics record "size"'),
        # The identity comes before the physics records in a fixed phase.
        (dict(phase_id="bad id", physics=[("size", [])]), 'invalid stable record ID "bad id"'),
    ]
    for changes, message in failures:
        with pytest.raises(ValueError) as raised:
            fixed_phase(setup, **changes)
        assert str(raised.value) == message and raised.value.args == (message,)
    for changes, exception in [
        (dict(site_ids="Pb1"), TypeError), (dict(base=plain), TypeError), (dict(physics=[["isotropic_size", [1.0, 1.0]]]), TypeError),
        (dict(physics=[("isotropic_size", [1.0, 1.0], 3)]), ValueError), (dict(physics=[("isotropic_size", "12")]), TypeError),
    ]:
        with pytest.raises(exception):
            fixed_phase(setup, **changes)


def test_dynamic_phases(setup):
    cell = setup.cell
    bounds = "lattice bounds must be finite, ordered, physical, and contain the reference"
    domain = "lattice reflection domain is invalid"
    failures = [
        # Bad bounds are reported before a bad identifier.
        (dict(lower=list(cell[:3]), upper=list(cell[:3]), phase_id="bad id"), bounds),
        (dict(lower=[0.99 * cell[0]], upper=[1.01 * cell[0]]), bounds),
        (dict(lower=[1.01 * v for v in cell[:3]], upper=[1.02 * v for v in cell[:3]]), bounds),
        (dict(visible_two_theta_max_deg=180.0), domain),
        (dict(visible_two_theta_min_deg=0.0), domain),
        (dict(visible_two_theta_min_deg=45.0), domain),
        (dict(guard_scale=0.5), domain),
        (dict(max_candidates=0), domain),
        (dict(wavelength_angstrom=0.0), domain),
        (dict(max_candidates=3), "safe reflection candidate box exceeds the configured limit"),
        (dict(phase_id="bad id"), 'invalid stable record ID "bad id"'),
    ]
    for changes, message in failures:
        with pytest.raises(ValueError) as raised:
            dynamic_phase(setup, **changes)
        assert str(raised.value) == message
    assert dynamic_phase(setup, lower=list(cell[:3]), guard_scale=1.0)
    with pytest.raises(OverflowError):
        dynamic_phase(setup, max_candidates=-1)
    with pytest.raises(TypeError, match="argument 'lower'"):
        dynamic_phase(setup, lower="1")


def test_backgrounds_and_constraints():
    key = ("phase", "pbso4", "scale")
    other = ("phase", "pbso4", "b")
    polynomial = _RietveldBackground.polynomial("inner", [1.0])
    rows = [
        (lambda: _RietveldBackground.polynomial(" x", [1.0]), "background_id must be non-empty and trimmed"),
        (lambda: _RietveldBackground.polynomial("", [1.0]), "background_id must be non-empty and trimmed"),
        (lambda: _RietveldBackground.polynomial("x", []), "background coefficients must not be empty"),
        (lambda: _RietveldBackground.polynomial("x", [math.nan]), "background coefficients must be finite"),
        (lambda: _RietveldBackground.chebyshev("x", [1.0], [40.0, 40.0]),
         "background domain must contain two increasing finite values"),
        (lambda: _RietveldBackground.chebyshev("x", [1.0], [50.0, 10.0]),
         "background domain must contain two increasing finite values"),
        (lambda: _RietveldBackground.point("x", [10.0], [1.0]),
         "point background requires matching finite strictly increasing knots and values"),
        (lambda: _RietveldBackground.point("x", [10.0, 10.0], [1.0, 2.0]),
         "point background requires matching finite strictly increasing knots and values"),
        (lambda: _RietveldBackground.point("x", [10.0, 20.0], [1.0]),
         "point background requires matching finite strictly increasing knots and values"),
        (lambda: _RietveldBackground.point("x", [10.0, 20.0], [1.0, math.inf]), "background coefficients must be finite"),
        (lambda: _RietveldBackground.amorphous("x", []), "background components must not be empty"),
        (lambda: _RietveldBackground.amorphous(" x", [(1.0, 20.0, 0.0)]),
         "amorphous area/center/FWHM must be finite with non-negative area and positive FWHM"),
        (lambda: _RietveldBackground.amorphous("x", [(-1.0, 20.0, 1.0)]),
         "amorphous area/center/FWHM must be finite with non-negative area and positive FWHM"),
        (lambda: _RietveldBackground.composite("x", []), "background components must not be empty"),
        (lambda: _RietveldBackground.composite("x", [polynomial, polynomial]),
         'duplicate background component ID "inner"'),
        (lambda: _RietveldConstraint.fixed(key, math.inf), "constraint values and coefficients must be finite"),
        (lambda: _RietveldConstraint.fixed(("phase", "pbso4", "sc[ale"), 1.0),
         "parameter name must be trimmed, non-empty, and delimiter-safe"),
        (lambda: _RietveldConstraint.fixed(("phase", "", " bad"), 1.0),
         "parameter owner_id must be trimmed, non-empty, and delimiter-safe"),
        (lambda: _RietveldConstraint.affine(key, key, math.nan, 0.0),
         "constraint target phase[pbso4].scale cannot be its own source"),
        (lambda: _RietveldConstraint.affine(key, other, 1.0, math.inf), "constraint values and coefficients must be finite"),
        (lambda: _RietveldConstraint.linear(key, [], 0.0), "linear constraints require at least one source"),
        (lambda: _RietveldConstraint.linear(key, [(other, 1.0), (other, 2.0)], 0.0),
         "linear constraint repeats source phase[pbso4].b"),
        (lambda: _RietveldConstraint.linear(key, [(key, 1.0)], 0.0),
         "constraint target phase[pbso4].scale cannot be its own source"),
        # A later term's coefficient before an earlier repeated source; a bad key before a bad offset.
        (lambda: _RietveldConstraint.linear(key, [(other, 1.0), (other, math.nan)], 0.0),
         "constraint values and coefficients must be finite"),
        (lambda: _RietveldConstraint.linear(key, [(("", "a", "b"), 1.0)], math.nan),
         "parameter module must be trimmed, non-empty, and delimiter-safe"),
    ]
    for build, message in rows:
        with pytest.raises(ValueError) as raised:
            build()
        assert raised.value.args == (message,)
    assert _RietveldBackground.polynomial("inner space", [1.0])
    assert _RietveldBackground.amorphous("x", [(0.0, 20.0, 1.0)])
    nested = _RietveldBackground.composite("inner", [polynomial, _RietveldBackground.composite("c", [polynomial])])
    assert repr(nested) == "<_RietveldBackground composite 'inner'>"
    assert _RietveldConstraint.linear(key, [(other, 0.0)], 1.0)
    for build, exception in [
        (lambda: _RietveldBackground.composite("x", (polynomial,)), TypeError),
        (lambda: _RietveldBackground.composite("x", [polynomial, key]), TypeError),
        (lambda: _RietveldBackground.chebyshev("x", [1.0], [10.0, 20.0, 30.0]), ValueError),
        (lambda: _RietveldBackground.polynomial("x", "12"), TypeError),
        (lambda: _RietveldBackground.amorphous("x", [[1.0, 2.0, 3.0]]), TypeError),
        (lambda: _RietveldBackground.amorphous("x", [(1.0, 2.0)]), ValueError),
        (lambda: _RietveldConstraint.fixed(["phase", "pbso4", "scale"], 1.0), TypeError),
        (lambda: _RietveldConstraint.fixed(("phase", "pbso4"), 1.0), ValueError),
        (lambda: _RietveldConstraint.linear(key, [(other, 1.0, 2.0)], 0.0), ValueError),
    ]:
        with pytest.raises(exception):
            build()


def test_fixed_spectrum_and_profile_accuracy(setup, pattern):
    request = _RietveldRequest(**request_arguments(setup, pattern))
    assert request.set_fixed_spectrum([CU_KA1, CU_KA2], np.array([1.0, 0.5])) is None
    assert request.set_fixed_spectrum(wavelengths=(CU_KA1,), weights=[1.0]) is None
    failures = [
        (([1.54, CU_KA2], [1.0, 0.5]), "fixed spectrum reference wavelength differs from the Rietveld instrument"),
        (([CU_KA1, CU_KA2], [0.0, 1.0]), "reference component relative intensity must be positive"),
        (([CU_KA1, CU_KA2, 1.39], [1.0, 0.5]), "wavelength and relative-intensity arrays must have equal length"),
        (([CU_KA1, -1.0], [1.0, 0.5]), "wavelength component 1 must be positive and finite"),
    ]
    for arguments, message in failures:
        with pytest.raises(ValueError) as raised:
            request.set_fixed_spectrum(*arguments)
        assert str(raised.value) == message
    with pytest.raises(TypeError, match="argument 'weights'"):
        request.set_fixed_spectrum([CU_KA1], "1")
    with pytest.raises(TypeError):
        request.set_fixed_spectrum([CU_KA1])
    dynamic = _RietveldRequest(**request_arguments(setup, pattern, phases=[dynamic_phase(setup)]))
    with pytest.raises(ValueError, match="^fixed-spectrum Rietveld inputs cannot use dynamic reflection domains$"):
        dynamic.set_fixed_spectrum([CU_KA1, CU_KA2], [1.0, 0.5])

    for tolerance in (None, 1e-8, 0.1):
        assert request.set_profile_accuracy(True, tolerance) is None
    for tolerance in (1e-9, math.nan, 0.2):
        with pytest.raises(ValueError) as raised:
            request.set_profile_accuracy(fast_fcj=False, tail_area_tolerance=tolerance)
        assert str(raised.value) == "tail_area_tolerance must be finite and within [1e-8, 0.1]"
    with pytest.raises(TypeError, match="argument 'fast_fcj'"):
        request.set_profile_accuracy(1, None)


def test_cancellation_keeps_the_first_reason():
    cancellation = _RietveldCancellation()
    assert cancellation.reason is None and repr(cancellation) == "<_RietveldCancellation reason=None>"
    for blank in ("", " \t\n", "\u3000"):
        with pytest.raises(ValueError) as raised:
            cancellation.request(blank)
        assert raised.value.args == ("cancellation reason must be non-empty",)
        assert cancellation.reason is None
    with pytest.raises(TypeError, match="argument 'reason'"):
        cancellation.request(1)
    assert cancellation.request("a") is True
    assert cancellation.request("b") is False
    assert cancellation.reason == "a" and repr(cancellation) == "<_RietveldCancellation reason='a'>"
    assert _RietveldCancellation().request("  spaced ") is True


def test_one_of_many_concurrent_requests_wins():
    cancellation = _RietveldCancellation()
    barrier = threading.Barrier(16)
    outcomes = [None] * 16

    def request(index):
        barrier.wait()
        outcomes[index] = cancellation.request(f"thread {index}")

    run_in_threads(request, 16)
    assert outcomes.count(True) == 1 and outcomes.count(False) == 15
    assert cancellation.reason == f"thread {outcomes.index(True)}"
