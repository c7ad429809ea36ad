"""A failed allocation anywhere in a TOF Le Bail and a Pawley run, from Python
under the failing allocator (allocation_failures.py): every ending is the
result of a clean run or MemoryError, never the end of the process. The
module is loaded with dlopen, so a thread-local of the default TLS model gets
its block from malloc on a thread's first use of it, and glibc ends the
process when that allocation fails ("cannot allocate memory for thread-local
data"); each run starts a solving thread of its own, whose first allocations
the dense part of each sweep covers."""

import numpy as np
import pytest

from allocation_failures import sweep

# Every allocation up to this one (each run's solving thread starts and
# first reads its thread state there), then every STRIDE-th.
DENSE_POINTS = 800
STRIDE = 11

# ValueErrors that still carry an allocation or size text where MemoryError
# is due under a failed allocation; another change raises MemoryError for
# them. Accepted here only until it lands: then this set goes.
PENDING_ALLOCATION_VALUE_ERRORS = ("Pawley allocation failed", "ran out of memory", "allocation overflow",
                                   "size overflow", "requested Jacobian is too large")


def bits(value):
    """The bytes of a result: arrays by dtype, shape and contents, floats exactly, timings and opaque native
    objects (checkpoints, operators) by their type only."""
    if isinstance(value, dict):
        return b"{" + b",".join(repr(key).encode() + b":" + (b"seconds" if str(key).endswith("_seconds")
                                                            else bits(item)) for key, item in value.items()) + b"}"
    if isinstance(value, (list, tuple)):
        return b"[" + b",".join(bits(item) for item in value) + b"]"
    if isinstance(value, np.ndarray):
        return f"{value.dtype}{value.shape}".encode() + np.ascontiguousarray(value).tobytes()
    if isinstance(value, float):
        return value.hex().encode()
    if value is None or isinstance(value, (bool, int, str)):
        return repr(value).encode()
    return type(value).__name__.encode()


def tof_lebail_run():
    """A two-cycle TOF Le Bail run of one phase of three reflections, on every tenth point of the binding
    tests' histogram."""
    from test_tof_lebail import OBSERVED, T, first_three, refine

    t, observed = np.ascontiguousarray(T[::10]), np.ascontiguousarray(OBSERVED[::10])
    pattern = dict(tof_us=t, observed_y=observed, uncertainty=np.sqrt(observed), fixed_background_y=np.full(t.size, 8.0))
    return (lambda: refine(**first_three(cycles=2), **pattern)), bits


def pawley_run():
    """A three-iteration dense CW Pawley run of the binding tests."""
    from test_pawley_functions import DENSE, document
    from velkarinth._core import _pawley_refine

    text = document(DENSE)
    return (lambda: _pawley_refine(text, 3, 100, 4, None, None, None)), bits


def points(allocations):
    return [*range(1, min(DENSE_POINTS, allocations) + 1), *range(DENSE_POINTS + 1, allocations + 1, STRIDE)]


def pending(fault):
    detail = fault.get("detail", "")
    return fault["ending"] == "error" and detail.startswith("ValueError: ") and any(
        text in detail for text in PENDING_ALLOCATION_VALUE_ERRORS)


@pytest.mark.parametrize("scenario", ["tof_lebail_run", "pawley_run"])
def test_every_failed_allocation_ends_in_the_clean_result_or_memory_error(scenario):
    from allocation_failures import clean_run

    allocations, _ = clean_run(f"test_thread_local_allocation:{scenario}")
    result = sweep(f"test_thread_local_allocation:{scenario}", points=points(allocations))
    assert result.points > DENSE_POINTS // 2, result.summary()
    faults = [fault for fault in result.faults if not pending(fault)]
    assert not faults, result.summary() + "\n" + "\n".join(map(str, faults[:5]))
