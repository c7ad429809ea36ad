"""The refined structure of a CW Rietveld refinement, read back through
phase_structures() of the result, of its checkpoint and of a checkpoint
loaded from a saved project, on the lead sulfate X-ray pattern: sites on
mirrors move although their records read zero, every row stays on its site,
and a request built from the structures calculates the same pattern."""

import numpy as np
import pytest

from velkarinth._core import (
    _RietveldBackground,
    _RietveldCheckpoint,
    _RietveldRequest,
    _RietveldResult,
    _StoredRietveldProject,
)

from structural_support import CU_KA1, CU_KA2, Pbso4, pbso4
from test_rietveld_request import GRID, SITES, dynamic_phase, fixed_phase, pattern, request_arguments  # noqa: F401

KEYS = ["phase_id", "cell", "site_ids", "fractional_xyz", "occupancy", "u_iso_angstrom2", "anisotropic_mask",
        "u_aniso_angstrom2", "fractional_xyz_su", "u_iso_su"]
# The state's own values, which a checkpoint shares with its result (it has
# no covariance, so its uncertainties are NaN).
STATE_KEYS = KEYS[:-2]
SPECIAL = ["Pb1", "S1", "O1", "O2"]
NOTHING = dict(phase_scale=False, lattice=False, coordinates=False, occupancy=False, u_iso=False,
               instrument_parameters=[], refine_background=False)


@pytest.fixture(scope="module")
def setup():
    return Pbso4(grid=(GRID[0], GRID[1], 0.05))


def fixed_doublet(setup):
    """The Kα1/Kα2 refinement of the lead sulfate X-ray pattern: fixed reflections."""
    return dict(phases=[fixed_phase(setup)], lattice=False, fixed_spectrum=True)


def single_line(setup):
    """One wavelength, reflections regenerated as the refined cell moves."""
    return dict(phases=[dynamic_phase(setup)], lattice=True, fixed_spectrum=False)


def build_request(setup, pattern, fixed_spectrum, **changes):
    request = _RietveldRequest(**request_arguments(setup, pattern, **changes))
    if fixed_spectrum:
        request.set_fixed_spectrum([CU_KA1, CU_KA2], [1.0, 0.5])
    return request


def refined(setup, pattern, case):
    values = case(setup)
    fixed_spectrum = values.pop("fixed_spectrum")
    arguments = dict(values, coordinates=True, u_iso=True, instrument_parameters=["zero_shift_deg"],
                     max_iterations=20)
    return build_request(setup, pattern, fixed_spectrum, **arguments).refine(None, None), fixed_spectrum


def stabilisers(operations, xyz):
    """The operations (rotation, translation) that map the position onto itself, modulo lattice translations."""
    found = []
    for operation in operations:
        rotation = np.array(operation["rotation"], dtype=float)
        translation = np.array([n / d for n, d in operation["translation"]])
        shift = rotation @ xyz + translation - xyz
        if np.abs(shift - np.round(shift)).max() < 1e-9:
            found.append((rotation, translation))
    return found


def records_by_key(result):
    return {record[:3]: record for record in result.parameter_records()}


def assert_same_structures(left, right, keys=KEYS):
    assert len(left) == len(right)
    for a, b in zip(left, right):
        assert list(a) == list(b) == KEYS
        for key in keys:
            if isinstance(a[key], np.ndarray):
                assert a[key].dtype == b[key].dtype
                np.testing.assert_array_equal(a[key], b[key])
            else:
                assert a[key] == b[key]


@pytest.mark.parametrize("case", [fixed_doublet, single_line])
def test_refined_sites_cell_and_pattern(setup, pattern, case):
    result, fixed_spectrum = refined(setup, pattern, case)
    assert len(result.history()) > 0
    (structure,) = result.phase_structures()
    assert list(structure) == KEYS
    assert structure["phase_id"] == "pbso4" and structure["site_ids"] == SITES
    n = len(SITES)
    for key, dtype, shape in [("fractional_xyz", np.float64, (n, 3)), ("occupancy", np.float64, (n,)),
                              ("u_iso_angstrom2", np.float64, (n,)), ("anisotropic_mask", np.bool_, (n,)),
                              ("u_aniso_angstrom2", np.float64, (n, 6)), ("fractional_xyz_su", np.float64, (n, 3)),
                              ("u_iso_su", np.float64, (n,))]:
        assert structure[key].dtype == dtype and structure[key].shape == shape, key
    assert isinstance(structure["cell"], tuple) and len(structure["cell"]) == 6
    assert not structure["anisotropic_mask"].any() and not structure["u_aniso_angstrom2"].any()
    np.testing.assert_array_equal(structure["occupancy"], np.ones(n))

    records = records_by_key(result)
    cell = structure["cell"]
    if fixed_spectrum:
        assert cell == setup.cell
    else:
        assert cell[:3] == tuple(records[("lattice", "pbso4", f"{axis}_angstrom")][3] for axis in "abc")
        assert cell[:3] != setup.cell[:3] and cell[3:] == (90.0, 90.0, 90.0)
    xyz = structure["fractional_xyz"]
    start = np.array([site[2:5] for site in setup.sites])
    operations, *_ = pbso4()
    for i, site in enumerate(SITES):
        owner = f"pbso4/{site}"
        assert structure["u_iso_angstrom2"][i] == records[("site", owner, "u_iso_angstrom2")][3]
        if site in SPECIAL:
            # The records hold displacements from where the last step began.
            assert records[("site", owner, "q0")][3] == records[("site", owner, "q1")][3] == 0.0
            assert np.abs(xyz[i] - start[i]).max() > 1e-4, site
            fixing = stabilisers(operations, start[i])
            assert len(fixing) == 2, site
            for rotation, translation in fixing:
                shift = rotation @ xyz[i] + translation - xyz[i]
                assert np.abs(shift - np.round(shift)).max() <= 1e-12, site
        else:
            assert list(xyz[i]) == [records[("site", owner, axis)][3] for axis in "xyz"]
            assert len(stabilisers(operations, start[i])) == 1

    # A request that starts from the structure and the refined scale,
    # background and instrument values, refining nothing, calculates the
    # same pattern.
    scale = records[("phase", "pbso4", "scale")][3]
    coefficients = [records[("background", "background", f"coefficient_{k}")][3] for k in range(3)]
    base = setup.build(cell=cell, xyz=xyz.ravel().copy(), u_iso=structure["u_iso_angstrom2"], scale=scale)
    phase = fixed_phase(setup, base=base) if fixed_spectrum else dynamic_phase(setup, base=base)
    again = build_request(
        setup, pattern, fixed_spectrum, **NOTHING, phases=[phase],
        zero_shift_deg=records[("instrument", "cw", "zero_shift_deg")][3],
        background=_RietveldBackground.chebyshev("background", coefficients, [GRID[0], GRID[1]]),
    ).refine(None, None)
    assert again.parameter_records() == []
    expected = result.calculated_y()
    np.testing.assert_allclose(again.calculated_y(), expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


def test_checkpoints_give_the_accepted_structures(setup, pattern, tmp_path):
    result, _ = refined(setup, pattern, fixed_doublet)
    structures = result.phase_structures()
    assert_same_structures(result.checkpoint().phase_structures(), structures, STATE_KEYS)
    assert np.isfinite(structures[0]["u_iso_su"]).all()
    assert np.isnan(result.checkpoint().phase_structures()[0]["u_iso_su"]).all()
    # Every call builds new objects: changing one changes nothing else.
    structures[0]["fractional_xyz"][:] = 0.0
    structures[0]["u_iso_su"][:] = 0.0
    structures[0]["site_ids"].append("X")
    assert_same_structures(result.phase_structures(), result.checkpoint().phase_structures(), STATE_KEYS)
    assert np.isfinite(result.phase_structures()[0]["u_iso_su"]).all()
    assert result.phase_structures()[0]["fractional_xyz"].any()

    request = build_request(setup, pattern, True, phases=[fixed_phase(setup)], lattice=False, coordinates=True,
                            u_iso=True, instrument_parameters=["zero_shift_deg"], max_iterations=20)
    path = request.save_project(str(tmp_path / "project"), "p", 1, "PbSO4", "xra", "PBSO4.XRA", "xray",
                                result.checkpoint(), False)
    loaded = _StoredRietveldProject.load(path).checkpoint("xra")
    assert_same_structures(loaded.phase_structures(), result.checkpoint().phase_structures())
    for cls in (_RietveldResult, _RietveldCheckpoint):
        assert cls.phase_structures.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        result.phase_structures(0)
