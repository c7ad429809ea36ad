"""profile: the fixed-eta pseudo-Voigt against NumPy, finite differences and
its errors."""

import math

import numpy as np
import pytest

from velkarinth._core import profile

H = 0.7


def gaussian(x, h):
    return 2 * math.sqrt(math.log(2) / math.pi) / h * np.exp(-4 * math.log(2) * (x / h) ** 2)


def lorentzian(x, h):
    return 2 / (math.pi * h) / (1 + 4 * (x / h) ** 2)


def test_pure_shapes_and_the_peak_value():
    x = np.linspace(-3, 3, 61)
    np.testing.assert_allclose(profile(x, H, 0.0)[0], gaussian(x, H), rtol=1e-14)
    np.testing.assert_allclose(profile(x, H, 1.0)[0], lorentzian(x, H), rtol=1e-14)
    value, d_delta, _, _ = profile(np.zeros(1), H, 0.3)
    assert value[0] == pytest.approx(0.7 * 0.9394372786996513 / H + 0.3 * 2 / (math.pi * H), rel=1e-15)
    assert d_delta[0] == 0.0


def test_unit_area():
    x = np.linspace(-400, 400, 800001)
    value = profile(x, H, 0.4)[0]
    area = float(np.sum((value[1:] + value[:-1]) / 2 * np.diff(x)))
    assert area == pytest.approx(1.0, abs=2e-3)  # the Lorentzian tail beyond ±400


def test_derivatives_against_central_differences():
    x = np.linspace(-2, 2, 41)
    eta = 0.35
    value, d_delta, d_fwhm, d_eta = profile(x, H, eta)
    step = 1e-6
    np.testing.assert_allclose(d_delta, (profile(x + step, H, eta)[0] - profile(x - step, H, eta)[0]) / (2 * step), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(d_fwhm, (profile(x, H + step, eta)[0] - profile(x, H - step, eta)[0]) / (2 * step), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(d_eta, (profile(x, H, eta + step)[0] - profile(x, H, eta - step)[0]) / (2 * step), rtol=1e-6, atol=1e-9)


def test_empty_coordinates():
    results = profile(np.zeros(0), H, 0.5)
    assert len(results) == 4
    assert all(r.shape == (0,) and r.dtype == np.float64 for r in results)


@pytest.mark.parametrize(
    "delta, fwhm, eta, message",
    [
        (np.zeros(0), 0.0, 0.5, "fwhm must be positive and finite"),
        (np.zeros(0), -1.0, 0.5, "fwhm must be positive and finite"),
        (np.zeros(0), math.inf, 0.5, "fwhm must be positive and finite"),
        (np.zeros(3), 1.0, 1.5, "eta must be finite and within [0, 1]"),
        (np.zeros(3), 1.0, -0.1, "eta must be finite and within [0, 1]"),
        (np.zeros(3), 1.0, math.nan, "eta must be finite and within [0, 1]"),
        (np.array([0.0, 1.0, math.nan, 2.0]), 1.0, 0.5, "delta must contain only finite values"),
        (np.array([0.0, math.nan, 1.0, 2.0])[::2], 1.0, 0.5, "delta must be a contiguous one-dimensional array"),
    ],
)
def test_errors(delta, fwhm, eta, message):
    with pytest.raises(ValueError) as error:
        profile(delta, fwhm, eta)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((np.zeros(2),), {}, "profile() missing 2 required positional arguments: 'fwhm' and 'eta'"),
        ((np.zeros(2), 1.0, 0.5, 1.0), {}, "profile() takes 3 positional arguments but 4 were given"),
        ((np.zeros(2), 1.0, 0.5), {"width": 1.0}, "profile() got an unexpected keyword argument 'width'"),
        ((np.zeros(2), 1.0, 0.5), {"fwhm": 1.0}, "profile() got multiple values for argument 'fwhm'"),
    ],
)
def test_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        profile(*args, **kwargs)
    assert str(error.value) == message
