"""Interrupted TOF Le Bail runs with a progress callable on the main thread
while another Python thread keeps the interpreter lock busy, several in one
process: SIGINT at a random moment of each run, under a handler that records
when it ran and raises KeyboardInterrupt; the callable records when each
call starts. A call that starts after the handler raised is a late call.

    python late_progress_calls.py RUNS SEED   prints a JSON line per run (interrupted, late), then one
                                              of the totals: runs, interrupted, late

`interrupted_runs(core, runs, seed)` does the same with a module at hand
(the embedded interpreter of the native tests names it `_core`), so this
file imports neither velkarinth nor pytest."""

import json
import math
import os
import random
import signal
import sys
import threading
import time

import numpy as np

# zero, DIFC, DIFA, DIFB, alpha, beta0, beta1, betaq, sigma0, sigma1, sigma2, sigmaq, X, Y, Z
INSTRUMENT = [3.0, 5000.0, -1.5, 0.8, 0.6, 0.03, 0.004, 0.001, 9.0, 40.0, 2.0, 1.0, 1.5, 0.7, 0.3]
LATEST_SIGNAL = 0.15  # seconds from a run's first call; the runs never end by themselves
# A busy thread then holds the lock up to this long before the waiting
# thread gets it back: the turn in which a call may be posted widens.
SWITCH_INTERVAL = 0.02


def request(core):
    """The keyword arguments of an endless run of one cubic phase on 1,000 samples: a cycle lasts some 50 to 100
    ms, about as long as the waiting thread's sleep between looks at signals, so that a call is often posted
    in a turn in which the waiting thread found none."""
    a = 4.0
    rows = sorted(((h, k, l) for h in range(1, 17) for k in range(h + 1) for l in range(k + 1)
                   if 0.8 <= a / math.sqrt(h * h + k * k + l * l) <= 2.9), key=lambda r: (sum(v * v for v in r), r))
    hkl = np.array(rows, dtype=np.int64)
    d = a / np.sqrt(np.sum(hkl**2, axis=1))
    t = np.linspace(3000.0, 16000.0, 1000)
    policy = core._ExecutionPolicy(1, 1)
    observed = core.accumulate_tof(t, d, 5000.0 + 3000.0 * (np.arange(d.size) % 5), *INSTRUMENT, 12.0, 12.0,
                                   policy)[0] + 10.0
    return dict(
        tof_us=t, observed_y=observed, uncertainty=np.sqrt(observed), mask=None,
        fixed_background_y=np.full(t.size, 8.0),
        instrument_values=INSTRUMENT, phase_ids=["a"], phase_names=["phase a"], phase_offsets=np.array([0, d.size]),
        reflection_ids=[f"hkl:{h},{k},{l}" for h, k, l in rows], hkl=hkl, d_spacing_angstrom=d,
        integrated_intensity=np.zeros(d.size), phase_scales=np.array([1.0]), background_coefficients=[0.0, 0.0],
        background_id="flat", cycles=10**9, redistribution_damping=1.0, initial_intensity_floor=1e-12,
        minimum_calculated=1e-15, support_fwhm=12.0, tail_log=12.0, use_uncertainty=True,
        redistribution_use_uncertainty=True, execution=policy, cancellation=None, checkpoint=None)


def interrupted_runs(core, runs, seed, each=lambda interrupted, late: None):
    arguments = request(core)
    chance = random.Random(seed)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            pass

    raised = []

    def handler(signum, frame):
        raised.append(time.monotonic())
        raise KeyboardInterrupt

    previous_handler, previous_interval = signal.signal(signal.SIGINT, handler), sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    spinner = threading.Thread(target=busy, daemon=True)
    spinner.start()
    interrupted = late = 0
    try:
        for _ in range(runs):
            raised.clear()
            calls = []
            # Started by the first call, which the run makes at its start:
            # the signal always comes while the run goes on.
            sender = threading.Timer(chance.uniform(0.0, LATEST_SIGNAL), os.kill, (os.getpid(), signal.SIGINT))

            def progress(event):
                calls.append(time.monotonic())
                if len(calls) == 1:
                    sender.start()

            stopped = False
            try:
                core._refine_tof_lebail(**arguments, progress=progress)
            except KeyboardInterrupt:
                stopped = True
            sender.join()
            late_calls = sum(1 for started in calls if raised and started > raised[0])
            each(stopped, late_calls)
            interrupted += stopped
            late += late_calls
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(previous_interval)
        signal.signal(signal.SIGINT, previous_handler)
    return dict(runs=runs, interrupted=interrupted, late=late)


if __name__ == "__main__":
    import velkarinth._core

    def each(interrupted, late):
        print(json.dumps(dict(interrupted=interrupted, late=late)), flush=True)

    print(json.dumps(interrupted_runs(velkarinth._core, int(sys.argv[1]), int(sys.argv[2]), each)), flush=True)
