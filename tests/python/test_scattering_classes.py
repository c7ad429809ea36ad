"""_PreparedXrayScattering and _PreparedNeutronScattering: species rows,
evaluation on s vectors and their errors."""

import math

import numpy as np
import pytest

from velkarinth._core import _PreparedNeutronScattering, _PreparedXrayScattering

S_RANGE = "scattering vector s must be finite and non-negative, and X-ray s must not exceed 6 inverse angstrom"


def test_sites_share_rows_of_one_species():
    table = _PreparedXrayScattering(("O", "O", "Si"))
    assert (table.site_count, table.unique_species_count) == (3, 2)
    neutron = _PreparedNeutronScattering(["O", "O", "Si"])
    assert (neutron.site_count, neutron.unique_species_count) == (3, 2)


def test_docstrings_and_signatures():
    assert _PreparedXrayScattering.__doc__ == "Cached native Waasmaier--Kirfel species rows."
    assert _PreparedNeutronScattering.__doc__ == "Cached native constant coherent neutron species rows."
    assert _PreparedXrayScattering.__text_signature__ == "(species)"
    assert _PreparedXrayScattering.evaluate.__text_signature__ == "($self, s_inverse_angstrom)"


def test_xray_values_follow_the_five_gaussian_form():
    # f(0) is the sum of the coefficients: close to Z for a neutral atom.
    s = np.array([0.0, 0.25, 0.5, 1.0])
    real, imag, d_real, d_imag = _PreparedXrayScattering(["O", "Si", "O"]).evaluate(s)
    assert real.shape == imag.shape == d_real.shape == d_imag.shape == (4, 3)
    assert real[0, 0] == pytest.approx(8.0, abs=0.01)
    assert real[0, 1] == pytest.approx(14.0, abs=0.01)
    np.testing.assert_array_equal(real[:, 0], real[:, 2])
    assert not imag.any() and not d_imag.any()
    # df/ds against central differences.
    table = _PreparedXrayScattering(["Si"])
    h = 1e-6
    for value in (0.25, 0.5, 1.0):
        up = table.evaluate(np.array([value + h]))[0][0, 0]
        down = table.evaluate(np.array([value - h]))[0][0, 0]
        derivative = table.evaluate(np.array([value]))[2][0, 0]
        assert derivative == pytest.approx((up - down) / (2 * h), rel=1e-6)


@pytest.mark.parametrize("value", [6.0, 0.0, -0.0, 3.0])
def test_xray_accepts_s_within_range(value):
    _PreparedXrayScattering(["O"]).evaluate(np.array([value]))


@pytest.mark.parametrize(
    "value", [math.nextafter(6.0, 7.0), -5e-324, -1.0, math.nan, math.inf, -math.inf]
)
def test_xray_refuses_s_outside_range(value):
    with pytest.raises(ValueError) as error:
        _PreparedXrayScattering(["O"]).evaluate(np.array([0.1, value]))
    assert str(error.value) == S_RANGE


def test_neutron_lengths_do_not_depend_on_s():
    real, imag, d_real, d_imag = _PreparedNeutronScattering(["Si", "O"]).evaluate(np.array([0.0, 2.0, 100.0]))
    assert real.shape == (3, 2)
    np.testing.assert_array_equal(real, np.tile(real[0], (3, 1)))
    # Bound coherent scattering lengths in fm (Sears 1992): Si 4.1491, O 5.803.
    assert real[0] == pytest.approx([4.1491, 5.803], abs=3e-3)
    assert not imag.any() and not d_real.any() and not d_imag.any()
    with pytest.raises(ValueError, match="^scattering vector s must be finite"):
        _PreparedNeutronScattering(["Si"]).evaluate(np.array([-1.0]))


def test_empty_shapes():
    assert all(a.shape == (0, 2) for a in _PreparedXrayScattering(["O", "Si"]).evaluate(np.array([])))
    assert all(a.shape == (3, 0) for a in _PreparedXrayScattering([]).evaluate(np.zeros(3)))


@pytest.mark.parametrize("species", ["Si", 3, ["Si", 3], None])
def test_species_must_be_a_sequence_of_str(species):
    with pytest.raises(TypeError, match="^argument 'species': "):
        _PreparedXrayScattering(species)


@pytest.mark.parametrize(
    "cls, species, message",
    [
        (_PreparedXrayScattering, ["O", "Xx"], 'unknown X-ray scattering species "Xx"'),
        (_PreparedXrayScattering, ["o"], 'unknown X-ray scattering species "o"'),
        (_PreparedNeutronScattering, ['Q"'], 'unknown neutron scattering species "Q\\""'),
    ],
)
def test_unknown_species(cls, species, message):
    with pytest.raises(ValueError) as error:
        cls(species)
    assert str(error.value) == message


def test_energy_dependent_neutron_species_are_refused():
    from velkarinth._core import neutron_scattering_species_metadata

    # Gd, the classic resonant absorber, is marked energy-dependent.
    assert neutron_scattering_species_metadata("Gd")[5] is True
    with pytest.raises(ValueError) as error:
        _PreparedNeutronScattering(["O", "Gd"])
    assert str(error.value) == 'neutron species "Gd" requires an energy-dependent model'


def test_strided_s_is_refused():
    with pytest.raises(ValueError) as error:
        _PreparedXrayScattering(["O"]).evaluate(np.zeros(6)[::2])
    assert str(error.value) == "s_inverse_angstrom must be a contiguous one-dimensional array"
    with pytest.raises(TypeError, match="^argument 's_inverse_angstrom': "):
        _PreparedXrayScattering(["O"]).evaluate(np.zeros(3, dtype=np.float32))
