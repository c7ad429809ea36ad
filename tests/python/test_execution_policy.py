"""_ExecutionPolicy: worker resolution, worker counts and errors."""

import os

import pytest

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
