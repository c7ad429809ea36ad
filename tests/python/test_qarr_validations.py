"""The QARR validations through _run_native_validation: the sample 1g run on
the published files (read in place), the same report again and from a
process limited to one processor, and the dataset verification that both
runners do first (the holdout 1h files are not stored here)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from velkarinth._core import _run_native_validation

DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[3] / "shared" / "datasets"))
QARR_1G = "iucr-qarr-1g"
QARR_1H = "iucr-qarr-1h"

needs_1g = pytest.mark.skipif(not (DATASETS / QARR_1G).is_dir(), reason=f"dataset folder absent: {DATASETS}")

# The run in a fresh interpreter bound to one processor: the runner's two
# workers then become one.
ONE_PROCESSOR = """
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from velkarinth._core import _run_native_validation
sys.stdout.write(_run_native_validation(sys.argv[1], sys.argv[2]))
"""


def without_elapsed(text):
    match = re.search(r',"elapsed_seconds":([^,]+),', text)
    assert match, text
    return text[: match.start()] + text[match.end() - 1 :]


@needs_1g
def test_sample_1g_passes_and_repeats_exactly():
    text = _run_native_validation(QARR_1G, str(DATASETS / QARR_1G))
    report = json.loads(text)
    assert report["dataset_id"] == QARR_1G
    assert report["status"] == "passed", report
    assert report["sample_count"] == 7251
    checks = {check["check_id"]: check for check in report["checks"]}
    assert list(checks) == [
        "observed_grid", "site_expansion", "refinement_termination", "poisson_rwp", "unit_weight_rwp",
        "profile_correlation", "qpa_weight_fraction", "qpa_covariance",
    ]
    assert checks["site_expansion"]["measured"] == 46.0
    assert checks["qpa_weight_fraction"]["measured"] <= 0.02
    assert len(report["notes"]) == 7
    assert report["notes"][5] == "Expanded sites at tolerance 1e-4: [30, 4, 12]."

    assert without_elapsed(_run_native_validation(QARR_1G, str(DATASETS / QARR_1G))) == without_elapsed(text)
    single = subprocess.run(
        [sys.executable, "-c", ONE_PROCESSOR, QARR_1G, str(DATASETS / QARR_1G)],
        capture_output=True, text=True, check=True,
    )
    assert without_elapsed(single.stdout) == without_elapsed(text)


@pytest.mark.parametrize(("runner", "pattern"), [(QARR_1G, "cpd-1g.prn"), (QARR_1H, "cpd-1h.prn")])
def test_verification_comes_first(tmp_path, runner, pattern):
    with pytest.raises(ValueError) as raised:
        _run_native_validation(runner, str(tmp_path))
    assert str(raised.value).startswith(f"could not access {tmp_path / pattern}: ")


@needs_1g
def test_holdout_runner_needs_its_own_pattern():
    with pytest.raises(ValueError) as raised:
        _run_native_validation(QARR_1H, str(DATASETS / QARR_1G))
    assert str(raised.value).startswith(f"could not access {DATASETS / QARR_1G / 'cpd-1h.prn'}: ")
