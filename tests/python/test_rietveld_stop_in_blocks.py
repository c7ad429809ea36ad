"""A cancellation or Ctrl-C during a refinement of many reflections stops the
calculation it lands in between two blocks of reflections, not at the next
iteration or evaluation: PbSO4 with a = 20,000 Å (about 64,000 reflections
on 1,500 points) takes seconds for one evaluation, and the run ends within a
second of the request with the termination "cancelled"; a run cancelled
before its first calculation ended has none (its patterns and residuals are
empty). Each SIGINT run is a subprocess of its own."""

import json
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from velkarinth._core import _RietveldCancellation

HERE = Path(__file__).resolve().parent

# Seconds from the start of the refinement to the request: inside the first
# calculation, and later.
MOMENTS = [0.15, 0.5, 1.2]

BUILD = textwrap.dedent("""
    import numpy as np
    from structural_support import Pbso4
    from test_rietveld_request import SITES, request_arguments
    from velkarinth._core import _ExecutionPolicy, _RietveldBackground, _RietveldPhase, _RietveldRequest

    def many_reflections(threads=1):
        setup = Pbso4(threads=threads, grid=(15.0, 45.0, 0.02))
        setup = Pbso4(threads=threads, grid=(15.0, 45.0, 0.02), cell=(20_000.0, *setup.cell[1:]))
        x = setup.x
        y = 100.0 + 10.0 * np.cos(x)
        phase = _RietveldPhase.fixed(setup.phase, "pbso4", "PbSO4", SITES, [])
        many = dict(max_iterations=100, min_iterations=100, objective_tolerance=1e-300, parameter_tolerance=1e-300)
        return _RietveldRequest(**request_arguments(
            setup, (x, y, np.sqrt(y)), phases=[phase], lattice=False, instrument_parameters=[],
            background=_RietveldBackground.chebyshev("background", [100.0, 0, 0, 0, 0, 0], [15.0, 45.0]),
            estimate_covariance=False, execution=_ExecutionPolicy(threads, 1), **many))
""")
exec(BUILD)


@pytest.fixture(scope="module")
def request_of_many():
    return many_reflections()  # noqa: F821 (defined by BUILD)


@pytest.mark.parametrize("moment", MOMENTS)
def test_cancellation_stops_inside_a_calculation(request_of_many, moment):
    cancellation = _RietveldCancellation()
    requested = []

    def cancel():
        time.sleep(moment)
        requested.append(time.monotonic())
        cancellation.request("stopped by the test")

    threading.Thread(target=cancel, daemon=True).start()
    result = request_of_many.refine(cancellation, None)
    ended = time.monotonic()
    assert requested, "the run ended before the request"
    assert ended - requested[0] < 1.0
    assert result.termination_reason == "cancelled"
    calculated = result.calculated_y()
    if not result.history():
        # Stopped inside the first calculation, or at the boundary after it.
        assert calculated.size in (0, 1500)
    else:
        assert calculated.size == 1500


SIGINT_RUN = BUILD + textwrap.dedent("""
    import json, os, signal, sys, threading, time
    # A shell's background job starts with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    request = many_reflections()
    sent = []
    def send():
        time.sleep(float(sys.argv[1]))
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()
    try:
        request.refine(None, None)
        print(json.dumps(dict(outcome="completed")))
    except KeyboardInterrupt:
        print(json.dumps(dict(outcome="interrupted", delay=time.monotonic() - sent[0])))
""")


@pytest.mark.parametrize("moment", MOMENTS)
def test_sigint_stops_inside_a_calculation(moment):
    done = subprocess.run([sys.executable, "-c", SIGINT_RUN, str(moment)], capture_output=True, text=True,
                          timeout=300, cwd=HERE)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["outcome"] == "interrupted", outcome
    assert outcome["delay"] < 1.0, outcome
