"""_PreparedReflectionGenerator: construction from exact operations, the
normalised topology, bounded generation, site expansion, families,
absences and the structure-factor methods."""

import itertools
import math
import os
from pathlib import Path

import numpy as np
import pytest

from structural_support import generator_arrays, parse_symop
import velkarinth._core as core
from velkarinth._core import _ExecutionPolicy, _PreparedReflectionGenerator, _PreparedXrayScattering

# The published measurement files beside the repository (or where
# VELKARINTH_DATASETS_DIR points).
DATASETS = Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
)

IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1]
INVERSION = [-1, 0, 0, 0, -1, 0, 0, 0, -1]


def arrays(rotations, numerators, denominators):
    return (
        np.array(rotations, dtype=np.int64),
        np.array(numerators, dtype=np.int64),
        np.array(denominators, dtype=np.int64),
    )


def generator_of(rotations, numerators, denominators, merge_friedel=False, max_candidates=10**9):
    return _PreparedReflectionGenerator(*arrays(rotations, numerators, denominators), merge_friedel, max_candidates)


def group_by_number(number, **options):
    return generator_of(*generator_arrays(core._space_group_by_number(number)["operations"]), **options)


# ---------------------------------------------------------------- topology


@pytest.mark.parametrize("order", [[INVERSION, IDENTITY], [IDENTITY, INVERSION]])
def test_topology_of_identity_and_inversion(order):
    generator = generator_of(order[0] + order[1], [0] * 6, [1] * 6)
    rotations, numerators, denominators, system, equations, basis, basis_count = generator.topology()
    assert rotations == INVERSION + IDENTITY
    assert numerators == [0] * 6 and denominators == [1] * 6
    assert system == "triclinic"
    assert equations == [] and basis_count == 6 and len(basis) == 36


def test_identity_only_group_is_triclinic():
    topology = generator_of(IDENTITY, [0, 0, 0], [1, 1, 1]).topology()
    assert topology[3] == "triclinic" and topology[4] == [] and topology[6] == 6


def test_translations_are_reduced_into_the_unit_interval():
    # A pure translation (identity rotation) would duplicate the identity, so
    # the translations ride on the inversion.
    generator = generator_of(IDENTITY + INVERSION, [0, 0, 0, 3, -1, 2], [1, 1, 1, 2, 4, 4])
    _, numerators, denominators, *_ = generator.topology()
    assert list(zip(numerators[:3], denominators[:3])) == [(1, 2), (3, 4), (1, 2)]


def test_cubic_topology_has_one_metric_parameter():
    topology = group_by_number(221).topology()
    assert topology[3] == "cubic" and topology[6] == 1 and len(topology[0]) == 48 * 9


@pytest.mark.parametrize(
    "rotations, numerators, denominators, message",
    [
        (IDENTITY + [0], [0, 0, 0], [1, 1, 1], "flattened symmetry rotation length must be divisible by nine"),
        (IDENTITY, [0, 0], [1, 1, 1], "symmetry translations must have three entries per operation"),
        ([2147483648] + IDENTITY[1:], [0, 0, 0], [1, 1, 1], "symmetry rotations must fit signed 32-bit"),
        (IDENTITY, [0, 0, 0], [1, 0, 1], "symmetry rational denominator must be non-zero"),
        ([], [], [], "space group must contain at least one operation"),
        ([0, 1, 0, -1, 0, 0, 0, 0, 1], [0] * 3, [1] * 3, "space-group operations must include the exact identity"),
        (
            IDENTITY + [0, -1, 0, 1, 0, 0, 0, 0, 1],
            [0] * 6,
            [1] * 6,
            "space-group operation set is not closed under composition",
        ),
    ],
)
def test_constructor_errors(rotations, numerators, denominators, message):
    with pytest.raises(ValueError) as error:
        generator_of(rotations, numerators, denominators)
    assert str(error.value) == message


def test_constructor_argument_errors():
    r, n, d = arrays(IDENTITY, [0, 0, 0], [1, 1, 1])
    with pytest.raises(ValueError) as error:
        _PreparedReflectionGenerator(r, n, d, False, 0)
    assert str(error.value) == "reflection candidate limit must be positive"
    with pytest.raises(OverflowError):
        _PreparedReflectionGenerator(r, n, d, False, -1)
    with pytest.raises(TypeError, match="^argument 'merge_friedel': "):
        _PreparedReflectionGenerator(r, n, d, 1, 10)
    with pytest.raises(TypeError, match="^argument 'rotations_flat': "):
        _PreparedReflectionGenerator(r.astype(np.int32), n, d, False, 10)
    with pytest.raises(ValueError) as error:
        _PreparedReflectionGenerator(np.repeat(r, 2)[::2], n, d, False, 10)
    assert str(error.value) == "symmetry rotations must be contiguous"


def test_docstring_and_signatures():
    assert _PreparedReflectionGenerator.__doc__ == "Cached native group topology and bounded reflection generator."
    assert _PreparedReflectionGenerator.__text_signature__ == (
        "(rotations_flat, translation_numerators_flat, translation_denominators_flat, merge_friedel, max_candidates)"
    )
    assert _PreparedReflectionGenerator.topology.__text_signature__ == "($self)"


# -------------------------------------------------------------- generation

CUBIC = (10.0, 10.0, 10.0, 90.0, 90.0, 90.0)


def test_candidate_box_limit_is_exact():
    # H = K = L = ceil(10 * 1/1 * (1 + 2^-46)) + 1 = 12: (2 * 12 + 1)^3 = 15625.
    passes = group_by_number(221, max_candidates=15625)
    keys, hkl, last, multiplicity, d, d_star, derivatives = passes.generate(*CUBIC, "d", np.array([1.0, 10.0]))
    assert keys[0] == "hkl:-1,0,0" and d[0] == pytest.approx(10.0)
    assert hkl.shape == last.shape == (len(keys), 3) and derivatives.shape == (len(keys), 6)
    np.testing.assert_allclose(d_star, 1 / d, rtol=1e-15)
    assert np.all(np.diff(d_star) >= 0) and d.min() >= 1.0
    assert multiplicity[0] == 6
    # Scaling all three edges of a cubic cell scales d: the three edge
    # derivatives sum to d/a.
    np.testing.assert_allclose(derivatives[:, :3].sum(axis=1), d / 10.0, rtol=1e-12)
    with pytest.raises(ValueError) as error:
        group_by_number(221, max_candidates=15624).generate(*CUBIC, "d", np.array([1.0, 10.0]))
    assert str(error.value) == "safe reflection candidate box exceeds the configured limit"


def test_cw_range_places_reflections_by_bragg_law():
    wavelength = 1.5406
    keys, hkl, _, _, d, *_ = group_by_number(221).generate(*CUBIC, "cw", np.array([10.0, 60.0, wavelength]))
    two_theta = 2 * np.degrees(np.arcsin(wavelength / (2 * d)))
    assert two_theta.min() >= 10.0 and two_theta.max() <= 60.0
    # The same families as the d range that the angles bound.
    d_keys = group_by_number(221).generate(
        *CUBIC, "d", np.array([wavelength / (2 * math.sin(math.radians(30))), wavelength / (2 * math.sin(math.radians(5)))])
    )[0]
    assert keys == d_keys


@pytest.mark.parametrize(
    "kind, parameters, message",
    [
        ("D", [1.0, 10.0], "range must be d(2), q(2), cw(3), or tof(8) parameters"),
        ("cw", [10.0, 60.0], "range must be d(2), q(2), cw(3), or tof(8) parameters"),
        ("tof", [1.0] * 7, "range must be d(2), q(2), cw(3), or tof(8) parameters"),
        ("cw", [10.0, 180.0, 1.5], "reflection range is invalid"),
        ("d", [2.0, 1.0], "reflection range is invalid"),
    ],
)
def test_generate_range_errors(kind, parameters, message):
    with pytest.raises(ValueError) as error:
        group_by_number(221).generate(*CUBIC, kind, np.array(parameters))
    assert str(error.value) == message


def test_generate_refuses_a_cell_that_breaks_the_symmetry():
    with pytest.raises(ValueError) as error:
        group_by_number(221).generate(10.0, 10.5, 10.0, 90.0, 90.0, 90.0, "d", np.array([1.0, 10.0]))
    assert str(error.value) == "unit-cell metric is incompatible with the symmetry rotations"
    with pytest.raises(ValueError) as error:
        group_by_number(221).generate(10.0, 10.0, -10.0, 90.0, 90.0, 90.0, "d", np.array([1.0, 10.0]))
    assert str(error.value) == "unit-cell lengths must be positive"


def test_tof_and_q_ranges():
    generator = group_by_number(221)
    q_keys, _, _, _, d_q, *_ = generator.generate(*CUBIC, "q", np.array([1.0, 3.0]))
    assert np.all((2 * np.pi / d_q >= 1.0 - 1e-12) & (2 * np.pi / d_q <= 3.0 + 1e-12))
    difc = 10000.0
    tof = generator.generate(*CUBIC, "tof", np.array([15000.0, 40000.0, 1.0, 10.0, 0.0, difc, 0.0, 0.0]))
    assert np.all((difc * tof[4] >= 15000.0) & (difc * tof[4] <= 40000.0))


# ---------------------------------------------------------------- families


def test_friedel_merging_keys():
    plain = group_by_number(221, merge_friedel=False)
    keys, first, last, multiplicity = plain.reflection_families(np.array([1, 0, 0], dtype=np.int64))
    assert keys == ["hkl:-1,0,0"] and first.tolist() == [[-1, 0, 0]] and last.tolist() == [[1, 0, 0]]
    assert multiplicity.tolist() == [6]
    merged = group_by_number(221, merge_friedel=True)
    keys, first, last, multiplicity = merged.reflection_families(np.array([1, 0, 0], dtype=np.int64))
    assert keys == ["hkl:0,0,1"] and first.tolist() == [[0, 0, 1]] and last.tolist() == [[1, 0, 0]]


def test_families_of_zero_and_empty_input():
    keys, first, last, multiplicity = group_by_number(221).reflection_families(np.array([0, 0, 0], dtype=np.int64))
    assert keys == ["hkl:0,0,0"] and multiplicity.tolist() == [1]
    keys, first, last, multiplicity = group_by_number(221).reflection_families(np.array([], dtype=np.int64))
    assert keys == [] and first.shape == (0, 3) and multiplicity.shape == (0,)
    assert group_by_number(221).systematic_absences(np.array([], dtype=np.int64)).shape == (0,)


def test_systematic_absences_of_a_face_centred_group():
    # Fm-3m: h, k, l all even or all odd.
    hkl = np.array([[1, 0, 0], [1, 1, 0], [1, 1, 1], [2, 0, 0], [0, 0, 0]], dtype=np.int64)
    absent = group_by_number(225).systematic_absences(hkl.ravel())
    assert absent.dtype == np.bool_ and absent.tolist() == [True, True, False, False, False]


# --------------------------------------------------------------- expansion


def test_expand_sites():
    generator = generator_of(IDENTITY + INVERSION, [0] * 6, [1] * 6)
    positions, sources = generator.expand_sites(np.array([0.1, 0.2, 0.3, 0.5, 0.5, 0.5]), 1e-4)
    np.testing.assert_allclose(positions, [[0.1, 0.2, 0.3], [0.9, 0.8, 0.7], [0.5, 0.5, 0.5]])
    assert sources.tolist() == [0, 0, 1]
    with pytest.raises(ValueError) as error:
        generator.expand_sites(np.array([0.1, 0.2, 0.3]), 0.5)
    assert str(error.value) == "coordinate tolerance must be finite and lie strictly within (0, 0.5)"
    with pytest.raises(ValueError) as error:
        generator.expand_sites(np.array([0.1, 0.2]), 1e-4)
    assert str(error.value) == "flattened fractional_xyz length must be divisible by three"


# ---------------------------------------------------------- structure factors


def structure_arguments(hkl, multiplicity, xyz, species, cell, u_iso=None, scale=1.0):
    hkl = np.asarray(hkl, dtype=np.int64).reshape(-1, 3)
    n = len(species)
    d = core.unit_cell_d_spacings(hkl.ravel(), *cell)[0]
    real, imag, d_real, d_imag = _PreparedXrayScattering(species).evaluate(1 / (2 * d))
    return dict(
        hkl_flat=hkl.ravel(),
        multiplicity=np.asarray(multiplicity, dtype=np.int64),
        fractional_xyz_flat=np.asarray(xyz, dtype=float).ravel(),
        occupancy=np.ones(n),
        u_iso_angstrom2=np.full(n, 0.01) if u_iso is None else np.asarray(u_iso, dtype=float),
        anisotropic_mask=np.zeros(n, dtype=bool),
        u_aniso_cif_angstrom2_flat=np.zeros(6 * n),
        scattering_real=real.ravel(),
        scattering_imag=imag.ravel(),
        d_scattering_real_d_s=d_real.ravel(),
        d_scattering_imag_d_s=d_imag.ravel(),
        correction=np.ones(len(hkl)),
        d_correction_d_q_squared=np.zeros(len(hkl)),
        a_angstrom=cell[0],
        b_angstrom=cell[1],
        c_angstrom=cell[2],
        alpha_deg=cell[3],
        beta_deg=cell[4],
        gamma_deg=cell[5],
        scale=scale,
        coordinate_tolerance=1e-3,
    )


def zno():
    path = DATASETS / "iucr-qarr-1g" / "ZnO.cif"
    if not path.exists():
        pytest.skip(f"{path} is absent")
    lines = path.read_text().splitlines()
    start = lines.index("_space_group_symop_operation_xyz") + 1
    operations = []
    for line in lines[start:]:
        if line.startswith(("loop_", "_")):
            break
        operations.append(parse_symop(line))
    cell = (3.2495, 3.2495, 5.2069, 90.0, 90.0, 120.0)
    # The file gives 0.33333 and 0.66667; exact thirds keep the images of a
    # site coincident, so that which image is kept does not matter.
    sites = {"Zn": (1 / 3, 2 / 3, 0.0), "O": (1 / 3, 2 / 3, 0.345)}
    return operations, cell, sites


def direct_structure_factors(operations, cell, sites, hkl, u_iso):
    """F by brute force over the symmetry images of each site."""
    hkl = np.asarray(hkl).reshape(-1, 3)
    d = core.unit_cell_d_spacings(hkl.ravel(), *cell)[0]
    f = _PreparedXrayScattering(list(sites)).evaluate(1 / (2 * d))[0]
    total = np.zeros(len(hkl), dtype=complex)
    for j, position in enumerate(sites.values()):
        images = []
        for operation in operations:
            rotation = np.array(operation["rotation"], dtype=float)
            shift = np.array([n / den for n, den in operation["translation"]])
            image = (rotation @ np.array(position) + shift) % 1.0
            delta = lambda a, b: np.minimum(abs(a - b), 1 - abs(a - b))
            if not any(np.all(delta(image, kept) <= 1e-3) for kept in images):
                images.append(image)
        phases = np.exp(2j * np.pi * hkl @ np.array(images).T).sum(axis=1)
        total += f[:, j] * np.exp(-2 * np.pi**2 * u_iso[j] / d**2) * phases
    return total


def test_structure_factors_against_a_direct_evaluation_for_zno():
    operations, cell, sites = zno()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), False, 10**7)
    hkl = [h for h in itertools.product(range(-2, 3), repeat=3) if h != (0, 0, 0)]
    u_iso = [0.008, 0.012]
    arguments = structure_arguments(hkl, np.ones(len(hkl)), list(sites.values()), list(sites), cell, u_iso=u_iso)
    real, imag, squared, intensity, q_squared, s = generator.structure_factor_values(
        **arguments, execution=_ExecutionPolicy(1, 1), powder_average=False
    )
    expected = direct_structure_factors(operations, cell, sites, hkl, u_iso)
    np.testing.assert_allclose(real, expected.real, atol=1e-9 * abs(expected).max())
    np.testing.assert_allclose(imag, expected.imag, atol=1e-9 * abs(expected).max())
    # Not centrosymmetric: some reflections have a non-zero imaginary part.
    assert abs(imag).max() > 1.0
    np.testing.assert_allclose(squared, real**2 + imag**2, rtol=1e-14)
    np.testing.assert_allclose(s, np.sqrt(q_squared) / 2, rtol=1e-14)


def test_values_do_not_depend_on_the_worker_count():
    operations, cell, sites = zno()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), False, 10**7)
    hkl = [h for h in itertools.product(range(-5, 6), repeat=3) if h != (0, 0, 0)]
    arguments = structure_arguments(hkl, np.full(len(hkl), 2), list(sites.values()), list(sites), cell)
    one = generator.structure_factor_values(**arguments, execution=_ExecutionPolicy(1, 1), powder_average=True)
    many = generator.structure_factor_values(**arguments, execution=_ExecutionPolicy(None, 1), powder_average=True)
    for left, right in zip(one, many):
        assert left.tobytes() == right.tobytes()


def test_powder_average_is_a_no_op_for_a_centrosymmetric_group():
    cell = (5.0, 6.0, 7.0, 80.0, 85.0, 95.0)
    generator = generator_of(IDENTITY + INVERSION, [0] * 6, [1] * 6)
    hkl = [h for h in itertools.product(range(-2, 3), repeat=3) if h != (0, 0, 0)]
    arguments = structure_arguments(hkl, np.ones(len(hkl)), [[0.1, 0.2, 0.3], [0.4, 0.1, 0.7]], ["O", "Si"], cell)
    policy = _ExecutionPolicy(1, 1)
    plain = generator.structure_factor_values(**arguments, execution=policy, powder_average=False)
    powder = generator.structure_factor_values(**arguments, execution=policy, powder_average=True)
    for left, right in zip(plain, powder):
        np.testing.assert_allclose(left, right, rtol=1e-12, atol=1e-12)


def test_dense_jacobian_against_central_differences():
    operations, cell, sites = zno()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), False, 10**7)
    hkl = [(1, 0, 0), (1, 0, 1), (1, 1, 2), (2, 0, 1)]
    xyz = list(sites.values())
    arguments = structure_arguments(hkl, [6, 12, 12, 12], xyz, list(sites), cell, scale=2.0)
    result = generator.structure_factor_dense(**arguments, powder_average=False)
    assert len(result) == 9 and result[8].shape == (5 * 2 + 7, 4)
    # Row 6 + 5N: intensity per unit scale.
    np.testing.assert_allclose(result[8][16], result[2] * np.array([6, 12, 12, 12]), rtol=1e-14)
    # z of the oxygen (row 6 + 3 + 2) and its U_iso (row 6 + 4N + 1) by central differences
    # (the scattering factors stay fixed, so only the structural dependence is probed).
    for row, key, index in [(11, "fractional_xyz_flat", 5), (15, "u_iso_angstrom2", 1)]:
        h = 1e-6
        up, down = dict(arguments), dict(arguments)
        up[key] = arguments[key].copy()
        down[key] = arguments[key].copy()
        up[key][index] += h
        down[key][index] -= h
        plus = generator.structure_factor_dense(**up, powder_average=False)[3]
        minus = generator.structure_factor_dense(**down, powder_average=False)[3]
        np.testing.assert_allclose(result[8][row], (plus - minus) / (2 * h), rtol=1e-5, atol=1e-6)


def test_structure_factor_errors():
    operations, cell, sites = zno()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), False, 10**7)
    xyz = list(sites.values())
    policy = _ExecutionPolicy(1, 1)

    def values(**changes):
        arguments = structure_arguments([(1, 0, 0), (0, 0, 2)], [6, 2], xyz, list(sites), cell)
        arguments.update(changes)
        return generator.structure_factor_values(**arguments, execution=policy, powder_average=False)

    cases = [
        (dict(multiplicity=np.array([6, -1])), "multiplicity must be non-negative"),
        (dict(multiplicity=np.array([6, 0])), "scale, occupancy, U_iso, correction, and multiplicity must be physically valid"),
        (dict(hkl_flat=np.array([1, 0, 0, 0, 0, 0])), "hkl = (0, 0, 0) is not a reflection"),
        (dict(scattering_real=np.zeros(3)), "structure-factor scattering arrays must have reflection_count * site_count elements"),
        (dict(coordinate_tolerance=0.5), "coordinate tolerance must be finite and lie strictly within (0, 0.5)"),
        (dict(b_angstrom=3.3), "unit-cell metric is incompatible with the space group"),
        (dict(occupancy=np.ones(4)[::2]), "occupancy must be a contiguous one-dimensional array"),
    ]
    for changes, message in cases:
        with pytest.raises(ValueError) as error:
            values(**changes)
        assert str(error.value) == message, changes
    with pytest.raises(TypeError, match="^argument 'execution': "):
        generator.structure_factor_values(
            **structure_arguments([(1, 0, 0)], [6], xyz, list(sites), cell), execution=None, powder_average=False
        )
    # A negative U_iso on an anisotropic site is not checked (its tensor is).
    values(u_iso_angstrom2=np.array([0.01, -1.0]), anisotropic_mask=np.array([False, True]),
           u_aniso_cif_angstrom2_flat=np.array([0.0] * 6 + [0.01, 0.01, 0.01, 0.0, 0.0, 0.005]))


def test_empty_reflection_lists():
    operations, cell, sites = zno()
    generator = _PreparedReflectionGenerator(*generator_arrays(operations), False, 10**7)
    arguments = structure_arguments(np.zeros((0, 3)), [], list(sites.values()), list(sites), cell)
    values = generator.structure_factor_values(**arguments, execution=_ExecutionPolicy(1, 1), powder_average=False)
    assert len(values) == 6 and all(v.shape == (0,) for v in values)
    dense = generator.structure_factor_dense(**arguments, powder_average=True)
    assert all(m.shape == (17, 0) for m in dense[6:])
