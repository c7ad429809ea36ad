"""_refine_tof_lebail from Python: the result dictionary, the order of its
argument checks, progress events and their failures, cancellation from
another thread, resuming from a checkpoint, concurrent runs, and the POWGEN
LaB6 calibration bank (bank 2) as a real-data check."""

import math
import sys
import threading

import numpy as np
import pytest

import velkarinth._core as core
from thread_support import cancelled_from_another_thread, run_in_threads
from tof_multibank_support import TOF, cancelled_beforehand, powgen_bank

NAMES = [
    "tof_us", "observed_y", "uncertainty", "mask", "fixed_background_y", "instrument_values", "phase_ids",
    "phase_names", "phase_offsets", "reflection_ids", "hkl", "d_spacing_angstrom", "integrated_intensity",
    "phase_scales", "background_coefficients", "background_id", "cycles", "redistribution_damping",
    "initial_intensity_floor", "minimum_calculated", "support_fwhm", "tail_log", "use_uncertainty",
    "redistribution_use_uncertainty", "execution", "cancellation", "checkpoint", "progress",
]
EVENT_KEYS = ["kind", "stage", "attempted_iteration", "accepted_iterations", "evaluations", "elapsed_seconds",
              "message", "diagnostics"]


def cubic_families(a, low, high):
    """Primitive cubic families (h ≥ k ≥ l ≥ 0) with d in [low, high], largest d first."""
    rows = [(h, k, l) for h in range(1, 17) for k in range(h + 1) for l in range(k + 1)
            if low <= a / math.sqrt(h * h + k * k + l * l) <= high]
    hkl = np.array(sorted(rows, key=lambda r: (r[0] ** 2 + r[1] ** 2 + r[2] ** 2, r)), dtype=np.int64)
    return hkl, a / np.sqrt(np.sum(hkl**2, axis=1))


# A two-phase synthetic histogram written by accumulate_tof: 3000 samples,
# a flat background of 10.
T = np.linspace(3000.0, 16000.0, 3000)
HKL_A, D_A = cubic_families(4.0, 0.8, 2.9)
HKL_B, D_B = cubic_families(3.3, 0.8, 2.9)
HKL = np.concatenate([HKL_A, HKL_B])
D = np.concatenate([D_A, D_B])
TRUE_INTENSITY = 5000.0 + 3000.0 * (np.arange(D.size) % 5)
POLICY = core._ExecutionPolicy(1, 1)
OBSERVED = core.accumulate_tof(T, D, TRUE_INTENSITY, *TOF, 12.0, 12.0, POLICY)[0] + 10.0


def arguments(**changes):
    values = dict(
        tof_us=T, observed_y=OBSERVED, uncertainty=np.sqrt(OBSERVED), mask=None, fixed_background_y=np.full(T.size, 8.0),
        instrument_values=TOF, phase_ids=["a", "b"], phase_names=["phase a", "phase b"],
        phase_offsets=np.array([0, D_A.size, D.size]), reflection_ids=[f"hkl:{h},{k},{l}" for h, k, l in HKL],
        hkl=HKL, d_spacing_angstrom=D, integrated_intensity=np.zeros(D.size), phase_scales=np.array([1.0, 2.0]),
        background_coefficients=[0.0, 0.0], background_id="flat", cycles=3, redistribution_damping=1.0,
        initial_intensity_floor=1e-12, minimum_calculated=1e-15, support_fwhm=12.0, tail_log=12.0,
        use_uncertainty=True, redistribution_use_uncertainty=True, execution=POLICY, cancellation=None,
        checkpoint=None, progress=None,
    )
    values.update(changes)
    return values


def refine(**changes):
    return core._refine_tof_lebail(**arguments(**changes))


def first_three(**changes):
    """One phase of the first three reflections."""
    values = dict(phase_ids=["a"], phase_names=["phase a"], phase_offsets=np.array([0, 3]),
                  reflection_ids=["r0", "r1", "r2"], hkl=HKL[:3], d_spacing_angstrom=D[:3],
                  integrated_intensity=np.zeros(3), phase_scales=np.ones(1), cycles=1)
    values.update(changes)
    return values


def assert_same_result(a, b):
    assert a.keys() == b.keys()
    for key in ("y", "profile_y", "background_y", "phase_offsets", "integrated_intensity",
                "background_coefficients"):
        np.testing.assert_array_equal(a[key], b[key])
    assert a["reflection_keys"] == b["reflection_keys"] and a["termination_reason"] == b["termination_reason"]
    for x, y in zip([a["metrics"]] + [h["metrics"] for h in a["history"]],
                    [b["metrics"]] + [h["metrics"] for h in b["history"]]):
        for key in x:
            np.testing.assert_array_equal(x[key], y[key])


def test_signature_and_classes():
    import inspect

    assert list(inspect.signature(core._refine_tof_lebail).parameters) == NAMES
    assert core._TofLeBailCancellation.__text_signature__ == "()"
    assert core._TofLeBailCancellation.__doc__ == "Thread-safe cancellation shared with a detached TOF refinement call."
    assert core._TofLeBailCheckpoint.__doc__ == "Opaque validated continuation state returned by TOF refinement."
    with pytest.raises(TypeError):
        core._TofLeBailCheckpoint()
    with pytest.raises(TypeError):
        core._TofLeBailCancellation("reason")


def test_cancellation_reason_rules():
    cancellation = core._TofLeBailCancellation()
    assert cancellation.reason is None and repr(cancellation) == "<_TofLeBailCancellation reason=None>"
    for blank in ("  ", " \t\n", "\u3000"):
        with pytest.raises(ValueError, match="^cancellation reason must be non-empty$"):
            cancellation.request(blank)
    assert cancellation.reason is None
    assert cancellation.request(reason=" first ") is True
    assert cancellation.request("second") is False
    assert cancellation.reason == " first "
    assert repr(cancellation) == "<_TofLeBailCancellation reason=' first '>"
    with pytest.raises(TypeError):
        cancellation.request(1)

    # Sixteen threads behind one barrier: exactly one reason is stored.
    shared = core._TofLeBailCancellation()
    barrier = threading.Barrier(16)
    outcomes = {}

    def request(i):
        barrier.wait()
        outcomes[i] = shared.request(f"thread {i}")

    run_in_threads(request, 16)
    winners = [i for i, stored in outcomes.items() if stored]
    assert len(winners) == 1 and shared.reason == f"thread {winners[0]}"


def test_result_dictionary():
    result = refine()
    assert list(result) == ["termination_reason", "checkpoint", "y", "profile_y", "background_y", "reflection_keys",
                            "phase_offsets", "integrated_intensity", "background_coefficients", "metrics", "history"]
    assert result["termination_reason"] == "max_iterations"
    checkpoint = result["checkpoint"]
    assert type(checkpoint) is core._TofLeBailCheckpoint and checkpoint.completed_iterations == 3
    assert repr(checkpoint) == "<_TofLeBailCheckpoint completed_iterations=3>"
    for key in ("y", "profile_y", "background_y"):
        assert result[key].dtype == np.float64 and result[key].shape == T.shape and result[key].flags.owndata is False
    np.testing.assert_array_equal(result["y"], result["profile_y"] + result["background_y"])
    assert result["phase_offsets"].dtype == np.int64 and result["phase_offsets"].tolist() == [0, D_A.size, D.size]
    ids = arguments()["reflection_ids"]
    assert result["reflection_keys"] == [("a", i) for i in ids[:D_A.size]] + [("b", i) for i in ids[D_A.size:]]
    assert result["integrated_intensity"].dtype == np.float64 and result["integrated_intensity"].shape == D.shape
    assert result["background_coefficients"].shape == (2,)
    metrics = result["metrics"]
    assert list(metrics) == ["included", "residual", "weighted_residual", "rp", "rwp", "chi_square",
                             "reduced_chi_square"]
    assert metrics["included"].dtype == np.bool_ and metrics["included"].all()
    np.testing.assert_allclose(metrics["residual"], result["y"] - OBSERVED, rtol=0, atol=1e-9)
    history = result["history"]
    assert [entry["iteration"] for entry in history] == [1, 2, 3]
    assert all(list(entry) == ["iteration", "metrics", "maximum_relative_intensity_change",
                               "maximum_absolute_background_change"] for entry in history)
    rwp = [entry["metrics"]["rwp"] for entry in history]
    assert rwp[0] > rwp[1] > rwp[2] == metrics["rwp"]
    assert all(entry["maximum_absolute_background_change"] > 0 for entry in history)

    fixed_only = refine(background_coefficients=None, background_id="", cycles=1)
    assert fixed_only["background_coefficients"] is None
    # The partition's weighting is its own switch: unweighted, the intensities
    # move while the statistics stay weighted.
    unweighted = refine(redistribution_use_uncertainty=False)
    assert not np.array_equal(unweighted["integrated_intensity"], result["integrated_intensity"])
    np.testing.assert_array_equal(unweighted["metrics"]["weighted_residual"],
                                  unweighted["metrics"]["residual"] / np.sqrt(OBSERVED))


STRIDED_HKL = np.repeat(HKL[:3], 2, axis=0)[::2]


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (first_three(phase_offsets=np.array([1, 3])), ValueError, "inconsistent TOF phase metadata"),
        (first_three(phase_offsets=np.array([0, 3, 3])), ValueError, "inconsistent TOF phase metadata"),
        (first_three(phase_offsets=np.array([0, 2])), ValueError, "inconsistent TOF reflection arrays"),
        (first_three(phase_offsets=np.array([0, -1])), ValueError, "phase_offsets must be nonnegative"),
        (first_three(phase_ids=["a", "b"], phase_names=["a", "b"], phase_scales=np.ones(2),
                     phase_offsets=np.array([0, 3, 2])), ValueError, "inconsistent TOF reflection arrays"),
        (first_three(phase_ids=["a", "b"], phase_names=["a", "b"], phase_scales=np.ones(2),
                     phase_offsets=np.array([0, 0, 3])), ValueError,
         "TOF Le Bail phases require a name and at least one reflection"),
        (first_three(hkl=np.array([[1, 0, 0], [2**31, 0, 0], [1, 1, 0]], dtype=np.int64)), ValueError,
         "hkl exceeds int32"),
        (first_three(hkl=np.array([[1, 0, 0], [0, -2**31 - 1, 0], [1, 1, 0]], dtype=np.int64)), ValueError,
         "hkl exceeds int32"),
        (first_three(hkl=np.array([[1, 0, 0], [-2**31, 0, 2**31 - 1], [1, 1, 0]], dtype=np.int64)), None, None),
        (first_three(hkl=STRIDED_HKL), None, None),
        (first_three(hkl=np.zeros((3, 4), dtype=np.int64)), ValueError, "hkl must have shape (n, 3)"),
        (first_three(hkl=HKL[:3].ravel()), TypeError,
         "argument 'hkl': expected a two-dimensional int64 array, got int64 with shape (9,)"),
        (first_three(tof_us=np.repeat(T, 2)[::2]), TypeError, "The given array is not contiguous"),
        (first_three(phase_offsets=np.array([0, 0, 3, 3])[1:3]), None, None),
        (first_three(phase_offsets=np.array([0, 9, 3, 9])[::2]), TypeError, "The given array is not contiguous"),
        (first_three(instrument_values=TOF[:14]), ValueError, "instrument_values must contain 15 coefficients"),
        (first_three(instrument_values="abc"), TypeError,
         "argument 'instrument_values': 'str' object cannot be cast as 'Sequence'"),
        (first_three(phase_ids=["a b"]), ValueError, 'invalid stable record ID "a b"'),
        (first_three(phase_ids=[""]), ValueError, 'invalid stable record ID ""'),
        (first_three(reflection_ids=["r0", "r0", "r2"]), ValueError,
         "TOF reflection IDs must be non-empty and unique within a phase"),
        (first_three(cycles=0), ValueError, "invalid TOF Le Bail options"),
        (first_three(cycles=6148914691236517205), None, "cancel"),
        (first_three(cycles=6148914691236517206), ValueError, "TOF Le Bail evaluation budget overflow"),
        (first_three(cycles=-1), OverflowError, None),
        (first_three(redistribution_damping=1.5), ValueError, "invalid TOF Le Bail options"),
        (first_three(redistribution_damping=0.0), ValueError, "invalid TOF Le Bail options"),
        (first_three(tail_log=math.inf), ValueError, "invalid TOF Le Bail options"),
        (first_three(tof_us=np.zeros(0), observed_y=np.zeros(0), uncertainty=np.zeros(0),
                     fixed_background_y=np.zeros(0)), ValueError, "tof_us must contain at least one sample"),
        (first_three(background_coefficients=None, background_id=""), None, None),
        (first_three(background_id=""), ValueError, 'invalid stable record ID ""'),
        (first_three(background_coefficients=[]), ValueError,
         "invalid TOF Chebyshev background coefficients or domain"),
        (first_three(tof_us=T[:1], observed_y=OBSERVED[:1], uncertainty=np.ones(1), fixed_background_y=np.zeros(1)),
         ValueError, "invalid TOF Chebyshev background coefficients or domain"),
        (first_three(phase_ids=[], phase_names=[], phase_scales=np.zeros(0), phase_offsets=np.array([0]),
                     reflection_ids=[], hkl=np.zeros((0, 3), dtype=np.int64), d_spacing_angstrom=np.zeros(0),
                     integrated_intensity=np.zeros(0)), ValueError, "TOF Le Bail input requires at least one phase"),
        (first_three(mask=np.ones(T.size, dtype=np.int64)), TypeError,
         f"argument 'mask': expected a one-dimensional bool array, got int64 with shape ({T.size},)"),
        (first_three(use_uncertainty=1), TypeError, "argument 'use_uncertainty': 'int' object cannot be cast as 'bool'"),
        (first_three(cancellation=core._ExecutionPolicy(1, 1)), TypeError,
         "argument 'cancellation': '_ExecutionPolicy' object cannot be cast as '_TofLeBailCancellation'"),
        (first_three(observed_y=OBSERVED[:-1]), ValueError, None),
    ],
)
def test_checks_in_order(changes, error, message):
    if message == "cancel":
        # Cycles whose triple still fits: the run starts and stops on a
        # cancellation requested beforehand.
        assert cancelled_beforehand(refine, **changes) == "cancelled"
        return
    if error is None:
        result = refine(**changes)
        assert result["termination_reason"] == "max_iterations"
        if changes["hkl"] is STRIDED_HKL:
            assert_same_result(result, refine(**dict(changes, hkl=HKL[:3].copy())))
        return
    with pytest.raises(error) as raised:
        refine(**changes)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("changes, note", [
    (dict(cycles=0), "cycles (0) must be at least 1"),
    (dict(cycles=0, redistribution_damping=0.0), "cycles (0) must be at least 1"),
    (dict(redistribution_damping=1.5), "redistribution_damping (1.5) must be in (0, 1]"),
    (dict(redistribution_damping=0.0), "redistribution_damping (0) must be in (0, 1]"),
    (dict(redistribution_damping=math.nan), "redistribution_damping (nan) must be in (0, 1]"),
    (dict(initial_intensity_floor=-1e-300), "initial_intensity_floor (-1e-300) must be finite and positive"),
    (dict(minimum_calculated=0.0), "minimum_calculated (0) must be finite and positive"),
    (dict(support_fwhm=-12.0, tail_log=0.0), "support_fwhm (-12) must be finite and positive"),
    (dict(tail_log=math.inf), "tail_log (inf) must be finite and positive"),
])
def test_invalid_options_name_the_first_broken_rule_in_a_note(changes, note):
    with pytest.raises(ValueError) as raised:
        refine(**first_three(**changes))
    assert str(raised.value) == "invalid TOF Le Bail options"
    assert raised.value.__notes__ == [note]
    # The input is checked first: its failure wins, without a note.
    with pytest.raises(ValueError) as raised:
        refine(**first_three(background_coefficients=[], **changes))
    assert str(raised.value) == "invalid TOF Chebyshev background coefficients or domain"
    assert not hasattr(raised.value, "__notes__")


def test_progress_events_on_the_calling_thread():
    events, threads = [], []

    def progress(event):
        events.append(event)
        threads.append(threading.get_ident())
        return "ignored"

    before = sys.getrefcount(progress)
    result = refine(progress=progress)
    assert sys.getrefcount(progress) == before
    assert set(threads) == {threading.get_ident()}
    assert [event["kind"] for event in events] == ["start", "iteration", "iteration", "iteration", "termination"]
    for event in events:
        assert list(event) == EVENT_KEYS
        assert type(event["stage"]) is str and type(event["message"]) is str
        assert all(type(event[key]) is int for key in EVENT_KEYS[2:5])
        assert type(event["elapsed_seconds"]) is float and type(event["diagnostics"]) is dict
    iteration = events[3]
    assert (iteration["attempted_iteration"], iteration["accepted_iterations"], iteration["evaluations"]) == (3, 3, 9)
    assert iteration["diagnostics"]["rwp"] == result["history"][-1]["metrics"]["rwp"]
    assert events[-1]["diagnostics"] == {"termination_reason": "max_iterations"}


def test_the_lock_is_released_during_a_run():
    count = [0]
    running = threading.Event()
    done = threading.Event()

    def counter():
        running.set()
        while not done.is_set():
            count[0] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    running.wait()
    start = count[0]
    refine(cycles=4)
    advanced = count[0] - start
    done.set()
    thread.join()
    assert advanced > 1000


def test_cancellation_from_another_thread_and_resume():
    cancellation = core._TofLeBailCancellation()
    result = cancelled_from_another_thread(refine, cancellation, "iteration", cycles=4)
    assert result["termination_reason"] == "cancelled"
    assert result["checkpoint"].completed_iterations == 1 and len(result["history"]) == 1
    assert cancellation.reason == "stop"

    resumed = refine(cycles=4, checkpoint=result["checkpoint"])
    assert_same_result(resumed, refine(cycles=4))
    assert [entry["iteration"] for entry in resumed["history"]] == [1, 2, 3, 4]
    with pytest.raises(ValueError):
        refine(cycles=4, checkpoint=result["checkpoint"], phase_scales=np.array([1.0, 3.0]),
               d_spacing_angstrom=D * 1.001)


@pytest.mark.parametrize("progress", ["raises", 5])
def test_a_failing_progress_is_called_once_and_reported_once(monkeypatch, progress):
    calls, reported = [], []

    def raising(event):
        calls.append(event["kind"])
        raise RuntimeError("progress failed")

    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    callable_ = raising if progress == "raises" else progress
    result = refine(progress=callable_)
    assert result["termination_reason"] == "max_iterations" and len(result["history"]) == 3
    assert len(reported) == 1 and reported[0].object is callable_
    if progress == "raises":
        assert calls == ["start"]
        assert type(reported[0].exc_value) is RuntimeError
    else:
        assert type(reported[0].exc_value) is TypeError


def test_keyboard_interrupt_from_progress_stops_the_run_and_is_raised():
    cancellation = core._TofLeBailCancellation()
    calls = []

    def progress(event):
        calls.append(event["kind"])
        if event["kind"] == "iteration":
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        refine(cycles=50, cancellation=cancellation, progress=progress)
    assert calls == ["start", "iteration"]
    assert cancellation.reason == "KeyboardInterrupt"

    def interrupt(event):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        refine(cycles=50, progress=interrupt)


def test_concurrent_runs_share_one_policy_and_one_cancellation():
    policy = core._ExecutionPolicy(4, 1)
    serial = [refine(execution=policy, cycles=2), refine(execution=policy, cycles=2, phase_scales=np.ones(2))]
    results = [None, None]

    def run(i, **changes):
        results[i] = refine(execution=policy, cycles=2, **changes)

    threads = [threading.Thread(target=run, args=(0,)),
               threading.Thread(target=run, args=(1,), kwargs=dict(phase_scales=np.ones(2)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for a, b in zip(serial, results):
        assert_same_result(a, b)

    # One request stops both runs, each waiting at its first cycle for it.
    cancellation = core._TofLeBailCancellation()
    reached = threading.Barrier(3)
    requested = threading.Event()

    def progress(event):
        if event["kind"] == "iteration" and event["accepted_iterations"] == 1:
            reached.wait()
            requested.wait()

    stopped = [None, None]

    def cancelled_run(i):
        stopped[i] = refine(execution=policy, cycles=20, cancellation=cancellation, progress=progress)

    threads = [threading.Thread(target=cancelled_run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    reached.wait()
    cancellation.request("stop both")
    requested.set()
    for thread in threads:
        thread.join()
    assert [r["termination_reason"] for r in stopped] == ["cancelled", "cancelled"]
    assert [r["checkpoint"].completed_iterations for r in stopped] == [1, 1]


def test_powgen_lab6_bank_fit_and_bitwise_resume():
    t, y, sigma, mask, coefficients, fixed = powgen_bank()
    zero, difc, difa, difb = coefficients[:4]
    hkl, d = cubic_families(4.156826, 0.25, 5.0)
    inside = (t[0] <= zero + difc * d + difa * d * d + difb / d) & (zero + difc * d + difa * d * d + difb / d <= t[-1])
    hkl, d = hkl[inside], d[inside]
    assert d.size == 330
    policy = core._ExecutionPolicy(None, 1)

    def run(cycles, checkpoint=None):
        return core._refine_tof_lebail(
            t, y, sigma, mask, fixed, coefficients, ["lab6"], ["NIST SRM 660b LaB6 calibration material"],
            np.array([0, d.size]), [f"hkl:{h},{k},{l}" for h, k, l in hkl], hkl, d, np.zeros(d.size), np.ones(1),
            [0.0] * 16, "powgen-chebyshev-background", cycles, 1.0, 1e-12, 1e-15, 20.0, 20.0, True, True, policy,
            None, checkpoint, None)

    full = run(12)
    included = np.ones(t.size, bool) if mask is None else mask
    weights = 1.0 / sigma**2
    fixed_rwp = math.sqrt(np.sum((weights * (fixed - y) ** 2)[included]) / np.sum((weights * y * y)[included]))
    assert full["metrics"]["rwp"] < fixed_rwp
    assert full["metrics"]["rwp"] == pytest.approx(0.392945, abs=2e-6)  # the NumPy reference cycle's figure
    net = (y - full["background_y"])[included]
    correlation = np.corrcoef(net, full["profile_y"][included])[0, 1]
    assert correlation >= 0.95
    assert np.all(np.isfinite(full["integrated_intensity"])) and np.all(full["integrated_intensity"] >= 0)

    half = run(6)
    assert half["checkpoint"].completed_iterations == 6
    assert_same_result(run(12, half["checkpoint"]), full)
