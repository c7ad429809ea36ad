"""Ctrl-C in the calls of the model classes that work through huge lists:
_StructuralPhase.calculate, linearize, jvp and vjp of lead sulfate with its
cell length a set to 2,500 Å (a user's typo: some 110,000 reflections) on
the 2θ steps of the published X-ray pattern with strong FCJ asymmetry and
6-FWHM windows, on one worker, and _PreparedReflectionGenerator.generate of
a thin shell of d-spacings of a long cell, whose candidate box holds 6.5·10⁸
triples. Each call runs for seconds; SIGINT at two moments of it raises
KeyboardInterrupt within a second, and a short call of the same kind
afterwards gives the bits it gave before.

Every call runs in one child process (this file as a script, with the
signal sender of interrupt_runs.py), so that the signals reach only it:

    python test_class_call_interrupts.py    prints a JSON object: per call, one report per moment
"""

import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# Seconds from the start of a call to its SIGINT: in the preparation of the
# reflections' tables and windows, and among the blocks of peaks.
DELAYS = (0.1, 0.5)
CALLS = ("calculate", "linearize", "jvp", "vjp", "generate")


def phase_calls():
    """(long, short) for each phase method: the typo phase and the true one on the default grid."""
    from structural_support import Pbso4, phase_call

    true = Pbso4(threads=1)
    typo = Pbso4(threads=1, grid=(16.0, 158.4, 0.025), cell=(2500.0, *true.cell[1:]))
    axial = dict(fcj_sample_over_radius=0.03, fcj_detector_over_radius=0.005, support_fwhm=6.0)
    calls = {}
    for setup, role in ((typo, "long"), (true, "short")):
        arguments = phase_call(setup, **axial)
        tangent = np.zeros(setup.phase.structural_parameter_count)
        tangent[0], tangent[-1] = 1e-3, 1.0
        weights = np.cos(0.01 * np.arange(len(setup.x)))
        phase = setup.phase
        calls.setdefault("calculate", {})[role] = lambda p=phase, a=arguments: p.calculate(**a)
        calls.setdefault("linearize", {})[role] = lambda p=phase, a=arguments: p.linearize(**a)
        calls.setdefault("jvp", {})[role] = lambda p=phase, a=arguments, t=tangent: p.jvp(t, **a)
        calls.setdefault("vjp", {})[role] = lambda p=phase, a=arguments, w=weights: p.vjp(w, **a)
    return calls


def generator_calls():
    """(long, short): a thin shell of d-spacings of a cell of 2,000 × 200 × 200 Å, whose candidate box (every
    triple within the largest 1/d) holds 6.5·10⁸ triples, and the reflections of the true cell."""
    from structural_support import CU_KA1, Pbso4, generator_arrays, pbso4
    from velkarinth._core import _PreparedReflectionGenerator

    operations, cell, _ = pbso4()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), True, 10**9)
    shell = np.array([0.9999, 1.0])
    return dict(long=lambda: generator.generate(2000.0, 200.0, 200.0, 90.0, 90.0, 90.0, "d", shell),
                short=lambda: generator.generate(*cell, "cw", np.array([15.0, 45.0, CU_KA1])))


def interrupted(long, delay):
    """SIGINT `delay` seconds into long(): the seconds from the signal to KeyboardInterrupt, or how the call
    ended otherwise."""
    from interrupt_runs import send_sigint_after

    sent = []
    started = time.monotonic()
    send_sigint_after(delay, sent)
    try:
        long()
    except KeyboardInterrupt:
        return dict(outcome="interrupted", delay=time.monotonic() - sent[0])
    # A call that ended before the signal: wait for it, so that it cannot hit the next call.
    while not sent:
        time.sleep(0.01)
    try:
        time.sleep(1.0)
    except KeyboardInterrupt:
        pass
    return dict(outcome="completed", seconds=time.monotonic() - started)


def child():
    import signal

    from structural_support import digest

    signal.signal(signal.SIGINT, signal.default_int_handler)
    calls = phase_calls()
    calls["generate"] = generator_calls()
    reports = {}
    for name in CALLS:
        short = calls[name]["short"]
        before = digest(short())
        reports[name] = []
        for delay in DELAYS:
            report = interrupted(calls[name]["long"], delay)
            report["same_after"] = digest(short()) == before
            reports[name].append(report)
    print(json.dumps(reports), flush=True)


@pytest.fixture(scope="module")
def reports():
    from structural_support import pbso4

    pbso4()  # skips when the structure file is absent
    done = subprocess.run([sys.executable, __file__], capture_output=True, text=True, timeout=600, cwd=HERE)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("call", CALLS)
def test_sigint_into_a_call_on_a_huge_list_raises_within_a_second(reports, call):
    for delay, report in zip(DELAYS, reports[call]):
        # The call goes on for seconds longer than the signal's delay: only the interrupt ends it.
        assert report["outcome"] == "interrupted", (delay, report)
        assert report["delay"] < 1.0, (delay, report)
        assert report["same_after"], (delay, report)


if __name__ == "__main__":
    child()
