"""P1 structure factors against a direct NumPy evaluation; dense, forward and
reverse derivatives against each other and central differences."""

import math

import numpy as np
import pytest

from velkarinth._core import p1_structure_factors_dense, p1_structure_factors_jvp, p1_structure_factors_vjp

rng = np.random.default_rng(7)
HKL = np.array([1, 0, 0, 1, 1, 0, 1, 1, 1, 2, 0, 0, -2, 1, 3], dtype=np.int64)
M, N = 5, 3
XYZ = rng.uniform(0, 1, 3 * N)
OCC = rng.uniform(0.5, 1, N)
U = rng.uniform(0.001, 0.02, N)
REAL = rng.uniform(2, 10, M * N)
IMAG = rng.uniform(-1, 1, M * N)
CELL = (5.1, 6.3, 7.2, 81.0, 97.0, 103.0)
SCALE = 1.7
P = 5 * N + 7


def parameters():
    return np.concatenate([CELL, XYZ, OCC, U, [SCALE]])


def call(function, vector, *extra):
    cell = tuple(vector[:6])
    xyz = vector[6 : 6 + 3 * N]
    occ = vector[6 + 3 * N : 6 + 4 * N]
    u = vector[6 + 4 * N : 6 + 5 * N]
    return function(HKL, xyz.copy(), occ.copy(), u.copy(), REAL, IMAG, *cell, vector[-1], *extra)


def reference(vector):
    a, b, c, alpha, beta, gamma = vector[:6]
    ca, cb, cg = (math.cos(math.radians(x)) for x in (alpha, beta, gamma))
    g = np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca], [a * c * cb, b * c * ca, c * c]])
    h = HKL.reshape(-1, 3).astype(float)
    q2 = np.einsum("ri,ij,rj->r", h, np.linalg.inv(g), h)
    xyz = vector[6 : 6 + 3 * N].reshape(N, 3)
    occ = vector[6 + 3 * N : 6 + 4 * N]
    u = vector[6 + 4 * N : 6 + 5 * N]
    f = (REAL + 1j * IMAG).reshape(M, N)
    # exp(-8π²U s²) with s² = q²/4
    terms = f * occ * np.exp(-8 * math.pi**2 * np.outer(q2 / 4, u)) * np.exp(2j * math.pi * h @ xyz.T)
    F = terms.sum(axis=1)
    return F.real, F.imag, vector[-1] * np.abs(F) ** 2


def test_values_against_numpy():
    real, imag, intensity, *_ = call(p1_structure_factors_dense, parameters())
    expected = reference(parameters())
    for got, want in zip((real, imag, intensity), expected):
        np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-11)


def test_dense_jvp_vjp_and_central_differences_agree():
    x = parameters()
    dense = call(p1_structure_factors_dense, x)
    d_real, d_imag, d_intensity = dense[3:]
    assert d_real.shape == d_imag.shape == d_intensity.shape == (P, M)
    step = 1e-6
    for p in range(P):
        up, down = x.copy(), x.copy()
        up[p] += step
        down[p] -= step
        numeric = [(u - d) / (2 * step) for u, d in zip(reference(up), reference(down))]
        for got, want in zip((d_real[p], d_imag[p], d_intensity[p]), numeric):
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6 * max(1.0, np.abs(want).max()))
    tangent = rng.normal(size=P)
    jvp = call(p1_structure_factors_jvp, x, tangent)
    assert len(jvp) == 6
    np.testing.assert_allclose(jvp[3], tangent @ d_real, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(jvp[5], tangent @ d_intensity, rtol=1e-10, atol=1e-8)
    weights = rng.normal(size=M)
    vjp = call(p1_structure_factors_vjp, x, weights)
    assert len(vjp) == 4 and vjp[3].shape == (P,)
    np.testing.assert_allclose(vjp[3], d_intensity @ weights, rtol=1e-10, atol=1e-8)


def test_zero_reflections_and_zero_sites():
    empty = np.zeros(0)
    dense = p1_structure_factors_dense(np.zeros(0, np.int64), XYZ, OCC, U, empty, empty, *CELL, 1.0)
    assert [a.shape for a in dense] == [(0,), (0,), (0,), (P, 0), (P, 0), (P, 0)]
    vjp = p1_structure_factors_vjp(np.zeros(0, np.int64), XYZ, OCC, U, empty, empty, *CELL, 1.0, empty)
    np.testing.assert_array_equal(vjp[3], np.zeros(P))
    dense = p1_structure_factors_dense(HKL, empty, empty, empty, empty, empty, *CELL, 1.0)
    assert dense[3].shape == (7, M)
    assert not np.any(dense[2]) and not np.any(dense[5])


def test_single_site_at_the_origin():
    ones, zeros = np.ones(M), np.zeros(M)
    real, imag, intensity, _, _, d_intensity = p1_structure_factors_dense(
        HKL, np.zeros(3), np.ones(1), np.zeros(1), ones, zeros, *CELL, 2.5
    )
    np.testing.assert_allclose(real, 1.0)
    np.testing.assert_allclose(intensity, 2.5)
    np.testing.assert_allclose(d_intensity[-1], 1.0)


ERRORS = [
    (dict(occupancy=-OCC), "P1 occupancy, U_iso, and scale must be non-negative"),
    (dict(occupancy=OCC[:2]), "P1 site arrays must have equal length"),
    (dict(scattering_real_flat=REAL[:-1]), "P1 scattering arrays must have reflection_count * site_count elements"),
    (dict(u_iso_angstrom2=np.array([0.01, np.nan, 0.01])), "P1 inputs must contain only finite values"),
    (dict(fractional_xyz_flat=np.zeros(7)), "flattened fractional_xyz length must be divisible by three"),
    (dict(fractional_xyz_flat=np.zeros(18)[::2]), "fractional_xyz must be a contiguous one-dimensional array"),
    (dict(scattering_real_flat=np.zeros(2 * M * N)[::2]), "scattering_real must be a contiguous one-dimensional array"),
    (dict(scattering_imag_flat=np.zeros(2 * M * N)[::2]), "scattering_imag must be a contiguous one-dimensional array"),
    (dict(occupancy=np.ones(6)[::2]), "occupancy must be a contiguous one-dimensional array"),
    (dict(gamma_deg=180.0), "unit-cell angles must lie strictly within (0, 180) degrees"),
    (dict(hkl_flat=np.array([1, 0], dtype=np.int64)), "flattened hkl length must be divisible by three"),
]


@pytest.mark.parametrize("changes, message", ERRORS)
def test_errors(changes, message):
    kwargs = dict(
        hkl_flat=HKL, fractional_xyz_flat=XYZ, occupancy=OCC, u_iso_angstrom2=U, scattering_real_flat=REAL,
        scattering_imag_flat=IMAG, a_angstrom=CELL[0], b_angstrom=CELL[1], c_angstrom=CELL[2],
        alpha_deg=CELL[3], beta_deg=CELL[4], gamma_deg=CELL[5], scale=SCALE,
    )
    kwargs.update(changes)
    with pytest.raises(ValueError) as error:
        p1_structure_factors_dense(**kwargs)
    assert str(error.value) == message


def test_product_length_errors():
    with pytest.raises(ValueError, match="^P1 tangent length must equal the parameter count$"):
        call(p1_structure_factors_jvp, parameters(), np.zeros(P - 1))
    with pytest.raises(ValueError, match="^P1 reverse weights must match the reflection count$"):
        call(p1_structure_factors_vjp, parameters(), np.zeros(M + 1))
    with pytest.raises(ValueError, match="^tangent must be a contiguous one-dimensional array$"):
        call(p1_structure_factors_jvp, parameters(), np.zeros(2 * P)[::2])
