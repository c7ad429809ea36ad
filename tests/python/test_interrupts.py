"""Ctrl-C and the interpreter's exit during long native runs, each run in a
subprocess of its own (interrupt_runs.py): SIGINT mid-run raises
KeyboardInterrupt within a second of the signal and a second run in the same
process works; a SIGINT handler that does not raise leaves the run to finish
with the same result; a daemon thread inside a run when the main thread
leaves lets the process exit with status 0 (no abort from unwinding the
thread that the interpreter ends)."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "interrupt_runs.py"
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
