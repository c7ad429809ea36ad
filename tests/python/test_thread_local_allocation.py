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

from allocation_failures import clean_run, sweep
from allocation_scenarios import canonical

# Every allocation up to this one (each run's solving thread starts and
# first reads its thread state there), then every STRIDE-th.
DENSE_POINTS = 800
STRIDE = 11


def tof_lebail_run():
    """A two-cycle TOF Le Bail run of one phase of three reflections, on every tenth point of the binding
    tests' histogram."""
    from test_tof_lebail import OBSERVED, T, first_three, refine

    t, observed = np.ascontiguousarray(T[::10]), np.ascontiguousarray(OBSERVED[::10])
    pattern = dict(tof_us=t, observed_y=observed, uncertainty=np.sqrt(observed), fixed_background_y=np.full(t.size, 8.0))
    return (lambda: refine(**first_three(cycles=2), **pattern)), canonical


def points(allocations):
    return [*range(1, min(DENSE_POINTS, allocations) + 1), *range(DENSE_POINTS + 1, allocations + 1, STRIDE)]


@pytest.mark.parametrize("scenario", ["test_thread_local_allocation:tof_lebail_run", "allocation_scenarios:pawley"])
def test_every_failed_allocation_ends_in_the_clean_result_or_memory_error(scenario):
    allocations, _ = clean_run(scenario)
    result = sweep(scenario, points=points(allocations))
    assert result.points > DENSE_POINTS // 2, result.summary()
    assert not result.faults, result.summary() + "\n" + "\n".join(map(str, result.faults[:5]))
