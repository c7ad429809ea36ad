"""_PreparedStructuralModel and _StructuralMultiphase: models of a phase and
of a spectrum, totals, per-phase derivatives, the profile accuracy and its
exclusive borrow."""

import threading

import numpy as np
import pytest

from structural_support import CU_KA1, CU_KA2, Pbso4, neutral_contributions, pattern_call, phase_call
from velkarinth._core import (
    _ExecutionPolicy,
    _PreparedStructuralModel,
    _StructuralMultiphase,
    _StructuralSpectrum,
)


@pytest.fixture(scope="module")
def setup():
    return Pbso4()


def monochromatic(setup, phase=None, **changes):
    arguments = dict(neutral_contributions(len(setup.hkl)), parameter_count=0)
    arguments.update(changes)
    return _PreparedStructuralModel.monochromatic(phase or setup.phase, **arguments)


def doublet(setup, phase=None):
    return _StructuralSpectrum(phase or setup.phase, np.array([CU_KA1, CU_KA2]), np.array([2.0, 1.0]),
                               **neutral_contributions(len(setup.hkl), 2), parameter_count=0,
                               execution=setup.policy)


def test_model_class_has_no_constructor():
    with pytest.raises(TypeError):
        _PreparedStructuralModel()
    assert _PreparedStructuralModel.__doc__ == "One native structural phase model plus its owned sample-physics inputs."


def test_monochromatic_contribution_checks(setup):
    n = setup.phase.reflection_count
    with pytest.raises(ValueError) as error:
        monochromatic(setup, lorentzian_fwhm_deg=np.zeros(n + 1))
    assert str(error.value) == f"lorentzian_fwhm_deg must contain {n} flattened values"
    with pytest.raises(ValueError) as error:
        monochromatic(setup, d_gaussian_variance_d_parameters=np.zeros(3))
    assert str(error.value) == "d_gaussian_variance_d_parameters must contain 0 flattened values"
    multiplier = np.ones(n)
    multiplier[2] = -1.0
    with pytest.raises(ValueError) as error:
        monochromatic(setup, intensity_multiplier=multiplier)
    assert str(error.value) == "reflection 2 has an invalid intensity_multiplier contribution"
    with pytest.raises(TypeError, match="^argument 'phase': "):
        monochromatic(setup, phase=setup.generator)
    with pytest.raises(TypeError, match="^argument 'spectrum': "):
        _PreparedStructuralModel.fixed_spectrum(setup.phase)


def test_one_model_and_the_same_model_twice(setup):
    model = monochromatic(setup)
    call = pattern_call(setup)
    phase = setup.phase.calculate(**phase_call(setup, zero_shift_deg=0.01))
    single = _StructuralMultiphase([model], setup.policy)
    total, phases = single.calculate(**call)
    assert single.phase_count == 1 and len(phases) == 1
    np.testing.assert_array_equal(total, phase[0][0])
    twice = _StructuralMultiphase([model, model], setup.policy)
    total, phases = twice.calculate(**call)
    assert twice.phase_count == 2
    np.testing.assert_array_equal(total, 2 * phase[0][0])


def test_a_phase_and_a_spectrum_together(setup):
    spectrum = doublet(setup)
    models = [monochromatic(setup), _PreparedStructuralModel.fixed_spectrum(spectrum)]
    engine = _StructuralMultiphase(models, _ExecutionPolicy(None, 1))
    call = pattern_call(setup)
    total, phases = engine.calculate(**call)
    np.testing.assert_array_equal(phases[1][0][0], spectrum.calculate(**call)[0][0])
    np.testing.assert_array_equal(total, phases[0][0][0] + phases[1][0][0])
    # Another call wavelength moves only the monochromatic model.
    moved = engine.calculate(**pattern_call(setup, wavelength_angstrom=1.6))[1]
    np.testing.assert_array_equal(moved[1][0][0], phases[1][0][0])
    assert not np.array_equal(moved[0][0][0], phases[0][0][0])
    # Per-phase derivatives over each phase's own parameters.
    dense = engine.linearize(**call)
    assert [d[1].shape[0] for d in dense] == [32, 32]
    rng = np.random.default_rng(5)
    tangent = rng.normal(size=64)
    forward = engine.jvp(tangent, **call)
    for i, (result, jacobian) in enumerate(zip(forward, dense)):
        expected = jacobian[1].T @ tangent[32 * i : 32 * (i + 1)]
        np.testing.assert_allclose(result[1], expected, atol=1e-10 * abs(expected).max())
    weights = rng.normal(size=len(setup.x))
    reverse = engine.vjp(weights, **call)
    for result, jacobian in zip(reverse, dense):
        expected = jacobian[1] @ weights
        np.testing.assert_allclose(result[1], expected, rtol=1e-9, atol=1e-9 * abs(expected).max())
    with pytest.raises(ValueError) as error:
        engine.jvp(np.zeros(63), **pattern_call(setup, x_deg=np.repeat(setup.x, 2)[::2]))
    assert str(error.value) == "flattened tangent must match all structural phase parameters"


def test_parameter_counts_of_three_and_five_sites(setup):
    three = setup.build(
        fractional_xyz_flat=np.array([s[2:5] for s in setup.sites[:3]]).ravel(),
        occupancy=np.ones(3), u_iso_angstrom2=np.full(3, 0.01), anisotropic_mask=np.zeros(3, dtype=bool),
        u_aniso_cif_angstrom2_flat=np.zeros(18), scattering_species=["Pb", "S", "O"],
    )
    engine = _StructuralMultiphase([monochromatic(setup, phase=three),
                                    _PreparedStructuralModel.fixed_spectrum(doublet(setup))], setup.policy)
    dense = engine.linearize(**pattern_call(setup))
    assert [d[1].shape[0] for d in dense] == [22, 32]
    with pytest.raises(ValueError) as error:
        engine.jvp(np.zeros(53), **pattern_call(setup))
    assert str(error.value) == "flattened tangent must match all structural phase parameters"
    engine.jvp(np.zeros(54), **pattern_call(setup))


def test_construction_errors(setup):
    model = monochromatic(setup)
    with pytest.raises(ValueError) as error:
        _StructuralMultiphase([], setup.policy)
    assert str(error.value) == "at least one structural phase is required"
    with pytest.raises(TypeError, match="^argument 'models': "):
        _StructuralMultiphase((model,), setup.policy)
    with pytest.raises(TypeError) as error:
        _StructuralMultiphase([model, 3], setup.policy)
    assert str(error.value) == "'int' object cannot be cast as '_PreparedStructuralModel'"
    with pytest.raises(TypeError, match="^argument 'execution': "):
        _StructuralMultiphase([model], None)


def test_call_geometry_errors(setup):
    engine = _StructuralMultiphase([monochromatic(setup)], setup.policy)
    with pytest.raises(ValueError) as error:
        engine.calculate(**pattern_call(setup, sample_displacement_mm=0.1))
    assert str(error.value) == "one complete Bragg-Brentano or Debye-Scherrer geometry is required"
    with pytest.raises(ValueError) as error:
        engine.linearize(**pattern_call(setup, fcj_sample_over_radius=0.01))
    assert str(error.value) == "FCJ sample and detector ratios must be provided together"


def test_profile_accuracy(setup):
    engine = _StructuralMultiphase([monochromatic(setup)], setup.policy)
    call = pattern_call(setup, fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.015)
    before = engine.calculate(**call)[0]
    for fast, tolerance in [(False, None), (True, 1e-8), (False, 0.1)]:
        engine.set_profile_accuracy(fast, tolerance)
    for tolerance in [0.2, 0.0, np.nan, np.inf]:
        with pytest.raises(ValueError):
            engine.set_profile_accuracy(True, tolerance)
    # Still (False, 0.1): windows follow the tail area now.
    after = engine.calculate(**call)[0]
    assert not np.array_equal(before, after)
    engine.set_profile_accuracy(False, None)
    np.testing.assert_array_equal(engine.calculate(**call)[0], before)
    with pytest.raises(TypeError, match="^argument 'fast_fcj': "):
        engine.set_profile_accuracy(1, None)


def test_set_profile_accuracy_is_refused_while_a_calculation_runs(setup):
    engine = _StructuralMultiphase([monochromatic(setup)] * 2, _ExecutionPolicy(1, 1))
    call = pattern_call(setup)
    started = threading.Event()
    seen = threading.Event()
    done = threading.Event()

    def work():
        started.set()
        # Until the main thread has met the borrow (bounded, in case it never does).
        for _ in range(500):
            engine.linearize(**call)
            if seen.is_set():
                break
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = 0
    while not done.is_set():
        try:
            # Refused before its wrong-typed arguments are looked at.
            engine.set_profile_accuracy("not a bool", object())
        except RuntimeError as error:
            assert str(error) == "Already borrowed"
            refused += 1
            seen.set()
        except TypeError:
            pass
    worker.join()
    assert refused > 0
    engine.set_profile_accuracy(True, 1e-8)
