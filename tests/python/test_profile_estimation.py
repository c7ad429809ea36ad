"""_estimate_effective_profile on a noise-free cubic pattern written by
accumulate_cw with known widths (Cu Kα1): recovery of U, V, W, the result
dictionary, its signature, the order of its argument checks, and array
layouts."""

import inspect
import math

import numpy as np
import pytest

import velkarinth._core as core

LAMBDA = 1.5405929  # Cu Kα1, Å
TRUTH = dict(u_deg2=0.004, v_deg2=-0.003, w_deg2=0.002, x_width_deg=0.01, y_width_deg=0.005)
NAMES = [
    "x_deg", "observed_y", "uncertainty", "mask", "background_y", "wavelength_angstrom", "u_deg2", "v_deg2",
    "w_deg2", "x_width_deg", "y_width_deg", "phase_id", "phase_name", "reflection_ids", "hkl",
    "d_spacing_angstrom", "two_theta_deg", "integrated_intensity", "phase_scale", "mode",
    "minimum_relative_rwp_improvement", "minimum_absolute_rwp_improvement", "maximum_absolute_correlation",
    "max_iterations", "min_iterations", "intensity_tolerance", "rwp_tolerance", "redistribution_damping",
    "minimum_calculated", "initial_intensity_floor", "use_uncertainty", "profile_damping",
    "max_scaled_parameter_step", "max_profile_backtracks", "unresolved_correlation", "diagnose_rank_deficiency",
    "support_fwhm", "execution",
]
KEYS = [
    "wavelength_angstrom", "u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg", "active_parameters", "rwp", "rp",
    "chi_square", "termination_reason", "warnings", "calculated_y", "integrated_intensity", "stages",
]


def cubic_reflections(a=4.2, low=25.0, high=115.0):
    """Primitive cubic families (h ≥ k ≥ l ≥ 0) between two angles, by 2θ."""
    rows = []
    for h in range(1, 9):
        for k in range(h + 1):
            for l in range(k + 1):
                d = a / math.sqrt(h * h + k * k + l * l)
                if LAMBDA / (2 * d) < 1:
                    two_theta = 2 * math.degrees(math.asin(LAMBDA / (2 * d)))
                    if low <= two_theta <= high:
                        rows.append((two_theta, d, (h, k, l)))
    rows.sort()
    return (np.array([r[2] for r in rows], dtype=np.int64), np.array([r[1] for r in rows]),
            np.array([r[0] for r in rows]))


HKL, D, TWO_THETA = cubic_reflections()
X = np.arange(20.0, 120.0, 0.02)
INTENSITIES = 1000.0 / (1.0 + 0.2 * np.arange(len(D)))
OBSERVED = core.accumulate_cw(X, TWO_THETA, INTENSITIES, LAMBDA, *TRUTH.values(), 20.0)[0] + 10.0


def arguments(**changes):
    values = dict(
        x_deg=X, observed_y=OBSERVED, uncertainty=np.sqrt(OBSERVED), mask=None, background_y=np.full(X.size, 10.0),
        wavelength_angstrom=LAMBDA, **dict(TRUTH, w_deg2=TRUTH["w_deg2"] * 1.5), phase_id="cubic",
        phase_name="cubic test phase", reflection_ids=[f"hkl:{h},{k},{l}" for h, k, l in HKL], hkl=HKL,
        d_spacing_angstrom=D, two_theta_deg=TWO_THETA, integrated_intensity=np.zeros(D.size), phase_scale=1.0,
        mode="uvw", minimum_relative_rwp_improvement=0.0, minimum_absolute_rwp_improvement=0.0,
        maximum_absolute_correlation=0.999, max_iterations=40, min_iterations=2, intensity_tolerance=1e-8,
        rwp_tolerance=1e-10, redistribution_damping=1.0, minimum_calculated=1e-15, initial_intensity_floor=1e-12,
        use_uncertainty=True, profile_damping=1e-10, max_scaled_parameter_step=0.25, max_profile_backtracks=8,
        unresolved_correlation=0.99, diagnose_rank_deficiency=False, support_fwhm=20.0,
        execution=core._ExecutionPolicy(1, 1),
    )
    values.update(changes)
    return values


def test_signature_lists_the_38_names():
    assert list(inspect.signature(core._estimate_effective_profile).parameters) == NAMES
    # The text signature and nothing else.
    assert core._estimate_effective_profile.__doc__ is None


def test_uvw_mode_recovers_the_widths():
    result = core._estimate_effective_profile(**arguments())
    assert list(result) == KEYS
    for name in ("u_deg2", "v_deg2", "w_deg2"):
        assert result[name] == pytest.approx(TRUTH[name], rel=0.005)
    assert result["wavelength_angstrom"] == LAMBDA
    assert (result["x_deg"], result["y_deg"]) == (TRUTH["x_width_deg"], TRUTH["y_width_deg"])
    assert result["active_parameters"] == ["u_deg2", "v_deg2", "w_deg2"]
    assert result["termination_reason"] == "converged"
    assert len(result["warnings"]) == 2
    for key in ("calculated_y", "integrated_intensity"):
        assert type(result[key]) is np.ndarray and result[key].dtype == np.float64
    assert result["calculated_y"].shape == X.shape and result["integrated_intensity"].shape == D.shape
    # Families of one d-spacing (300 and 221) share their summed intensity.
    groups = np.unique(D.round(12), return_inverse=True)[1]
    np.testing.assert_allclose(np.bincount(groups, result["integrated_intensity"]),
                               np.bincount(groups, INTENSITIES), rtol=1e-6)
    stages = result["stages"]
    assert [stage["kind"] for stage in stages] == ["w", "uvw"]
    assert all(list(stage) == ["kind", "instrument_parameters", "accepted", "decision", "rwp",
                               "maximum_absolute_correlation"] for stage in stages)
    assert stages[1]["instrument_parameters"] == ["u_deg2", "v_deg2", "w_deg2"]
    assert all(stage["accepted"] is True for stage in stages)
    assert type(stages[1]["maximum_absolute_correlation"]) is float
    assert result["rwp"] == stages[-1]["rwp"]


def test_column_major_hkl_gives_the_c_order_result():
    fortran = np.asfortranarray(HKL)
    assert not fortran.flags.c_contiguous
    base = core._estimate_effective_profile(**arguments(mode="w_only", max_iterations=3))
    other = core._estimate_effective_profile(**arguments(mode="w_only", max_iterations=3, hkl=fortran))
    assert base["w_deg2"] == other["w_deg2"]
    np.testing.assert_array_equal(base["calculated_y"], other["calculated_y"])


@pytest.mark.parametrize(
    "changes, error, message",
    [
        # The mode is checked before any array is copied.
        (dict(mode="UVW", x_deg=np.repeat(X, 2)[::2]), ValueError,
         "mode must be 'w_only', 'uvw', 'uvwxy', or 'automatic'"),
        (dict(mode="uvw "), ValueError, "mode must be 'w_only', 'uvw', 'uvwxy', or 'automatic'"),
        (dict(x_deg=np.repeat(X, 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(integrated_intensity=np.zeros(2 * D.size)[::2]), TypeError, "The given array is not contiguous"),
        (dict(hkl=np.zeros((D.size, 4), dtype=np.int64)), ValueError, "hkl must have shape (n, 3)"),
        (dict(hkl=np.full((D.size, 3), 2**31, dtype=np.int64)), ValueError, "hkl exceeds int32"),
        (dict(hkl=HKL.ravel()), TypeError,
         f"argument 'hkl': expected a two-dimensional int64 array, got int64 with shape ({HKL.size},)"),
        (dict(hkl=HKL.astype(np.int32)), TypeError,
         f"argument 'hkl': expected a two-dimensional int64 array, got int32 with shape ({D.size}, 3)"),
        (dict(mask=np.ones(X.size, dtype=np.int64)), TypeError,
         f"argument 'mask': expected a one-dimensional bool array, got int64 with shape ({X.size},)"),
        (dict(reflection_ids="hkl:1,0,0"), TypeError,
         "argument 'reflection_ids': 'str' object cannot be cast as 'Sequence'"),
        (dict(max_iterations=-1), OverflowError, None),
        (dict(phase_id=" cubic"), ValueError,
         "phase_id must be non-empty, trimmed, and contain neither '/' nor control characters"),
        (dict(observed_y=OBSERVED[:-1]), ValueError, None),
        (dict(profile_damping=-1.0), ValueError, "profile_damping must be non-negative and finite"),
        (dict(max_scaled_parameter_step=0.0), ValueError, "max_scaled_parameter_step must be positive and finite"),
        (dict(maximum_absolute_correlation=1.0), ValueError,
         "invalid options: maximum_absolute_correlation must lie in [0, 1)"),
    ],
)
def test_checks_in_order(changes, error, message):
    with pytest.raises(error) as raised:
        core._estimate_effective_profile(**arguments(**changes))
    if message is not None:
        assert str(raised.value) == message


def test_optional_arrays_and_profile_controls_reach_the_estimator():
    result = core._estimate_effective_profile(
        **arguments(mode="w_only", uncertainty=None, mask=np.ones(X.size, dtype=bool), max_profile_backtracks=0,
                    max_scaled_parameter_step=1e-6))
    # A step bounded to 1e-6 of the scaled W cannot reach the truth from 1.5 W.
    assert result["w_deg2"] > 1.4 * TRUTH["w_deg2"]
    assert [stage["kind"] for stage in result["stages"]] == ["w"]
