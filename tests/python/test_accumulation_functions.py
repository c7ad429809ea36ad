"""Accumulation functions and the background smoother: areas, derivatives
against central differences, worker-count independence, and errors."""

import math

import numpy as np
import pytest

import velkarinth._core as core

X = np.linspace(10.0, 40.0, 3001)
POSITIONS = np.array([15.0, 22.5, 30.0])
INTENSITIES = np.array([100.0, 40.0, 70.0])
FWHMS = np.array([0.15, 0.2, 0.25])
ETAS = np.array([0.2, 0.5, 0.8])
CW = (1.5406, 0.01, -0.005, 0.004, 0.02, 0.01)
TOF = (3.0, 5000.0, -1.5, 0.8, 0.6, 0.03, 0.004, 0.001, 9.0, 40.0, 2.0, 1.0, 1.5, 0.7, 0.3)
T = np.linspace(3000.0, 16000.0, 6001)


def area(values, x):
    return float(np.sum((values[1:] + values[:-1]) / 2 * np.diff(x)))


def window_columns(result, peak, column):
    """The local derivative column of one peak as a full-grid vector."""
    values, starts, offsets, local, _ = result
    out = np.zeros_like(values)
    rows = local[offsets[peak] : offsets[peak + 1], column]
    out[starts[peak] : starts[peak] + len(rows)] = rows
    return out


def test_accumulate_shapes_area_and_local_derivatives():
    result = core.accumulate(X, POSITIONS, INTENSITIES, FWHMS, ETAS, 40.0)
    values, starts, offsets, local, global_jacobian = result
    assert values.shape == X.shape and starts.dtype == offsets.dtype == np.int64
    assert local.shape == (offsets[-1], len(core.PARAMETER_ORDER)) and global_jacobian.shape == (0, len(X))
    # Lorentzian tails beyond ±40 FWHM are cut off: within 1 %.
    assert area(values, X) == pytest.approx(INTENSITIES.sum(), rel=1e-2)
    np.testing.assert_array_equal(core.accumulate_values(X, POSITIONS, INTENSITIES, FWHMS, ETAS, 40.0), values)
    step = 1e-6
    for peak in range(3):
        for column, array in [(1, POSITIONS), (2, FWHMS), (3, ETAS)]:
            up, down = array.copy(), array.copy()
            up[peak] += step
            down[peak] -= step
            args_up = [POSITIONS, INTENSITIES, FWHMS, ETAS]
            args_down = list(args_up)
            index = {1: 0, 2: 2, 3: 3}[column]
            args_up[index], args_down[index] = up, down
            numeric = (core.accumulate_values(X, *args_up, 40.0) - core.accumulate_values(X, *args_down, 40.0)) / (2 * step)
            # Inside the window, away from its ends (which move with the peak).
            start, stop = result[1][peak] + 1, result[1][peak] + result[2][peak + 1] - result[2][peak] - 1
            analytic = window_columns(result, peak, column)
            np.testing.assert_allclose(analytic[start:stop], numeric[start:stop], rtol=1e-4, atol=1e-5)


def test_accumulate_tch_rows_and_errors():
    result = core.accumulate_tch(X, POSITIONS, INTENSITIES, FWHMS, FWHMS / 2, 30.0)
    assert result[3].shape[1] == len(core.TCH_PARAMETER_ORDER)
    with pytest.raises(ValueError) as error:
        core.accumulate_tch(X, POSITIONS, INTENSITIES, np.array([0.1, 0.0, 0.1]), np.array([0.1, 0.0, 0.1]), 30.0)
    assert str(error.value) == "TCH peak 1 has invalid widths: at least one component FWHM must be positive"


def test_accumulate_cw_global_derivatives():
    two_theta = np.array([18.0, 27.0])
    intensities = np.array([50.0, 20.0])
    result = core.accumulate_cw(X, two_theta, intensities, *CW, 20.0)
    assert result[3].shape[1] == 2 and result[4].shape == (5, len(X))
    step = 1e-7
    for row in range(5):
        up, down = list(CW), list(CW)
        up[1 + row] += step
        down[1 + row] -= step
        numeric = (core.accumulate_cw(X, two_theta, intensities, *up, 20.0)[0]
                   - core.accumulate_cw(X, two_theta, intensities, *down, 20.0)[0]) / (2 * step)
        np.testing.assert_allclose(result[4][row], numeric, rtol=1e-4, atol=1e-4 * np.abs(numeric).max())


def test_one_fcj_component_equals_accumulate_cw_fcj():
    two_theta = np.array([18.0, 27.0])
    intensities = np.array([50.0, 20.0])
    fcj = core.accumulate_cw_fcj(X, two_theta, intensities, *CW, 0.01, 0.02, 20.0)
    components = core.accumulate_cw_components(
        X, two_theta, intensities, np.array([CW[0]]), np.array([1.0]), *CW, True, 0.01, 0.02, 20.0
    )
    assert fcj[4].shape == (7, len(X))
    for a, b in zip(fcj, components):
        np.testing.assert_array_equal(a, b)
    doublet = core.accumulate_cw_components(
        X, two_theta, intensities, np.array([1.5406, 1.5444]), np.array([2.0, 1.0]), *CW, False, 0.0, 0.0, 20.0
    )
    same = core.accumulate_cw_components(
        X, two_theta, intensities, np.array([1.5406, 1.5444]), np.array([1.0, 0.5]), *CW, False, 0.0, 0.0, 20.0
    )
    assert doublet[4].shape == (7, len(X))
    np.testing.assert_allclose(doublet[0], same[0], rtol=1e-14)


def test_accumulate_tof_is_the_same_for_every_worker_count():
    d = np.linspace(0.7, 2.9, 40)
    intensities = np.linspace(1.0, 5.0, 40)
    one = core.accumulate_tof(T, d, intensities, *TOF, 12.0, 12.0, core._ExecutionPolicy(1, 1))
    eight = core.accumulate_tof(T, d, intensities, *TOF, 12.0, 12.0, core._ExecutionPolicy(8, 1))
    assert one[3].shape[1] == 2 and one[4].shape == (15, len(T))
    for a, b in zip(one, eight):
        np.testing.assert_array_equal(a, b)
    empty = core.accumulate_tof(T, np.zeros(0), np.zeros(0), *TOF, 12.0, 0.0, core._ExecutionPolicy(1, 1))
    assert not empty[0].any() and not empty[4].any()
    with pytest.raises(ValueError, match="^tail_log must be positive and finite$"):
        core.accumulate_tof(T, d[:1], intensities[:1], *TOF, 12.0, 0.0, core._ExecutionPolicy(1, 1))
    with pytest.raises(TypeError, match="^argument 'execution': 'int' object cannot be cast as '_ExecutionPolicy'$"):
        core.accumulate_tof(T, d, intensities, *TOF, 12.0, 12.0, 1)


def test_accumulate_tof_checks_lengths_and_support_before_the_coefficients():
    bad = (math.nan,) + TOF[1:]
    policy = core._ExecutionPolicy(1, 1)
    for args, message in [
        ((np.ones(2), np.ones(1), *bad, 12.0, 12.0), "TOF reflection arrays must have equal length"),
        ((np.ones(1), np.ones(1), *bad, 0.0, 12.0), "support_fwhm must be positive and finite"),
        ((np.ones(1), np.ones(1), *bad, 12.0, 12.0), "TOF coefficients must be finite"),
    ]:
        with pytest.raises(ValueError) as error:
            core.accumulate_tof(T, *args, policy)
        assert str(error.value) == message


def test_empty_grid_and_empty_batch():
    values, starts, offsets, local, global_jacobian = core.accumulate(np.zeros(0), POSITIONS, INTENSITIES, FWHMS, ETAS, 5.0)
    assert values.shape == (0,) and global_jacobian.shape == (0, 0) and len(starts) == 3
    empty = np.zeros(0)
    values, starts, offsets, local, _ = core.accumulate(X, empty, empty, empty, empty, 5.0)
    assert not values.any() and len(starts) == 0 and list(offsets) == [0] and local.shape == (0, 4)
    cw = core.accumulate_cw(np.zeros(0), empty, empty, *CW, 5.0)
    assert cw[4].shape == (5, 0)


P, I, F, E = POSITIONS, INTENSITIES, FWHMS, ETAS
ERRORS = [
    (lambda: core.accumulate(np.array([0.0, 1.0, 1.0]), P, I, F, E, 5.0), "grid must be strictly increasing (violation at index 2)"),
    (lambda: core.accumulate(np.array([math.nan]), P, I, F, E, 0.0), "grid value at index 0 is not finite"),
    (lambda: core.accumulate(X, np.repeat(P, 2)[::2], I, F, E, 5.0), "positions must be a contiguous one-dimensional array"),
    (lambda: core.accumulate(X, P, I, np.repeat(F, 2)[::2], E, 5.0), "fwhms must be a contiguous one-dimensional array"),
    (lambda: core.accumulate(X, P, I, F, E, 0.0), "support_fwhm must be positive and finite"),
    (lambda: core.accumulate(np.array([1.0, 0.0]), P, I, F, E, 0.0), "grid must be strictly increasing (violation at index 1)"),
    (lambda: core.accumulate(X, P, I, F[:2], E[:2], 5.0), "positions, intensities, fwhms, and etas must have equal length"),
    (lambda: core.accumulate(X, P, I, F, np.array([0.1, 1.1, 0.1]), 5.0), "peak 1 has eta outside [0, 1]"),
    (lambda: core.accumulate_cw(X, P, I, 0.0, *CW[1:], 5.0), "invalid constant-wavelength instrument: wavelength must be positive and finite"),
    (lambda: core.accumulate_cw_fcj(X, P, I, 0.0, *CW[1:], 0.01, 0.01, 5.0), "invalid wavelength components: wavelength component 0 must be positive and finite"),
    (lambda: core.accumulate_cw(X, np.array([180.0]), np.ones(1), *CW, 5.0), "constant-wavelength reflection 0 is invalid: two_theta must be finite and within (0, 180) degrees"),
    (lambda: core.accumulate_cw_components(X, P, I, np.array([1.5406, 1.6]), np.array([0.0, 1.0]), *CW, False, 0.0, 0.0, 5.0), "reference component relative intensity must be positive"),
    (lambda: core.accumulate_cw_components(X, P, I, np.array([1.6]), np.array([1.0]), *CW, False, 0.0, 0.0, 5.0), "component zero wavelength must match the instrument reference wavelength"),
    (lambda: core.smooth_bruckner(np.zeros(0), 2, 1), "background input must not be empty"),
    (lambda: core.smooth_bruckner(np.array([1.0, math.inf]), 2, 1), "background input sample 1 must be finite"),
]


@pytest.mark.parametrize("call, message", ERRORS)
def test_errors(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


def test_smooth_bruckner_copies_short_inputs_and_lowers_peaks():
    y = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    for points, iterations in [(2, 0), (0, 3), (2, 3)]:  # len(y) <= 2w + 2 in the last case
        out = core.smooth_bruckner(y, points, iterations)
        np.testing.assert_array_equal(out, y)
        assert not np.shares_memory(out, y)
    spiky = np.ones(50)
    spiky[20] = 100.0
    smoothed = core.smooth_bruckner(spiky, 3, 5)
    assert smoothed[20] < 20 and spiky[20] == 100.0
    with pytest.raises(OverflowError):
        core.smooth_bruckner(y, -1, 1)


def contributions(n, parameters=0, **changes):
    arrays = dict(
        gaussian_variance_deg2=np.zeros(n), lorentzian_fwhm_deg=np.zeros(n), intensity_multiplier=np.ones(n),
        d_gaussian_variance_d_position=np.zeros(n), d_lorentzian_fwhm_d_position=np.zeros(n),
        d_intensity_multiplier_d_position=np.zeros(n), d_gaussian_variance_d_parameters=np.zeros(parameters * n),
        d_lorentzian_fwhm_d_parameters=np.zeros(parameters * n), d_intensity_multiplier_d_parameters=np.zeros(parameters * n),
    )
    arrays.update(changes)
    return arrays


def accumulate_contributions(two_theta, intensities, parameters=0, fcj=(None, None), tolerance=None, **changes):
    return core.accumulate_cw_contributions(
        X, two_theta, intensities, *CW, *contributions(len(two_theta), parameters, **changes).values(),
        parameters, 20.0, *fcj, False, tolerance,
    )


def test_contributions_neutral_rows_and_provider_derivatives():
    two_theta = np.array([18.0, 27.0])
    intensities = np.array([50.0, 20.0])
    neutral = accumulate_contributions(two_theta, intensities)
    assert neutral[4].shape == (5, len(X))
    plain = core.accumulate_cw(X, two_theta, intensities, *CW, 20.0)
    np.testing.assert_allclose(neutral[0], plain[0], rtol=1e-12, atol=1e-12)
    assert accumulate_contributions(two_theta, intensities, fcj=(0.01, 0.02))[4].shape == (7, len(X))
    # One provider parameter that adds to every Gaussian variance.
    added = 0.002
    result = accumulate_contributions(two_theta, intensities, 1, gaussian_variance_deg2=np.full(2, added),
                                      d_gaussian_variance_d_parameters=np.ones(2))
    assert result[4].shape == (6, len(X))
    step = 1e-7
    up = accumulate_contributions(two_theta, intensities, gaussian_variance_deg2=np.full(2, added + step))[0]
    down = accumulate_contributions(two_theta, intensities, gaussian_variance_deg2=np.full(2, added - step))[0]
    numeric = (up - down) / (2 * step)
    np.testing.assert_allclose(result[4][5], numeric, rtol=1e-4, atol=1e-4 * np.abs(numeric).max())


def test_contribution_errors():
    two_theta = np.array([18.0, 27.0])
    intensities = np.array([50.0, 20.0])
    nan_at_5 = np.zeros(6)
    nan_at_5[5] = math.nan
    cases = [
        (dict(parameters=3, d_lorentzian_fwhm_d_parameters=nan_at_5),
         "provider parameter 2, reflection 1 has an invalid d_lorentzian_fwhm_d_parameters derivative"),
        (dict(intensity_multiplier=np.array([-1.0, 1.0])), "reflection 0 has an invalid intensity_multiplier contribution"),
        (dict(lorentzian_fwhm_deg=np.zeros(3)), "lorentzian_fwhm_deg has an inconsistent length"),
        (dict(fcj=(0.01, None)), "FCJ sample and detector ratios must be provided together"),
        (dict(tolerance=0.5), "tail_area_tolerance must be finite and within [1e-8, 0.1]"),
        (dict(intensity_multiplier=np.array([1e200, 1.0]), big=True), "reflection 0 has an invalid effective_intensity contribution"),
    ]
    for changes, message in cases:
        big = changes.pop("big", False)
        with pytest.raises(ValueError) as error:
            accumulate_contributions(two_theta, np.array([1e200, 1.0]) if big else intensities, **changes)
        assert str(error.value) == message
    with pytest.raises(ValueError, match="^d_intensity_multiplier_d_position must be a contiguous one-dimensional array$"):
        accumulate_contributions(two_theta, intensities, d_intensity_multiplier_d_position=np.zeros(4)[::2])
