"""The validation entry: its signature, runner names compared byte for byte,
argument types, and the dataset verification seen from Python (the NIST
SRM 660c archive is not pinned in this build, so a run ends there)."""

import threading

import pytest

from velkarinth._core import _run_native_validation

NIST = "nist-srm660c-lab6-xray"
NIST_ARCHIVE = "srm_660c_cifs_20201029_081700.zip"


def test_signature_and_docstring():
    assert _run_native_validation.__text_signature__ == "(runner, directory)"
    assert _run_native_validation.__doc__.endswith(
        "Run one Python-free validation workflow and return its stable JSON report."
    )


@pytest.mark.parametrize(
    "runner",
    [
        "NIST-SRM660C-LAB6-XRAY",
        NIST + " ",
        " " + NIST,
        "iucr-ceria-size-strain-round-robin",  # a dataset without a runner
        "",
        'quote"and\\back\nslash',
    ],
)
def test_unknown_runner_is_quoted(tmp_path, runner):
    quoted = runner.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    with pytest.raises(ValueError) as raised:
        _run_native_validation(runner, str(tmp_path))
    assert str(raised.value) == f'unknown native validation runner "{quoted}"'


def test_argument_types():
    with pytest.raises(TypeError, match="runner"):
        _run_native_validation(1, ".")
    with pytest.raises(TypeError, match="directory"):
        _run_native_validation(NIST, None)
    with pytest.raises(TypeError):
        _run_native_validation(NIST)
    with pytest.raises(ValueError, match="embedded null byte"):
        _run_native_validation(NIST, "data\0set")


def test_verification_comes_first(tmp_path):
    archive = tmp_path / NIST_ARCHIVE
    with pytest.raises(ValueError) as missing:
        _run_native_validation(runner=NIST, directory=str(tmp_path))
    assert str(missing.value) == f"could not access {archive}: No such file or directory (os error 2)"

    archive.mkdir()
    with pytest.raises(ValueError) as directory:
        _run_native_validation(NIST, str(tmp_path) + "/")
    assert str(directory.value) == f"validation input is not a file: {archive}"

    archive.rmdir()
    archive.write_bytes(b"\0" * 1_719_631)
    with pytest.raises(ValueError) as short:
        _run_native_validation(NIST, str(tmp_path))
    assert str(short.value) == f"size mismatch for {archive}: expected 1719632, got 1719631"

    archive.write_bytes(b"\0" * 1_719_632)
    with pytest.raises(ValueError) as unpinned:
        _run_native_validation(NIST, str(tmp_path))
    assert str(unpinned.value) == f'validation dataset "{NIST}" is not pinned in this build'


def test_runs_from_several_threads(tmp_path):
    errors = []

    def run():
        try:
            _run_native_validation(NIST, str(tmp_path))
        except ValueError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(errors) == 4 and len(set(errors)) == 1


def load_example():
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "examples" / "validate.py"
    spec = importlib.util.spec_from_file_location("validate_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_example_prints_the_report(capsys):
    example = load_example()
    report = {
        "dataset_id": NIST,
        "status": "failed",
        "sample_count": 106640,
        "reflection_count": 24,
        "elapsed_seconds": 0.25,
        "checks": [
            {"check_id": "archive_specimens", "status": "passed", "detail": "D.", "measured": 20.0,
             "criterion": "20 pdCIF specimens"},
            {"check_id": "nist_specimen_rwp", "status": "failed", "detail": "D.", "measured": None,
             "criterion": "maximum per-specimen weighted Rwp <= 0.065"},
        ],
        "notes": ["A note."],
    }
    example.print_report(report)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{NIST}: failed (106640 samples, 24 reflections; 0.250 s)"
    assert lines[1].split() == ["passed", "archive_specimens", "20", "20", "pdCIF", "specimens"]
    assert lines[2].split()[:3] == ["failed", "nist_specimen_rwp", "-"]
    assert lines[3] == "  - A note."


def test_example_exit_codes(tmp_path, capsys):
    example = load_example()
    assert example.main([]) == 2
    assert example.main(["no-such-runner", str(tmp_path)]) == 2
    assert 'unknown native validation runner "no-such-runner"' in capsys.readouterr().err
    assert example.main([NIST, str(tmp_path)]) == 2
