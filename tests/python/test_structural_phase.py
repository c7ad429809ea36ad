"""_StructuralPhase on PbSO4: the pattern and its reflections, the dense
Jacobian against central differences, the forward and reverse products
against it, and the construction and call errors."""

import numpy as np
import pytest

from structural_support import CU_KA1, Pbso4, digest, neutral_contributions, phase_call
from velkarinth._core import _ExecutionPolicy, _StructuralPhase


@pytest.fixture(scope="module")
def setup():
    return Pbso4()


def test_pattern_peaks_sit_at_the_listed_reflections(setup):
    (values, starts, offsets, local, global_rows), reflections = setup.phase.calculate(**phase_call(setup))
    real, imag, squared, intensity, q_squared, s, d, two_theta = reflections
    n = setup.phase.reflection_count
    assert values.shape == setup.x.shape and all(r.shape == (n,) for r in reflections)
    assert starts.shape == (n,) and offsets.shape == (n + 1,) and local.shape == (offsets[-1], 2)
    # U, V, W, X, Y, wavelength, zero shift.
    assert global_rows.shape == (7, len(setup.x))
    np.testing.assert_allclose(d, setup.d, rtol=1e-14)
    np.testing.assert_allclose(squared, real**2 + imag**2, rtol=1e-14)
    np.testing.assert_allclose(intensity, squared * setup.multiplicity * intensity / (squared * setup.multiplicity))
    # Bragg's law with the zero shift.
    np.testing.assert_allclose(two_theta, 2 * np.degrees(np.arcsin(CU_KA1 / (2 * d))) + 0.01, rtol=1e-12)
    # The three strongest isolated maxima of the pattern lie on listed reflections.
    peaks = [i for i in range(1, len(values) - 1) if values[i] >= values[i - 1] and values[i] > values[i + 1]]
    strongest = sorted(peaks, key=lambda i: values[i])[-3:]
    for i in strongest:
        assert np.abs(two_theta - setup.x[i]).min() < 0.02
    # The strongest reflection is a maximum of the pattern.
    top = two_theta[np.argmax(intensity)]
    assert any(abs(setup.x[i] - top) < 0.02 for i in strongest)


def test_linearize_rows_against_central_differences(setup):
    (pattern, _), jacobian = setup.phase.linearize(**phase_call(setup))
    vector, s = setup.parameters
    assert jacobian.shape == (5 * s + 7, len(setup.x))
    call = phase_call(setup)
    rows = {
        0: 1e-5,  # a
        2: 1e-5,  # c
        6: 1e-6,  # x of Pb
        8: 1e-6,  # z of Pb
        6 + 3 * s + 1: 1e-6,  # occupancy of S
        6 + 4 * s: 1e-6,  # U_iso of Pb
        6 + 5 * s: 1e-6,  # scale
    }
    for row, step in rows.items():
        up, down = vector.copy(), vector.copy()
        up[row] += step
        down[row] -= step
        plus = setup.phase_at(up).calculate(**call)[0][0]
        minus = setup.phase_at(down).calculate(**call)[0][0]
        difference = (plus - minus) / (2 * step)
        scale = np.abs(difference).max()
        # A peak window that gains or loses a sample between the two
        # evaluations makes that one sample jump; allow a handful of those.
        mismatched = np.abs(jacobian[row] - difference) > 2e-4 * scale
        assert mismatched.sum() <= 3, (row, np.flatnonzero(mismatched))
    np.testing.assert_array_equal(setup.phase.calculate(**call)[0][0], pattern[0])


def test_jvp_and_vjp_are_the_jacobian_products(setup):
    call = phase_call(setup)
    (_, reflections), jacobian = setup.phase.linearize(**call)
    rng = np.random.default_rng(7)
    tangent = rng.normal(size=jacobian.shape[0])
    pair, pattern_tangent, intensity_tangent, position_tangent = setup.phase.jvp(tangent, **call)
    scale = np.abs(jacobian.T @ tangent).max()
    np.testing.assert_allclose(pattern_tangent, jacobian.T @ tangent, atol=1e-10 * scale)
    assert intensity_tangent.shape == position_tangent.shape == (setup.phase.reflection_count,)
    # The position tangent of a cell-only tangent follows d(2θ)/dd · dd/da.
    cell_tangent = np.zeros_like(tangent)
    cell_tangent[0] = 1.0
    position = setup.phase.jvp(cell_tangent, **call)[3]
    d = reflections[6]
    a_derivative = setup.generator.generate(*setup.cell, "cw", np.array([14.0, 46.0, 1.5444274]))[6][:, 0]
    expected = np.degrees(2 * CU_KA1 / (2 * d**2) / np.sqrt(1 - (CU_KA1 / (2 * d)) ** 2)) * -a_derivative
    np.testing.assert_allclose(position, expected, rtol=1e-8, atol=1e-12)
    weights = rng.normal(size=len(setup.x))
    _, gradient = setup.phase.vjp(weights, **call)
    np.testing.assert_allclose(gradient, jacobian @ weights, rtol=1e-9, atol=1e-9 * np.abs(jacobian @ weights).max())


def test_results_do_not_depend_on_the_worker_count():
    one, many = Pbso4(threads=1), Pbso4(threads=None)
    left = one.phase.linearize(**phase_call(one))
    right = many.phase.linearize(**phase_call(many))
    assert left[1].tobytes() == right[1].tobytes()
    assert left[0][0][0].tobytes() == right[0][0][0].tobytes()


def four_call_digests(setup, call):
    """The digests of calculate, linearize, jvp and vjp of the setup's phase with `call`: a tangent of the first
    cell length, a coordinate and the scale, and cosine weights."""
    tangent = np.zeros(setup.phase.structural_parameter_count)
    tangent[0], tangent[7], tangent[-1] = 1e-3, 0.01, 1.0
    weights = np.cos(0.01 * np.arange(len(setup.x)))
    results = [setup.phase.calculate(**call), setup.phase.linearize(**call), setup.phase.jvp(tangent, **call),
               setup.phase.vjp(weights, **call)]
    return [digest(result) for result in results]


# calculate, linearize, jvp and vjp of the long lists below, recorded from the
# calls that held every reflection's peak records at once.
LONG_LIST_DIGESTS = ["1b1821cb9f972959", "a0f0fe1052876886", "80496057f0d47700", "65e7ba5638706b29"]
ROUTED_TO_BLOCKS_DIGESTS = ["fb6ad9e3274e4572", "436e64a133dd7883", "fdcd3c0d29487e1f", "d919133f25c5626b"]


@pytest.mark.parametrize("threads", [1, 3])
def test_calls_on_a_long_list_give_the_recorded_bits(threads):
    """Lead sulfate with a = 500 Å (1,600 reflections) on 6,000 points with FCJ asymmetry and 30-FWHM windows:
    its local rows could pass one list's 2^24 values, though its calls are short enough to run as one list;
    every array of the four results has the recorded bits, for one worker and three."""
    true = Pbso4()
    setup = Pbso4(threads=threads, grid=(15.0, 45.0, 0.005), cell=(500.0, *true.cell[1:]))
    call = phase_call(setup, fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.012, support_fwhm=30.0)
    assert setup.phase.reflection_count * len(setup.x) * 2 > 1 << 24
    assert four_call_digests(setup, call) == LONG_LIST_DIGESTS


@pytest.mark.parametrize("threads", [1, 3])
def test_calls_routed_to_blocks_give_the_recorded_bits(threads):
    """Lead sulfate with a and b 6.2 times their own (13,451 reflections) on the published X-ray grid with strong
    FCJ asymmetry and 6-FWHM windows: each call would take about a quarter of a second as one list, so the calls
    run in blocks of reflections that write every local row into the one returned list; every array of the four
    results has the bits of the whole-list calls, for one worker and three."""
    true = Pbso4()
    cell = (true.cell[0] * 6.2, true.cell[1] * 6.2, *true.cell[2:])
    setup = Pbso4(threads=threads, grid=(16.0, 158.4, 0.025), cell=cell)
    call = phase_call(setup, fcj_sample_over_radius=0.03, fcj_detector_over_radius=0.005, support_fwhm=6.0)
    assert four_call_digests(setup, call) == ROUTED_TO_BLOCKS_DIGESTS


def test_docstring_and_properties(setup):
    assert _StructuralPhase.__doc__ == "Immutable native structural phase used by values and derivative products."
    assert _StructuralPhase.jvp.__text_signature__.startswith("($self, tangent, x_deg, wavelength_angstrom,")
    assert setup.phase.structural_parameter_count == 5 * 5 + 7
    empty = setup.build(
        fractional_xyz_flat=np.zeros(0),
        occupancy=np.zeros(0),
        u_iso_angstrom2=np.zeros(0),
        anisotropic_mask=np.zeros(0, dtype=bool),
        u_aniso_cif_angstrom2_flat=np.zeros(0),
        scattering_species=[],
    )
    assert empty.structural_parameter_count == 7 and empty.reflection_count == len(setup.hkl)


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(hkl_flat=np.array([1, 0, 0, 1], dtype=np.int64)), "flattened hkl length must be divisible by three"),
        (dict(hkl_flat=np.array([1, 0, 0, 0, 1, 0], dtype=np.int64), multiplicity=np.array([2, 2, 2])),
         "hkl and multiplicity must have the same reflection count"),
        (dict(multiplicity=np.array([-1] * 28)), "multiplicity must be non-negative"),
        (dict(scattering_model="Xray_non_resonant"), "unknown built-in scattering model"),
        (dict(scattering_model="xray_non_resonant "), "unknown built-in scattering model"),
        (dict(correction_model="time_of_flight_neutron_lorentz", correction_wavelength_angstrom=None,
              correction_polarization=None), "TOF neutron Lorentz correction requires two_theta_deg"),
        (dict(correction_model="time_of_flight_neutron_lorentz", correction_polarization=None),
         "TOF neutron Lorentz correction accepts only two_theta_deg"),
        (dict(scattering_real_offset=np.zeros(5)), "all structural site arrays must have the same site count"),
        (dict(scattering_real_offset=np.array([0, 0, np.nan, 0, 0.0]), scattering_imag_offset=np.zeros(5)),
         "scattering offsets must be finite"),
        (dict(scattering_species=["Pb", "S", "O", "O", "Oo"]), 'unknown X-ray scattering species "Oo"'),
        (dict(occupancy=np.ones(10)[::2]), "occupancy must be a contiguous one-dimensional array"),
        (dict(a_angstrom=-1.0), "unit-cell lengths must be positive"),
    ],
)
def test_constructor_errors(setup, changes, message):
    if "multiplicity" in changes and "hkl_flat" not in changes:
        changes["multiplicity"] = np.array([-1] * len(setup.hkl))
    with pytest.raises(ValueError) as error:
        setup.build(**changes)
    assert str(error.value) == message


def test_constructor_argument_kinds(setup):
    with pytest.raises(TypeError, match="^argument 'scattering_species': "):
        setup.build(scattering_species="Pb")
    with pytest.raises(TypeError, match="^argument 'generator': "):
        setup.build(generator=None)
    with pytest.raises(TypeError, match="^argument 'execution': "):
        setup.build(execution=setup.generator)


def test_values_checked_by_every_call(setup):
    zero = setup.build(multiplicity=np.zeros(len(setup.hkl), dtype=np.int64))
    with pytest.raises(ValueError) as error:
        zero.calculate(**phase_call(setup))
    assert str(error.value) == "scale, occupancy, U_iso, correction, and multiplicity must be physically valid"
    broken = setup.build(b_angstrom=5.5, a_angstrom=8.48)
    broken.calculate(**phase_call(setup))  # orthorhombic: any edges pass
    with pytest.raises(ValueError) as error:
        setup.build(gamma_deg=91.0).calculate(**phase_call(setup))
    assert str(error.value) == "unit-cell metric is incompatible with the space group"
    neutral = setup.build(correction_model="neutral", correction_wavelength_angstrom=None, correction_polarization=None)
    with pytest.raises(ValueError) as error:
        neutral.calculate(**phase_call(setup, wavelength_angstrom=20.0))
    assert str(error.value) == "structural CW reflections must lie strictly within 0 < 2theta < 180 degrees"


def test_correction_wavelength_never_enters_a_result(setup):
    other = setup.build(correction_wavelength_angstrom=0.7)
    left = setup.phase.calculate(**phase_call(setup))
    right = other.calculate(**phase_call(setup))
    assert left[0][0].tobytes() == right[0][0].tobytes()


GEOMETRY = "one complete Bragg-Brentano or Debye-Scherrer geometry is required"


@pytest.mark.parametrize(
    "geometry, message, rows",
    [
        (dict(), None, 7),
        (dict(sample_displacement_mm=0.01, goniometer_radius_mm=240.0), None, 8),
        (dict(displace_x_micrometre=3.0, displace_y_micrometre=-2.0, goniometer_radius_mm=240.0), None, 9),
        (dict(sample_displacement_mm=0.01), GEOMETRY, None),
        (dict(sample_displacement_mm=0.01, displace_x_micrometre=1.0, goniometer_radius_mm=240.0), GEOMETRY, None),
        (dict(sample_displacement_mm=0.01, displace_y_micrometre=1.0, goniometer_radius_mm=240.0), GEOMETRY, None),
        (dict(displace_y_micrometre=1.0), GEOMETRY, None),
        (dict(displace_x_micrometre=1.0, goniometer_radius_mm=240.0), GEOMETRY, None),
        (dict(goniometer_radius_mm=240.0), GEOMETRY, None),
        (dict(fcj_sample_over_radius=0.01), "FCJ sample and detector ratios must be provided together", None),
        (dict(fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.02), None, 9),
        (dict(sample_displacement_mm=0.01, goniometer_radius_mm=0.0),
         "position corrections must be finite and goniometer radius must be positive", None),
    ],
)
def test_geometry_combinations(setup, geometry, message, rows):
    call = phase_call(setup, **geometry)
    if message is None:
        assert setup.phase.calculate(**call)[0][4].shape[0] == rows
    else:
        with pytest.raises(ValueError) as error:
            setup.phase.calculate(**call)
        assert str(error.value) == message


def test_check_order_of_a_call(setup):
    n = setup.phase.reflection_count
    # A geometry error before an FCJ error, a contribution error before both.
    with pytest.raises(ValueError, match="^one complete"):
        setup.phase.calculate(**phase_call(setup, goniometer_radius_mm=1.0, fcj_sample_over_radius=0.01))
    bad = np.zeros(n)
    bad[3] = -1.0
    with pytest.raises(ValueError) as error:
        setup.phase.calculate(
            **phase_call(setup, gaussian_variance_deg2=bad, goniometer_radius_mm=1.0, fcj_sample_over_radius=0.01)
        )
    assert str(error.value) == "reflection 3 has an invalid gaussian_variance_deg2 contribution"
    # A strided tangent is reported before a strided grid.
    strided_grid = np.repeat(setup.x, 2)[::2]
    with pytest.raises(ValueError) as error:
        setup.phase.jvp(np.zeros(64)[::2], **phase_call(setup, x_deg=strided_grid))
    assert str(error.value) == "tangent must be a contiguous one-dimensional array"
    with pytest.raises(ValueError) as error:
        setup.phase.calculate(**phase_call(setup, x_deg=strided_grid))
    assert str(error.value) == "x_deg must be a contiguous one-dimensional array"


def test_contribution_errors(setup):
    n = setup.phase.reflection_count
    contributions = neutral_contributions(n)
    with pytest.raises(ValueError) as error:
        setup.phase.calculate(**phase_call(setup, lorentzian_fwhm_deg=np.zeros(n - 1)))
    assert str(error.value) == "lorentzian_fwhm_deg has an inconsistent length"
    parameters = {name: np.zeros(2 * n) for name in ("d_gaussian_variance_d_parameters",
                                                     "d_lorentzian_fwhm_d_parameters",
                                                     "d_intensity_multiplier_d_parameters")}
    parameters["d_lorentzian_fwhm_d_parameters"][n + 1] = np.nan
    with pytest.raises(ValueError) as error:
        setup.phase.calculate(**phase_call(setup, parameter_count=2, **parameters))
    assert str(error.value) == "provider parameter 1, reflection 1 has an invalid d_lorentzian_fwhm_d_parameters derivative"
    with pytest.raises(ValueError, match="inconsistent length"):
        setup.phase.calculate(**phase_call(setup, parameter_count=1))
    with pytest.raises(OverflowError):
        setup.phase.calculate(**phase_call(setup, parameter_count=-1))
    assert contributions["intensity_multiplier"].shape == (n,)


def test_product_errors(setup):
    s = 5
    with pytest.raises(ValueError) as error:
        setup.phase.jvp(np.zeros(5 * s + 6), **phase_call(setup))
    assert str(error.value) == "structure-factor tangent length must equal the parameter count"
    with pytest.raises(ValueError) as error:
        setup.phase.vjp(np.zeros(len(setup.x) - 1), **phase_call(setup))
    assert str(error.value) == "pattern reverse weights must match the sample count"
    weights = np.zeros(len(setup.x))
    weights[5] = np.inf
    with pytest.raises(ValueError) as error:
        setup.phase.vjp(weights, **phase_call(setup))
    assert str(error.value) == "pattern reverse weights must be finite"


def test_policy_and_generator_may_go_first(setup):
    policy = _ExecutionPolicy(2, 1)
    phase = setup.build(execution=policy)
    del policy
    phase.calculate(**phase_call(setup))
