"""Quick start: the Cu Kα1/Kα2 powder pattern of corundum.

Reads a crystal structure from CIF text, computes its laboratory X-ray
pattern (Cu Kα1 and Kα2, Bragg-Brentano geometry) with the derivatives of
every point by every structural parameter, prints the strongest reflections,
writes the pattern as CSV and, where matplotlib is installed, as a PNG plot.

    python examples/quickstart.py [output-folder]
"""

import csv
import sys
from pathlib import Path

import numpy as np

from velkarinth._core import (
    _ExecutionPolicy,
    _parse_cif_text,
    _PreparedReflectionGenerator,
    _StructuralPhase,
    _StructuralSpectrum,
)

# Corundum, α-Al2O3, R-3c in the hexagonal setting: cell and coordinates of
# Lewis, Schwarzenbach and Flack, Acta Cryst. A38 (1982) 733; displacement
# parameters rounded from the same study.
CORUNDUM_CIF = """\
data_corundum
_chemical_name_mineral 'Corundum'
_chemical_formula_sum 'Al2 O3'
_space_group_IT_number 167
_symmetry_space_group_name_H-M 'R -3 c :H'
_symmetry_space_group_name_Hall '-R 3 2"c'
_cell_length_a 4.7602
_cell_length_b 4.7602
_cell_length_c 12.9933
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 120
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_occupancy
_atom_site_U_iso_or_equiv
Al1 Al 0.0 0.0 0.35216 1.0 0.0030
O1 O 0.30624 0.0 0.25 1.0 0.0033
"""

CU_KALPHA1 = 1.5405929  # Å
CU_KALPHA2 = 1.5444274  # Å
KALPHA2_RATIO = 0.5
TWO_THETA = np.arange(20.0, 90.0, 0.01)  # degrees
# Caglioti U, V, W (deg²) and Lorentzian X, Y (deg) of a typical laboratory
# diffractometer.
WIDTHS = dict(u_deg2=0.004, v_deg2=-0.002, w_deg2=0.003, x_width_deg=0.02, y_width_deg=0.01)


def hkl_label(hkl):
    """Miller indices as "1 -2 0": run together, (1 -2 0) and (1 -20) would read alike."""
    return " ".join(str(int(v)) for v in hkl)


def read_structure(text):
    structure, _block, _names = _parse_cif_text(text, "corundum.cif", None, True, 1 << 20, 16, 10_000, 1_000)
    return structure


def reflection_generator(structure):
    rotations, numerators, denominators = [], [], []
    for operation in structure["operations"]:
        rotations += [value for row in operation["rotation"] for value in row]
        numerators += [n for n, _ in operation["translation"]]
        denominators += [d for _, d in operation["translation"]]
    as_array = lambda values: np.array(values, dtype=np.int64)
    return _PreparedReflectionGenerator(
        as_array(rotations), as_array(numerators), as_array(denominators), True, 10_000_000
    )


def spectrum_of(structure, generator, policy):
    cell = structure["cell"]
    # Every reflection whose Kα1 or Kα2 peak can reach the grid.
    _keys, hkl, _last, multiplicity, *_ = generator.generate(
        *cell, "cw", np.array([TWO_THETA[0] - 1.0, TWO_THETA[-1] + 1.0, CU_KALPHA2])
    )
    sites = structure["sites"]
    s = len(sites)
    phase = _StructuralPhase(
        generator,
        hkl.ravel(),
        multiplicity,
        np.array([site["fractional_xyz"] for site in sites]).ravel(),
        np.array([site["occupancy"] for site in sites]),
        np.array([site["u_iso_angstrom2"] for site in sites]),
        np.zeros(s, dtype=bool),
        np.zeros(6 * s),
        [site["type_symbol"] for site in sites],
        np.zeros(0),
        np.zeros(0),
        *cell,
        1.0,  # scale
        1e-4,  # coordinate tolerance
        policy,
        "xray_non_resonant",
        "bragg_brentano_polarized_lp",
        CU_KALPHA1,
        0.5,  # polarization of an unpolarized tube
    )
    n = len(hkl)
    # No sample broadening: zero contributions, unit intensity multipliers.
    contributions = {
        name: np.zeros(2 * n)
        for name in (
            "gaussian_variance_deg2",
            "lorentzian_fwhm_deg",
            "d_gaussian_variance_d_position",
            "d_lorentzian_fwhm_d_position",
            "d_intensity_multiplier_d_position",
        )
    }
    contributions["intensity_multiplier"] = np.ones(2 * n)
    for name in ("d_gaussian_variance_d_parameters", "d_lorentzian_fwhm_d_parameters",
                 "d_intensity_multiplier_d_parameters"):
        contributions[name] = np.zeros(0)
    spectrum = _StructuralSpectrum(
        phase, np.array([CU_KALPHA1, CU_KALPHA2]), np.array([1.0, KALPHA2_RATIO]),
        **contributions, parameter_count=0, execution=policy,
    )
    return spectrum, hkl


def main(output=Path(".")) -> None:
    output.mkdir(parents=True, exist_ok=True)
    structure = read_structure(CORUNDUM_CIF)
    policy = _ExecutionPolicy(None, 1)
    generator = reflection_generator(structure)
    spectrum, hkl = spectrum_of(structure, generator, policy)

    call = dict(
        x_deg=TWO_THETA, zero_shift_deg=0.0, sample_displacement_mm=None, displace_x_micrometre=None,
        displace_y_micrometre=None, goniometer_radius_mm=None, fcj_sample_over_radius=None,
        fcj_detector_over_radius=None, wavelength_angstrom=CU_KALPHA1, support_fwhm=12.0, **WIDTHS,
    )
    ((values, *_), reflections), jacobian = spectrum.linearize(**call)
    _real, _imag, _squared, intensity, _q2, _s, d, two_theta = reflections

    # The Kα1 component holds the first len(hkl) reflections.
    n = len(hkl)
    strongest = np.argsort(intensity[:n])[::-1][:8]
    print(f"{structure['name']} ({structure['metadata']['space_group_hm']}), "
          f"a = {structure['cell'][0]} Å, c = {structure['cell'][2]} Å")
    print(f"{n} reflections, {spectrum.component_count} wavelength components, "
          f"{jacobian.shape[0]} structural parameters")
    print("strongest reflections (Cu Kα1):")
    print("   h   k   l    2θ (deg)    d (Å)     intensity")
    for i in sorted(strongest, key=lambda i: two_theta[i]):
        h, k, l = hkl[i]
        print(f"  {h:2d}  {k:2d}  {l:2d}  {two_theta[i]:9.3f}  {d[i]:8.4f}  {intensity[i] / intensity[:n].max():10.4f}")

    csv_path = output / "corundum_cu_kalpha.csv"
    with csv_path.open("w", newline="") as handle:
        writer = csv.writer(handle)
        # d(intensity)/d(scale) and d(intensity)/d(a) from the dense Jacobian.
        writer.writerow(["two_theta_deg", "intensity", "d_intensity_d_scale", "d_intensity_d_a_angstrom"])
        for row in zip(TWO_THETA, values, jacobian[-1], jacobian[0]):
            writer.writerow([f"{row[0]:.4f}", f"{row[1]:.6g}", f"{row[2]:.6g}", f"{row[3]:.6g}"])
    print(f"pattern written to {csv_path}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    figure, axes = plt.subplots(figsize=(10, 4))
    axes.plot(TWO_THETA, values / values.max(), lw=0.8)
    for i in strongest:
        axes.annotate(hkl_label(hkl[i]), (two_theta[i], 1.02 * values[np.abs(TWO_THETA - two_theta[i]).argmin()] / values.max()),
                      ha="center", fontsize=7)
    axes.set_xlabel("2θ (degrees)")
    axes.set_ylabel("relative intensity")
    axes.set_title("Corundum, Cu Kα1/Kα2")
    png_path = output / "corundum_cu_kalpha.png"
    figure.tight_layout()
    figure.savefig(png_path, dpi=120)
    print(f"plot written to {png_path}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("."))
