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


from velkarinth._core import profile_fcj, profile_tch, profile_tof, tch_shape_from_fwhm  # noqa: E402


def central(f, x, step=1e-6):
    return (f(x + step) - f(x - step)) / (2 * step)


def test_tch_shape_limits_and_errors():
    shape = tch_shape_from_fwhm(0.3, 0.0)
    assert len(shape) == 6 and all(type(v) is float for v in shape)
    assert shape[0] == pytest.approx(0.3, rel=1e-12) and shape[1] == pytest.approx(0.0, abs=1e-12)
    for call in (lambda: tch_shape_from_fwhm(0.0, 0.0), lambda: profile_tch(np.zeros(2), 0.0, 0.0)):
        with pytest.raises(ValueError, match="^at least one component FWHM must be positive$"):
            call()


def test_profile_tch_matches_profile_and_differences():
    x = np.linspace(-1, 1, 21)
    g, l = 0.3, 0.2
    h, eta = tch_shape_from_fwhm(g, l)[:2]
    value, d_delta, d_g, d_l = profile_tch(x, g, l)
    np.testing.assert_allclose(value, profile(x, h, eta)[0], rtol=1e-13)
    np.testing.assert_allclose(d_delta, central(lambda t: profile_tch(t, g, l)[0], x), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(d_g, central(lambda t: profile_tch(x, t, l)[0], g), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(d_l, central(lambda t: profile_tch(x, g, t)[0], l), rtol=1e-6, atol=1e-8)


def test_profile_fcj_without_axial_divergence_is_the_tch_peak():
    x = np.linspace(29, 31, 41)
    fcj = profile_fcj(x, 30.0, 0.1, 0.05, 0.0, 0.0, False)
    tch = profile_tch(x - 30.0, 0.1, 0.05)
    np.testing.assert_allclose(fcj[0], tch[0], rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(fcj[1], -tch[1], rtol=1e-12, atol=1e-12)
    assert not fcj[4].any() and not fcj[5].any()
    asymmetric = profile_fcj(x, 30.0, 0.1, 0.05, 0.02, 0.03, np.bool_(True))
    assert len(asymmetric) == 6


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: profile_fcj(np.zeros(1), 180.0, 0.1, 0.05, 0.0, 0.0, False), ValueError, "FCJ position must be finite and within (0, 180) degrees"),
        (lambda: profile_fcj(np.zeros(1), 30.0, 0.1, 0.05, -0.1, 0.0, False), ValueError, "FCJ axial ratios must be non-negative and finite"),
        (lambda: profile_fcj(np.array([np.nan]), 30.0, 0.1, 0.05, 0.0, 0.0, False), ValueError, "x_deg must contain only finite values"),
        (lambda: profile_fcj(np.zeros(1), 30.0, 0.1, 0.05, 0.0, 0.0, 1), TypeError, "argument 'fast_fcj': 'int' object cannot be cast as 'bool'"),
        (lambda: profile_tof(np.zeros(0), math.inf, 0.1, 0.05, 5.0, 3.0, 10.0), ValueError, "TOF coordinates and position must be finite"),
        (lambda: profile_tof(np.zeros(1), 1.0, 0.0, 0.05, 5.0, 3.0, 10.0), ValueError, "TOF alpha must be positive and finite"),
        (lambda: profile_tof(np.zeros(1), 1.0, 0.1, 0.05, 5.0, 3.0, 0.0), ValueError, "tail_log must be positive and finite"),
        (lambda: profile_tof(np.zeros(4)[::2], 1.0, 0.1, 0.05, 5.0, 3.0, 10.0), ValueError, "x_us must be a contiguous one-dimensional array"),
    ],
)
def test_shape_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_profile_tof_position_derivative():
    x = np.linspace(7950, 8100, 31)
    args = (0.1, 0.05, 5.0, 3.0, 10.0)
    value, d_position, *_ = profile_tof(x, 8000.0, *args)
    assert len(profile_tof(x, 8000.0, *args)) == 6
    np.testing.assert_allclose(d_position, central(lambda p: profile_tof(x, p, *args)[0], 8000.0, 1e-4), rtol=1e-5, atol=1e-9)
