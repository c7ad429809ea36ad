"""Ctrl-C and a cancellation inside a long TOF Le Bail accumulation: one phase
of 650 reflections on a 20,000-sample TOF grid, whose one accumulation takes
seconds on one worker (and more than a second on four). SIGINT at several
moments, inside the first accumulation and later, raises KeyboardInterrupt
within a second on one worker and on four, and the next call gives the bits
of a clean run; a cancellation requested inside the first accumulation ends
the run within a second with the state it started from and no calculation,
as a cancelled CW Rietveld run without a calculation of its own.

The SIGINT runs are one subprocess of this file (a signal must reach only
it):  python test_tof_interrupts.py WORKERS MOMENT ...  prints one JSON line
per moment."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import velkarinth._core as core

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from test_tof_lebail import arguments as small_arguments  # noqa: E402
from tof_multibank_support import TOF  # noqa: E402

REFLECTIONS = 650
SAMPLES = 20_000
# Seconds from the start of the run to SIGINT, all inside the first
# accumulation, which takes several seconds on one worker and more than one
# on four.
MOMENTS = (0.2, 0.7, 1.5)
WORKERS = (1, 4)


def long_arguments(workers, **changes):
    """A run that never ends by itself: the one phase's reflections on the fine grid, against a pattern no sum
    of them fits."""
    t = np.linspace(3000.0, 16000.0, SAMPLES)
    d = np.linspace(0.62, 3.0, REFLECTIONS)[::-1].copy()
    observed = 100.0 + 50.0 * np.cos(t / 37.0) ** 2
    values = dict(
        tof_us=t, observed_y=observed, uncertainty=np.sqrt(observed), mask=None, fixed_background_y=np.zeros(SAMPLES),
        instrument_values=TOF, phase_ids=["p"], phase_names=["phase p"], phase_offsets=np.array([0, REFLECTIONS]),
        reflection_ids=[f"r{k}" for k in range(REFLECTIONS)],
        hkl=np.array([[k + 1, 0, 0] for k in range(REFLECTIONS)], dtype=np.int64), d_spacing_angstrom=d,
        integrated_intensity=np.zeros(REFLECTIONS), phase_scales=np.ones(1), background_coefficients=[0.0, 0.0],
        background_id="flat", cycles=10**6, redistribution_damping=1.0, initial_intensity_floor=1e-12,
        minimum_calculated=1e-15, support_fwhm=12.0, tail_log=12.0, use_uncertainty=True,
        redistribution_use_uncertainty=True, execution=core._ExecutionPolicy(workers, 1), cancellation=None,
        checkpoint=None, progress=None)
    values.update(changes)
    return values


def short_run(workers):
    """The bits of a two-cycle run of the small two-phase histogram."""
    result = core._refine_tof_lebail(**small_arguments(cycles=2, execution=core._ExecutionPolicy(workers, 1)))
    return (result["y"].tobytes(), result["integrated_intensity"].tobytes(), repr(result["metrics"]),
            result["termination_reason"])


def interrupted_runs(workers, moments):
    """Each moment's seconds from SIGINT to KeyboardInterrupt, and whether the short run after it kept the
    clean bits."""
    clean = short_run(workers)
    reports = []
    for moment in moments:
        sent = []

        def send():
            time.sleep(moment)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            core._refine_tof_lebail(**long_arguments(workers))
            report = dict(moment=moment, outcome="completed")
        except KeyboardInterrupt:
            report = dict(moment=moment, outcome="interrupted", delay=time.monotonic() - sent[0])
        sender.join()
        report["next_same"] = short_run(workers) == clean
        reports.append(report)
    return reports


@pytest.mark.parametrize("workers", WORKERS)
def test_sigint_inside_an_accumulation_raises_within_a_second(workers):
    done = subprocess.run([sys.executable, __file__, str(workers), *map(str, MOMENTS)], capture_output=True,
                          text=True, timeout=600, cwd=HERE)
    assert done.returncode == 0, done.stderr
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert [r["moment"] for r in reports] == list(MOMENTS), done.stdout
    for report in reports:
        assert report["outcome"] == "interrupted", report
        assert report["delay"] < 1.0, report
        assert report["next_same"], report


@pytest.mark.parametrize("workers", WORKERS)
def test_cancellation_inside_the_first_accumulation(workers):
    cancellation = core._TofLeBailCancellation()
    requested = []

    def cancel():
        time.sleep(MOMENTS[0])
        requested.append(time.monotonic())
        cancellation.request("stopped by the test")

    canceller = threading.Thread(target=cancel)
    canceller.start()
    result = core._refine_tof_lebail(**long_arguments(workers, cancellation=cancellation))
    ended = time.monotonic()
    canceller.join()
    assert ended - requested[0] < 1.0
    assert result["termination_reason"] == "cancelled"
    # The state it started from, without the calculation it had no time for.
    assert result["history"] == []
    intensities = result["integrated_intensity"]
    assert intensities.shape == (REFLECTIONS,) and np.all(intensities == intensities[0]) and intensities[0] > 0
    for key in ("y", "profile_y", "background_y", "phase_offsets"):
        assert result[key].size == 0, key
    assert result["reflection_keys"] == []
    metrics = result["metrics"]
    assert (metrics["rp"], metrics["rwp"], metrics["chi_square"]) == (0.0, 0.0, 0.0)
    assert metrics["residual"].size == 0


@pytest.mark.parametrize("entry", ["tof_lebail", "joint_geometry", "structural_tof"])
def test_a_run_cancelled_before_its_first_step_forms_no_calculation(entry):
    import test_tof_multibank_geometry as geometry
    import test_tof_multibank_structural as structural

    refine = dict(tof_lebail=lambda **c: core._refine_tof_lebail(**small_arguments(**c)), joint_geometry=geometry.refine,
                  structural_tof=structural.refine)[entry]
    cancellation = core._TofLeBailCancellation()
    cancellation.request("before the call")
    result = refine(cancellation=cancellation)
    assert result["termination_reason"] == "cancelled"
    assert result["history"] == []
    for bank in result.get("banks", [result]):
        for key in ("y", "profile_y", "background_y"):
            assert bank[key].size == 0, key
        assert bank["metrics"]["residual"].size == 0
    if entry == "structural_tof":
        assert (result["objective"], result["evaluations"]) == (0.0, 0)


if __name__ == "__main__":
    # A child of a non-interactive shell's background job starts with SIGINT
    # ignored: restore the handler that raises KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for line in interrupted_runs(int(sys.argv[1]), [float(m) for m in sys.argv[2:]]):
        print(json.dumps(line), flush=True)
