"""_refine_structural_tof_multibank and its request classes from Python: the
constructors' checks in order, the refinement's own checks, the result
dictionary, resuming and reusing objects across calls and threads,
cancellation and failing progress callables, and LaB6 on the POWGEN
calibration bank seen twice, the second bank with doubled counts."""

import inspect
import math
import sys

import numpy as np
import pytest

import velkarinth._core as core
from thread_support import cancelled_from_another_thread, run_in_threads
from tof_multibank_support import LAB6_A, PROGRESS_DOC, TOF, UNKNOWN_DIFC, pm3m, powgen_bank

BANK_NAMES = [
    "bank_id", "tof_us", "observed_y", "uncertainty", "mask", "fixed_background_y", "instrument_values",
    "two_theta_deg", "correction", "scale", "scale_lower", "scale_upper", "refine_scale", "background_coefficients",
    "background_id", "refine_background", "instrument_bounds",
]
FUNCTION_NAMES = [
    "phase", "lattice", "coordinates", "occupancy", "u_iso", "lattice_lower", "lattice_upper", "banks",
    "support_fwhm", "tail_log", "use_uncertainty", "execution", "max_iterations", "max_evaluations",
    "max_runtime_seconds", "max_consecutive_rejections", "min_iterations", "objective_tolerance",
    "parameter_tolerance", "initial_damping", "damping_increase", "damping_decrease", "max_scaled_parameter_step",
    "max_backtracks", "cancellation", "checkpoint", "progress",
]
ANGLE = "TOF bank two_theta_deg must be finite and strictly within (0, 180)"
CORRECTION = "correction must be 'neutral' or 'time_of_flight_neutron_lorentz'"
A = LAB6_A
POLICY = core._ExecutionPolicy(1, 1)


GENERATOR = pm3m()


def lab6_base(d_min, d_max, x=0.1996, model="neutron_nuclear"):
    """LaB6 (La at 0, 0, 0; B at x, ½, ½) with its reflections in [d_min, d_max]."""
    _, hkl, _, multiplicity, _, *_ = GENERATOR.generate(A, A, A, 90.0, 90.0, 90.0, "d", np.array([d_min, d_max]))
    return core._StructuralPhase(
        GENERATOR, hkl.ravel().copy(), multiplicity.copy(), np.array([0.0, 0.0, 0.0, x, 0.5, 0.5]),
        np.ones(2), np.array([0.004, 0.005]), np.zeros(2, dtype=bool), np.zeros(12), ["La", "B"], np.zeros(0),
        np.zeros(0), A, A, A, 90.0, 90.0, 90.0, 1.0, 1e-4, POLICY, model, "neutral", None, None)


BASE = lab6_base(0.8, 2.9)
PHASE = core._StructuralTofPhase(BASE, "lab6", "LaB6", ["La1", "B1"])
T = np.linspace(3000.0, 16000.0, 1500)
POINTS = 1.0 + 0.5 * np.cos(T / 700.0) ** 2 + 30.0


def bank_arguments(**changes):
    values = dict(
        bank_id="b1", tof_us=T, observed_y=POINTS, uncertainty=np.sqrt(POINTS), mask=None,
        fixed_background_y=np.zeros(T.size), instrument_values=TOF, two_theta_deg=90.0,
        correction="time_of_flight_neutron_lorentz", scale=1.0, scale_lower=0.0, scale_upper=1e9, refine_scale=True,
        background_coefficients=[30.0, 0.0], background_id="flat", refine_background=True, instrument_bounds=[],
    )
    values.update(changes)
    return values


def bank(**changes):
    return core._StructuralTofBank(**bank_arguments(**changes))


def arguments(**changes):
    values = dict(
        phase=PHASE, lattice=False, coordinates=False, occupancy=False, u_iso=False, lattice_lower=None,
        lattice_upper=None, banks=[bank(), bank(bank_id="b2")], support_fwhm=12.0, tail_log=12.0,
        use_uncertainty=True, execution=POLICY, max_iterations=3, max_evaluations=1000, max_runtime_seconds=None,
        max_consecutive_rejections=5, min_iterations=1, objective_tolerance=1e-12, parameter_tolerance=1e-12,
        initial_damping=1e-3, damping_increase=10.0, damping_decrease=0.1, max_scaled_parameter_step=1.0,
        max_backtracks=4, cancellation=None, checkpoint=None, progress=None,
    )
    values.update(changes)
    return values


def refine(**changes):
    return core._refine_structural_tof_multibank(**arguments(**changes))


def assert_same_result(a, b):
    """Equal bit for bit, but for "evaluations", which counts the call's own work."""
    assert a.keys() == b.keys()
    for key in ("termination_reason", "objective", "parameters"):
        assert a[key] == b[key]
    assert a["phase"]["cell"] == b["phase"]["cell"] and a["phase"]["fractional_xyz"] == b["phase"]["fractional_xyz"]
    for x, y in zip(a["banks"], b["banks"]):
        assert (x["scale"], x["instrument"]) == (y["scale"], y["instrument"])
        for key in ("y", "profile_y", "background_y", "integrated_intensity", "background_coefficients"):
            np.testing.assert_array_equal(x[key], y[key])
    assert [h["parameter_changes"] for h in a["history"]] == [h["parameter_changes"] for h in b["history"]]


def test_signatures_documentation_and_reprs():
    documented = [
        (core._StructuralTofPhase, "(base, phase_id, name, site_ids)",
         "One owned neutral unit-scale neutron phase for structural TOF."),
        (core._StructuralTofBank, "(" + ", ".join(BANK_NAMES) + ")", "One owned bank-local structural TOF request."),
        (core._StructuralTofMultiBankCheckpoint, None, "Opaque complete last-accepted structural TOF state."),
        (core._refine_structural_tof_multibank, "(" + ", ".join(FUNCTION_NAMES) + ")",
         "Refine one neutron structure against several TOF banks with the interpreter lock released. Resumed from "
         "a checkpoint, max_iterations and max_evaluations count from the start of the first run, not from the "
         "checkpoint." + PROGRESS_DOC),
    ]
    for item, signature, doc in documented:
        assert item.__text_signature__ == signature and item.__doc__ == doc
    with pytest.raises(TypeError):
        core._StructuralTofMultiBankCheckpoint()
    assert repr(PHASE) == "<_StructuralTofPhase phase_id='lab6' sites=2>"
    assert repr(bank(bank_id="b7")) == "<_StructuralTofBank bank_id='b7' samples=1500>"


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(phase_id="a" * 129, site_ids=["x y"]), ValueError, f'invalid stable record ID "{"a" * 129}"'),
        (dict(phase_id="a" * 128), None, None),
        (dict(site_ids=["La1", "B 1"]), ValueError, 'invalid stable record ID "B 1"'),
        (dict(name="   "), ValueError, "Rietveld phase names must be non-empty"),
        (dict(site_ids=["La1"]), ValueError, "Rietveld site IDs must match the asymmetric-site count"),
        (dict(site_ids=["La1", "La1"]), ValueError, "Rietveld site IDs must be unique within a phase"),
        (dict(site_ids="ab"), TypeError, "argument 'site_ids': 'str' object cannot be cast as 'Sequence'"),
        (dict(base=GENERATOR), TypeError, None),
        (dict(base=lab6_base(0.8, 2.9, model="xray_non_resonant")), None, None),
    ],
)
def test_phase_checks(changes, error, message):
    values = dict(base=BASE, phase_id="lab6", name="LaB6", site_ids=["La1", "B1"])
    values.update(changes)
    if error is None:
        assert type(core._StructuralTofPhase(**values)) is core._StructuralTofPhase
        return
    with pytest.raises(error) as raised:
        core._StructuralTofPhase(**values)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(tof_us=np.repeat(T, 2)[::2], two_theta_deg=0.0), TypeError, "The given array is not contiguous"),
        (dict(tof_us=T[::-1].copy(), two_theta_deg=0.0), ValueError, None),
        (dict(tof_us=np.zeros(0), observed_y=np.zeros(0), uncertainty=None, fixed_background_y=np.zeros(0),
              background_coefficients=None, two_theta_deg=0.0), ValueError, "tof_us must contain at least one sample"),
        *[(dict(two_theta_deg=v, correction="tof"), ValueError, ANGLE) for v in (0.0, 180.0, -10.0, math.inf, math.nan)],
        (dict(two_theta_deg=179.999), None, None),
        (dict(two_theta_deg=1e-300, correction="neutral"), None, None),
        *[(dict(correction=c, background_id=""), ValueError, CORRECTION) for c in ("Neutral", "neutral ", "tof")],
        (dict(background_id="", instrument_bounds=[("DIFC", 0.0, 1.0)]), ValueError, 'invalid stable record ID ""'),
        (dict(background_coefficients=None, background_id=""), None, None),
        (dict(background_coefficients=[], instrument_bounds=[("DIFC", 0.0, 1.0)]), ValueError,
         "invalid TOF Chebyshev background coefficients or domain"),
        (dict(tof_us=T[:1], observed_y=POINTS[:1], uncertainty=None, fixed_background_y=np.zeros(1)), ValueError,
         "invalid TOF Chebyshev background coefficients or domain"),
        (dict(instrument_bounds=[("DIFC", 0.0, 1.0), ("difc", 1.0, 1.0)], bank_id="a b"), ValueError, UNKNOWN_DIFC),
        (dict(instrument_bounds=[("difc", 1.0, 1.0), ("DIFC", 0.0, 1.0)], bank_id="a b"), ValueError,
         "TOF instrument bounds must be finite and increasing"),
        (dict(instrument_bounds=[("difc", 1.0, 2.0), ("difc", 1.0, 2.0)]), None, None),
        (dict(bank_id="a b", instrument_values=TOF[:14]), ValueError, 'invalid stable record ID "a b"'),
        (dict(instrument_values=TOF[:14], scale_lower=2.0, scale_upper=1.0), ValueError,
         "instrument_values must contain 15 coefficients"),
        (dict(instrument_values=TOF + [0.0]), ValueError, "instrument_values must contain 15 coefficients"),
        (dict(scale_lower=2.0, scale_upper=1.0), ValueError, "parameter bounds must be ordered and must not contain NaN"),
        (dict(scale_lower=math.nan), ValueError, "parameter bounds must be ordered and must not contain NaN"),
        (dict(scale_lower=1.0, scale_upper=1.0, scale=5.0), None, None),
        (dict(scale_lower=-math.inf, scale_upper=math.inf), None, None),
        (dict(refine_scale=1), TypeError, "argument 'refine_scale': 'int' object cannot be cast as 'bool'"),
        (dict(instrument_bounds=[["zero", 0.0, 1.0]]), TypeError, None),
        (dict(instrument_bounds="zero"), TypeError, None),
    ],
)
def test_bank_checks_in_order(changes, error, message):
    if error is None:
        assert type(bank(**changes)) is core._StructuralTofBank
        return
    with pytest.raises(error) as raised:
        bank(**changes)
    if message is not None:
        assert str(raised.value) == message


B1 = bank()


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(lattice_lower=[A * 0.99], max_iterations=0, banks=[]), "lattice lower and upper bounds must be supplied together"),
        (dict(lattice_upper=[A * 1.01]), "lattice lower and upper bounds must be supplied together"),
        (dict(lattice_lower=[A * 0.99] * 2, lattice_upper=[A * 1.01] * 2, max_iterations=0),
         "lattice bounds must be finite, ordered, physical, and contain the reference"),
        (dict(lattice_lower=[A * 1.001], lattice_upper=[A * 1.01], lattice=True),
         "lattice bounds must be finite, ordered, physical, and contain the reference"),
        (dict(max_runtime_seconds=0.0), "refinement limits must be positive and finite"),
        (dict(max_runtime_seconds=math.inf), "refinement limits must be positive and finite"),
        (dict(max_evaluations=0), "refinement limits must be positive and finite"),
        (dict(max_consecutive_rejections=0, min_iterations=0), "refinement limits must be positive and finite"),
        (dict(min_iterations=0), "structural TOF solver options are invalid"),
        (dict(min_iterations=4), "structural TOF solver options are invalid"),
        (dict(damping_increase=1.0), "structural TOF solver options are invalid"),
        (dict(damping_decrease=1.0), "structural TOF solver options are invalid"),
        (dict(banks=[]), "structural TOF requires at least one bank"),
        (dict(banks=[B1, B1]), "structural TOF bank IDs must be unique"),
        (dict(banks=[bank(refine_scale=False, refine_background=False)]),
         "structural TOF solver requires at least one selected parameter"),
        (dict(phase=core._StructuralTofPhase(lab6_base(0.8, 2.9, model="xray_non_resonant"), "p", "p", ["a", "b"])),
         None),
    ],
)
def test_function_checks(changes, message):
    with pytest.raises(ValueError) as raised:
        refine(**changes)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("changes, note", [
    (dict(min_iterations=4), "min_iterations (4) exceeds max_iterations (3)"),
    (dict(min_iterations=0, initial_damping=0.0), "min_iterations (0) must be at least 1"),
    (dict(initial_damping=-1.0), "initial_damping (-1) must be finite and positive"),
    (dict(damping_increase=1.0), "damping_increase (1) must exceed 1"),
    (dict(damping_decrease=1.0), "damping_decrease (1) must be below 1"),
])
def test_invalid_solver_options_name_the_first_broken_rule_in_a_note(changes, note):
    with pytest.raises(ValueError) as raised:
        refine(**changes)
    assert str(raised.value) == "structural TOF solver options are invalid"
    assert raised.value.__notes__ == [note]


def test_function_argument_kinds():
    for changes in (dict(banks="b1"), dict(banks=[PHASE]), dict(phase=B1), dict(lattice=1),
                    dict(lattice_lower="ab", lattice_upper=[A])):
        with pytest.raises(TypeError):
            refine(**changes)
    with pytest.raises(OverflowError):
        refine(max_iterations=-1)


def test_result_dictionary_events_resume_and_checkpoint_rules():
    events = []
    full = refine(max_iterations=4, min_iterations=4, progress=events.append)
    assert list(full) == ["termination_reason", "evaluations", "objective", "checkpoint", "phase", "banks",
                          "parameters", "history"]
    assert type(full["evaluations"]) is int and type(full["objective"]) is float
    assert list(full["phase"]) == ["cell", "fractional_xyz", "occupancy", "u_iso_angstrom2"]
    assert type(full["phase"]["cell"]) is list and len(full["phase"]["cell"]) == 6
    assert full["phase"]["fractional_xyz"] == [[0.0, 0.0, 0.0], [0.1996, 0.5, 0.5]]
    assert full["phase"]["occupancy"].dtype == np.float64
    assert [b["bank_id"] for b in full["banks"]] == ["b1", "b2"]
    for entry in full["banks"]:
        assert list(entry) == ["bank_id", "scale", "instrument", "background_coefficients", "y", "profile_y",
                               "background_y", "d_spacing_angstrom", "integrated_intensity", "metrics"]
        assert type(entry["instrument"]) is list and entry["instrument"] == TOF
        for key in ("y", "profile_y", "background_y", "d_spacing_angstrom", "integrated_intensity"):
            assert entry[key].dtype == np.float64 and entry[key].flags.owndata is False
        np.testing.assert_array_equal(entry["y"], entry["profile_y"] + entry["background_y"])
        assert entry["background_coefficients"].shape == (2,)
    key, value, unit, lower, upper, scale = full["parameters"][0]
    assert len(key) == 3 and all(type(k) is str for k in key) and type(unit) is str
    assert [h["iteration"] for h in full["history"]] == list(range(1, len(full["history"]) + 1))
    assert list(full["history"][0]) == ["iteration", "objective", "objective_change", "scaled_step_norm", "damping",
                                        "backtracks", "parameter_changes"]
    change = full["history"][0]["parameter_changes"][0]
    assert len(change) == 4 and len(change[0]) == 3
    assert events[0]["kind"] == "start" and events[-1]["kind"] == "termination"
    checkpoint = full["checkpoint"]
    assert checkpoint.completed_iterations == len(full["history"])
    assert repr(checkpoint) == f"<_StructuralTofMultiBankCheckpoint completed_iterations={len(full['history'])}>"

    half = refine(max_iterations=2, min_iterations=2)
    assert half["checkpoint"].completed_iterations == 2
    assert_same_result(refine(max_iterations=4, min_iterations=4, checkpoint=half["checkpoint"]), full)
    with pytest.raises(ValueError, match="^structural TOF checkpoint is invalid$"):
        refine(banks=[bank(bank_id="b2"), bank()], max_iterations=4, min_iterations=4, checkpoint=half["checkpoint"])
    without_background = refine(banks=[bank(background_coefficients=None, refine_background=False)])
    assert without_background["banks"][0]["background_coefficients"] is None


def test_threads_cancellation_and_raising_progress(monkeypatch):
    policy = core._ExecutionPolicy(4, 1)
    banks = [bank(), bank(bank_id="b2")]
    serial = refine(banks=banks, execution=policy)
    results = [None, None]

    def run(i):
        results[i] = refine(banks=banks, execution=policy)

    run_in_threads(run, 2)
    for result in results:
        assert_same_result(result, serial)

    # The structural solver reports each accepted step as "step_accepted"
    # (it emits no "iteration" events).
    cancellation = core._TofLeBailCancellation()
    cancelled = cancelled_from_another_thread(refine, cancellation, "step_accepted", max_iterations=4,
                                              min_iterations=4)
    assert cancelled["termination_reason"] == "cancelled" and cancelled["checkpoint"].completed_iterations == 1
    assert_same_result(refine(max_iterations=4, min_iterations=4, checkpoint=cancelled["checkpoint"]),
                       refine(max_iterations=4, min_iterations=4))

    calls, reported = [], []

    def raising(event):
        calls.append(event["kind"])
        raise RuntimeError("progress failed")

    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    assert_same_result(refine(progress=raising), refine())
    assert calls == ["start"] and len(reported) == 1


def test_powgen_lab6_bank_and_its_double():
    t, y, sigma, mask, coefficients, fixed = powgen_bank()
    zero, difc, difa, difb = coefficients[:4]
    _, hkl, _, multiplicity, _, *_ = GENERATOR.generate(
        A, A, A, 90.0, 90.0, 90.0, "tof", np.array([t[0], t[-1], 0.25, 5.0, zero, difc, difa, difb]))
    base = core._StructuralPhase(
        GENERATOR, hkl.ravel().copy(), multiplicity.copy(), np.array([0.0, 0.0, 0.0, 0.1996, 0.5, 0.5]),
        np.ones(2), np.array([0.004, 0.005]), np.zeros(2, dtype=bool), np.zeros(12), ["La", "B"], np.zeros(0),
        np.zeros(0), A, A, A, 90.0, 90.0, 90.0, 1.0, 1e-4, POLICY, "neutron_nuclear", "neutral", None, None)
    phase = core._StructuralTofPhase(base, "lab6", "LaB6", ["La1", "B1"])

    # Both banks start at scale 1; the scale is linear, so an unbounded
    # step (1e6 scaled units) reaches it in the first iteration.
    def scaled_bank(bank_id, factor):
        return core._StructuralTofBank(
            bank_id, t, factor * y, factor * sigma, mask, factor * fixed, coefficients, 90.0,
            "time_of_flight_neutron_lorentz", 1.0, 0.0, 1e12, True, [0.0] * 4, "chebyshev", True, [])

    result = core._refine_structural_tof_multibank(
        phase, True, True, False, True, [A * 0.99], [A * 1.01], [scaled_bank("b1", 1.0), scaled_bank("b2", 2.0)],
        20.0, 20.0, True, core._ExecutionPolicy(None, 1), 3, 500, None, 5, 1, 1e-10, 1e-10, 1e-3, 10.0, 0.1, 1e6, 8,
        None, None, None)
    scale1, scale2 = (b["scale"] for b in result["banks"])
    assert scale2 / scale1 == pytest.approx(2.0, rel=1e-5)
    rwp1, rwp2 = (b["metrics"]["rwp"] for b in result["banks"])
    assert rwp2 == pytest.approx(rwp1, rel=1e-6)
    assert type(result["phase"]["cell"]) is list and type(result["banks"][0]["instrument"]) is list
    assert result["banks"][0]["y"].dtype == np.float64
