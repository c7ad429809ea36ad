"""cw_profile_parameters and tof_profile_parameters by hand and their errors."""

import math

import numpy as np
import pytest

from velkarinth._core import cw_profile_parameters, tof_profile_parameters

CW = (1.5406, 0.01, -0.005, 0.003, 0.02, 0.01)
TOF = dict(zero=3.0, difc=5000.0, difa=-1.5, difb=0.8, alpha=0.6, beta0=0.03, beta1=0.004, betaq=0.001,
           sigma0=9.0, sigma1=40.0, sigma2=2.0, sigmaq=1.0, x=1.5, y=0.7, z=0.3)


def test_cw_by_hand():
    two_theta = np.array([20.0, 60.0, 120.0])
    variance, g, l, h, eta, dg, dl, dpos = cw_profile_parameters(two_theta, *CW)
    _, u, v, w, x, y = CW
    t = np.tan(np.radians(two_theta / 2))
    c = np.cos(np.radians(two_theta / 2))
    np.testing.assert_allclose(variance, u * t**2 + v * t + w, rtol=1e-14)
    np.testing.assert_allclose(g, 2.3548200450309493 * np.sqrt(variance), rtol=1e-14)
    np.testing.assert_allclose(l, x / c + y * t, rtol=1e-14)
    assert dg.shape == dl.shape == (3, 5) and dpos.shape == (3, 2)
    np.testing.assert_allclose(dl[:, 3:], np.column_stack([1 / c, t]), rtol=1e-14)
    step = 1e-6
    numeric = (cw_profile_parameters(two_theta + step, *CW)[1] - cw_profile_parameters(two_theta - step, *CW)[1]) / (2 * step)
    np.testing.assert_allclose(dpos[:, 0], numeric, rtol=1e-6)


def test_cw_without_lorentzian_width():
    _, g, l, h, eta, *_ = cw_profile_parameters(np.array([40.0]), 1.54, 0.01, 0.0, 0.01, 0.0, 0.0)
    assert l[0] == 0.0 and eta[0] == pytest.approx(0.0, abs=1e-15) and h[0] == pytest.approx(g[0], rel=1e-12)


def test_cw_empty_and_errors():
    shapes = [a.shape for a in cw_profile_parameters(np.zeros(0), *CW)]
    assert shapes == [(0,)] * 5 + [(0, 5), (0, 5), (0, 2)]
    cases = [
        ((np.zeros(0), 0.0, *CW[1:]), "wavelength must be positive and finite"),
        ((np.zeros(0), 1.54, 0.01, 0.0, math.nan, 0.0, 0.0), "instrument parameter W must be finite"),
        ((np.array([180.0]), *CW), "two_theta must be finite and within (0, 180) degrees"),
        ((np.array([0.0]), *CW), "two_theta must be finite and within (0, 180) degrees"),
        ((np.array([30.0]), 1.54, 0.0, 0.0, 0.0, 0.1, 0.1), "derived Gaussian variance must be positive and finite"),
        ((np.zeros(4)[::2], *CW), "two_theta_deg must be a contiguous one-dimensional array"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as error:
            cw_profile_parameters(*args)
        assert str(error.value) == message


def tof(d, **changes):
    values = dict(TOF, **changes)
    return tof_profile_parameters(np.asarray(d, dtype=float), *values.values())


def test_tof_by_hand():
    d = np.array([0.8, 1.0, 2.5])
    position, alpha, beta, variance, g, l, h, eta = tof(d)
    p = TOF
    np.testing.assert_allclose(position, p["zero"] + p["difc"] * d + p["difa"] * d**2 + p["difb"] / d, rtol=1e-14)
    np.testing.assert_allclose(alpha, p["alpha"] / d, rtol=1e-14)
    np.testing.assert_allclose(beta, p["beta0"] + p["beta1"] / d**4 + p["betaq"] / d**2, rtol=1e-14)
    np.testing.assert_allclose(variance, p["sigma0"] + p["sigma1"] * d**2 + p["sigma2"] * d**4 + p["sigmaq"] * d, rtol=1e-14)
    np.testing.assert_allclose(l, p["x"] * d + p["y"] * d**2 + p["z"], rtol=1e-14)
    assert position[1] == pytest.approx(p["zero"] + p["difc"] + p["difa"] + p["difb"], rel=1e-15)
    assert alpha[1] == p["alpha"]


def test_tof_empty_and_errors():
    assert [a.shape for a in tof([], difc=0.0)] == [(0,)] * 8
    cases = [
        (dict(sigma1=math.nan), [0.0], "TOF coefficients must be finite"),
        ({}, [0.0], "d-spacing must be positive and finite"),
        (dict(alpha=0.0), [1.0], "TOF alpha must be positive and finite"),
        (dict(difc=0.0), [1.0], "difC must be positive"),
        (dict(sigma0=0.0, sigma1=0.0, sigma2=0.0, sigmaq=0.0, x=0.0, y=0.0, z=0.0), [1.0], "derived TOF Gaussian variance must be positive and finite"),
    ]
    for changes, d, message in cases:
        with pytest.raises(ValueError) as error:
            tof(d, **changes)
        assert str(error.value) == message
