"""The standard uncertainties that phase_structures() gives a refined
structure, against their first-order propagation computed here: the
covariance of a site's own parameters carried through the map from those
parameters to its coordinates, measured as the change of the coordinates
per change of the parameters over single refinement steps (a finite
difference, exact for this linear map). On the lead sulfate X-ray pattern
(four sites on mirrors, one in the general position) and on a synthetic
pyrite pattern (S on the three-fold axis x, x, x; Fe on a centre, where
nothing moves)."""

import numpy as np
import pytest

from velkarinth._core import (
    _ExecutionPolicy,
    _parse_cif_text,
    _PreparedReflectionGenerator,
    _RietveldBackground,
    _RietveldConstraint,
    _RietveldPhase,
    _RietveldRequest,
)

from structural_support import CU_KA1, CU_KA2, Pbso4, generator_arrays, instrument, phase_call
from test_rietveld_request import GRID, SITES, pattern, request_arguments  # noqa: F401

PYRITE_CIF = """data_pyrite
_cell_length_a 5.4179
_cell_length_b 5.4179
_cell_length_c 5.4179
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 90
_symmetry_space_group_name_H-M 'P a -3'
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_occupancy
_atom_site_U_iso_or_equiv
Fe1 Fe 0 0 0 1 0.004
S1 S 0.3848 0.3848 0.3848 1 0.006
"""
PYRITE_GRID = (20.0, 100.0)


class Pyrite:
    """FeS2 in P a -3 with the attributes Pbso4.build reads, on a 2θ grid of 20° to 100° at Cu Kα1, and its
    pattern: the CIF's structure at a peak height of 5,000 on a flat background of 50, with noise of σ = √y."""

    build = Pbso4.build

    def __init__(self):
        structure, *_ = _parse_cif_text(PYRITE_CIF, "pyrite.cif", None, True, 1 << 20, 100, 100_000, 10_000)
        self.cell = tuple(structure["cell"])
        self.sites = [(site["site_id"], site["element_symbol"], *site["fractional_xyz"], site["occupancy"],
                       site["u_iso_angstrom2"]) for site in structure["sites"]]
        self.generator = _PreparedReflectionGenerator(*generator_arrays(structure["operations"]), True, 10**6)
        self.x = np.arange(PYRITE_GRID[0], PYRITE_GRID[1], 0.02)
        _keys, self.hkl, _, self.multiplicity, *_ = self.generator.generate(
            *self.cell, "cw", np.array([PYRITE_GRID[0] - 1.0, PYRITE_GRID[1] + 1.0, CU_KA1]))
        self.policy = _ExecutionPolicy(None, 1)
        self.scale = 1.0
        (unit, *_), _ = self.build().calculate(**phase_call(self, **instrument(zero_shift_deg=0.0)))
        self.scale = 5000.0 / unit.max()
        self.phase = self.build()
        truth = self.scale * unit + 50.0
        sigma = np.sqrt(truth)
        self.pattern = self.x, truth + np.random.default_rng(11).normal(size=truth.size) * sigma, sigma


@pytest.fixture(scope="module")
def pbso4_setup():
    return Pbso4(grid=(GRID[0], GRID[1], 0.05))


def displaced(setup, shifts, u_iso):
    """The setup's phase with its sites moved by `shifts` (n × 3) and the given U_iso."""
    xyz = np.array([site[2:5] for site in setup.sites]) + shifts
    return setup.build(xyz=xyz.ravel().copy(), u_iso=np.array(u_iso, dtype=float)), xyz


def pbso4_request(setup, pattern, base, **changes):
    phase = _RietveldPhase.fixed(base, "pbso4", "PbSO4", SITES, [])
    values = dict(phases=[phase], lattice=False, coordinates=True, u_iso=True, instrument_parameters=["zero_shift_deg"],
                  max_iterations=20)
    values.update(changes)
    request = _RietveldRequest(**request_arguments(setup, pattern, **values))
    request.set_fixed_spectrum([CU_KA1, CU_KA2], [1.0, 0.5])
    return request


def pyrite_request(setup, base, **changes):
    phase = _RietveldPhase.fixed(base, "pyrite", "FeS2", ["Fe1", "S1"], [])
    values = dict(phases=[phase], lattice=False, coordinates=True, u_iso=True, instrument_parameters=[],
                  zero_shift_deg=0.0, max_iterations=20, refine_background=True,
                  background=_RietveldBackground.chebyshev("background", [40.0, 0.0, 0.0], list(PYRITE_GRID)))
    values.update(changes)
    return _RietveldRequest(**request_arguments(setup, setup.pattern, **values))


@pytest.fixture(scope="module")
def pyrite():
    return Pyrite()


def coordinate_names(result, owner):
    return [name for _module, o, name, *_ in result.parameter_records() if o == owner and name not in
            ("occupancy", "u_iso_angstrom2")]


def step_maps(steps, phase_id, site_ids):
    """Per site, the 3 × k change of its coordinates per change of its k coordinate parameters, solved from
    single steps: (start xyz, result of one iteration) pairs whose parameter changes span the site's."""
    maps = {}
    for i, site in enumerate(site_ids):
        owner = f"{phase_id}/{site}"
        names = coordinate_names(steps[0][1], owner)
        changes, moves = [], []
        for start, result in steps:
            (record,) = result.history()
            step = {key[2]: after - before for key, before, after, _ in record["parameter_changes"] if key[1] == owner}
            changes.append([step.get(name, 0.0) for name in names])
            (structure,) = result.phase_structures()
            moves.append(structure["fractional_xyz"][i] - start[i])
        changes, moves = np.array(changes), np.array(moves)
        if names:
            assert np.linalg.matrix_rank(changes) == len(names), site
        # moves = changes · mapᵀ, exactly: one map for every step.
        solution = np.linalg.lstsq(changes, moves, rcond=None)[0].T if names else np.zeros((3, 0))
        np.testing.assert_allclose(changes @ solution.T, moves, atol=1e-15)
        maps[site] = (names, solution)
    return maps


def expected_uncertainties(result, phase_id, site_ids, maps):
    """σ of x, y, z (√diag of M·C·Mᵀ over the site's parameters) and of U_iso, from result.covariance()."""
    keys = [record[1:3] for record in result.parameter_records()]
    covariance = result.covariance()
    xyz, u_iso = [], []
    for site in site_ids:
        owner = f"{phase_id}/{site}"
        names, matrix = maps[site]
        rows = [keys.index((owner, name)) for name in names]
        xyz.append(np.sqrt(np.diag(matrix @ covariance[np.ix_(rows, rows)] @ matrix.T)))
        u = keys.index((owner, "u_iso_angstrom2"))
        u_iso.append(np.sqrt(covariance[u, u]))
    return np.array(xyz), np.array(u_iso)


def test_pbso4_uncertainties_follow_the_covariance_through_the_mirror_planes(pbso4_setup, pattern):
    setup = pbso4_setup
    n = len(SITES)
    u_iso = [site[6] for site in setup.sites]
    # Three single steps from starts displaced within each site's freedom
    # (y stays on the mirrors of the first four sites).
    steps = []
    for seed in (1, 2, 3):
        shifts = np.random.default_rng(seed).uniform(-0.004, 0.004, size=(n, 3))
        shifts[:4, 1] = 0.0
        base, start = displaced(setup, shifts, u_iso)
        steps.append((start, pbso4_request(setup, pattern, base, max_iterations=1).refine(None, None)))
    maps = step_maps(steps, "pbso4", SITES)
    assert [len(maps[site][0]) for site in SITES] == [2, 2, 2, 2, 3]
    # The mirror sites move in their plane, the general one by its x, y, z.
    for site in SITES[:4]:
        assert (maps[site][1][1] == 0.0).all(), site
    np.testing.assert_allclose(maps["O3"][1], np.eye(3), rtol=0.0, atol=1e-9)

    result = pbso4_request(setup, pattern, setup.phase).refine(None, None)
    assert result.covariance() is not None
    (structure,) = result.phase_structures()
    xyz_su, u_iso_su = structure["fractional_xyz_su"], structure["u_iso_su"]
    assert xyz_su.dtype == u_iso_su.dtype == np.float64 and xyz_su.shape == (n, 3) and u_iso_su.shape == (n,)
    expected_xyz, expected_u = expected_uncertainties(result, "pbso4", SITES, maps)
    np.testing.assert_allclose(xyz_su, expected_xyz, rtol=1e-9, atol=0.0)
    np.testing.assert_allclose(u_iso_su, expected_u, rtol=1e-9, atol=0.0)
    # y on a mirror is fixed by its symmetry: exactly 0; everything else
    # was refined.
    assert (xyz_su[:4, 1] == 0.0).all()
    assert (xyz_su[:4, [0, 2]] > 0.0).all() and (xyz_su[4] > 0.0).all() and (u_iso_su > 0.0).all()

    # Its checkpoint has no covariance; nor has a result without one.
    (held,) = result.checkpoint().phase_structures()
    (unestimated,) = pbso4_request(setup, pattern, setup.phase, estimate_covariance=False).refine(
        None, None).phase_structures()
    for other in (held, unestimated):
        assert other["fractional_xyz_su"].shape == (n, 3) and other["u_iso_su"].shape == (n,)
        assert np.isnan(other["fractional_xyz_su"]).all() and np.isnan(other["u_iso_su"]).all()


def test_pyrite_uncertainty_along_the_three_fold_axis(pyrite):
    setup = pyrite
    start_u = [0.008, 0.004]
    # Single steps: S moves along its axis only, Fe not at all.
    steps = []
    for shift in (-0.004, 0.003):
        base, start = displaced(setup, np.array([[0.0] * 3, [shift] * 3]), start_u)
        steps.append((start, pyrite_request(setup, base, max_iterations=1).refine(None, None)))
    maps = step_maps(steps, "pyrite", ["Fe1", "S1"])
    assert maps["Fe1"][0] == [] and maps["S1"][0] == ["q0"]
    # The direction is (1, 1, 1)/√3 up to its sign.
    np.testing.assert_allclose(np.abs(maps["S1"][1][:, 0]), np.full(3, 3**-0.5), rtol=1e-12)

    base, _ = displaced(setup, np.array([[0.0] * 3, [0.003] * 3]), start_u)
    result = pyrite_request(setup, base).refine(None, None)
    (structure,) = result.phase_structures()
    expected_xyz, expected_u = expected_uncertainties(result, "pyrite", ["Fe1", "S1"], maps)
    np.testing.assert_allclose(structure["fractional_xyz_su"], expected_xyz, rtol=1e-9, atol=0.0)
    np.testing.assert_allclose(structure["u_iso_su"], expected_u, rtol=1e-9, atol=0.0)
    assert (structure["fractional_xyz_su"][0] == 0.0).all()
    su = structure["fractional_xyz_su"][1]
    assert su[0] > 0.0 and su[0] == su[1] == su[2]
    # The refined x lies within a few of its uncertainties of the truth.
    assert abs(structure["fractional_xyz"][1, 0] - 0.3848) < 4.0 * su[0]


@pytest.mark.parametrize("changes, coordinates, u_iso", [
    # (request changes, which x, y, z of S1 are NaN, whether its U_iso is)
    (dict(coordinates=False), [True, True, True], False),
    (dict(u_iso=False), [False, False, False], True),
    (dict(constraints=[_RietveldConstraint.fixed(("site", "pyrite/S1", "q0"), 0.0),
                       _RietveldConstraint.fixed(("site", "pyrite/S1", "u_iso_angstrom2"), 0.006)]),
     [True, True, True], True),
])
def test_values_nothing_refined_are_nan(pyrite, changes, coordinates, u_iso):
    result = pyrite_request(pyrite, pyrite.phase, **changes).refine(None, None)
    assert result.covariance() is not None
    (structure,) = result.phase_structures()
    xyz_su, u_iso_su = structure["fractional_xyz_su"], structure["u_iso_su"]
    assert list(np.isnan(xyz_su[1])) == coordinates and np.isnan(u_iso_su[1]) == u_iso
    # Fe on its centre is fixed where its coordinates are refined at all.
    assert list(np.isnan(xyz_su[0])) == [changes.get("coordinates") is False] * 3
    if changes.get("coordinates", True):
        assert (xyz_su[0] == 0.0).all()
    assert (u_iso_su[0] > 0.0) == changes.get("u_iso", True)
