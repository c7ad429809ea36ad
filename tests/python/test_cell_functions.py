"""unit_cell_geometry and unit_cell_d_spacings against NumPy and by hand."""

import math

import numpy as np
import pytest

from velkarinth._core import unit_cell_d_spacings, unit_cell_geometry

TRICLINIC = (5.1, 6.3, 7.2, 81.0, 97.0, 103.0)


def metric(a, b, c, alpha, beta, gamma):
    ca, cb, cg = (math.cos(math.radians(x)) for x in (alpha, beta, gamma))
    return np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca], [a * c * cb, b * c * ca, c * c]])


def test_cubic_cell():
    direct, reciprocal, g, g_star, volume, dv = unit_cell_geometry(5, 5, 5, 90, 90, 90)
    np.testing.assert_allclose(direct, 5 * np.eye(3), atol=1e-14)
    np.testing.assert_allclose(reciprocal, np.eye(3) / 5, atol=1e-15)
    np.testing.assert_allclose(g, 25 * np.eye(3), atol=1e-13)
    assert volume == pytest.approx(125.0, rel=1e-15)
    assert type(volume) is float
    np.testing.assert_allclose(dv, [25, 25, 25, 0, 0, 0], atol=1e-12)
    assert dv.shape == (6,)


def test_triclinic_cell_against_numpy():
    direct, reciprocal, g, g_star, volume, dv = unit_cell_geometry(*TRICLINIC)
    expected_g = metric(*TRICLINIC)
    np.testing.assert_allclose(g, expected_g, rtol=1e-13)
    np.testing.assert_allclose(direct.T @ direct, expected_g, rtol=1e-12)
    assert direct[1, 0] == 0 and direct[2, 0] == 0 and direct[2, 1] == 0  # a along x, b in xy
    np.testing.assert_allclose(reciprocal, np.linalg.inv(direct).T, rtol=1e-12)
    np.testing.assert_allclose(g_star, np.linalg.inv(expected_g), rtol=1e-12)
    assert volume == pytest.approx(math.sqrt(np.linalg.det(expected_g)), rel=1e-12)
    step = 1e-6
    for p in range(6):
        up, down = list(TRICLINIC), list(TRICLINIC)
        up[p] += step
        down[p] -= step
        numeric = (unit_cell_geometry(*up)[4] - unit_cell_geometry(*down)[4]) / (2 * step)
        assert dv[p] == pytest.approx(numeric, rel=1e-6)


def test_d_spacings_against_numpy_and_central_differences():
    hkl = np.array([1, 0, 0, 1, 1, 0, -2, 1, 3, 0, 0, 4], dtype=np.int64)
    d, derivatives = unit_cell_d_spacings(hkl, *TRICLINIC)
    rows = hkl.reshape(-1, 3)
    g_star = np.linalg.inv(metric(*TRICLINIC))
    expected = 1 / np.sqrt(np.einsum("ri,ij,rj->r", rows, g_star, rows))
    np.testing.assert_allclose(d, expected, rtol=1e-12)
    assert derivatives.shape == (4, 6)
    step = 1e-6
    for p in range(6):
        up, down = list(TRICLINIC), list(TRICLINIC)
        up[p] += step
        down[p] -= step
        numeric = (unit_cell_d_spacings(hkl, *up)[0] - unit_cell_d_spacings(hkl, *down)[0]) / (2 * step)
        np.testing.assert_allclose(derivatives[:, p], numeric, rtol=1e-5, atol=1e-8)


def test_d_spacing_of_100_in_a_cubic_cell():
    d, derivatives = unit_cell_d_spacings(np.array([1, 0, 0], dtype=np.int64), 5, 5, 5, 90, 90, 90)
    assert d[0] == pytest.approx(5.0, rel=1e-15)
    assert derivatives[0, 0] == pytest.approx(1.0, rel=1e-14)


def test_empty_hkl_gives_empty_arrays_after_the_cell_check():
    d, derivatives = unit_cell_d_spacings(np.zeros(0, dtype=np.int64), 5, 5, 5, 90, 90, 90)
    assert d.shape == (0,) and derivatives.shape == (0, 6)
    with pytest.raises(ValueError, match="unit-cell lengths must be positive"):
        unit_cell_d_spacings(np.zeros(0, dtype=np.int64), 0, 5, 5, 90, 90, 90)


CELL_ERRORS = [
    ((5, 5, 5, 90, 90, 180), "unit-cell angles must lie strictly within (0, 180) degrees"),
    ((5, 5, 5, 10, 10, 170), "unit-cell parameters must define a positive finite volume"),
    ((5, 5, math.nan, 90, 90, 90), "unit-cell parameters must be finite"),
    ((5, -5, 5, 90, 90, 90), "unit-cell lengths must be positive"),
    ((5, 5, 5, 0, 90, 90), "unit-cell angles must lie strictly within (0, 180) degrees"),
]


@pytest.mark.parametrize("cell, message", CELL_ERRORS)
def test_cell_errors(cell, message):
    with pytest.raises(ValueError) as error:
        unit_cell_geometry(*cell)
    assert str(error.value) == message
    with pytest.raises(ValueError) as error:
        unit_cell_d_spacings(np.array([1, 0, 0], dtype=np.int64), *cell)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "hkl, message",
    [
        ([1, 0, 0, 0, 0, 0, 1, 1, 1], "hkl = (0, 0, 0) has no finite d-spacing"),
        ([1, 0, 0, 2**31, 0, 0], "hkl values must fit signed 32-bit"),
        ([1, 0, 0, 1], "flattened hkl length must be divisible by three"),
    ],
)
def test_hkl_errors(hkl, message):
    with pytest.raises(ValueError) as error:
        unit_cell_d_spacings(np.array(hkl, dtype=np.int64), 5, 5, 5, 90, 90, 90)
    assert str(error.value) == message


def test_hkl_checks_come_before_the_cell():
    with pytest.raises(ValueError, match="hkl values must fit signed 32-bit"):
        unit_cell_d_spacings(np.array([2**31, 0, 0], dtype=np.int64), -1, 5, 5, 90, 90, 90)
