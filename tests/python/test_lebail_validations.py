"""The CW Le Bail validations through _run_native_validation: the sucrose run
on the published 11-BM pattern (read in place), its reports from several
threads at once, and the dataset verification that both runners do first
(the Echidna LaB6 files are not pinned in this build)."""

import json
import os
import re
from pathlib import Path

import pytest

import file_kinds
from velkarinth._core import _run_native_validation
from thread_support import run_in_threads, ticks_during

DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[3] / "shared" / "datasets"))
SUCROSE = "aps-sucrose-11bmb"
ECHIDNA = "ansto-echidna-lab6-cw-neutron"

needs_sucrose = pytest.mark.skipif(not (DATASETS / SUCROSE).is_dir(), reason=f"dataset folder absent: {DATASETS}")


def without_elapsed(text):
    """The report text with its elapsed time taken out, and the time."""
    match = re.search(r',"elapsed_seconds":([^,]+),', text)
    assert match, text
    return text[: match.start()] + text[match.end() - 1 :], float(match.group(1))


@needs_sucrose
def test_sucrose_report_passes_on_the_published_pattern():
    text = _run_native_validation(SUCROSE, str(DATASETS / SUCROSE))
    report = json.loads(text)
    assert list(report) == [
        "dataset_id", "status", "sample_count", "reflection_count", "elapsed_seconds", "checks", "notes"
    ]
    assert report["dataset_id"] == SUCROSE
    assert report["status"] == "passed"
    assert report["sample_count"] == 23003
    assert report["reflection_count"] == 811
    assert report["elapsed_seconds"] > 0.0
    checks = {check["check_id"]: check for check in report["checks"]}
    assert list(checks) == ["profile_improvement", "smoke_rwp", "profile_correlation", "integrated_intensities"]
    assert all(check["status"] == "passed" for check in checks.values())
    assert checks["profile_improvement"]["measured"] < 1.0
    assert checks["smoke_rwp"]["measured"] <= 0.22
    assert checks["profile_correlation"]["measured"] >= 0.97
    assert checks["integrated_intensities"]["measured"] is None
    first, final, rp = map(float, re.fullmatch(
        r"First-cycle Rwp=(\d\.\d{8}); final Rwp=(\d\.\d{8}); final Rp=(\d\.\d{8})\.", report["notes"][0]
    ).groups())
    assert final == pytest.approx(checks["smoke_rwp"]["measured"], abs=5e-9)
    assert final / first == pytest.approx(checks["profile_improvement"]["measured"], rel=1e-6)
    assert re.fullmatch(r"Termination=[a-z_]+; iterations=\d+\.", report["notes"][1])
    assert len(report["notes"]) == 4


@needs_sucrose
def test_concurrent_runs_give_the_same_report_and_other_threads_run():
    directory = str(DATASETS / SUCROSE)
    alone, _ = without_elapsed(_run_native_validation(SUCROSE, directory))

    results = [None, None]

    def validate(slot):
        results[slot] = _run_native_validation(SUCROSE, directory)

    during = ticks_during(lambda: run_in_threads(validate, 2))

    for text in results:
        assert without_elapsed(text)[0] == alone
    assert during > 10


@pytest.mark.parametrize(("runner", "first_file"), [(ECHIDNA, "ECH0034258_LaB6.xyd"), (SUCROSE, "11bmb_8716.fxye")])
def test_verification_comes_first(tmp_path, runner, first_file):
    missing = tmp_path / "absent"
    with pytest.raises(ValueError) as raised:
        _run_native_validation(runner, str(missing))
    assert str(raised.value) == f"could not access {missing / first_file}: No such file or directory (os error 2)"


def test_verification_refuses_a_fifo_at_once(tmp_path):
    fifo = tmp_path / "11bmb_8716.fxye"
    file_kinds.make(str(fifo), "fifo")
    with pytest.raises(ValueError) as raised:
        file_kinds.without_waiting_on(str(fifo), lambda: _run_native_validation(SUCROSE, str(tmp_path)))
    assert str(raised.value) == f"validation input is not a file: {fifo}"


def test_echidna_stops_after_sizes_without_pinned_digests(tmp_path):
    (tmp_path / "ECH0034258_LaB6.xyd").write_bytes(b"1 1 1\n" * 18_731 + b"1 1\n")
    (tmp_path / "ECH0034258_LaB6.cif").write_bytes(b"#" * 112_390)
    with pytest.raises(ValueError) as raised:
        _run_native_validation(ECHIDNA, str(tmp_path))
    assert str(raised.value) == f'validation dataset "{ECHIDNA}" is not pinned in this build'


@needs_sucrose
def test_sucrose_refuses_an_altered_file(tmp_path):
    pattern = DATASETS / SUCROSE / "11bmb_8716.fxye"
    (tmp_path / pattern.name).symlink_to(pattern)
    instrument = (DATASETS / SUCROSE / "11bmb_8716.prm").read_bytes()
    (tmp_path / "11bmb_8716.prm").write_bytes(instrument[:-1] + bytes([instrument[-1] ^ 1]))
    with pytest.raises(ValueError, match=r"^SHA-256 mismatch for .*11bmb_8716\.prm: expected ef606d56"):
        _run_native_validation(SUCROSE, str(tmp_path))
