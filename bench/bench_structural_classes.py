"""Speed of the structural classes at the Python surface.

PbSO4 (the published structure of the GSAS-II example, read from its CIF in
the shared datasets) as a Cu Kα1/Kα2 _StructuralSpectrum on a 10° to 150°
grid with 0.01° steps: calculate, linearize, jvp and vjp with one worker and
with every processor; then the three phases of the IUCr round-robin sample
1g as Kα1/Kα2 spectra in one multiphase calculation on its measured grid,
calculate and the dense Jacobians. Prints the median of several runs in ms.

    python bench/bench_structural_classes.py

The datasets folder is ../shared/datasets beside the repository, or the
folder named by the environment variable VELKARINTH_DATASETS_DIR. Needs the
installed package (scripts/example or pip install .).
"""
import os
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from structural_support import CU_KA1, CU_KA2, Pbso4, neutral_contributions, pattern_call  # noqa: E402

from velkarinth._core import _ExecutionPolicy, _StructuralSpectrum  # noqa: E402


def median_ms(function, repeats):
    function()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return 1e3 * statistics.median(samples)


def main():
    setup = Pbso4(grid=(10.0, 150.0, 0.01))
    n = len(setup.hkl)
    call = pattern_call(setup)
    rng = np.random.default_rng(1)
    print(f"PbSO4 Cu Kα1/Kα2: {n} reflections per component, {len(setup.x)} points, "
          f"{setup.phase.structural_parameter_count} structural parameters")
    for label, threads in (("1 worker", 1), (f"{len(os.sched_getaffinity(0))} workers", None)):
        policy = _ExecutionPolicy(threads, 1)
        phase = setup.build(execution=policy)
        spectrum = _StructuralSpectrum(phase, np.array([CU_KA1, CU_KA2]), np.array([1.0, 0.5]),
                                       **neutral_contributions(n, 2), parameter_count=0, execution=policy)
        tangent = rng.normal(size=phase.structural_parameter_count)
        weights = rng.normal(size=len(setup.x))
        timings = {
            "calculate": median_ms(lambda: spectrum.calculate(**call), 15),
            "linearize": median_ms(lambda: spectrum.linearize(**call), 7),
            "jvp": median_ms(lambda: spectrum.jvp(tangent, **call), 15),
            "vjp": median_ms(lambda: spectrum.vjp(weights, **call), 15),
        }
        print(f"  {label:>10}: " + ", ".join(f"{name} {value:.2f} ms" for name, value in timings.items()))



def qarr_multiphase():
    """The three phases of the IUCr quantitative-analysis round robin (sample
    1g: corundum, fluorite, zincite) as Kα1/Kα2 spectra on its measured grid:
    the summed pattern and the dense Jacobians of all three phases."""
    from velkarinth._core import (
        _parse_cif_text,
        _PreparedReflectionGenerator,
        _PreparedStructuralModel,
        _StructuralMultiphase,
        _StructuralPhase,
    )
    from structural_support import DATASETS, generator_arrays

    folder = DATASETS / "iucr-qarr-1g"
    x = np.ascontiguousarray(np.loadtxt(folder / "cpd-1g.prn")[:, 0])
    lines = dict(line.split(":", 1) for line in (folder / "cuka.instprm").read_text().splitlines() if ":" in line)
    wavelengths = np.array([float(lines["Lam1"]), float(lines["Lam2"])])
    ratio = float(lines["I(L2)/I(L1)"])
    # GSAS-II widths are in centidegrees.
    call = dict(pattern_call(type("Grid", (), {"x": x})), u_deg2=float(lines["U"]) * 1e-4,
                v_deg2=float(lines["V"]) * 1e-4, w_deg2=float(lines["W"]) * 1e-4, x_width_deg=0.02,
                y_width_deg=0.01, zero_shift_deg=0.0, wavelength_angstrom=wavelengths[0])
    print(f"QARR 1g: three phases, Cu Kα1/Kα2, {len(x)} points")
    for label, threads in (("1 worker", 1), (f"{len(os.sched_getaffinity(0))} workers", None)):
        policy = _ExecutionPolicy(threads, 1)
        models = []
        for name in ("Al2O3.cif", "CaF2.cif", "ZnO.cif"):
            structure = _parse_cif_text((folder / name).read_text(), name, None, False, 1 << 22, 64, 100_000, 10_000)[0]
            generator = _PreparedReflectionGenerator(*generator_arrays(structure["operations"]), True, 10**7)
            _, hkl, _, multiplicity, *_ = generator.generate(
                *structure["cell"], "cw", np.array([x[0] - 1.0, min(x[-1] + 1.0, 179.0), wavelengths[1]])
            )
            sites = structure["sites"]
            s = len(sites)
            phase = _StructuralPhase(
                generator, hkl.ravel().copy(), multiplicity, np.array([site["fractional_xyz"] for site in sites]).ravel(),
                np.array([site["occupancy"] or 1.0 for site in sites]),
                np.array([site["u_iso_angstrom2"] or 0.01 for site in sites]), np.zeros(s, dtype=bool), np.zeros(6 * s),
                [site["element_symbol"] for site in sites], np.zeros(0), np.zeros(0), *structure["cell"], 1.0, 1e-3,
                policy, "xray_non_resonant", "bragg_brentano_polarized_lp", wavelengths[0], 0.5,
            )
            spectrum = _StructuralSpectrum(phase, wavelengths, np.array([1.0, ratio]),
                                           **neutral_contributions(len(hkl), 2), parameter_count=0, execution=policy)
            models.append(_PreparedStructuralModel.fixed_spectrum(spectrum))
        engine = _StructuralMultiphase(models, policy)
        timings = {
            "calculate": median_ms(lambda: engine.calculate(**call), 9),
            "linearize": median_ms(lambda: engine.linearize(**call), 5),
        }
        print(f"  {label:>10}: " + ", ".join(f"{name} {value:.2f} ms" for name, value in timings.items()))


if __name__ == "__main__":
    main()
    qarr_multiphase()
