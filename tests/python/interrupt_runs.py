"""Long native runs for the interrupt and exit tests, run as a script in a
subprocess of its own so that a signal or the interpreter's exit reaches
only it:

    python interrupt_runs.py ENTRY interrupt   SIGINT mid-run; prints a JSON line
    python interrupt_runs.py ENTRY quiet       SIGINT mid-run under a handler that does not raise
    python interrupt_runs.py ENTRY exit        the run on a daemon thread while the main thread leaves
    python interrupt_runs.py ENTRY fork        fork() while a run goes on in another thread; the child exits
    python interrupt_runs.py ENTRY exits N     N such exits, each in a child forked once the calls are built;
                                               prints the children's exit codes (negative: the signal)
    python interrupt_runs.py ENTRY fork_in_progress   fork() inside the short run's progress callable; the
                                               child returns from it; prints both outcomes
    python interrupt_runs.py ENTRY alarm       SIGALRM mid-run under a handler that raises TimeoutError, with and
                                               without a progress callable; prints the delays
    python interrupt_runs.py ENTRY handlers    SIGALRM inside the short run's progress callable under handlers of
                                               every callable form, and a callable that calls the handler itself;
                                               prints how each run ended

Each entry builds, from the fixtures of its own binding tests, a call that
runs for seconds (long, which takes a progress callable where the entry
does), and a short one that must still work afterwards."""

import functools
import json
import operator
import os
import signal
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

SIGNAL_AFTER = 0.6  # seconds from the start of the long run to SIGINT
ALARM_AFTER = (0.2, 0.45, 0.7)  # seconds from the start of a long run to SIGALRM
GIVE_UP = 5.0  # seconds after SIGALRM to a SIGINT that ends a run the alarm did not stop
BOUNDED_CYCLES = 1000  # about two seconds of TOF Le Bail cycles on one core
DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", HERE.parents[2] / "shared" / "datasets"))
VALIDATION, VALIDATION_FOLDER = "gsasii-pbso4-cw-x-ray", "gsasii-pbso4-cw"  # a run of tens of seconds


def rietveld():
    from test_rietveld_refinement import Synthetic

    synthetic = Synthetic(grid=(15.0, 45.0, 0.005))
    many = dict(max_iterations=100_000, max_evaluations=1_000_000, max_consecutive_rejections=100_000,
                objective_tolerance=1e-300, parameter_tolerance=1e-300)
    long = synthetic.structural(**many)
    short = synthetic.request(max_iterations=2)
    return (lambda: long.refine(None, None)), (lambda: short.refine(None, None)), lambda r: r.history()


def pawley_document(count=80, step=0.005):
    """`count` reflections at fixed positions on a fine grid, only their intensities free (bounded below by
    zero), against a pattern that no such sum fits: a run of tens of seconds."""
    from test_pawley_functions import GOLDEN

    record = json.loads((GOLDEN / "fixed_spectrum_composite_background.json").read_text())
    record["checkpoint"] = None
    record["options"]["tolerance"] = 1e-300
    source = record["input"]
    x = np.arange(30.0, 90.0, step)
    observed = 50.0 + 30.0 * np.cos(7.0 * x) ** 2
    ids = [f"r{k}" for k in range(count)]
    source.update(x_deg=x.tolist(), observed_y=observed.tolist(), uncertainty=np.sqrt(observed).tolist(),
                  background_y=np.zeros_like(x).tolist(), constraints=[])
    source["phases"] = [{"id": "F", "reflection_ids": ids, "two_theta_deg": np.linspace(31.0, 89.0, count).tolist(),
                         "intensities": [10.0] * count, "hkl": [], "lattice": None}]
    fixed = [dict(parameter, refine=False) for parameter in source["parameters"]
             if parameter["key"][0] != "pawley_intensity"]
    source["parameters"] = [
        {"key": ["pawley_intensity", "F", name], "value": 10.0, "unit": "y*degree", "lower": 0.0, "upper": None,
         "scale": 10.0, "refine": True} for name in ids] + fixed
    return json.dumps(record, separators=(",", ":"))


def pawley():
    from test_pawley_functions import DENSE, document
    from velkarinth._core import _pawley_refine

    text, short = pawley_document(), document(DENSE)
    return ((lambda progress=None: _pawley_refine(text, 10**6, 10**7, 10**6, None, None, progress)),
            (lambda progress=None: _pawley_refine(short, 2, 100, 4, None, None, progress)), lambda r: r["history"])


def tof_pawley():
    from test_tof_pawley_functions import tof_document
    from velkarinth._core import _tof_pawley_refine

    record = json.loads(tof_document())
    record["options"]["tolerance"] = 1e-300
    text = json.dumps(record)
    return ((lambda progress=None: _tof_pawley_refine(text, 10**6, 10**7, 10**6, None, None, progress)),
            (lambda: _tof_pawley_refine(text, 2, 100, 4, None, None, None)), lambda r: r["history"])


def tof_lebail():
    from test_tof_lebail import refine

    return ((lambda progress=None: refine(cycles=10**6, progress=progress)),
            (lambda progress=None: refine(cycles=2, progress=progress)), lambda r: r["metrics"])


def tof_lebail_bounded():
    """A run of a few seconds that ends by itself, compared bit for bit."""
    from test_tof_lebail import refine

    def digest(result):
        return (result["y"].tobytes(), result["integrated_intensity"].tobytes(), repr(result["metrics"]),
                result["termination_reason"], len(result["history"]))

    return (lambda: refine(cycles=BOUNDED_CYCLES)), (lambda: refine(cycles=2)), digest


def joint_tof():
    from test_tof_multibank_geometry import refine

    return (lambda progress=None: refine(cycles=10**6, progress=progress)), (lambda: refine(cycles=2)), \
        lambda r: r["diagnostics"]


def structural_tof():
    from test_tof_multibank_structural import refine

    many = dict(coordinates=True, u_iso=True, max_iterations=10**6, max_evaluations=10**7,
                max_consecutive_rejections=10**6, objective_tolerance=1e-300, parameter_tolerance=1e-300)
    return (lambda progress=None: refine(**many, progress=progress)), (lambda: refine(max_iterations=2)), \
        lambda r: r["parameters"]


def profile_estimation():
    from test_profile_estimation import arguments
    import velkarinth._core as core

    many = dict(max_iterations=10**6, intensity_tolerance=1e-300, rwp_tolerance=1e-300, mode="uvwxy")
    return ((lambda: core._estimate_effective_profile(**arguments(**many))),
            (lambda: core._estimate_effective_profile(**arguments(max_iterations=2))), lambda r: r["rwp"])


def validation():
    import tempfile

    from velkarinth._core import _run_native_validation

    def short():
        # The entry still verifies its dataset first: an empty folder fails at once.
        with tempfile.TemporaryDirectory() as empty:
            try:
                _run_native_validation(VALIDATION, empty)
            except ValueError as error:
                return str(error)
        raise AssertionError("an empty folder passed verification")

    directory = str(DATASETS / VALIDATION_FOLDER)
    return (lambda: _run_native_validation(VALIDATION, directory)), short, len


ENTRIES = {f.__name__: f for f in (rietveld, pawley, tof_pawley, tof_lebail, tof_lebail_bounded, joint_tof,
                                   structural_tof, profile_estimation, validation)}


def send_sigint_after(delay, sent):
    def send():
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()


def interrupt(long, short, _, after_termination=None):
    """SIGINT SIGNAL_AFTER seconds from the start of long(), or `after_termination` seconds after the termination
    event that long(progress=...) reports."""
    sent = []
    started = time.monotonic()
    run = long
    if after_termination is None:
        send_sigint_after(SIGNAL_AFTER, sent)
    else:
        def progress(event):
            if event["kind"] == "termination":
                send_sigint_after(after_termination, sent)

        run = functools.partial(long, progress=progress)
    try:
        run()
        report = dict(outcome="completed", seconds=time.monotonic() - started)
    except KeyboardInterrupt:
        report = dict(outcome="interrupted", delay=time.monotonic() - sent[0])
    short()
    report["second_run"] = "ok"
    return report


def quiet(long, _, digest):
    reference = long()
    signal.signal(signal.SIGINT, lambda *_: None)
    sent = []
    send_sigint_after(SIGNAL_AFTER, sent)
    started = time.monotonic()
    again = long()
    return dict(outcome="completed", signal_during_run=bool(sent) and sent[0] < time.monotonic(),
                seconds=time.monotonic() - started, same=repr(digest(again)) == repr(digest(reference)))


def alarm(long, short, _):
    """The time-limit idiom: a SIGALRM handler that raises TimeoutError, at several moments of a run, without
    and with a progress callable that does some work of its own; with one, the alarm also comes once while the
    callable waits. Each run's seconds from the signal to TimeoutError, or the name of what else ended it:
    SIGINT stops a run that goes on GIVE_UP seconds after the alarm."""
    due = []

    def time_limit(signum, frame):
        raise TimeoutError("time limit reached")

    def set_alarm(after):
        due.append(time.monotonic() + after)
        signal.setitimer(signal.ITIMER_REAL, after)

    calls = []

    def show(event):
        calls.append(event)
        if not due:
            set_alarm(0.01)  # the run given no moment: the signal comes in here
        time.sleep(0.03)

    def run(progress, after):
        due.clear()
        calls.clear()
        give_up = threading.Timer((after or 0.0) + GIVE_UP, os.kill, (os.getpid(), signal.SIGINT))
        give_up.start()
        if after is not None:
            set_alarm(after)
        try:
            long(progress=progress)
            outcome = "completed"
        except TimeoutError:
            outcome = time.monotonic() - due[0]
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        give_up.cancel()
        give_up.join()
        return outcome

    signal.signal(signal.SIGALRM, time_limit)
    unraisable = []
    sys.unraisablehook = unraisable.append
    delays = dict(without_callable=[run(None, after) for after in ALARM_AFTER],
                  with_callable=[run(show, after) for after in (None, *ALARM_AFTER)])
    short()
    sys.unraisablehook = sys.__unraisablehook__
    return dict(delays=delays, unraisable=[type(u.exc_value).__name__ for u in unraisable])


class TimeLimit:
    """A time limit's handler as a bound method and as an object with __call__."""

    def expire(self, signum, frame):
        raise TimeoutError("time limit reached")

    __call__ = expire


def time_limit_after(message, signum, frame):
    raise TimeoutError(message)


def handlers(_, short, __):
    """A SIGALRM handler of each callable form, the signal arriving while the short run's progress callable
    waits at its first event (the C function raises TypeError: it cannot divide the signal number by a frame),
    also with the handler installed by the callable itself before it waits; and the converse: no signal, and a
    callable that calls the installed handler function itself and lets its TimeoutError out. Each form's ending: the exception's type name with the seconds from the signal to it, or
    "completed" with the type names that reached sys.unraisablehook."""
    def time_limit(signum, frame):
        raise TimeoutError("time limit reached")

    forms = dict(function=time_limit, bound_method=TimeLimit().expire,
                 partial=functools.partial(time_limit_after, "time limit reached"), callable_object=TimeLimit(),
                 c_function=operator.truediv)
    due = []

    def waits_for_the_signal(event):
        if not due:
            due.append(time.monotonic() + 0.01)
            signal.setitimer(signal.ITIMER_REAL, 0.01)
            while time.monotonic() < due[0] + 2.0:
                time.sleep(0.005)

    def installs_the_handler(event):
        if not due:
            signal.signal(signal.SIGALRM, forms["partial"])
        waits_for_the_signal(event)

    def calls_the_handler(event):
        time_limit(signal.SIGALRM, None)

    def ending(handler, progress):
        due.clear()
        unraisable = []
        sys.unraisablehook = unraisable.append
        signal.signal(signal.SIGALRM, handler)
        try:
            short(progress=progress)
            ended = ["completed", [type(u.exc_value).__name__ for u in unraisable]]
        except Exception as error:
            ended = [type(error).__name__, time.monotonic() - due[0] if due else None]
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        sys.unraisablehook = sys.__unraisablehook__
        return ended

    endings = {name: ending(handler, waits_for_the_signal) for name, handler in forms.items()}
    endings["partial_installed_by_the_callable"] = ending(signal.SIG_DFL, installs_the_handler)
    endings["callable_calls_the_handler"] = ending(time_limit, calls_the_handler)
    short()
    return endings


def leave(long, short, _):
    """Daemon threads in a long run and in a loop of short ones (which ends runs, and takes the lock again, at
    any moment of the interpreter's exit) while the main thread leaves."""
    def repeat():
        while True:
            short()

    threading.Thread(target=long, daemon=True).start()
    threading.Thread(target=repeat, daemon=True).start()
    time.sleep(0.2)
    sys.exit(0)


def fork_mid_run(long, short, _):
    """A child forked while a run goes on in another thread runs its own and exits; the parent's run is not
    the child's to wait for."""
    threading.Thread(target=long, daemon=True).start()
    time.sleep(0.2)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        short()
        sys.exit(0)
    return dict(child=os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))


def fork_in_progress(_, short, __):
    """The short run's progress callable forks at its first call and the child returns from it: the child's
    call raises RuntimeError at once and its interpreter runs another call, while the parent's run ends as
    usual. A child that still waits after 30 s is killed ("waits")."""
    forked = []

    def progress(event):
        if not forked:
            sys.stdout.flush()
            forked.append(os.fork())

    try:
        short(progress=progress)
    except RuntimeError as error:
        if forked != [0]:
            raise
        again = "ok" if short() is not None else "none"
        os._exit(0 if (str(error), again) == ("a native run cannot continue in a forked child process", "ok") else 3)
    if forked == [0]:
        os._exit(4)  # the child's call went on to a result
    deadline = time.monotonic() + 30.0
    while (waited := os.waitpid(forked[0], os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    if waited == (0, 0):
        os.kill(forked[0], signal.SIGKILL)
        os.waitpid(forked[0], 0)
        return dict(parent="ok", child="waits")
    return dict(parent="ok", child=os.waitstatus_to_exitcode(waited[1]))


def exits(long, short, digest, runs, at_once=4):
    codes = []
    children = set()

    def reap():
        pid, status = os.wait()
        children.discard(pid)
        codes.append(os.waitstatus_to_exitcode(status))

    for _ in range(runs):
        if len(children) == at_once:
            reap()
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            leave(long, short, digest)  # SystemExit: this child's interpreter exits
        children.add(pid)
    while children:
        reap()
    return dict(codes=codes)


if __name__ == "__main__":
    # A child of a non-interactive shell's background job starts with SIGINT
    # ignored, and Python then keeps it ignored: restore the handler that
    # raises KeyboardInterrupt, as an interactive session has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    entry, mode, *count = sys.argv[1:]
    calls = ENTRIES[entry]()
    if mode == "exits":
        print(json.dumps(exits(*calls, int(count[0]))), flush=True)
    else:
        modes = dict(interrupt=interrupt, quiet=quiet, exit=leave, fork=fork_mid_run, alarm=alarm,
                     handlers=handlers, fork_in_progress=fork_in_progress)
        print(json.dumps(modes[mode](*calls)), flush=True)
