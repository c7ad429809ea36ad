"""What a CW Rietveld refinement holds: staged refinements whose stages refine
different subsets (scale and background; then W and the zero shift; then
coordinates and U_iso) give the same bits with one worker and with four, and
the bits recorded before the refinement stopped holding every reflection's
local rows; the peak resident set of a refinement of many reflections, with
a dense Jacobian or with forward and reverse products, stays within the
returned arrays plus the refined columns plus a fixed allowance, measured in
a process of its own; a refinement whose sizes cannot fit in the process
fails before any peak is evaluated, with the allocation error, as MemoryError."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velkarinth._core import _ExecutionPolicy, _RietveldBackground, _RietveldPhase, _RietveldRequest

from structural_support import CU_KA1, CU_KA2, Pbso4, phase_call
from test_rietveld_request import SITES, request_arguments

HERE = pathlib.Path(__file__).resolve().parent
DOMAIN = [15.0, 45.0]

# The stages, each on top of the one before it.
STAGES = [
    dict(phase_scale=True, refine_background=True, instrument_parameters=[]),
    dict(phase_scale=True, refine_background=True, instrument_parameters=["w_deg2", "zero_shift_deg"]),
    dict(phase_scale=True, refine_background=True, instrument_parameters=["w_deg2", "zero_shift_deg"],
         coordinates=True, u_iso=True),
]


@pytest.fixture(scope="module")
def setup():
    return Pbso4(grid=(15.0, 45.0, 0.02))


def observed(setup):
    """2.5 × the PbSO4 pattern plus a Chebyshev background, with noise of σ = √y."""
    (unit, *_), _ = setup.phase.calculate(**phase_call(setup))
    basis = np.polynomial.chebyshev.chebvander((2 * setup.x - sum(DOMAIN)) / (DOMAIN[1] - DOMAIN[0]), 2)
    truth = 2.5 * unit + basis @ np.array([200.0, -30.0, 10.0])
    sigma = np.sqrt(truth)
    return setup.x, truth + np.random.default_rng(7).normal(size=setup.x.size) * sigma, sigma


def staged(setup, threads, spectrum):
    """Every stage's result, each stage starting where the one before it ended."""
    x, y, sigma = observed(setup)
    policy = _ExecutionPolicy(threads, 1)
    scale, background, zero, w = 1.0, [150.0, 0.0, 0.0], 0.0, 0.003
    xyz, u_iso = None, np.full(5, 0.02)
    results = []
    for stage in STAGES:
        base = setup.build(xyz=xyz, u_iso=u_iso, scale=scale, execution=policy)
        request = _RietveldRequest(**request_arguments(
            setup, (x, y, sigma), phases=[_RietveldPhase.fixed(base, "pbso4", "PbSO4", SITES, [])], lattice=False,
            background=_RietveldBackground.chebyshev("background", background, DOMAIN), zero_shift_deg=zero,
            w_deg2=w, execution=policy, max_iterations=4, **stage))
        if spectrum:
            request.set_fixed_spectrum([CU_KA1, CU_KA2], [1.0, 0.5])
        result = request.refine(None, None)
        results.append(result)
        for module, _owner, name, value, *_ in result.parameter_records():
            if module == "phase":
                scale = value
            elif module == "background":
                background[int(name.rsplit("_", 1)[1])] = value
            elif name == "zero_shift_deg":
                zero = value
            elif name == "w_deg2":
                w = value
        (structure,) = result.phase_structures()
        xyz, u_iso = np.asarray(structure["fractional_xyz"]).ravel(), np.asarray(structure["u_iso_angstrom2"])
    return results


def digest(result):
    """SHA-256 of a result's values, patterns, covariance, history and phase calculations."""
    sha = hashlib.sha256()
    for record in result.parameter_records():
        sha.update(repr(record[:3]).encode() + np.float64(record[3]).tobytes())
    for array in (result.calculated_y(), result.profile_y(), result.background_y(), result.residual()):
        sha.update(np.ascontiguousarray(array).tobytes())
    covariance = result.covariance()
    if covariance is not None:
        sha.update(np.ascontiguousarray(covariance).tobytes())
    for row in result.history():
        sha.update(np.array([row["objective"], row["damping"], row["scaled_step_norm"]]).tobytes())
    for pattern, reflections in result.phase_calculations():
        for array in (*pattern, *reflections):
            sha.update(np.ascontiguousarray(array).tobytes())
    return sha.hexdigest()[:16]


# Recorded from the refinement that held every reflection's local rows.
RECORDED = {
    False: ["6017fcb5fd37ac60", "072e5c6282b0b345", "eb1530b257d26a10"],
    True: ["9738aefc86e2a9dc", "c6b7f1100ff6ca76", "604fc03f5ab33d76"],
}


@pytest.mark.parametrize("spectrum", [False, True], ids=["monochromatic", "kalpha_doublet"])
def test_stages_give_the_recorded_bits_for_every_worker_count(setup, spectrum):
    one = [digest(result) for result in staged(setup, 1, spectrum)]
    four = [digest(result) for result in staged(setup, 4, spectrum)]
    assert one == four
    assert one == RECORDED[spectrum]


# A child process that refines the scale and a six-term Chebyshev background
# of lead sulfate with the cell length a set to A_ANGSTROM (a user's typo:
# many times the reflections of the true cell) for one iteration, with the
# request's other arguments changed as CHANGES (JSON) says, then prints a
# JSON line: the reflections, points and parameters, its resident set before
# the refinement (request and phase made), its peak resident set when the
# refinement returned (the process's count, which starts from what the
# parent held when it started the child, and the high-water mark of the
# child's own memory), the bytes of the arrays the result returns and of the
# phase patterns' local rows among them, which the result forms when they are
# first asked for, after the refinement.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from structural_support import Pbso4
    from test_rietveld_request import SITES, request_arguments
    from velkarinth._core import _ExecutionPolicy, _RietveldBackground, _RietveldPhase, _RietveldRequest

    a, points, support, limit = float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    changes = json.loads(sys.argv[6])
    file = Pbso4(grid=(15.0, 45.0, 0.02))
    setup = Pbso4(grid=(15.0, 45.0, 30.0 / points), cell=(a, *file.cell[1:]))
    x = setup.x
    y = 100.0 + 10.0 * np.cos(x)
    request = _RietveldRequest(**request_arguments(
        setup, (x, y, np.sqrt(y)), phases=[_RietveldPhase.fixed(setup.phase, "pbso4", "PbSO4", SITES, [])],
        lattice=False, instrument_parameters=[],
        background=_RietveldBackground.chebyshev("background", [100.0, 0, 0, 0, 0, 0], [15.0, 45.0]),
        max_iterations=1, estimate_covariance=False, support_fwhm=support,
        execution=_ExecutionPolicy(1 if limit else None, 1), **changes))
    del file
    page = resource.getpagesize()
    with open("/proc/self/statm") as handle:
        before = int(handle.read().split()[1]) * page
    if limit:
        with open("/proc/self/statm") as handle:
            size = int(handle.read().split()[0]) * page
        resource.setrlimit(resource.RLIMIT_AS, (size + limit, size + limit))
        try:
            request.refine(None, None)
        except (ValueError, MemoryError) as error:
            print(json.dumps({"error": str(error), "type": type(error).__name__}))
        sys.exit(0)
    result = request.refine(None, None)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    with open("/proc/self/status") as handle:
        high_water = next(int(line.split()[1]) * 1024 for line in handle if line.startswith("VmHWM:"))
    calculations = result.phase_calculations()
    returned = sum(a.nbytes for pattern, reflections in calculations for a in (*pattern, *reflections))
    returned += sum(getattr(result, name)().nbytes for name in ("calculated_y", "profile_y", "background_y",
                                                               "residual", "weighted_residual"))
    local_rows = sum(pattern[3].nbytes for pattern, _ in calculations)
    print(json.dumps({"reflections": len(setup.hkl), "points": len(x), "parameters": len(result.parameter_records()),
                      "before": before, "peak": peak, "high_water": high_water, "returned": returned,
                      "local_rows": local_rows}))
""")


def run_child(a_angstrom, points, support_fwhm=8.0, limit=0, **changes):
    """The child's JSON line, and its peak resident set in bytes as its parent sees it."""
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(HERE), str(a_angstrom), str(points), str(support_fwhm), str(limit),
         json.dumps(changes)],
        stdout=subprocess.PIPE, text=True)
    _pid, status, usage = os.wait4(process.pid, 0)
    output = process.stdout.read()
    process.stdout.close()
    assert status == 0, output
    return json.loads(output.strip().splitlines()[-1]), usage.ru_maxrss * 1024


MIB = 1 << 20


def test_peak_memory_is_bounded_by_what_is_refined():
    """31,967 reflections on 6,000 points with windows of ±30 FWHM: the peak is the request, the returned
    arrays, the refined columns and at most 256 MiB more (held twice over, every reflection's local rows came
    to 1.5 GiB against an allowance of 1.0 GiB). It is the high-water mark of the child's own memory, as in the
    test below."""
    report, peak = run_child(10_000.0, 6000, support_fwhm=30.0)
    assert report["reflections"] > 30_000 and report["parameters"] == 7
    allowance = report["before"] + report["returned"] + 8 * report["points"] * report["parameters"] + 256 * MIB
    assert report["high_water"] <= allowance, (report, allowance)
    assert peak >= report["high_water"]


def test_matrix_free_products_are_bounded_by_what_is_refined():
    """The coordinates and U_iso refined too (23 parameters): 32 structure parameters on 320,000 points pass the
    dense Jacobian's 10 million elements, so the iteration takes forward and reverse products (one conjugate-
    gradient step) over 1,119 reflections with windows of ±8 FWHM. The peak is the request, the returned arrays
    but the phase patterns' local rows (the result forms them after the refinement, on the first
    phase_calculations() call), the refined columns and at most 256 MiB more, which every reflection's local
    rows alone, as each product once held them, would pass. It is the high-water mark of the child's own memory:
    the process's count starts from what this process held when it started the child."""
    report, peak = run_child(350.0, 320_000, coordinates=True, u_iso=True, max_cg_iterations=1)
    assert report["reflections"] > 1000 and report["parameters"] == 23
    assert 32 * report["points"] > 10_000_000
    allowance = (report["before"] + report["returned"] - report["local_rows"]
                 + 8 * report["points"] * report["parameters"] + 256 * MIB)
    assert report["before"] + report["local_rows"] > allowance
    assert report["high_water"] <= allowance, (report, allowance)
    assert peak >= report["high_water"]


def test_a_refinement_that_cannot_fit_fails_with_the_allocation_error():
    """Under an address-space limit of 64 MiB beyond what the process holds, a refinement of about 90,000
    reflections on 300,000 points, whose dense rows alone need 73 MiB, fails with the allocation error (a
    MemoryError) when it sizes its lists, before any peak is evaluated, and the process goes on."""
    report, _ = run_child(2000.0, 300_000, limit=64 * MIB)
    assert set(report) == {"error", "type"}
    # Memory that runs out is no fault of the request.
    assert report["type"] == "MemoryError", report
    # Which of the call's allocations fails first under the limit depends on the address space the process
    # already uses: the dense Jacobian or the reflections' contribution lists, both sized before any peak.
    assert any(text in report["error"] for text in ("requested Jacobian is too large",
                                                    "contribution allocation size overflow")), report
