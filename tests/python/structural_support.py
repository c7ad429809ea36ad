"""Shared inputs of the structural-class tests: PbSO4 from the published
GSAS-II example CIF (read by hand), its generator, reflections and phase,
and neutral per-call arguments."""

import hashlib
import os
import re
from pathlib import Path

import numpy as np
import pytest

from velkarinth._core import _ExecutionPolicy, _PreparedReflectionGenerator, _StructuralPhase

DATASETS = Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
)
CU_KA1 = 1.5405929
CU_KA2 = 1.5444274


def parse_symop(text):
    """x,y,z operator text to {'rotation': rows, 'translation': [(n, d)] * 3}."""
    rotation, translation = [], []
    for expression in text.replace(" ", "").lower().split(","):
        row, shift = [0, 0, 0], (0, 1)
        for sign, term in re.findall(r"([+-]?)([^+-]+)", expression):
            factor = -1 if sign == "-" else 1
            if term in ("x", "y", "z"):
                row["xyz".index(term)] += factor
            else:
                numerator, _, denominator = term.partition("/")
                shift = (factor * int(numerator), int(denominator or 1))
        rotation.append(row)
        translation.append(shift)
    return {"rotation": rotation, "translation": translation}


def generator_arrays(operations):
    """Flattened int64 arrays (rotations, numerators, denominators) from records
    {'rotation': 3x3, 'translation': [(n, d)] * 3}."""
    rotations, numerators, denominators = [], [], []
    for operation in operations:
        rotations += [v for row in operation["rotation"] for v in row]
        numerators += [n for n, _ in operation["translation"]]
        denominators += [d for _, d in operation["translation"]]
    return tuple(np.array(values, dtype=np.int64) for values in (rotations, numerators, denominators))


def pbso4():
    """(operations, cell, sites) of PbSO4-Wyckoff.cif: sites as (label, type, x, y, z, occupancy, U)."""
    path = DATASETS / "gsasii-pbso4-cw" / "PbSO4-Wyckoff.cif"
    if not path.exists():
        pytest.skip(f"{path} is absent")
    text = path.read_text()
    number = lambda tag: float(re.search(rf"^{tag}\s+(\S+)", text, re.M).group(1))
    cell = tuple(number(f"_cell_{n}") for n in ("length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma"))
    operations = [parse_symop(m) for m in re.findall(r"^\s+\d+\s+(\S+,\S+,\S+)\s*$", text, re.M)]
    sites = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 9 and fields[6] == "Uiso":
            sites.append((fields[0], fields[1], *map(float, fields[2:6]), float(fields[7])))
    return operations, cell, sites


class Pbso4:
    """The phase and everything a call needs, on a 2θ grid of 15° to 45°."""

    def __init__(self, threads=None, grid=(15.0, 45.0, 0.01), cell=None, sites=None, scale=1.0):
        operations, file_cell, file_sites = pbso4()
        self.cell = cell or file_cell
        self.sites = sites or file_sites
        self.generator = _PreparedReflectionGenerator(*generator_arrays(operations), True, 10**7)
        self.x = np.arange(grid[0], grid[1], grid[2])
        keys, hkl, _, multiplicity, d, *_ = self.generator.generate(
            *self.cell, "cw", np.array([grid[0] - 1.0, grid[1] + 1.0, CU_KA2])
        )
        self.hkl, self.multiplicity, self.d = hkl, multiplicity, d
        self.policy = _ExecutionPolicy(threads, 1)
        self.scale = scale
        self.phase = self.build()

    def build(self, cell=None, xyz=None, occupancy=None, u_iso=None, scale=None, **changes):
        s = len(self.sites)
        arguments = dict(
            generator=self.generator,
            hkl_flat=self.hkl.ravel().copy(),
            multiplicity=self.multiplicity.copy(),
            fractional_xyz_flat=np.array([site[2:5] for site in self.sites]).ravel() if xyz is None else xyz,
            occupancy=np.array([site[5] for site in self.sites]) if occupancy is None else occupancy,
            u_iso_angstrom2=np.array([site[6] for site in self.sites]) if u_iso is None else u_iso,
            anisotropic_mask=np.zeros(s, dtype=bool),
            u_aniso_cif_angstrom2_flat=np.zeros(6 * s),
            scattering_species=[site[1] for site in self.sites],
            scattering_real_offset=np.zeros(0),
            scattering_imag_offset=np.zeros(0),
            a_angstrom=(cell or self.cell)[0],
            b_angstrom=(cell or self.cell)[1],
            c_angstrom=(cell or self.cell)[2],
            alpha_deg=(cell or self.cell)[3],
            beta_deg=(cell or self.cell)[4],
            gamma_deg=(cell or self.cell)[5],
            scale=self.scale if scale is None else scale,
            coordinate_tolerance=1e-4,
            execution=self.policy,
            scattering_model="xray_non_resonant",
            correction_model="bragg_brentano_polarized_lp",
            correction_wavelength_angstrom=CU_KA1,
            correction_polarization=0.5,
        )
        arguments.update(changes)
        return _StructuralPhase(**arguments)

    @property
    def parameters(self):
        s = len(self.sites)
        xyz = np.array([site[2:5] for site in self.sites]).ravel()
        occupancy = np.array([site[5] for site in self.sites])
        u_iso = np.array([site[6] for site in self.sites])
        return np.concatenate([self.cell, xyz, occupancy, u_iso, [self.scale]]), s

    def phase_at(self, vector):
        """A phase built from a full structural parameter vector."""
        s = len(self.sites)
        return self.build(
            cell=tuple(vector[:6]),
            xyz=np.array(vector[6 : 6 + 3 * s]),
            occupancy=np.array(vector[6 + 3 * s : 6 + 4 * s]),
            u_iso=np.array(vector[6 + 4 * s : 6 + 5 * s]),
            scale=float(vector[6 + 5 * s]),
        )


def instrument(**changes):
    """The call arguments between the grid and the contribution arrays."""
    values = dict(
        wavelength_angstrom=CU_KA1,
        zero_shift_deg=0.01,
        sample_displacement_mm=None,
        displace_x_micrometre=None,
        displace_y_micrometre=None,
        goniometer_radius_mm=None,
        fcj_sample_over_radius=None,
        fcj_detector_over_radius=None,
        u_deg2=0.004,
        v_deg2=-0.002,
        w_deg2=0.003,
        x_width_deg=0.02,
        y_width_deg=0.01,
    )
    values.update(changes)
    return values


CONTRIBUTION_NAMES = (
    "gaussian_variance_deg2",
    "lorentzian_fwhm_deg",
    "intensity_multiplier",
    "d_gaussian_variance_d_position",
    "d_lorentzian_fwhm_d_position",
    "d_intensity_multiplier_d_position",
    "d_gaussian_variance_d_parameters",
    "d_lorentzian_fwhm_d_parameters",
    "d_intensity_multiplier_d_parameters",
)


def neutral_contributions(n, components=1):
    """No sample broadening, unit intensity multiplier, no provider parameters."""
    arrays = dict.fromkeys(CONTRIBUTION_NAMES[:6], None)
    for name in CONTRIBUTION_NAMES[:6]:
        arrays[name] = np.zeros(n * components)
    arrays["intensity_multiplier"] = np.ones(n * components)
    for name in CONTRIBUTION_NAMES[6:]:
        arrays[name] = np.zeros(0)
    return arrays


def phase_call(setup, **changes):
    """Every per-call argument of a _StructuralPhase method, neutral contributions."""
    arguments = dict(x_deg=setup.x, **instrument())
    arguments.update(neutral_contributions(len(setup.hkl) // 1 if setup.hkl.ndim == 1 else len(setup.hkl)))
    arguments.update(parameter_count=0, support_fwhm=8.0)
    arguments.update(changes)
    return arguments


def pattern_call(setup, **changes):
    """The fifteen per-call arguments of the spectrum and multiphase methods."""
    arguments = dict(x_deg=setup.x, **instrument(), support_fwhm=8.0)
    arguments.update(changes)
    return arguments


def digest(value):
    """SHA-256 (16 hex digits) of every array and the text of every other item of a result, nested tuples walked."""
    sha = hashlib.sha256()

    def walk(item):
        if isinstance(item, (tuple, list)):
            for part in item:
                walk(part)
        elif isinstance(item, np.ndarray):
            sha.update(np.ascontiguousarray(item).tobytes())
        else:
            sha.update(repr(item).encode())

    walk(value)
    return sha.hexdigest()[:16]
