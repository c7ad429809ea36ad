"""_StructuralSpectrum: PbSO4 under Cu Kα1/Kα2 against its phase at each
wavelength, the derivative products, the construction rules and errors."""

import numpy as np
import pytest

from structural_support import CU_KA1, CU_KA2, Pbso4, neutral_contributions, pattern_call, phase_call
from velkarinth._core import _ExecutionPolicy, _StructuralSpectrum

WAVELENGTHS = np.array([CU_KA1, CU_KA2])


@pytest.fixture(scope="module")
def setup():
    return Pbso4()


def spectrum(setup, wavelengths=WAVELENGTHS, intensities=(2.0, 1.0), components=None, policy=None, **changes):
    components = len(wavelengths) if components is None else components
    arguments = dict(neutral_contributions(len(setup.hkl), components), parameter_count=0)
    arguments.update(changes)
    return _StructuralSpectrum(
        setup.phase, np.asarray(wavelengths, dtype=float), np.asarray(intensities, dtype=float),
        **arguments, execution=policy or setup.policy,
    )


def test_kalpha_doublet_is_the_weighted_sum_of_the_phase(setup):
    doublet = spectrum(setup)
    assert doublet.component_count == 2 and doublet.reflection_count == 2 * setup.phase.reflection_count
    (values, starts, offsets, local, global_rows), reflections = doublet.calculate(**pattern_call(setup))
    first = setup.phase.calculate(**phase_call(setup, wavelength_angstrom=CU_KA1))
    second = setup.phase.calculate(**phase_call(setup, wavelength_angstrom=CU_KA2))
    expected = 2 / 3 * first[0][0] + 1 / 3 * second[0][0]
    np.testing.assert_allclose(values, expected, rtol=1e-12, atol=1e-12 * expected.max())
    n = setup.phase.reflection_count
    assert all(r.shape == (2 * n,) for r in reflections)
    np.testing.assert_allclose(reflections[7][:n], first[1][7], rtol=1e-15)
    np.testing.assert_allclose(reflections[7][n:], second[1][7], rtol=1e-15)
    np.testing.assert_allclose(reflections[3][:n], 2 / 3 * first[1][3], rtol=1e-12)
    # The wavelength row is gone: U, V, W, X, Y, zero shift.
    assert global_rows.shape == (6, len(setup.x))
    np.testing.assert_allclose(global_rows[5], 2 / 3 * first[0][4][6] + 1 / 3 * second[0][4][6],
                               atol=1e-12 * abs(global_rows[5]).max())
    assert offsets.shape == (2 * n + 1,) and offsets[n + 1] > offsets[n]


def test_strongest_reflections_appear_where_the_list_puts_them(setup):
    (values, *_), reflections = spectrum(setup).calculate(**pattern_call(setup))
    n = setup.phase.reflection_count
    strongest = np.argsort(reflections[3][:n])[-3:]
    for i in strongest:
        position = reflections[7][i]
        window = (setup.x > position - 0.1) & (setup.x < position + 0.1)
        local_peak = setup.x[window][np.argmax(values[window])]
        assert abs(local_peak - position) < 0.02


def test_linearize_against_central_differences_and_products(setup):
    doublet = spectrum(setup)
    call = pattern_call(setup)
    (_, _), jacobian = doublet.linearize(**call)
    vector, s = setup.parameters
    assert jacobian.shape == (5 * s + 7, len(setup.x))
    for row, step in {1: 1e-5, 6: 1e-6, 6 + 4 * s + 2: 1e-6, 6 + 5 * s: 1e-6}.items():
        up, down = vector.copy(), vector.copy()
        up[row] += step
        down[row] -= step
        plus = spectrum_at(setup, up).calculate(**call)[0][0]
        minus = spectrum_at(setup, down).calculate(**call)[0][0]
        difference = (plus - minus) / (2 * step)
        mismatched = np.abs(jacobian[row] - difference) > 2e-4 * np.abs(difference).max()
        assert mismatched.sum() <= 3, row
    rng = np.random.default_rng(3)
    tangent = rng.normal(size=jacobian.shape[0])
    _, pattern_tangent, intensity_tangent, position_tangent = doublet.jvp(tangent, **call)
    np.testing.assert_allclose(pattern_tangent, jacobian.T @ tangent, atol=1e-10 * abs(jacobian.T @ tangent).max())
    assert intensity_tangent.shape == position_tangent.shape == (doublet.reflection_count,)
    weights = rng.normal(size=len(setup.x))
    _, gradient = doublet.vjp(weights, **call)
    np.testing.assert_allclose(gradient, jacobian @ weights, rtol=1e-9, atol=1e-9 * abs(jacobian @ weights).max())


def spectrum_at(setup, vector):
    phase = setup.phase_at(vector)
    return _StructuralSpectrum(phase, WAVELENGTHS, np.array([2.0, 1.0]),
                               **neutral_contributions(len(setup.hkl), 2), parameter_count=0,
                               execution=setup.policy)


def test_identical_bits_for_one_and_many_workers(setup):
    call = pattern_call(setup)
    one = spectrum(setup, policy=_ExecutionPolicy(1, 1)).linearize(**call)
    many = spectrum(setup, policy=_ExecutionPolicy(None, 1)).linearize(**call)
    assert one[1].tobytes() == many[1].tobytes()
    assert one[0][0][0].tobytes() == many[0][0][0].tobytes()


@pytest.mark.parametrize(
    "wavelengths, intensities, components, message",
    [
        ([], [], 0, "at least one wavelength component is required"),
        ([CU_KA1, CU_KA2], [1.0, 0.5, 0.1], 2,
         "wavelength and relative-intensity arrays must have the same component count"),
        ([CU_KA1, 0.0], [1.0, 0.5], 2, "component wavelengths must be positive and finite"),
        ([CU_KA1, CU_KA2], [0.0, 1.0], 2,
         "component relative intensities must be finite and non-negative, with a positive reference component"),
        ([CU_KA1, CU_KA2], [1.0, np.nan], 2,
         "component relative intensities must be finite and non-negative, with a positive reference component"),
    ],
)
def test_construction_errors(setup, wavelengths, intensities, components, message):
    with pytest.raises(ValueError) as error:
        spectrum(setup, wavelengths, intensities, components)
    assert str(error.value) == message


def test_contribution_lengths_are_checked_against_the_components(setup):
    n = setup.phase.reflection_count
    with pytest.raises(ValueError) as error:
        spectrum(setup, [CU_KA1, CU_KA2], [1.0, 0.5, 0.1], components=3)
    assert str(error.value) == f"gaussian_variance_deg2 must contain {2 * n} flattened component values"
    with pytest.raises(ValueError) as error:
        spectrum(setup, d_lorentzian_fwhm_d_parameters=np.zeros(1))
    assert str(error.value) == "d_lorentzian_fwhm_d_parameters must contain 0 flattened component values"
    spectrum(setup, intensities=(1.0, 0.0))


def test_component_contribution_values_are_checked_per_component(setup):
    # C = 2 components, n reflections, P = 1: a NaN in component 1 at
    # reflection 1 of the intensity-multiplier derivatives.
    n = setup.phase.reflection_count
    parameters = {name: np.zeros(2 * n) for name in ("d_gaussian_variance_d_parameters",
                                                     "d_lorentzian_fwhm_d_parameters",
                                                     "d_intensity_multiplier_d_parameters")}
    parameters["d_intensity_multiplier_d_parameters"][n + 1] = np.nan
    with pytest.raises(ValueError) as error:
        spectrum(setup, parameter_count=1, **parameters)
    assert str(error.value) == "provider parameter 0, reflection 1 has an invalid d_intensity_multiplier_d_parameters derivative"


def test_call_errors(setup):
    doublet = spectrum(setup)
    with pytest.raises(ValueError) as error:
        doublet.calculate(**pattern_call(setup, displace_y_micrometre=1.0))
    assert str(error.value) == "one complete Bragg-Brentano or Debye-Scherrer geometry is required"
    with pytest.raises(ValueError) as error:
        doublet.calculate(**pattern_call(setup, fcj_detector_over_radius=0.01))
    assert str(error.value) == "FCJ sample and detector ratios must be provided together"
    with pytest.raises(ValueError) as error:
        doublet.jvp(np.zeros(64)[::2], **pattern_call(setup, x_deg=np.repeat(setup.x, 2)[::2]))
    assert str(error.value) == "tangent must be a contiguous one-dimensional array"
    with pytest.raises(ValueError) as error:
        doublet.jvp(np.zeros(5 * 5 + 6), **pattern_call(setup))
    assert str(error.value) == "structure-factor tangent length must equal the parameter count"
    with pytest.raises(ValueError) as error:
        doublet.jvp(np.zeros(0), **pattern_call(setup))
    assert str(error.value) == "wavelength component result layouts must match"
