"""residual_diagnostics against a NumPy implementation of its definitions
(counts, sums, the Durbin-Watson statistic, equal-width regions), its edge
cases, the limits of the region count and the argument checks."""

import numpy as np
import pytest

from velkarinth._core import residual_diagnostics


def reference(x, residual, weighted, included, regions):
    """The tuple by the definitions: region k starts at x0 + (k/R)(x_last - x0),
    a point belongs to the largest start not above it, the last region also
    holds x_last; only included points count."""
    span = x[-1] - x[0]
    starts = np.array([x[0] + (k / regions) * span for k in range(regions)])
    region_of = np.minimum(np.searchsorted(starts, x, side="right") - 1, regions - 1)
    t = weighted[included]
    total = float(np.sum(t * t))
    pairs = included[1:] & included[:-1]
    steps = (weighted[1:] - weighted[:-1])[pairs]
    serial = float(np.sum(steps * steps)) / total if total > 0 and pairs.any() else None
    rows = []
    for k in range(regions):
        inside = included & (region_of == k)
        squares = float(np.sum(weighted[inside] ** 2))
        rows.append((starts[k], starts[k + 1] if k + 1 < regions else x[-1], int(inside.sum()), squares,
                     squares / total if total > 0 else 0.0,
                     float(np.max(np.abs(weighted[inside]))) if inside.any() else 0.0))
    return (int(included.sum()), int(pairs.sum()), total, float(np.mean(residual[included])),
            float(np.sqrt(total / included.sum())), serial, rows)


def assert_close(actual, expected):
    assert actual[:2] == expected[:2]
    np.testing.assert_allclose(actual[2:5], expected[2:5], rtol=1e-12, atol=0)
    if expected[5] is None:
        assert actual[5] is None
    else:
        assert actual[5] == pytest.approx(expected[5], rel=1e-12)
    assert len(actual[6]) == len(expected[6])
    for got, want in zip(actual[6], expected[6]):
        assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2]
        np.testing.assert_allclose(got[3:], want[3:], rtol=1e-12, atol=1e-300)


def test_agrees_with_numpy_on_random_points():
    rng = np.random.default_rng(47)
    x = np.cumsum(rng.uniform(0.001, 0.02, 10_001)) + 5.0
    residual = rng.normal(0.0, 3.0, x.size)
    weighted = residual / rng.uniform(0.5, 2.0, x.size)
    included = rng.random(x.size) < 0.8
    result = residual_diagnostics(x, residual, weighted, included, 7)
    assert type(result) is tuple and len(result) == 7
    assert type(result[0]) is int and type(result[1]) is int and type(result[5]) is float
    assert all(type(row) is tuple and len(row) == 6 and type(row[2]) is int for row in result[6])
    assert_close(result, reference(x, residual, weighted, included, 7))

    # Every point included: element 5 is the Durbin-Watson statistic.
    everything = np.ones(x.size, dtype=bool)
    full = residual_diagnostics(x, residual, weighted, everything, 7)
    assert full[5] == pytest.approx(np.sum(np.diff(weighted) ** 2) / np.sum(weighted**2), rel=1e-12)
    assert_close(full, reference(x, residual, weighted, everything, 7))


def test_two_points_edges_and_empty_statistics():
    two = residual_diagnostics(np.array([1.0, 2.0]), np.array([1.0, -1.0]), np.array([0.5, 0.25]),
                               np.array([True, True]), 1)
    assert two[:2] == (2, 1)
    assert two[6] == [(1.0, 2.0, 2, 0.3125, 1.0, 0.5)]

    # A point on an interior edge belongs to the upper region; the last point
    # to the last region.
    x = np.array([0.0, 1.0, 2.0, 3.0, 4.0])
    on_edges = residual_diagnostics(x, np.ones(5), np.ones(5), np.ones(5, dtype=bool), 4)
    assert [row[2] for row in on_edges[6]] == [1, 1, 1, 2]

    zero = residual_diagnostics(x, np.zeros(5), np.zeros(5), np.ones(5, dtype=bool), 3)
    assert zero[2] == 0.0 and zero[5] is None and all(row[4] == 0.0 for row in zero[6])

    alternate = residual_diagnostics(x, np.ones(5), np.ones(5), np.array([True, False, True, False, True]), 2)
    assert alternate[:2] == (3, 0) and alternate[5] is None


def test_flag_bytes_other_than_one_count_as_included():
    x = np.arange(6.0)
    weighted = np.array([1.0, -2.0, 3.0, 0.5, 1.5, -1.0])
    raw = np.array([2, 0, 255, 1, 0, 7], dtype=np.uint8).view(np.bool_)
    assert residual_diagnostics(x, weighted, weighted, raw, 3) == residual_diagnostics(
        x, weighted, weighted, raw.astype(np.uint8) != 0, 3)


@pytest.mark.parametrize(
    "x, weighted, included, regions, message",
    [
        ([1.0], [1.0], [True], 1, "diagnostic arrays must have matching lengths of at least two"),
        ([1.0, 2.0, 3.0], [1.0, 2.0], [True, True], 1, "diagnostic arrays must have matching lengths of at least two"),
        ([1.0, 2.0], [1.0, 2.0], [True, True], 0, "region count must be between 1 and 4096"),
        ([1.0, 2.0], [1.0, 2.0], [True, True], 4097, "region count must be between 1 and 4096"),
        ([2.0, 1.0], [1.0, 2.0], [True, True], 1,
         "diagnostic arrays must be finite and coordinates strictly increasing"),
        ([1.0, 2.0], [1.0, np.nan], [True, False], 1,
         "diagnostic arrays must be finite and coordinates strictly increasing"),
        ([-1e308, 1e308], [1.0, 2.0], [True, True], 1, "diagnostic coordinate span overflowed"),
        ([1.0, 2.0], [1.0, 2.0], [False, False], 1, "diagnostics require an included observation"),
        ([1.0, 2.0], [1e200, 1e200], [True, True], 1, "diagnostic accumulation overflowed"),
    ],
)
def test_errors(x, weighted, included, regions, message):
    weighted = np.array(weighted)
    with pytest.raises(ValueError) as raised:
        residual_diagnostics(np.array(x), weighted, weighted, np.array(included), regions)
    assert str(raised.value) == message


def test_region_count_limits_and_argument_kinds():
    x = np.linspace(0.0, 1.0, 50)
    ones = np.ones(50)
    flags = np.ones(50, dtype=bool)
    assert len(residual_diagnostics(x, ones, ones, flags, 4096)[6]) == 4096
    with pytest.raises(TypeError, match="^argument 'included': "):
        residual_diagnostics(x, ones, ones, np.ones(50, dtype=np.int64), 2)
    with pytest.raises(TypeError, match="^argument 'x': "):
        residual_diagnostics(x.astype(np.float32), ones, ones, flags, 2)
    with pytest.raises(OverflowError):
        residual_diagnostics(x, ones, ones, flags, -1)
    with pytest.raises(TypeError, match="^argument 'region_count': "):
        residual_diagnostics(x, ones, ones, flags, 2.0)
    for position in range(4):
        arguments = [np.linspace(0.0, 1.0, 100), np.ones(100), np.ones(100), np.ones(100, dtype=bool)]
        arguments[position] = arguments[position][::2]
        with pytest.raises(TypeError) as raised:
            residual_diagnostics(*arguments, 2)
        assert str(raised.value) == "The given array is not contiguous"
