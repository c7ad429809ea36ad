"""Staged Rietveld refinement of lead sulfate, PbSO4, against its laboratory
Cu Kα pattern.

Reads the PbSO4 tutorial files in DIRECTORY: the X-ray pattern PBSO4.XRA
(GSAS standard format), the structure PbSO4-Wyckoff.cif, and the instrument
values that INST_XRY.PRM states (written out below). Refines in four
stages, each a new request that starts from the values the stage before it
refined and refines them again with more:

1. the phase scale and a three-term Chebyshev background;
2. the peak profile (Caglioti W, crystallite size and microstrain) and the
   zero shift;
3. the atomic coordinates and isotropic displacements, with Caglioti U and
   V;
4. the same values but the microstrain, which it holds, from where stage 3
   converged: it estimates their covariance.

The X-ray scattering factors include the anomalous dispersion f′ and f″ of
Cu Kα, typed in below from their published table (the package has none).

Prints each stage's Rwp and termination, the cell, and every value the last
stage refined with its standard uncertainty in the last digits
(x 0.18783(9)), scaled by √(reduced χ²) as crystallographic programs
report it; writes observed, calculated and difference as CSV and, where
matplotlib is installed, as a PNG plot with reflection ticks.

    python examples/refine_pbso4.py DIRECTORY [OUTPUT-FOLDER]
"""

import csv
import math
import sys
from pathlib import Path

import numpy as np

from velkarinth._core import (
    _ExecutionPolicy,
    _parse_cif_text,
    _PreparedReflectionGenerator,
    _read_powder_file,
    _RietveldBackground,
    _RietveldConstraint,
    _RietveldPhase,
    _RietveldRequest,
    _StructuralPhase,
    smooth_bruckner,
)

# INST_XRY.PRM: Cu Kα1 and Kα2 (Å), Kα2 at half the intensity of Kα1, a
# monochromator polarisation of 0.7; the profile terms GU, GV, GW = 2, -2, 5
# centidegrees² and LX = 0.1 centidegree, here in degrees; and its axial
# divergence as the "gsasii-pbso4-cw-x-ray" validation reads it, sample and
# detector heights over the goniometer radius of 0.0075 each. A request
# with this fixed doublet refines neither the cell nor the wavelength.
CU_KALPHA1 = 1.5405
CU_KALPHA2 = 1.5443
# Anomalous dispersion at Cu Kα, f′ and f″ (electrons): International Tables
# for Crystallography Vol. C, Table 4.2.6.8. Both lines of the doublet use
# them.
DISPERSION = {"Pb": (-4.0753, 8.5060), "S": (0.3331, 0.5567), "O": (0.0492, 0.0322)}
KALPHA2_RATIO = 0.5
POLARIZATION = 0.7
PROFILE = dict(u_deg2=0.0002, v_deg2=-0.0002, w_deg2=0.0005, x_width_deg=0.001, y_width_deg=0.0)
AXIAL = dict(fcj_sample_over_radius=0.0075, fcj_detector_over_radius=0.0075)
# The refined interval (degrees 2θ): all of the pattern but its ends.
TWO_THETA_RANGE = (16.0, 158.4)
# The sample's own broadening: crystallite size (nm) with the Scherrer shape
# factor, and RMS microstrain. A record that refines one names the entry
# and the value it replaces.
SAMPLE_BROADENING = [("isotropic_size", [100.0, 0.9]), ("isotropic_microstrain", [0.0008])]
SAMPLE_RECORDS = {"isotropic_size.crystallite_size_nm": (0, 0), "isotropic_microstrain.rms": (1, 0)}
PHASE_ID = "PbSO4"
BACKGROUND_ID = "background"
BACKGROUND_TERMS = 3

# The widths are refined first through the terms that the instrument file
# cannot know (W, the sample's broadening), together with the zero shift
# that aligns the peaks; U and V, which trade off against them, only once
# the intensities are refined too. U and the microstrain scale one and the
# same tan²θ term of the Gaussian variance, so with both refined the
# covariance is undetermined: the last stage holds the microstrain where
# stage 3 left it, converges at once (stage 3 ended at a minimum) and
# estimates the covariance of the rest.
SCALE_AND_BACKGROUND = dict(phase_scale=True, refine_background=True)
PROFILE_AND_ZERO = dict(SCALE_AND_BACKGROUND, instrument_parameters=["w_deg2", "zero_shift_deg"], sample_physics=True)
STRUCTURE = dict(PROFILE_AND_ZERO, coordinates=True, u_iso=True,
                 instrument_parameters=["u_deg2", "v_deg2", "w_deg2", "zero_shift_deg"])
STAGES = [
    ("scale and background", SCALE_AND_BACKGROUND),
    ("profile and zero shift", PROFILE_AND_ZERO),
    ("coordinates and U_iso", STRUCTURE),
    ("standard uncertainties", dict(STRUCTURE, hold_microstrain=True, min_iterations=1, estimate_covariance=True)),
]
# The solver's settings for every stage.
SOLVER = dict(
    max_iterations=160, max_evaluations=12_000, max_runtime_seconds=None, max_consecutive_rejections=20,
    min_iterations=3, objective_tolerance=1e-7, parameter_tolerance=1e-7, initial_damping=1e-6,
    damping_increase=10.0, damping_decrease=0.3, cg_tolerance=1e-6, max_cg_iterations=30,
    max_scaled_parameter_step=0.15, max_backtracks=8, use_uncertainty=True, support_fwhm=30.0,
    estimate_covariance=False, max_covariance_parameters=64, unresolved_correlation=0.95,
)


def read_structure(path):
    structure, _block, _names = _parse_cif_text(path.read_text(), path.name, None, True, 1 << 24, 100, 1_000_000,
                                                100_000)
    return structure


def read_pattern(path):
    """2θ, counts and σ within TWO_THETA_RANGE."""
    x, y, sigma, *_ = _read_powder_file(str(path), "gsas_std", 1, 1 << 26, 5_000_000)
    keep = (x >= TWO_THETA_RANGE[0]) & (x <= TWO_THETA_RANGE[1])
    return x[keep].copy(), y[keep].copy(), sigma[keep].copy()


def reflection_generator(structure):
    rotations, numerators, denominators = [], [], []
    for operation in structure["operations"]:
        rotations += [value for row in operation["rotation"] for value in row]
        numerators += [n for n, _ in operation["translation"]]
        denominators += [d for _, d in operation["translation"]]
    as_array = lambda values: np.array(values, dtype=np.int64)
    return _PreparedReflectionGenerator(
        as_array(rotations), as_array(numerators), as_array(denominators), True, 500_000
    )


class Model:
    """Every value a stage's request is built from; each stage's result updates them."""

    def __init__(self, structure, pattern, policy):
        self.x, self.y, self.sigma = pattern
        self.policy = policy
        self.generator = reflection_generator(structure)
        sites = structure["sites"]
        self.cell = tuple(structure["cell"])
        self.site_ids = [site["site_id"] for site in sites]
        self.species = [site["element_symbol"] for site in sites]
        self.f_prime = np.array([DISPERSION[species][0] for species in self.species])
        self.f_double_prime = np.array([DISPERSION[species][1] for species in self.species])
        self.xyz = np.array([site["fractional_xyz"] for site in sites])
        self.occupancy = np.array([site["occupancy"] for site in sites])
        self.u_iso = np.array([site["u_iso_angstrom2"] or 0.005 for site in sites])
        # The reflections whose Kα1 peak lies in the interval.
        _keys, self.hkl, _last, self.multiplicity, *_ = self.generator.generate(
            *self.cell, "cw", np.array([TWO_THETA_RANGE[0], TWO_THETA_RANGE[1], CU_KALPHA1])
        )
        # The background: a fixed Smooth Bruckner estimate over a window of
        # about one degree, and a refined Chebyshev polynomial for what it
        # leaves.
        points = int(1.0 / np.median(np.diff(self.x)))
        self.fixed_background = np.array(smooth_bruckner(self.y, points, 50))
        self.profile = dict(PROFILE)
        self.zero_shift_deg = 0.0
        self.physics = [(name, list(values)) for name, values in SAMPLE_BROADENING]
        self.fit_scale_and_background()

    def request(self, hold_microstrain=False, **selected):
        s = len(self.site_ids)
        base = _StructuralPhase(
            self.generator, self.hkl.ravel().copy(), self.multiplicity.copy(), self.xyz.ravel().copy(),
            self.occupancy.copy(), self.u_iso.copy(), np.zeros(s, dtype=bool), np.zeros(6 * s), self.species,
            self.f_prime, self.f_double_prime, *self.cell, self.scale, 1e-4, self.policy, "xray_non_resonant",
            "bragg_brentano_polarized_lp", CU_KALPHA1, POLARIZATION,
        )
        arguments = dict(
            x_deg=self.x, observed_y=self.y, uncertainty=self.sigma, mask=None,
            fixed_background_y=self.fixed_background, wavelength_angstrom=CU_KALPHA1, **self.profile,
            zero_shift_deg=self.zero_shift_deg, sample_displacement_mm=None, displace_x_micrometre=None,
            displace_y_micrometre=None, goniometer_radius_mm=None, **AXIAL,
            background=_RietveldBackground.chebyshev(BACKGROUND_ID, self.background, list(TWO_THETA_RANGE)),
            phases=[_RietveldPhase.fixed(base, PHASE_ID, PHASE_ID, self.site_ids, self.physics)],
            phase_scale=False, lattice=False, coordinates=False, occupancy=False, u_iso=False,
            instrument_parameters=[], refine_background=False, sample_physics=False, constraints=[],
            execution=self.policy, **SOLVER,
        )
        if hold_microstrain:
            key = ("sample", PHASE_ID, "isotropic_microstrain.rms")
            arguments["constraints"] = [_RietveldConstraint.fixed(key, self.physics[1][1][0])]
        arguments.update(selected)
        request = _RietveldRequest(**arguments)
        request.set_fixed_spectrum([CU_KALPHA1, CU_KALPHA2], [1.0, KALPHA2_RATIO])
        return request

    def fit_scale_and_background(self):
        """The scale and Chebyshev coefficients that fit best with everything else held: the pattern is linear
        in them, so weighted linear least squares on the phase's pattern at unit scale finds them."""
        self.scale = 1.0
        self.background = [0.0] * BACKGROUND_TERMS
        unit = self.request().refine(None, None).profile_y()
        low, high = TWO_THETA_RANGE
        chebyshev = np.polynomial.chebyshev.chebvander((2.0 * self.x - low - high) / (high - low),
                                                       BACKGROUND_TERMS - 1)
        design = np.column_stack([unit, chebyshev]) / self.sigma[:, None]
        solution, *_ = np.linalg.lstsq(design, (self.y - self.fixed_background) / self.sigma, rcond=None)
        self.scale = float(solution[0])
        self.background = [float(value) for value in solution[1:]]

    def take(self, result):
        """The values a stage refined, for the next one."""
        for module, _owner, name, value, *_ in result.parameter_records():
            if module == "phase":
                self.scale = value
            elif module == "background":
                self.background[int(name.rsplit("_", 1)[1])] = value
            elif module == "sample":
                entry, index = SAMPLE_RECORDS[name]
                self.physics[entry][1][index] = value
            elif module == "instrument" and name == "zero_shift_deg":
                self.zero_shift_deg = value
            elif module == "instrument":
                self.profile[{"x_deg": "x_width_deg", "y_deg": "y_width_deg"}.get(name, name)] = value
        # The sites come from the refined structure, not from the records: a
        # site on a mirror is refined by displacements from where each step
        # began, whose records read zero afterwards.
        (structure,) = result.phase_structures()
        self.cell = structure["cell"]
        self.xyz = structure["fractional_xyz"]
        self.occupancy = structure["occupancy"]
        self.u_iso = structure["u_iso_angstrom2"]
        # Their standard uncertainties: NaN unless the stage refined them and
        # estimated the covariance, 0 along a direction the site's symmetry
        # fixes.
        self.xyz_su = structure["fractional_xyz_su"]
        self.u_iso_su = structure["u_iso_su"]


def refine(directory, output=Path("."), stages=STAGES):
    """Runs the stages and writes the outputs; returns the model and every stage's result."""
    directory, output = Path(directory), Path(output)
    output.mkdir(parents=True, exist_ok=True)
    structure = read_structure(directory / "PbSO4-Wyckoff.cif")
    model = Model(structure, read_pattern(directory / "PBSO4.XRA"), _ExecutionPolicy(None, 1))
    print(f"PbSO4: {len(model.x)} points from {model.x[0]:.3f} to {model.x[-1]:.3f} degrees 2θ, "
          f"{len(model.hkl)} reflections")
    results = []
    for number, (label, selected) in enumerate(stages, 1):
        result = model.request(**selected).refine(None, None)
        model.take(result)
        results.append(result)
        rp, rwp, _chi_square, reduced = result.metrics()
        print(f"stage {number}, {label}: Rwp {100 * rwp:.2f} %, Rp {100 * rp:.2f} %, reduced χ² {reduced:.3f}; "
              f"{len(result.history())} iterations, {result.termination_reason}")

    a, b, c, alpha, beta, gamma = model.cell
    print(f"cell: a = {a:.5f} Å, b = {b:.5f} Å, c = {c:.5f} Å, α = {alpha:g}°, β = {beta:g}°, γ = {gamma:g}°")
    # The covariance weights each point by the σ of its counts alone; as
    # crystallographic programs do, the uncertainties printed are scaled by
    # √(reduced χ²), which the misfit of the model adds.
    factor = math.sqrt(results[-1].metrics()[3])
    print(f"refined in the last stage, standard uncertainties × √(reduced χ²) = {factor:.3f}:")
    for label, value, su in refined_values(results[-1]):
        print(f"  {label:<42} {with_uncertainty(value, factor * su)}{'  (held)' if su == 0.0 else ''}")
    print(f"site {'x':>13} {'y':>13} {'z':>13} {'U_iso (Å²)':>13}")
    for site_id, xyz, xyz_su, u, u_su in zip(model.site_ids, model.xyz, model.xyz_su, model.u_iso, model.u_iso_su):
        values = [with_uncertainty(value, factor * su) for value, su in zip([*xyz, u], [*xyz_su, u_su])]
        print(f"{site_id:<4} " + " ".join(f"{value:>13}" for value in values))
    write_outputs(model, results[-1], output)
    return model, results


def refined_values(result):
    """(label, value, standard uncertainty) of every refined parameter but the sites' (which phase_structures()
    gives with theirs); the uncertainties are NaN without a covariance."""
    records = result.parameter_records()
    covariance = result.covariance()
    su = np.sqrt(np.diag(covariance)) if covariance is not None else np.full(len(records), np.nan)
    return [(f"{module} {name}", value, error)
            for (module, _owner, name, value, *_), error in zip(records, su) if module != "site"]


def with_uncertainty(value, su):
    """The value to the last digit of its standard uncertainty, which follows in parentheses: two digits up to
    19, else one (0.0170(12), 0.18783(9), 1230(20)). Without an uncertainty (none estimated, or a value fixed
    by symmetry), the value alone."""
    if not (math.isfinite(su) and su > 0.0):
        return f"{value:g}"
    places = 1 - math.floor(math.log10(su))
    digits = round(su * 10.0**places)
    if digits > 19:
        places -= 1
        digits = round(su * 10.0**places)
        if digits == 10:
            places, digits = places - 1, 1
    if places > 0:
        return f"{value:.{places}f}({digits})"
    return f"{round(value, places):.0f}({digits * 10 ** -places})"


def write_outputs(model, result, output):
    calculated = result.calculated_y()
    difference = model.y - calculated
    csv_path = output / "pbso4_refined.csv"
    with csv_path.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["two_theta_deg", "observed", "calculated", "difference", "background"])
        for row in zip(model.x, model.y, calculated, difference, result.background_y()):
            writer.writerow([f"{row[0]:.4f}"] + [f"{value:.6g}" for value in row[1:]])
    print(f"observed, calculated and difference written to {csv_path}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    # The reflections' Kα1 positions: the first of each phase calculation's
    # per-reflection lists (Kα1, then Kα2) up to the reflection count.
    ((_pattern, reflections),) = result.phase_calculations()
    ticks = reflections[7][: len(model.hkl)]
    figure, axes = plt.subplots(figsize=(12, 5))
    axes.plot(model.x, model.y, "+", ms=2, color="tab:blue", label="observed")
    axes.plot(model.x, calculated, lw=0.7, color="tab:red", label="calculated")
    low, span = min(model.y.min(), calculated.min()), model.y.max() - model.y.min()
    axes.vlines(ticks, low - 0.07 * span, low - 0.03 * span, lw=0.5, color="black", label="reflections")
    axes.plot(model.x, difference + low - 0.1 * span - difference.max(), lw=0.5, color="tab:green",
              label="observed − calculated")
    axes.set_xlabel("2θ (degrees)")
    axes.set_ylabel("counts")
    axes.set_title(f"PbSO4, Cu Kα1/Kα2: Rwp {100 * result.metrics()[1]:.2f} %")
    axes.legend(loc="upper right", fontsize=8)
    png_path = output / "pbso4_refined.png"
    figure.tight_layout()
    figure.savefig(png_path, dpi=120)
    print(f"plot written to {png_path}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    refine(Path(sys.argv[1]), Path(sys.argv[2]) if len(sys.argv) > 2 else Path("."))
