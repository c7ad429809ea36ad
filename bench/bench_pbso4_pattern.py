"""The lead sulfate tutorial patterns at the Python surface, the twin of
bench_pbso4_pattern.cpp: PBSO4.XRA on 16.0 to 158.4° (Cu Kα1/Kα2 at ratio
0.5, polarisation 0.7, INST_XRY.PRM) and PBSO4.CWN on 19.0 to 153.0°
(inst_d1a.prm), read from the published files; windows by 75 FWHM or by a
tail-area tolerance of 1e-3, the 4-node FCJ rule off and on, calculate and
linearize, one worker and every processor. Prints the median time of several
runs, the profile points per pattern and nanoseconds per profile point.

    python bench/bench_pbso4_pattern.py            # the table
    python bench/bench_pbso4_pattern.py --memory   # peak memory of a large calculate

With --memory it runs, each in a fresh process, one _StructuralPhase.calculate
over 15,585 reflections (PbSO4 at 0.43 Å on 5 to 150°): 200,000 points with
windows of 37 FWHM and 1,000,000 points with windows of 8 FWHM (both return
about 1.5 GB), and prints the peak resident memory against the bytes of the
arrays the call returns plus the grid.

The datasets folder is ../shared/datasets beside the repository, or the
folder named by the environment variable VELKARINTH_DATASETS_DIR. Needs the
installed package (scripts/example or pip install .).
"""
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from bench_structural_classes import median_ms  # noqa: E402
from structural_support import generator_arrays, neutral_contributions  # noqa: E402

from velkarinth._core import (  # noqa: E402
    _ExecutionPolicy,
    _parse_cif_text,
    _PreparedReflectionGenerator,
    _PreparedStructuralModel,
    _read_powder_file,
    _StructuralMultiphase,
    _StructuralPhase,
    _StructuralSpectrum,
)

DATASETS = pathlib.Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", pathlib.Path(__file__).resolve().parents[2] / "shared" / "datasets")
) / "gsasii-pbso4-cw"
CENTI = 0.01  # GSAS instrument files give widths and the zero shift in centidegrees


def instrument_values(name, key):
    """The numbers after `key` on the first "INS" line that holds it."""
    for line in (DATASETS / name).read_text().splitlines():
        if line.startswith("INS") and key in line:
            return [float(v) for v in line.split(key, 1)[1].split()]
    raise KeyError(key)


def grid(name, first, last):
    x = _read_powder_file(str(DATASETS / name), "auto", 1, 1 << 24, 1 << 20)[0]
    return np.ascontiguousarray(x[(x >= first - 1e-9) & (x <= last + 1e-9)])


def phase(policy, scattering, correction, wavelength, polarization, first, last, reflection_wavelength=None):
    """PbSO4-Wyckoff.cif with every reflection of `reflection_wavelength` in [first, last]."""
    text = (DATASETS / "PbSO4-Wyckoff.cif").read_text()
    structure = _parse_cif_text(text, "PbSO4-Wyckoff.cif", None, False, 1 << 20, 16, 4096, 4096)[0]
    generator = _PreparedReflectionGenerator(*generator_arrays(structure["operations"]), True, 10**8)
    _, hkl, _, multiplicity, *_ = generator.generate(
        *structure["cell"], "cw", np.array([first, last, reflection_wavelength or wavelength])
    )
    sites = structure["sites"]
    s = len(sites)
    return _StructuralPhase(
        generator, hkl.ravel().copy(), multiplicity, np.array([site["fractional_xyz"] for site in sites]).ravel(),
        np.array([site["occupancy"] for site in sites]),
        np.array([site["u_iso_angstrom2"] or 0.01 for site in sites]), np.zeros(s, dtype=bool), np.zeros(6 * s),
        [site["element_symbol"] for site in sites], np.zeros(0), np.zeros(0), *structure["cell"], 1e-3, 1e-4,
        policy, scattering, correction, wavelength, polarization,
    ), len(hkl)


def xray(policy):
    icons = instrument_values("INST_XRY.PRM", "1 ICONS")
    widths = instrument_values("INST_XRY.PRM", "1PRCF11")
    more = instrument_values("INST_XRY.PRM", "1PRCF12")
    x = grid("PBSO4.XRA", 16.0, 158.4)
    base, n = phase(policy, "xray_non_resonant", "bragg_brentano_polarized_lp", icons[0], icons[4], x[0], x[-1])
    spectrum = _StructuralSpectrum(base, np.array(icons[:2]), np.array([1.0, icons[6]]),
                                   **neutral_contributions(n, 2), parameter_count=0, execution=policy)
    call = dict(
        x_deg=x, zero_shift_deg=icons[2] * CENTI, sample_displacement_mm=None, displace_x_micrometre=None,
        displace_y_micrometre=None, goniometer_radius_mm=None, fcj_sample_over_radius=more[2] / 2,
        fcj_detector_over_radius=more[2] / 2, wavelength_angstrom=icons[0], u_deg2=widths[0] * CENTI**2,
        v_deg2=widths[1] * CENTI**2, w_deg2=widths[2] * CENTI**2, x_width_deg=widths[3] * CENTI,
        y_width_deg=more[0] * CENTI,
    )
    return spectrum, call


def neutron(policy):
    icons = instrument_values("inst_d1a.prm", "1 ICONS")
    widths = instrument_values("inst_d1a.prm", "1PRCF11")
    x = grid("PBSO4.CWN", 19.0, 153.0)
    base, n = phase(policy, "neutron_nuclear", "constant_wavelength_neutron_lorentz", icons[0], None, x[0], x[-1])
    spectrum = _StructuralSpectrum(base, np.array([icons[0]]), np.array([1.0]), **neutral_contributions(n, 1),
                                   parameter_count=0, execution=policy)
    call = dict(
        x_deg=x, zero_shift_deg=icons[2] * CENTI, sample_displacement_mm=None, displace_x_micrometre=None,
        displace_y_micrometre=None, goniometer_radius_mm=None, fcj_sample_over_radius=None,
        fcj_detector_over_radius=None, wavelength_angstrom=icons[0], u_deg2=widths[0] * CENTI**2,
        v_deg2=widths[1] * CENTI**2, w_deg2=widths[2] * CENTI**2, x_width_deg=0.0, y_width_deg=0.0,
    )
    return spectrum, call


def table():
    processors = len(os.sched_getaffinity(0))
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    for label, threads in (("1 worker", 1), (f"{processors} workers", None)):
        policy = _ExecutionPolicy(threads, 1)
        for name, build in (("X-ray", xray), ("neutron", neutron)):
            spectrum, call = build(policy)
            # A fixed-spectrum model in a multiphase engine takes the profile accuracy.
            engine = _StructuralMultiphase([_PreparedStructuralModel.fixed_spectrum(spectrum)], policy)
            for tolerance in (None, 1e-3):
                for fast in ((False, True) if name == "X-ray" else (False,)):
                    engine.set_profile_accuracy(fast, tolerance)
                    # The default accuracy through the spectrum itself, as a user calls it.
                    plain = tolerance is None and not fast
                    target = spectrum if plain else engine
                    result = target.calculate(**call, support_fwhm=75.0)
                    offsets = result[0][2] if plain else result[1][0][0][2]
                    points = int(offsets[-1])
                    windows = "75 FWHM" if tolerance is None else "tail 1e-3"
                    for operation in ("calculate", "linearize"):
                        method = getattr(target, operation)
                        ms = median_ms(lambda: method(**call, support_fwhm=75.0), 9)
                        print(f"{name:8s} {windows:9s} {'fast FCJ' if fast else '':8s} {operation:9s} {label:>10}: "
                              f"{ms:8.2f} ms, {points} points, {1e6 * ms / points:6.1f} ns/point")


def memory_case(points, support_fwhm):
    """One _StructuralPhase.calculate in this process: peak resident memory
    against the bytes returned plus the grid."""
    policy = _ExecutionPolicy(None, 1)
    x = np.linspace(5.0, 150.0, points)
    base, n = phase(policy, "xray_non_resonant", "bragg_brentano_polarized_lp", 0.43, 0.7, 5.0, 150.0)
    call = dict(
        x_deg=x, wavelength_angstrom=0.43, zero_shift_deg=0.0, sample_displacement_mm=None,
        displace_x_micrometre=None, displace_y_micrometre=None, goniometer_radius_mm=None,
        fcj_sample_over_radius=0.0075, fcj_detector_over_radius=0.0075, u_deg2=2e-4, v_deg2=-2e-4, w_deg2=5e-4,
        x_width_deg=1e-3, y_width_deg=0.0, **neutral_contributions(n, 1), parameter_count=0, support_fwhm=support_fwhm,
    )
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        result = base.calculate(**call)
    except ValueError as error:
        print(f"{points} points, {n} reflections: {error} after {time.perf_counter() - start:.1f} s, "
              f"peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f} GB")
        return
    seconds = time.perf_counter() - start
    returned = 0
    stack = [result]
    while stack:
        item = stack.pop()
        if isinstance(item, tuple):
            stack.extend(item)
        elif isinstance(item, np.ndarray):
            returned += item.nbytes
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"{points} points × {n} reflections, windows of {support_fwhm:g} FWHM, {seconds:.1f} s: peak resident {peak / 2**30:.2f} GB "
          f"(before the call {before / 2**20:.2f} GB); returned arrays plus grid {(returned + x.nbytes) / 2**30:.2f} GB")


if __name__ == "__main__":
    if sys.argv[1:] == ["--memory"]:
        for points, support_fwhm in ((200_000, 37.0), (1_000_000, 8.0)):
            subprocess.run([sys.executable, __file__, "--memory-case", str(points), str(support_fwhm)], check=False)
    elif sys.argv[1:2] == ["--memory-case"]:
        memory_case(int(sys.argv[2]), float(sys.argv[3]))
    else:
        table()
