"""Intensity corrections, scattering metadata and provenance, space groups."""

import math
import re

import numpy as np
import pytest

import velkarinth._core as core

Q2 = np.array([0.05, 0.1, 0.2, 0.3])
WAVELENGTH = 1.5406


def correction(*args, **kwargs):
    return core.integrated_intensity_correction(*args, **kwargs)


def test_neutral_and_empty():
    c, dc = correction(Q2, "neutral", wavelength_angstrom=None)
    np.testing.assert_array_equal(c, np.ones(4))
    np.testing.assert_array_equal(dc, np.zeros(4))
    c, dc = correction(np.zeros(0), "neutral")
    assert c.shape == dc.shape == (0,)


def test_polarised_lp_with_half_equals_unpolarised_and_neutron_is_half_of_p1():
    unpolarised = correction(Q2, "bragg_brentano_unpolarized_lp", WAVELENGTH)
    polarised = correction(Q2, "bragg_brentano_polarized_lp", WAVELENGTH, 0.5)
    np.testing.assert_allclose(polarised[0], unpolarised[0], rtol=1e-15)
    np.testing.assert_allclose(polarised[1], unpolarised[1], rtol=1e-14)
    neutron = correction(Q2, "constant_wavelength_neutron_lorentz", WAVELENGTH)
    full = correction(Q2, "bragg_brentano_polarized_lp", WAVELENGTH, 1.0)
    np.testing.assert_allclose(neutron[0], full[0] / 2, rtol=1e-14)


def test_lp_by_hand_and_derivative():
    theta = np.arcsin(WAVELENGTH * np.sqrt(Q2) / 2)
    expected = (0.5 * np.cos(2 * theta) ** 2 + 0.5) / (np.sin(theta) ** 2 * np.cos(theta))
    c, dc = correction(Q2, "bragg_brentano_unpolarized_lp", WAVELENGTH)
    np.testing.assert_allclose(c, expected, rtol=1e-13)
    step = 1e-7
    numeric = (correction(Q2 + step, "bragg_brentano_unpolarized_lp", WAVELENGTH)[0]
               - correction(Q2 - step, "bragg_brentano_unpolarized_lp", WAVELENGTH)[0]) / (2 * step)
    np.testing.assert_allclose(dc, numeric, rtol=1e-6)
    tof, dtof = correction(Q2, "time_of_flight_neutron_lorentz", two_theta_deg=90.0)
    np.testing.assert_allclose(tof, math.sin(math.radians(45)) / Q2**2, rtol=1e-14)


MODEL_ERRORS = [
    (("neutral", 1.0), "neutral correction does not accept wavelength, polarization, or two_theta"),
    (("bragg_brentano_unpolarized_lp",), "angular intensity correction requires a wavelength"),
    (("bragg_brentano_unpolarized_lp", 1.0, 0.5), "unpolarized Bragg-Brentano LP accepts only a wavelength"),
    (("bragg_brentano_polarized_lp", 1.0, 0.5, 90.0), "polarized Bragg-Brentano LP does not accept two_theta_deg"),
    (("bragg_brentano_polarized_lp", 1.0), "polarized Bragg-Brentano LP requires polarization"),
    (("bragg_brentano_polarized_lp", None, 0.5), "angular intensity correction requires a wavelength"),
    (("constant_wavelength_neutron_lorentz",), "angular intensity correction requires a wavelength"),
    (("constant_wavelength_neutron_lorentz", None, 0.5), "constant-wavelength neutron Lorentz correction accepts only a wavelength"),
    (("time_of_flight_neutron_lorentz",), "TOF neutron Lorentz correction requires two_theta_deg"),
    (("time_of_flight_neutron_lorentz", 1.0, None, 90.0), "TOF neutron Lorentz correction accepts only two_theta_deg"),
    (("Neutral",), "unknown integrated-intensity correction model"),
    ((" neutral",), "unknown integrated-intensity correction model"),
    (("bragg_brentano_unpolarized_lp", math.nan), "correction wavelength must be positive and finite"),
    (("bragg_brentano_polarized_lp", 1.0, 1.5), "Bragg-Brentano polarization must be finite and within [0, 1]"),
    (("time_of_flight_neutron_lorentz", None, None, 180.0), "TOF neutron Lorentz correction requires finite 0 < 2theta < 180 degrees"),
    (("bragg_brentano_unpolarized_lp", 20.0), "Bragg-Brentano LP requires reflections strictly within 0 < 2theta < 180 degrees"),
]


@pytest.mark.parametrize("args, message", MODEL_ERRORS)
def test_model_errors(args, message):
    with pytest.raises(ValueError) as error:
        correction(Q2, *args)
    assert str(error.value) == message


def test_q_squared_is_checked_first_and_empty_arrays_still_parse():
    with pytest.raises(ValueError, match="^correction q_squared must be positive and finite$"):
        correction(np.array([0.1, 0.0]), "bragg_brentano_unpolarized_lp", math.nan)
    with pytest.raises(ValueError, match="^unknown integrated-intensity correction model$"):
        correction(np.zeros(0), "lp")
    with pytest.raises(ValueError, match="^q_squared_inverse_angstrom2 must be a contiguous one-dimensional array$"):
        correction(np.ones(4)[::2], "neutral")
    with pytest.raises(TypeError, match="^argument 'model': 'int' object cannot be cast as 'str'$"):
        correction(Q2, 1)
    with pytest.raises(TypeError, match="^argument 'polarization': must be real number, not str$"):
        correction(Q2, "neutral", None, "x")
    with pytest.raises(TypeError, match=r"^integrated_intensity_correction\(\) missing 1 required positional argument: 'model'$"):
        correction(Q2)
    with pytest.raises(TypeError, match=r"takes from 2 to 5 positional arguments but 6 were given$"):
        correction(Q2, "neutral", None, None, None, None)


def test_provenance_forms():
    xray, neutron = core.scattering_table_provenance()
    assert xray[0] == "XrayDB Waasmaier-Kirfel" and xray[4] == 211
    assert neutron[0] == "periodictable bound coherent neutron lengths" and neutron[4] == 367
    for record in (xray, neutron):
        label, identifier, digest, fingerprint, rows = record
        assert re.fullmatch("[0-9a-f]{40}", identifier) and re.fullmatch("[0-9a-f]{64}", digest)
        assert type(fingerprint) is int and 0 <= fingerprint < 2**64
    with pytest.raises(TypeError):
        core.scattering_table_provenance(1)
    assert str(__import__("inspect").signature(core.scattering_table_provenance)) == "()"


def test_species_metadata():
    assert core.xray_scattering_species_metadata("O2-") == ("O2-", 8)
    assert core.xray_scattering_species_metadata("Cval") == ("Cval", 6)
    assert core.xray_scattering_species_metadata("o") is None
    al = core.neutron_scattering_species_metadata("Al")
    assert al[:3] == ("Al", 13, None) and al[6] == "Al-27" and al[5] is False
    assert core.neutron_scattering_species_metadata("Al-27")[2] == 27
    assert core.neutron_scattering_species_metadata("Al-27")[6] is None
    ag = core.neutron_scattering_species_metadata("Ag")
    assert ag[2] is None and ag[6] is None
    assert core.neutron_scattering_species_metadata("Gd")[5] is True
    assert core.neutron_scattering_species_metadata("Ar-40")[4] is None
    assert core.neutron_scattering_species_metadata("Xx") is None
    with pytest.raises(UnicodeEncodeError):
        core.neutron_scattering_species_metadata("\ud800")
    with pytest.raises(TypeError, match="^argument 'key': 'bytes' object cannot be cast as 'str'$"):
        core.xray_scattering_species_metadata(b"O")


def test_space_groups():
    p1 = core._space_group_by_number(1)
    assert list(p1) == ["number", "hm_symbol", "hall_symbol", "setting", "operations"]
    assert p1["number"] == 1
    assert p1["operations"] == [{"rotation": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], "translation": [(0, 1), (0, 1), (0, 1)]}]
    fm3m = core._space_group_by_symbol("F m -3 m")
    assert fm3m["number"] == 225 and len(fm3m["operations"]) == 192
    operations = core._space_group_from_hall_symbol("-P 2ybc")
    assert len(operations) == 4 and list(operations[0]) == ["rotation", "translation"]
    for number in (0, 231):
        with pytest.raises(ValueError, match=r"^space-group number must be an integer in \[1, 230\]$"):
            core._space_group_by_number(number)
    with pytest.raises(OverflowError):
        core._space_group_by_number(2**31)
    with pytest.raises(ValueError) as error:
        core._space_group_by_symbol('Q "1')
    assert str(error.value) == 'unknown or ambiguous space-group symbol "Q \\"1"'
