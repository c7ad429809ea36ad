"""_ExecutionPolicy: worker resolution, worker counts and errors."""

import multiprocessing
import os
import time
from pathlib import Path

import numpy as np
import pytest

from structural_support import Pbso4, phase_call
from velkarinth._core import _ExecutionPolicy


def available():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


@pytest.mark.parametrize(
    "threads, minimum, message",
    [
        (0, 1, "threads must be automatic or a positive integer"),
        (0, 0, "threads must be automatic or a positive integer"),
        (None, 0, "minimum_parallel_tasks must be a positive integer"),
        (2, 0, "minimum_parallel_tasks must be a positive integer"),
    ],
)
def test_invalid_policies(threads, minimum, message):
    with pytest.raises(ValueError) as error:
        _ExecutionPolicy(threads, minimum)
    assert str(error.value) == message


def test_resolved_budget_never_exceeds_the_processors():
    assert _ExecutionPolicy(None, 1).resolved_budget == available()
    assert _ExecutionPolicy(64, 1).resolved_budget == min(64, available())
    assert _ExecutionPolicy(1, 1).resolved_budget == 1


@pytest.mark.parametrize(
    "minimum, tasks, expected",
    [(16, 15, 1), (16, 16, 4), (16, 3, 1), (1, 0, 1), (1, 2, 2), (1, 100, 4)],
)
def test_worker_count(minimum, tasks, expected):
    if available() < 4:
        pytest.skip("needs four processors")
    assert _ExecutionPolicy(4, minimum).worker_count(tasks) == expected


def test_class_shape():
    assert _ExecutionPolicy.__module__ == "velkarinth._core"
    assert _ExecutionPolicy.__doc__ == "Persistent native execution policy shared by prepared Python operations."
    policy = _ExecutionPolicy(2, 1)
    with pytest.raises(AttributeError):
        policy.resolved_budget = 3
    with pytest.raises(TypeError):
        type("Sub", (_ExecutionPolicy,), {})


def test_policy_is_usable_from_many_threads():
    from concurrent.futures import ThreadPoolExecutor

    policy = _ExecutionPolicy(2, 1)
    with ThreadPoolExecutor(4) as pool:
        assert set(pool.map(policy.worker_count, [5] * 64)) == {min(2, available())}


# What the forked workers inherit: set by the test before the pool forks
# (the phase and its policy cannot be pickled).
_INHERITED = {}


def _pool_threads(count=0):
    """{thread id: name} of the threads a worker pool named, once at least
    `count` carry their names (each worker names itself as it starts)."""
    for _ in range(200):
        threads = {}
        for task in Path("/proc/self/task").iterdir():
            try:
                name = (task / "comm").read_text().strip()
            except OSError:  # the thread ended meanwhile
                continue
            if name.startswith("velkarinth-"):
                threads[task.name] = name
        if len(threads) >= count:
            break
        time.sleep(0.005)
    return threads


def _pattern_in_child(fresh_policy):
    setup = _INHERITED["setup"]
    phase = setup.build(execution=_ExecutionPolicy(2, 1)) if fresh_policy else setup.phase
    values = phase.calculate(**phase_call(setup))[0][0]
    return fresh_policy, values.tobytes(), os.getpid(), sorted(_pool_threads(2).values())


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="needs /proc")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_calculates_with_the_parents_policy():
    # A policy whose pool has run maps, then fork(): the child has none of the
    # pool's threads and starts its own on its first parallel map.
    if available() < 2:
        pytest.skip("needs two processors")
    setup = Pbso4(threads=2)
    assert setup.policy.resolved_budget == 2
    reference = setup.phase.calculate(**phase_call(setup))[0][0]
    parent_threads = _pool_threads(2)
    _INHERITED["setup"] = setup
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        # A deadlocked child must fail the test, not hang it.
        results = pool.map_async(_pattern_in_child, [False, False, True, True], chunksize=1).get(timeout=120)
        pool.close()
    finally:
        pool.terminate()
        pool.join()
        _INHERITED.clear()
    for fresh_policy, values, pid, names in results:
        assert pid != os.getpid()
        assert values == reference.tobytes()
        # The inherited pool's two workers, and the new policy's while its
        # phase is alive.
        assert set(names) == {"velkarinth-0", "velkarinth-1"}
        assert fresh_policy or len(names) == 2
    # The parent's pool is as it was.
    assert _pool_threads() == parent_threads
    assert setup.phase.calculate(**phase_call(setup))[0][0].tobytes() == reference.tobytes()
