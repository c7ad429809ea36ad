"""The lead sulfate validations through _run_native_validation on the
published X-ray and neutron patterns (read in place): their reports, the
same report from a process limited to one processor, and the X-ray run
beside the sucrose run on two threads at once."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from velkarinth._core import _run_native_validation
from thread_support import run_in_threads, ticks_during

DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[3] / "shared" / "datasets"))
PBSO4 = DATASETS / "gsasii-pbso4-cw"
SUCROSE = "aps-sucrose-11bmb"
XRAY = "gsasii-pbso4-cw-x-ray"
NEUTRON = "gsasii-pbso4-cw-neutron"

needs_pbso4 = pytest.mark.skipif(not PBSO4.is_dir(), reason=f"dataset folder absent: {PBSO4}")


def without_elapsed(text):
    """The report text with its elapsed time taken out."""
    match = re.search(r',"elapsed_seconds":([^,]+),', text)
    assert match, text
    return text[: match.start()] + text[match.end() - 1 :]


@pytest.fixture(scope="module")
def xray_text():
    return _run_native_validation(XRAY, str(PBSO4))


@pytest.fixture(scope="module")
def neutron_text():
    return _run_native_validation(NEUTRON, str(PBSO4))


def checks_of(report):
    checks = {check["check_id"]: check for check in report["checks"]}
    assert list(checks) == [
        "observed_grid", "refinement_termination", "poisson_rwp", "unit_weight_rwp", "profile_correlation",
        "reference_cell_relative_error",
    ]
    return checks


@needs_pbso4
def test_xray_report_passes(xray_text):
    report = json.loads(xray_text)
    assert report["dataset_id"] == XRAY
    assert report["status"] == "passed"
    assert report["sample_count"] == 5697
    assert report["reflection_count"] == 383
    checks = checks_of(report)
    assert all(check["status"] == "passed" for check in checks.values())
    assert checks["observed_grid"]["measured"] == 5697
    assert checks["refinement_termination"]["measured"] is None
    assert checks["poisson_rwp"]["measured"] <= 0.11
    assert checks["unit_weight_rwp"]["measured"] <= 0.10
    assert checks["profile_correlation"]["measured"] >= 0.99
    assert checks["reference_cell_relative_error"]["measured"] == 0.0
    notes = report["notes"]
    assert notes[0] == "Final cell a=8.48000000, b=5.39800000, c=6.95800000 angstrom."
    stages = [re.fullmatch(
        r"Stage ([a-z_]+): Rwp (\d\.\d{8}) -> (\d\.\d{8}); termination=([a-z_]+); iterations=\d+; evaluations=\d+; "
        r"CG iterations=\d+; backtracks=\d+\.", note) for note in notes[3:]]
    assert [stage.group(1) for stage in stages] == ["scale_background", "positions", "structure", "final_polish"]
    assert float(stages[-1].group(3)) == pytest.approx(checks["poisson_rwp"]["measured"], abs=5e-9)


@needs_pbso4
def test_neutron_report_passes(neutron_text):
    report = json.loads(neutron_text)
    assert report["dataset_id"] == NEUTRON
    assert report["status"] == "passed"
    assert report["sample_count"] == 2681
    checks = checks_of(report)
    assert all(check["status"] == "passed" for check in checks.values())
    assert checks["poisson_rwp"]["measured"] <= 0.05
    assert checks["unit_weight_rwp"]["measured"] <= 0.06
    assert checks["profile_correlation"]["measured"] >= 0.99
    assert checks["reference_cell_relative_error"]["measured"] <= 0.005
    assert re.fullmatch(
        r"Debye-Scherrer geometry: fixed radius=650\.000 mm; refined X=-?\d+\.\d{6} micrometre, "
        r"Y=-?\d+\.\d{6} micrometre\.", report["notes"][2])
    assert report["notes"][-2:] == [
        "The residual background coefficients are initialized by weighted linear least squares against the starting "
        "structural profile.",
        "Background is a fixed native Smooth Bruckner estimate plus a refined three-term Chebyshev residual "
        "correction.",
    ]


@needs_pbso4
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor affinity on this platform")
def test_one_processor_gives_the_same_reports(xray_text, neutron_text):
    script = (
        "import os, sys\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "from velkarinth._core import _run_native_validation\n"
        "for runner in sys.argv[2:]:\n"
        "    print(_run_native_validation(runner, sys.argv[1]))\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(PBSO4), XRAY, NEUTRON], capture_output=True, text=True,
                          check=True)
    xray, neutron = done.stdout.splitlines()
    assert without_elapsed(xray) == without_elapsed(xray_text)
    assert without_elapsed(neutron) == without_elapsed(neutron_text)


@needs_pbso4
@pytest.mark.skipif(not (DATASETS / SUCROSE).is_dir(), reason=f"dataset folder absent: {DATASETS / SUCROSE}")
def test_xray_beside_sucrose_on_two_threads(xray_text):
    sucrose_alone = _run_native_validation(SUCROSE, str(DATASETS / SUCROSE))
    results = {}
    jobs = [(XRAY, PBSO4), (SUCROSE, DATASETS / SUCROSE)]

    def validate(job):
        runner, folder = jobs[job]
        results[runner] = _run_native_validation(runner, str(folder))

    ticks = ticks_during(lambda: run_in_threads(validate, len(jobs)))

    assert without_elapsed(results[XRAY]) == without_elapsed(xray_text)
    assert without_elapsed(results[SUCROSE]) == without_elapsed(sucrose_alone)
    assert ticks > 10
