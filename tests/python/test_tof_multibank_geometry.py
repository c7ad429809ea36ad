"""_refine_tof_multibank_geometry and its request classes from Python: the
constructors' checks in order, the result dictionary, resuming and reusing
objects across calls and threads, cancellation, failing progress callables,
and the POWGEN LaB6 calibration bank seen twice, 5 µs apart."""

import inspect
import math
import sys

import numpy as np
import pytest

import velkarinth._core as core
from thread_support import cancelled_from_another_thread, run_in_threads
from tof_multibank_support import (LAB6_A, PROGRESS_DOC, TOF, UNKNOWN_DIFC, cancelled_beforehand, pm3m,
                                   powgen_bank)

NAMES = ["zero", "difc", "difa", "difb", "alpha", "beta0", "beta1", "betaq", "sigma0", "sigma1", "sigma2", "sigmaq",
         "x", "y", "z"]
BANK_NAMES = [
    "bank_id", "tof_us", "observed_y", "uncertainty", "mask", "fixed_background_y", "instrument_values", "phase_ids",
    "phase_names", "phase_offsets", "reflection_ids", "hkl", "d_spacing_angstrom", "integrated_intensity",
    "phase_scales", "background_coefficients", "background_id",
]
FUNCTION_NAMES = [
    "banks", "lattice_phases", "instrument_models", "cycles", "redistribution_damping", "initial_intensity_floor",
    "minimum_calculated", "support_fwhm", "tail_log", "use_uncertainty", "redistribution_use_uncertainty",
    "geometry_damping", "max_scaled_geometry_step", "max_geometry_backtracks", "unresolved_correlation", "execution",
    "cancellation", "checkpoint", "progress",
]

A = 4.0
POLICY = core._ExecutionPolicy(1, 1)


GENERATOR = pm3m()


def cubic_families(a, low, high):
    """Primitive cubic families with d in [low, high], largest d first, d from the cell."""
    rows = [(h, k, l) for h in range(1, 17) for k in range(h + 1) for l in range(k + 1)
            if low <= a / math.sqrt(h * h + k * k + l * l) <= high]
    hkl = np.array(sorted(rows, key=lambda r: (r[0] ** 2 + r[1] ** 2 + r[2] ** 2, r)), dtype=np.int64)
    return hkl, core.unit_cell_d_spacings(hkl.ravel(), a, a, a, 90.0, 90.0, 90.0)[0]


# One cubic phase written by accumulate_tof on 2000 samples with a flat
# background of 10; bank "b2" holds the same counts 5 µs later.
T = np.linspace(3000.0, 16000.0, 2000)
HKL, D = cubic_families(A, 0.8, 2.9)
TRUE_INTENSITY = 5000.0 + 3000.0 * (np.arange(D.size) % 5)
OBSERVED = core.accumulate_tof(T, D, TRUE_INTENSITY, *TOF, 12.0, 12.0, POLICY)[0] + 10.0


def bank_arguments(**changes):
    values = dict(
        bank_id="b1", tof_us=T, observed_y=OBSERVED, uncertainty=np.sqrt(OBSERVED), mask=None,
        fixed_background_y=np.full(T.size, 8.0), instrument_values=TOF, phase_ids=["c"], phase_names=["cubic"],
        phase_offsets=np.array([0, D.size]), reflection_ids=[f"hkl:{h},{k},{l}" for h, k, l in HKL], hkl=HKL,
        d_spacing_angstrom=D, integrated_intensity=np.zeros(D.size), phase_scales=np.ones(1),
        background_coefficients=[0.0, 0.0], background_id="flat",
    )
    values.update(changes)
    return values


def bank(**changes):
    return core._TofLeBailBank(**bank_arguments(**changes))


B1 = bank()
B2 = bank(bank_id="b2", tof_us=T + 5.0)
CELL = core._TofSharedLatticePhase(GENERATOR, "c", [A, A, A, 90.0, 90.0, 90.0], [A * 0.99], [A * 1.01])
ZERO_B1 = core._TofBankInstrumentModel("b1", [("zero", -17.0, 23.0)])
ZERO_B2 = core._TofBankInstrumentModel("b2", [("zero", -17.0, 23.0)])


def arguments(**changes):
    values = dict(
        banks=[B1, B2], lattice_phases=[CELL], instrument_models=[ZERO_B1, ZERO_B2], cycles=3,
        redistribution_damping=1.0, initial_intensity_floor=1e-12, minimum_calculated=1e-15, support_fwhm=12.0,
        tail_log=12.0, use_uncertainty=True, redistribution_use_uncertainty=True, geometry_damping=0.0,
        max_scaled_geometry_step=1.0, max_geometry_backtracks=4, unresolved_correlation=0.95, execution=POLICY,
        cancellation=None, checkpoint=None, progress=None,
    )
    values.update(changes)
    return values


def refine(**changes):
    return core._refine_tof_multibank_geometry(**arguments(**changes))


def assert_same_result(a, b):
    assert a.keys() == b.keys()
    assert a["termination_reason"] == b["termination_reason"]
    assert a["lattice_phases"] == b["lattice_phases"] and a["instruments"] == b["instruments"]
    assert a["metrics"] == b["metrics"] and a["diagnostics"] == b["diagnostics"]
    for x, y in zip(a["banks"], b["banks"]):
        for key in ("y", "profile_y", "background_y", "phase_offsets", "integrated_intensity",
                    "background_coefficients"):
            np.testing.assert_array_equal(x[key], y[key])
        for key in x["metrics"]:
            np.testing.assert_array_equal(x["metrics"][key], y["metrics"][key])
    assert len(a["history"]) == len(b["history"])
    for x, y in zip(a["history"], b["history"]):
        assert x["metrics"] == y["metrics"]
        assert x["lattice_parameter_changes"] == y["lattice_parameter_changes"]
        assert x["instrument_parameter_changes"] == y["instrument_parameter_changes"]


def test_signatures_documentation_and_reprs():
    assert list(inspect.signature(core._TofLeBailBank).parameters) == BANK_NAMES
    assert list(inspect.signature(core._refine_tof_multibank_geometry).parameters) == FUNCTION_NAMES
    # Python shows the text signature apart from the description.
    documented = [
        (core._TofLeBailBank, "(" + ", ".join(BANK_NAMES) + ")",
         "Owned bank-local request reused by fixed and geometry-coupled multi-bank calls."),
        (core._TofSharedLatticePhase, "(generator, phase_id, cell_values, lower, upper)",
         "Owned setting-aware bounded shared cell."),
        (core._TofBankInstrumentModel, "(bank_id, bounds)", "Owned selected bank-local instrument coefficients."),
        (core._TofMultiBankGeometryCheckpoint, None, "Opaque complete last-accepted joint state."),
        (core._refine_tof_multibank_geometry, "(" + ", ".join(FUNCTION_NAMES) + ")",
         "Refine one cell and each bank's instrument over several TOF banks with the interpreter lock released. "
         "Resumed from a checkpoint, cycles counts from the start of the first run, not from the checkpoint."
         + PROGRESS_DOC),
    ]
    for item, signature, doc in documented:
        assert item.__text_signature__ == signature and item.__doc__ == doc
    with pytest.raises(TypeError):
        core._TofMultiBankGeometryCheckpoint()
    assert repr(B2) == "<_TofLeBailBank bank_id='b2' samples=2000>"
    assert repr(CELL) == "<_TofSharedLatticePhase phase_id='c' cell=(4.0, 4.0, 4.0, 90.0, 90.0, 90.0)>"
    model = core._TofBankInstrumentModel("b1", [("difc", 4000.0, 6000.0), ("zero", -1.0, 1.0)])
    assert repr(model) == "<_TofBankInstrumentModel bank_id='b1' parameters=('difc', 'zero')>"


@pytest.mark.parametrize(
    "changes, error, message",
    [
        # Arrays are copied first: a strided grid is refused before anything is examined.
        (dict(tof_us=np.repeat(T, 2)[::2], bank_id="a b", hkl=np.zeros((3, 4), dtype=np.int64)), TypeError,
         "The given array is not contiguous"),
        (dict(hkl=np.zeros((D.size, 4), dtype=np.int64), bank_id="a b"), ValueError, "hkl must have shape (n, 3)"),
        (dict(hkl=np.where(HKL == 1, 2**31, HKL), bank_id="a b"), ValueError, "hkl exceeds int32"),
        (dict(phase_offsets=np.array([0, D.size - 1]), bank_id="a b"), ValueError,
         "inconsistent TOF reflection arrays"),
        (dict(observed_y=OBSERVED[:-1], bank_id="a b", instrument_values=TOF[:14]), ValueError, None),
        (dict(tof_us=np.zeros(0), observed_y=np.zeros(0), uncertainty=None, fixed_background_y=np.zeros(0),
              bank_id="a b"), ValueError, "tof_us must contain at least one sample"),
        (dict(tof_us=np.zeros(0), observed_y=np.zeros(0), uncertainty=None, fixed_background_y=np.zeros(0),
              background_coefficients=None), ValueError, "tof_us must contain at least one sample"),
        (dict(instrument_values=TOF[:14], bank_id="a b"), ValueError, "instrument_values must contain 15 coefficients"),
        (dict(instrument_values=TOF + [0.0], bank_id="a b"), ValueError,
         "instrument_values must contain 15 coefficients"),
        (dict(background_coefficients=[], bank_id="a b"), ValueError,
         "invalid TOF Chebyshev background coefficients or domain"),
        (dict(background_coefficients=[math.nan]), ValueError,
         "invalid TOF Chebyshev background coefficients or domain"),
        (dict(background_id="", bank_id="a b"), ValueError, 'invalid stable record ID ""'),
        (dict(bank_id="a b"), ValueError, 'invalid stable record ID "a b"'),
        (dict(bank_id=""), ValueError, 'invalid stable record ID ""'),
        (dict(instrument_values="abc"), TypeError,
         "argument 'instrument_values': 'str' object cannot be cast as 'Sequence'"),
        (dict(mask=np.ones(T.size, dtype=np.int64)), TypeError,
         f"argument 'mask': expected a one-dimensional bool array, got int64 with shape ({T.size},)"),
        (dict(background_coefficients=None, background_id=""), None, None),
        (dict(uncertainty=None, mask=np.ones(T.size, dtype=bool)), None, None),
        (dict(hkl=np.repeat(HKL, 2, axis=0)[::2]), None, None),
    ],
)
def test_bank_checks_in_order(changes, error, message):
    if error is None:
        assert type(bank(**changes)) is core._TofLeBailBank
        return
    with pytest.raises(error) as raised:
        bank(**changes)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "arguments_, message",
    [
        ((GENERATOR, "c", [A] * 5, [A], [A]), "cell_values must contain six values"),
        ((GENERATOR, "c", [A, A, A, 90.0, 90.0, 90.0, 1.0], [A], [A]), "cell_values must contain six values"),
        ((GENERATOR, "c", [A, A, 4.1, 90.0, 90.0, 90.0], [A * 0.99], [A * 1.01]),
         "cell is incompatible with lattice setting"),
        ((GENERATOR, "c", [A, A, A, 90.0, 90.0, 90.0], [A * 0.99] * 2, [A * 1.01] * 2), None),
        ((GENERATOR, "c d", [A, A, A, 90.0, 90.0, 90.0], [A * 0.99], [A * 1.01]), 'invalid stable record ID "c d"'),
        ((GENERATOR, "c", [A, A, A, 90.0, 90.0, 90.0], [A * 1.001], [A * 1.01]), None),
    ],
)
def test_shared_lattice_phase_checks(arguments_, message):
    with pytest.raises(ValueError) as raised:
        core._TofSharedLatticePhase(*arguments_)
    if message is not None:
        assert str(raised.value) == message


def test_shared_lattice_phase_argument_kinds():
    with pytest.raises(TypeError, match="argument 'generator'"):
        core._TofSharedLatticePhase(POLICY, "c", [A, A, A, 90.0, 90.0, 90.0], [A * 0.99], [A * 1.01])
    with pytest.raises(TypeError, match="argument 'cell_values'"):
        core._TofSharedLatticePhase(GENERATOR, "c", "abc", [A * 0.99], [A * 1.01])


@pytest.mark.parametrize(
    "bank_id, bounds, error, message",
    [
        ("b1", [("DIFC", 0.0, 1.0)], ValueError, UNKNOWN_DIFC),
        ("a b", [("DIFC", 1.0, 1.0)], ValueError, UNKNOWN_DIFC),
        ("b1", [("Zero", -1.0, 1.0)], ValueError, UNKNOWN_DIFC.replace('"DIFC"', '"Zero"')),
        ("b1", [("zero", -1.0, 1.0), ("x\n", 0.0, 1.0)], ValueError, UNKNOWN_DIFC.replace('"DIFC"', '"x\\n"')),
        ("a b", [("difc", 1.0, 1.0)], ValueError, "TOF instrument bounds must be finite and increasing"),
        ("b1", [("difc", 0.0, math.inf)], ValueError, "TOF instrument bounds must be finite and increasing"),
        ("b1", [("difc", math.nan, 1.0)], ValueError, "TOF instrument bounds must be finite and increasing"),
        ("a b", [], ValueError, 'invalid stable record ID "a b"'),
        ("b1", [], ValueError, "bank-local TOF instrument selection must not be empty"),
        ("b1", [("difc", 1.0, 2.0), ("difc", 1.0, 3.0)], ValueError,
         "bank-local TOF instrument parameters must be unique"),
        ("b1", [["difc", 1.0, 2.0]], TypeError,
         "argument 'bounds': 'list' object cannot be cast as 'tuple[str, float, float]'"),
        ("b1", [("difc", 1.0)], TypeError, None),
        ("b1", [(1, 1.0, 2.0)], TypeError, None),
        ("b1", ("zero", 0.0, 1.0), TypeError, None),
        ("b1", "zero", TypeError, "argument 'bounds': 'str' object cannot be cast as 'Sequence'"),
    ],
)
def test_instrument_model_checks_in_order(bank_id, bounds, error, message):
    with pytest.raises(error) as raised:
        core._TofBankInstrumentModel(bank_id, bounds)
    if message is not None:
        assert str(raised.value) == message


def test_every_parameter_name_parses():
    for name in NAMES:
        model = core._TofBankInstrumentModel("b1", [(name, -1.0, 1.0)])
        assert repr(model) == f"<_TofBankInstrumentModel bank_id='b1' parameters=('{name}',)>"


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(cycles=0), ValueError, "invalid TOF Le Bail options"),
        (dict(cycles=0, max_geometry_backtracks=2**64 - 1), ValueError, "invalid TOF Le Bail options"),
        (dict(redistribution_damping=1.5), ValueError, "invalid TOF Le Bail options"),
        (dict(geometry_damping=-1.0), ValueError, "invalid joint TOF geometry options"),
        (dict(max_scaled_geometry_step=0.0), ValueError, "invalid joint TOF geometry options"),
        (dict(unresolved_correlation=math.nan), ValueError, "invalid joint TOF geometry options"),
        (dict(unresolved_correlation=1.5), ValueError, "invalid joint TOF geometry options"),
        (dict(max_geometry_backtracks=18446744073709551612), ValueError, "TOF geometry evaluation budget overflow"),
        (dict(max_geometry_backtracks=18446744073709551611, cycles=1), None, "cancel"),
        (dict(cycles=4611686018427387904, max_geometry_backtracks=0), ValueError,
         "TOF geometry evaluation budget overflow"),
        (dict(cycles=4611686018427387903, max_geometry_backtracks=0), None, "cancel"),
        (dict(cycles=-1), OverflowError, None),
        (dict(max_geometry_backtracks=2**64), OverflowError, None),
        (dict(banks=[]), ValueError, "multi-bank TOF requires at least two banks"),
        (dict(banks=[B1, B1]), ValueError, None),
        (dict(banks=[B1, CELL]), TypeError,
         "argument 'banks': '_TofSharedLatticePhase' object cannot be cast as '_TofLeBailBank'"),
        (dict(banks=B1), TypeError, "argument 'banks': '_TofLeBailBank' object cannot be cast as 'Sequence'"),
        (dict(lattice_phases=[]), ValueError, None),
        (dict(instrument_models=[ZERO_B1, ZERO_B1]), ValueError, None),
        (dict(use_uncertainty=1), TypeError, "argument 'use_uncertainty': 'int' object cannot be cast as 'bool'"),
        (dict(redistribution_use_uncertainty=np.True_), None, None),
        (dict(cancellation=POLICY), TypeError,
         "argument 'cancellation': '_ExecutionPolicy' object cannot be cast as '_TofLeBailCancellation'"),
        (dict(checkpoint=core._TofLeBailCancellation()), TypeError,
         "argument 'checkpoint': '_TofLeBailCancellation' object cannot be cast as '_TofMultiBankGeometryCheckpoint'"),
    ],
)
def test_function_checks(changes, error, message):
    if message == "cancel":
        # Budgets that still fit: the run starts and stops on a
        # cancellation requested beforehand.
        assert cancelled_beforehand(refine, **changes) == "cancelled"
        return
    if error is None:
        assert refine(**dict(changes, cycles=1))["termination_reason"] == "max_iterations"
        return
    with pytest.raises(error) as raised:
        refine(**changes)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("changes, message, note", [
    (dict(cycles=0), "invalid TOF Le Bail options", "cycles (0) must be at least 1"),
    (dict(redistribution_damping=1.5, geometry_damping=-1.0), "invalid TOF Le Bail options",
     "redistribution_damping (1.5) must be in (0, 1]"),
    (dict(tail_log=math.inf), "invalid TOF Le Bail options", "tail_log (inf) must be finite and positive"),
    (dict(geometry_damping=-1.0, max_scaled_geometry_step=0.0), "invalid joint TOF geometry options",
     "geometry_damping (-1) must be finite and not negative"),
    (dict(geometry_damping=math.inf), "invalid joint TOF geometry options",
     "geometry_damping (inf) must be finite and not negative"),
    (dict(max_scaled_geometry_step=0.0), "invalid joint TOF geometry options",
     "max_scaled_geometry_step (0) must be finite and positive"),
    (dict(unresolved_correlation=math.nan), "invalid joint TOF geometry options",
     "unresolved_correlation (nan) must be in [0, 1]"),
    (dict(unresolved_correlation=-0.25), "invalid joint TOF geometry options",
     "unresolved_correlation (-0.25) must be in [0, 1]"),
])
def test_invalid_options_name_the_first_broken_rule_in_a_note(changes, message, note):
    with pytest.raises(ValueError) as raised:
        refine(**changes)
    assert str(raised.value) == message
    assert raised.value.__notes__ == [note]


def test_result_dictionary_and_events():
    events = []
    result = refine(progress=events.append)
    assert list(result) == ["termination_reason", "checkpoint", "metrics", "banks", "lattice_phases", "instruments",
                            "diagnostics", "history"]
    assert result["termination_reason"] == "max_iterations"
    checkpoint = result["checkpoint"]
    assert type(checkpoint) is core._TofMultiBankGeometryCheckpoint and checkpoint.completed_iterations == 3
    assert repr(checkpoint) == "<_TofMultiBankGeometryCheckpoint completed_iterations=3>"
    assert list(result["metrics"]) == ["included_samples", "rp", "rwp", "chi_square", "reduced_chi_square"]
    assert result["metrics"]["included_samples"] == 2 * T.size
    assert [b["bank_id"] for b in result["banks"]] == ["b1", "b2"]
    for entry in result["banks"]:
        assert list(entry) == ["bank_id", "y", "profile_y", "background_y", "reflection_keys", "phase_offsets",
                               "integrated_intensity", "background_coefficients", "metrics"]
        for key in ("y", "profile_y", "background_y", "integrated_intensity"):
            assert entry[key].dtype == np.float64 and entry[key].flags.owndata is False
        assert entry["y"].shape == T.shape and entry["integrated_intensity"].shape == D.shape
        np.testing.assert_array_equal(entry["y"], entry["profile_y"] + entry["background_y"])
        assert entry["phase_offsets"].dtype == np.int64 and entry["phase_offsets"].tolist() == [0, D.size]
        assert entry["phase_offsets"].flags.owndata is False
        assert entry["reflection_keys"] == [("c", f"hkl:{h},{k},{l}") for h, k, l in HKL]
        assert entry["background_coefficients"].shape == (2,)
        assert list(entry["metrics"]) == ["included", "residual", "weighted_residual", "rp", "rwp", "chi_square",
                                          "reduced_chi_square"]
    (phase_id, cell), = result["lattice_phases"]
    assert phase_id == "c" and len(cell) == 6 and all(type(v) is float for v in cell)
    assert cell[0] == cell[1] == cell[2] and cell[3:] == [90.0, 90.0, 90.0]
    assert [bank_id for bank_id, _ in result["instruments"]] == ["b1", "b2"]
    for _, values in result["instruments"]:
        assert len(values) == 15 and all(type(v) is float for v in values) and values[1:] == TOF[1:]
    zero1, zero2 = (values[0] for _, values in result["instruments"])
    assert zero2 - zero1 == pytest.approx(5.0, abs=0.01)
    diagnostics = result["diagnostics"]
    assert list(diagnostics) == ["parameter_count", "jacobian_rank", "maximum_absolute_correlation",
                                 "unresolved_correlations"]
    assert diagnostics["parameter_count"] == 3 and diagnostics["jacobian_rank"] == 3
    assert type(diagnostics["maximum_absolute_correlation"]) is float
    for first, second, value in diagnostics["unresolved_correlations"]:
        assert first[0] in ("lattice", "instrument") and second[0] in ("lattice", "instrument")
        assert len(first) == len(second) == 3 and type(value) is float
    history = result["history"]
    assert [h["iteration"] for h in history] == [1, 2, 3]
    assert list(history[0]) == ["iteration", "metrics", "bank_metrics", "maximum_relative_intensity_change",
                                "maximum_absolute_background_change", "scaled_geometry_step_norm",
                                "lattice_parameter_changes", "instrument_parameter_changes"]
    assert history[-1]["metrics"] == result["metrics"] and len(history[0]["bank_metrics"]) == 2
    lattice_changes = history[0]["lattice_parameter_changes"]
    assert [(c[0], c[1]) for c in lattice_changes] in ([], [("c", "a_angstrom")])
    instrument_changes = history[0]["instrument_parameter_changes"]
    assert {(c[0], c[1]) for c in instrument_changes} <= {("b1", "zero"), ("b2", "zero")}
    assert all(len(c) == 5 and type(c[4]) is float for c in lattice_changes + instrument_changes)
    assert events[0]["kind"] == "start" and events[0]["stage"] == "tof_multibank_geometry"
    assert events[0]["message"] == "joint shared-cell and bank-local TOF instrument refinement started"
    iterations = [e for e in events if e["kind"] == "iteration"]
    assert len(iterations) == 3 and iterations[0]["stage"] == "tof_multibank_geometry_iteration"
    assert events[-1]["kind"] == "termination"

    without_background = refine(banks=[bank(background_coefficients=None),
                                       bank(bank_id="b2", tof_us=T + 5.0, background_coefficients=None)], cycles=1)
    assert [b["background_coefficients"] for b in without_background["banks"]] == [None, None]


def test_resume_reuse_and_refused_checkpoints():
    full = refine(cycles=6)
    half = refine(cycles=3)
    assert half["checkpoint"].completed_iterations == 3
    resumed = refine(cycles=6, checkpoint=half["checkpoint"])
    assert_same_result(resumed, full)
    assert [h["iteration"] for h in resumed["history"]] == [1, 2, 3, 4, 5, 6]
    # The checkpoint object is copied: it resumes again, with the same result.
    assert_same_result(refine(cycles=6, checkpoint=half["checkpoint"]), full)
    with pytest.raises(ValueError, match="^joint TOF geometry checkpoint"):
        refine(banks=[B2, B1], instrument_models=[ZERO_B2, ZERO_B1], cycles=6, checkpoint=half["checkpoint"])


def test_one_set_of_objects_on_two_threads():
    policy = core._ExecutionPolicy(4, 1)
    serial = refine(execution=policy)
    results = [None, None]

    def run(i):
        results[i] = refine(execution=policy)

    run_in_threads(run, 2)
    for result in results:
        assert_same_result(result, serial)


def test_cancellation_from_another_thread_and_resume():
    cancellation = core._TofLeBailCancellation()
    result = cancelled_from_another_thread(refine, cancellation, "iteration", cycles=4)
    assert result["termination_reason"] == "cancelled"
    assert result["checkpoint"].completed_iterations == 1 and len(result["history"]) == 1
    assert_same_result(refine(cycles=4, checkpoint=result["checkpoint"]), refine(cycles=4))


def test_a_raising_progress_is_called_once(monkeypatch):
    calls, reported = [], []

    def raising(event):
        calls.append(event["kind"])
        raise RuntimeError("progress failed")

    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    result = refine(progress=raising)
    assert calls == ["start"] and len(reported) == 1
    assert_same_result(result, refine())

    def interrupt(event):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        refine(cycles=50, progress=interrupt)


def test_powgen_lab6_bank_twice_five_microseconds_apart():
    t, y, sigma, mask, coefficients, fixed = powgen_bank()
    zero, difc, difa, difb = coefficients[:4]
    a = LAB6_A
    hkl, d = cubic_families(a, 0.25, 5.0)
    position = zero + difc * d + difa * d * d + difb / d
    inside = (t[0] <= position) & (position <= t[-1])
    hkl, d = hkl[inside], d[inside]

    def lab6_bank(bank_id, grid):
        return core._TofLeBailBank(
            bank_id, grid, y, sigma, mask, fixed, coefficients, ["lab6"], ["LaB6"], np.array([0, d.size]),
            [f"hkl:{h},{k},{l}" for h, k, l in hkl], hkl, d, np.zeros(d.size), np.ones(1), [0.0] * 16,
            "powgen-chebyshev-background")

    banks = [lab6_bank("b1", t), lab6_bank("b2", t + 5.0)]
    cell = core._TofSharedLatticePhase(GENERATOR, "lab6", [a, a, a, 90.0, 90.0, 90.0], [a * 0.99], [a * 1.01])
    models = [core._TofBankInstrumentModel(b, [("zero", zero - 20.0, zero + 20.0)]) for b in ("b1", "b2")]
    events = []
    result = core._refine_tof_multibank_geometry(
        banks, [cell], models, 20, 1.0, 1e-12, 1e-15, 20.0, 20.0, True, True, 0.0, 1.0, 8, 0.95,
        core._ExecutionPolicy(None, 1), None, None, events.append)
    assert result["termination_reason"] == "max_iterations"
    (zero1, *rest1), (zero2, *rest2) = (values for _, values in result["instruments"])
    assert zero2 - zero1 == pytest.approx(5.0, abs=0.01)
    assert rest1 == rest2 == coefficients[1:]
    assert len(result["lattice_phases"][0][1]) == 6
    # The second bank's first partition sees its peaks 5 µs off; the Le Bail
    # intensities forget that start only geometrically, so after 20 cycles
    # the two fits agree to a few parts in 10^4.
    rwp1, rwp2 = (b["metrics"]["rwp"] for b in result["banks"])
    assert rwp2 == pytest.approx(rwp1, rel=1e-3)
    assert result["metrics"]["rwp"] < 0.35
    assert events[0]["stage"] == "tof_multibank_geometry"
    assert events[0]["message"] == "joint shared-cell and bank-local TOF instrument refinement started"
