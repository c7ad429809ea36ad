"""Speed of the structural classes at the Python surface.

PbSO4 (the published structure of the GSAS-II example, read from its CIF in
the shared datasets) as a Cu Kα1/Kα2 _StructuralSpectrum on a 10° to 150°
grid with 0.01° steps: calculate, linearize, jvp and vjp with one worker and
with every processor. Prints the median of several runs in ms.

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


if __name__ == "__main__":
    main()
