"""Peak memory (resident set) of CW Rietveld refinements, each case in a
process of its own, read from that process's resource usage (os.wait4).

Cases:
  example    the first stage of examples/refine_pbso4.py (the published
             X-ray pattern, 5,697 points from 16° to 158.4° 2θ, Cu Kα1/Kα2,
             FCJ axial asymmetry) with the cell length a = 10,000 Å instead
             of 8.48 Å: 448,620 reflections per component, one iteration
             refining the scale and a six-term Chebyshev background (7
             parameters). example:A sets a (example:2500 for a quarter of
             the reflections). Prints the time of that iteration.
  large      the same refinement on a monochromatic synthetic pattern of
             1,500 points from 15° to 45° (large:A sets a; 31,967
             reflections at 10,000 Å).
  products   the large refinement with the coordinates and U_iso refined
             too (23 parameters) on 320,000 points: its 32 structure
             parameters times the points pass the dense Jacobian's 10
             million elements, so the iteration takes forward and reverse
             products (two conjugate-gradient steps); products:A sets a
             (1,119 reflections at 350 Å).
  pbso4      the staged X-ray refinement of examples/refine_pbso4.py
             on the published lead sulfate files.
  calculate  _StructuralPhase.calculate of PbSO4 with a = 352.5 Å (15,580
             reflections) on 200,000 points from 5° to 155° 2θ (its return
             value holds every local row).
  typo_calculate, typo_linearize
             _StructuralPhase.calculate and .linearize of the example's phase
             with a = 10,000 Å (448,620 reflections of the Kα1 line on the
             published 5,697-point grid, FCJ axial asymmetry, 30-FWHM
             windows); each return value holds every local row, whose bytes
             it prints beside the peak (typo_calculate:A sets a).

    python bench/bench_rietveld_memory.py [case ...]

Options of a case: large:A sets the cell length a in Å (large:5000 for a
quarter of the reflections). The datasets folder is ../shared/datasets beside
the repository, or the folder named by VELKARINTH_DATASETS_DIR. Needs the
installed package (pip install .).
"""
import os
import pathlib
import subprocess
import sys
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "python"))


def large(a_angstrom=10_000.0, threads=None, points=1500, name="large", **changes):
    import numpy as np
    from structural_support import Pbso4
    from test_rietveld_request import SITES, request_arguments
    from velkarinth._core import _ExecutionPolicy, _RietveldBackground, _RietveldPhase, _RietveldRequest

    start = time.perf_counter()
    setup = Pbso4(threads=threads, grid=(15.0, 45.0, 0.02))
    cell = (a_angstrom, *setup.cell[1:])
    setup = Pbso4(threads=threads, grid=(15.0, 45.0, 30.0 / points), cell=cell)
    x = setup.x
    y = 100.0 + 10.0 * np.cos(x)
    phase = _RietveldPhase.fixed(setup.phase, "pbso4", "PbSO4", SITES, [])
    request = _RietveldRequest(**request_arguments(
        setup, (x, y, np.sqrt(y)), phases=[phase], lattice=False, instrument_parameters=[],
        background=_RietveldBackground.chebyshev("background", [100.0, 0, 0, 0, 0, 0], [15.0, 45.0]),
        max_iterations=1, estimate_covariance=False, execution=_ExecutionPolicy(threads, 1), **changes))
    prepared = time.perf_counter()
    result = request.refine(None, None)
    done = time.perf_counter()
    print(f"{name} a={a_angstrom:g}: {len(setup.hkl)} reflections, {len(x)} points, "
          f"{len(result.parameter_records())} parameters, {len(result.history())} iteration(s) in "
          f"{done - prepared:.1f} s (set-up {prepared - start:.1f} s)")


def products(a_angstrom=350.0):
    large(a_angstrom, points=320_000, name="products", coordinates=True, u_iso=True, max_cg_iterations=2)


def example_module():
    """examples/refine_pbso4.py as a module, and the folder of the published lead sulfate files."""
    import importlib.util

    datasets = pathlib.Path(os.environ.get("VELKARINTH_DATASETS_DIR", TOP.parent / "shared" / "datasets"))
    spec = importlib.util.spec_from_file_location("refine_pbso4", TOP / "examples" / "refine_pbso4.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, datasets / "gsasii-pbso4-cw"


def example(a_angstrom=10_000.0):
    import io
    from contextlib import redirect_stdout

    import numpy as np

    module, folder = example_module()
    structure = module.read_structure(folder / "PbSO4-Wyckoff.cif")
    structure["cell"] = [a_angstrom, *structure["cell"][1:]]
    module.BACKGROUND_TERMS = 6
    # The generator's candidate limit of the example is for the true cell.
    module.reflection_generator = _with_limit
    with redirect_stdout(io.StringIO()):
        model = module.Model(structure, module.read_pattern(folder / "PBSO4.XRA"), module._ExecutionPolicy(None, 1))
    request = model.request(**module.SCALE_AND_BACKGROUND, max_iterations=1, min_iterations=1)
    start = time.perf_counter()
    result = request.refine(None, None)
    print(f"example a={a_angstrom:g}: {len(model.hkl)} reflections per component, {len(model.x)} points, "
          f"{len(result.parameter_records())} parameters, {len(result.history())} iteration(s) in "
          f"{time.perf_counter() - start:.1f} s")


def _with_limit(structure):
    import numpy as np
    from velkarinth._core import _PreparedReflectionGenerator

    rotations, numerators, denominators = [], [], []
    for operation in structure["operations"]:
        rotations += [value for row in operation["rotation"] for value in row]
        numerators += [n for n, _ in operation["translation"]]
        denominators += [d for _, d in operation["translation"]]
    as_array = lambda values: np.array(values, dtype=np.int64)
    return _PreparedReflectionGenerator(as_array(rotations), as_array(numerators), as_array(denominators), True,
                                        10**8)


def pbso4():
    import io
    import tempfile
    from contextlib import redirect_stdout

    example, files = example_module()
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder, redirect_stdout(io.StringIO()):
        _model, results = example.refine(files, folder)
    print(f"pbso4: {len(results)} stages, final Rwp {results[-1].metrics()[1]:.6f}, "
          f"{time.perf_counter() - start:.1f} s")


def typo_phase(method, a_angstrom=10_000.0):
    import numpy as np
    from structural_support import neutral_contributions
    from velkarinth._core import _ExecutionPolicy, _StructuralPhase

    module, folder = example_module()
    structure = module.read_structure(folder / "PbSO4-Wyckoff.cif")
    cell = [a_angstrom, *structure["cell"][1:]]
    x, *_ = module.read_pattern(folder / "PBSO4.XRA")
    generator = _with_limit(structure)
    _keys, hkl, _last, multiplicity, *_ = generator.generate(
        *cell, "cw", np.array([*module.TWO_THETA_RANGE, module.CU_KALPHA1]))
    sites = structure["sites"]
    species = [site["element_symbol"] for site in sites]
    count = len(sites)
    phase = _StructuralPhase(
        generator, hkl.ravel().copy(), multiplicity.copy(),
        np.array([site["fractional_xyz"] for site in sites]).ravel().copy(),
        np.array([site["occupancy"] for site in sites]),
        np.array([site["u_iso_angstrom2"] or 0.005 for site in sites]), np.zeros(count, dtype=bool),
        np.zeros(6 * count), species, np.array([module.DISPERSION[s][0] for s in species]),
        np.array([module.DISPERSION[s][1] for s in species]), *cell, 1.0, 1e-4, _ExecutionPolicy(None, 1),
        "xray_non_resonant", "bragg_brentano_polarized_lp", module.CU_KALPHA1, module.POLARIZATION)
    call = dict(x_deg=x, wavelength_angstrom=module.CU_KALPHA1, zero_shift_deg=0.0, sample_displacement_mm=None,
                displace_x_micrometre=None, displace_y_micrometre=None, goniometer_radius_mm=None,
                **module.AXIAL, **module.PROFILE, **neutral_contributions(len(hkl)), parameter_count=0,
                support_fwhm=module.SOLVER["support_fwhm"])
    start = time.perf_counter()
    result = getattr(phase, method)(**call)
    seconds = time.perf_counter() - start
    (accumulation, _reflections) = result if method == "calculate" else result[0]
    print(f"typo_{method} a={a_angstrom:g}: {len(hkl)} reflections, {len(x)} points in {seconds:.1f} s; "
          f"the local rows returned {accumulation[3].nbytes / 2**20:.0f} MiB")


def typo_calculate(a_angstrom=10_000.0):
    typo_phase("calculate", a_angstrom)


def typo_linearize(a_angstrom=10_000.0):
    typo_phase("linearize", a_angstrom)


def calculate():
    from structural_support import Pbso4, phase_call

    file = Pbso4(grid=(5.0, 155.0, 0.75))
    setup = Pbso4(grid=(5.0, 155.0, 0.00075), cell=(352.5, *file.cell[1:]))
    start = time.perf_counter()
    setup.phase.calculate(**phase_call(setup))
    print(f"calculate: {len(setup.x)} points x {len(setup.hkl)} reflections in "
          f"{time.perf_counter() - start:.1f} s")


CASES = {"example": example, "large": large, "products": products, "pbso4": pbso4, "calculate": calculate,
         "typo_calculate": typo_calculate, "typo_linearize": typo_linearize}


def run_child(case):
    """Runs `case` in a new process; returns its output and peak RSS in MiB."""
    process = subprocess.Popen([sys.executable, __file__, "--child", case], stdout=subprocess.PIPE, text=True)
    _pid, status, usage = os.wait4(process.pid, 0)
    output = process.stdout.read()
    process.stdout.close()
    if status != 0:
        raise SystemExit(f"{case} failed with status {status}: {output}")
    return output.strip(), usage.ru_maxrss / 1024.0


def main(arguments):
    if arguments[:1] == ["--child"]:
        name, _, option = arguments[1].partition(":")
        CASES[name](*([float(option)] if option else []))
        return
    for case in arguments or list(CASES):
        output, peak = run_child(case)
        print(f"{output}\n  peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main(sys.argv[1:])
