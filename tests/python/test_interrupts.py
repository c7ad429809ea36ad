"""Ctrl-C and the interpreter's exit during long native runs, each run in a
subprocess of its own (interrupt_runs.py): SIGINT mid-run raises
KeyboardInterrupt within a second of the signal and a second run in the same
process works; a SIGINT handler that does not raise leaves the run to finish
with the same result; a daemon thread inside a run when the main thread
leaves lets the process exit with status 0 (no abort from unwinding the
thread that the interpreter ends); no progress call starts after a raising
SIGINT handler has run (late_progress_calls.py); what a signal handler
raises (a time limit's TimeoutError) ends the run and is raised, with or
without a progress callable and whatever kind of callable the handler is,
while an exception of the callable's own code does not end it; a child
forked inside a progress callable gets RuntimeError from its copy of the run
and a usable interpreter."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "interrupt_runs.py"
LATE_CALLS = HERE / "late_progress_calls.py"
DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", HERE.parents[2] / "shared" / "datasets"))
needs_pbso4 = pytest.mark.skipif(not (DATASETS / "gsasii-pbso4-cw").is_dir(),
                                 reason=f"dataset folder absent: {DATASETS}")

# Exits per entry; VELKARINTH_EXIT_RUNS=200 for a longer run by hand.
EXIT_RUNS = int(os.environ.get("VELKARINTH_EXIT_RUNS", "50"))

ENTRIES = [
    "rietveld", "pawley", "tof_pawley", "tof_lebail", "joint_tof", "structural_tof", "profile_estimation",
    pytest.param("validation", marks=needs_pbso4),
]


def run(entry, mode, *more, timeout=300):
    return subprocess.run([sys.executable, str(SCRIPT), entry, mode, *more], capture_output=True, text=True,
                          timeout=timeout, cwd=HERE)


def report(done):
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("entry", ENTRIES)
def test_sigint_raises_keyboard_interrupt_within_a_second(entry):
    outcome = report(run(entry, "interrupt"))
    # The long run goes on for far longer than the signal's delay: only the
    # interrupt ends it.
    assert outcome["outcome"] == "interrupted", outcome
    assert outcome["delay"] < 1.0, outcome
    assert outcome["second_run"] == "ok"


@pytest.mark.parametrize("entry", ["pawley", "tof_pawley", "tof_lebail", "joint_tof", "structural_tof"])
def test_what_a_signal_handler_raises_ends_the_run_with_or_without_a_progress_callable(entry):
    # A SIGALRM handler raising TimeoutError at several moments of a run, and
    # once inside the callable: never reported as the callable's failure.
    outcome = report(run(entry, "alarm"))
    delays = outcome["delays"]["without_callable"] + outcome["delays"]["with_callable"]
    assert len(delays) == 7 and all(type(delay) is float and delay < 1.0 for delay in delays), outcome
    assert outcome["unraisable"] == [], outcome


# How a run ends when SIGALRM comes while its progress callable waits, by the form of the handler that raises
# (the C function raises TypeError; one partial the callable installs itself first), and when the callable
# calls the installed handler function itself.
HANDLER_ENDINGS = dict(function="TimeoutError", bound_method="TimeoutError", partial="TimeoutError",
                       callable_object="TimeoutError", c_function="TypeError",
                       partial_installed_by_the_callable="TimeoutError", callable_calls_the_handler="completed")


@pytest.mark.parametrize("entry", ["pawley", "tof_lebail"])
def test_a_handler_of_any_callable_form_ends_the_run_and_the_callables_own_exception_does_not(entry):
    endings = report(run(entry, "handlers", timeout=120))
    assert {form: ending for form, (ending, _) in endings.items()} == HANDLER_ENDINGS, endings
    # Seconds from the signal to the exception, and what the unraisable hook received.
    details = {form: detail for form, (_, detail) in endings.items()}
    assert details.pop("callable_calls_the_handler") == ["TimeoutError"], endings
    assert all(seconds < 1.0 for seconds in details.values()), endings


def test_a_handler_that_does_not_raise_cancels_nothing():
    outcome = report(run("tof_lebail_bounded", "quiet"))
    assert outcome == dict(outcome="completed", signal_during_run=True, same=True,
                           seconds=outcome["seconds"]), outcome


@pytest.mark.parametrize("entry", ["rietveld", "pawley", "tof_lebail", pytest.param("validation", marks=needs_pbso4)])
def test_leaving_the_main_thread_mid_run_exits_cleanly(entry):
    # Each exit in a child forked from one process that built the calls once.
    done = run(entry, "exits", str(EXIT_RUNS))
    codes = report(done)["codes"]
    # The children share the parent's stderr: what an aborting one printed.
    assert codes == [0] * EXIT_RUNS, done.stderr[-4000:]


def test_leaving_a_fresh_interpreter_mid_run_exits_cleanly():
    # Also in processes that never forked, a few at a time.
    with ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda entry: run(entry, "exit"), ["rietveld", "pawley", "tof_lebail", "joint_tof"]))
    assert [(d.returncode, d.stderr[-2000:]) for d in done] == [(0, "")] * len(done)


def test_a_child_forked_mid_run_exits_without_waiting_for_the_parents_run():
    assert report(run("pawley", "fork", timeout=60)) == dict(child=0)


def test_no_progress_call_starts_after_a_raising_sigint_handler():
    # 200 interrupted runs: ten processes of 20, two at a time, each with a
    # busy thread and a callable on the main thread. A call posted while the
    # waiting thread took the lock back once ran after the handler had
    # raised, through a function the solving thread had already destroyed.
    def interrupted(seed):
        return subprocess.run([sys.executable, str(LATE_CALLS), "20", str(seed)], capture_output=True, text=True,
                              timeout=300, cwd=HERE)

    with ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(interrupted, range(10)))
    assert [d.returncode for d in done] == [0] * 10, [d.stderr[-2000:] for d in done if d.returncode]
    totals = [json.loads(d.stdout.splitlines()[-1]) for d in done]
    assert totals == [dict(runs=20, interrupted=20, late=0)] * 10


@pytest.mark.parametrize("entry", ["tof_lebail", "pawley"])
def test_a_child_forked_inside_a_progress_callable_leaves_the_parents_run(entry):
    # The child's copy of the waiting frame raises RuntimeError instead of
    # waiting for a solving thread that only the parent has.
    assert report(run(entry, "fork_in_progress", timeout=120)) == dict(parent="ok", child=0)
