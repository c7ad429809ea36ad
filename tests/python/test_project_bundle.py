"""Project bundles from Python: a bundle made from a Pawley document, its
counts and documents, replacement and addition of analyses, saving and
loading, a saved CW Rietveld project read as a bundle, and saves that are
killed, lose their flush or run out of memory."""

import json
import os
import subprocess
import threading
import time

import pytest

import allocation_failures
import file_call_faults
import file_kinds
from velkarinth._core import _ProjectBundle, _pawley_prepare

from test_pawley_functions import DENSE, GOLDEN, document
from test_rietveld_refinement import Synthetic

COUNTS = ["pawley", "rietveld", "structural_tof", "tof_geometry", "tof_lebail", "tof_pawley"]


def counts(**nonzero):
    return {name: nonzero.get(name, 0) for name in COUNTS}


@pytest.fixture(scope="module")
def record():
    return document(DENSE, checkpoint=True)


def test_from_pawley_and_back(record):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    assert list(bundle.analysis_counts.items()) == list(counts(pawley=1).items())
    assert bundle.pawley_histograms == ["cw"] and bundle.tof_pawley_analyses == []
    assert repr(bundle) == (
        "<_ProjectBundle project histograms=1 tof_histograms=0 analyses={'pawley': 1, 'rietveld': 0, "
        "'structural_tof': 0, 'tof_geometry': 0, 'tof_lebail': 0, 'tof_pawley': 0}>")
    text = bundle.pawley("cw")
    assert json.loads(text)["version"] == 2 and text == _pawley_prepare(record)
    again = _ProjectBundle.from_pawley(text, "neutron", "project", "cw", "Cubic")
    assert again.pawley("cw") == text
    with pytest.raises(ValueError) as raised:
        bundle.pawley("other")
    assert raised.value.args == ("unknown Pawley histogram analysis",)
    with pytest.raises(ValueError) as raised:
        bundle.tof_pawley("other")
    assert raised.value.args == ("unknown TOF Pawley analysis",)
    assert _ProjectBundle.from_pawley(record=record, probe="x-ray", project_id="p", histogram_id="a" * 128, name="n")
    with pytest.raises(TypeError):
        _ProjectBundle()


@pytest.mark.parametrize("changes, message", [
    (dict(probe="X-ray"), "probe must be x-ray or neutron"),
    (dict(probe="xray"), "probe must be x-ray or neutron"),
    (dict(histogram_id="a" * 129), f'invalid stable record ID "{"a" * 129}"'),
    (dict(histogram_id="c w"), 'invalid stable record ID "c w"'),
    # The probe before the identifiers, the histogram before the project.
    (dict(probe="Neutron", histogram_id="c w"), "probe must be x-ray or neutron"),
    (dict(project_id="", histogram_id="c w"), 'invalid stable record ID "c w"'),
    (dict(project_id="p q"), 'invalid stable record ID "p q"'),
    (dict(record="{}"), None),
])
def test_from_pawley_failures(record, changes, message):
    arguments = dict(record=record, probe="x-ray", project_id="project", histogram_id="cw", name="Cubic")
    arguments.update(changes)
    with pytest.raises(ValueError) as raised:
        _ProjectBundle.from_pawley(**arguments)
    if message is not None:
        assert raised.value.args == (message,)


def test_with_pawley_replaces_or_fails(record):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    plain = document(DENSE)
    replaced = bundle.with_pawley("cw", plain)
    assert replaced.pawley_histograms == ["cw"] and replaced.pawley("cw") == _pawley_prepare(plain)
    assert bundle.pawley("cw") == _pawley_prepare(record)  # unchanged
    with pytest.raises(ValueError) as raised:
        bundle.with_pawley("other", plain)
    assert "unknown Pawley histogram owner" in raised.value.args[0]
    with pytest.raises(ValueError, match='^invalid stable record ID "o t"$'):
        bundle.with_pawley("o t", plain)
    with pytest.raises(TypeError, match="argument 'record'"):
        bundle.with_pawley("cw", plain.encode())


def test_save_and_load(record, tmp_path):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    path = str(tmp_path / "bundle")
    assert bundle.save(path, False) is None
    loaded = _ProjectBundle.load(path)
    assert loaded.pawley("cw") == bundle.pawley("cw")
    assert loaded.analysis_counts == bundle.analysis_counts
    with pytest.raises(ValueError, match="^project directory already exists: "):
        bundle.save(path, False)
    bundle.with_pawley("cw", document(DENSE)).save(path=path, overwrite=True)
    assert _ProjectBundle.load(path).pawley("cw") == _pawley_prepare(document(DENSE))
    with pytest.raises(TypeError, match="argument 'overwrite'"):
        bundle.save(path, 1)
    with pytest.raises(TypeError, match="argument 'path'"):
        _ProjectBundle.load(tmp_path)
    with pytest.raises(ValueError):
        _ProjectBundle.load(str(tmp_path / "missing"))


def test_load_of_a_saved_rietveld_project(tmp_path):
    synthetic = Synthetic()
    path = synthetic.request().save_project(str(tmp_path / "rietveld"), "p", 0, "P", "h", "H", "xray", None, False)
    bundle = _ProjectBundle.load(path)
    assert bundle.analysis_counts == counts(rietveld=1)
    assert bundle.pawley_histograms == []


def test_manifest_limit(record, tmp_path):
    path = tmp_path / "large"
    _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic").save(str(path), False)
    manifest = path / "manifest.json"
    manifest.write_bytes(manifest.read_bytes() + b" " * (16_777_216 + 1 - manifest.stat().st_size))
    with pytest.raises(ValueError, match="manifest"):
        _ProjectBundle.load(str(path))


@pytest.mark.parametrize("kind", file_kinds.KINDS)
@pytest.mark.parametrize("name", ["manifest.json", "arrays.npz"])
def test_load_reads_only_regular_files(record, tmp_path, name, kind):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    directory = tmp_path / "bundle"
    bundle.save(str(directory), False)
    path = directory / name
    moved = tmp_path / "moved"
    os.rename(path, moved)
    file_kinds.make(str(path), kind, moved)
    load = lambda: _ProjectBundle.load(str(directory))  # noqa: E731
    if kind == "link":
        assert file_kinds.without_waiting_on(str(path), load).pawley("cw") == bundle.pawley("cw")
        return
    with pytest.raises(ValueError) as raised:
        file_kinds.without_waiting_on(str(path), load)
    assert raised.value.args == (f"not a regular file: {path}",)


def test_load_failures_name_the_file(record, tmp_path):
    directory = tmp_path / "bundle"
    _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic").save(str(directory), False)
    os.remove(directory / "arrays.npz")
    with pytest.raises(ValueError) as raised:
        _ProjectBundle.load(str(directory))
    assert raised.value.args == (f"No such file or directory (os error 2): {directory / 'arrays.npz'}",)


def ended_process():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_saving_again_removes_what_dead_saves_left(record, tmp_path):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    directory = tmp_path / "bundle"
    bundle.save(str(directory), False)
    dead = ended_process()

    def staging(name, marked):
        path = tmp_path / f".{name}-{dead}-0.tmp"
        path.mkdir()
        os.chmod(path, 0o700)
        if marked:
            (path / ".velkarinth-staging").write_text(
                f"velkarinth project staging directory\nprocess {dead}\ndestination {tmp_path / name}\n")
        (path / "arrays.npz").write_bytes(b"partial")
        return path

    # Saves of another process killed after staging an archive: of this
    # project and of another one in the folder, both of which go; and a
    # directory of the user's named like one, without the marker, which stays.
    staging("bundle", True)
    staging("other", True)
    copy = staging("copy", False)
    bundle.save(str(directory), True)
    assert sorted(path.name for path in tmp_path.iterdir()) == [copy.name, "bundle"]
    assert (copy / "arrays.npz").read_bytes() == b"partial"


def test_empty_folder_holds_no_project(record, tmp_path):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    directory = tmp_path / "empty"
    directory.mkdir()
    with pytest.raises(ValueError) as raised:
        _ProjectBundle.load(str(directory))
    assert raised.value.args == (f"project directory holds no project: {directory}",)
    assert bundle.save(str(directory), False) is None
    assert _ProjectBundle.load(str(directory)).pawley("cw") == bundle.pawley("cw")
    assert sorted(os.listdir(tmp_path)) == ["empty"]


@pytest.mark.parametrize("length", [200, 250, 255])
def test_long_names(record, tmp_path, length):
    bundle = _ProjectBundle.from_pawley(record, "x-ray", "project", "cw", "Cubic")
    directory = tmp_path / ("b" * length)
    bundle.save(str(directory), False)
    bundle.save(str(directory), True)
    assert _ProjectBundle.load(str(directory)).pawley("cw") == bundle.pawley("cw")
    assert os.listdir(tmp_path) == [directory.name]
    assert sorted(os.listdir(directory)) == ["arrays.npz", "manifest.json"]


def wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.002)


def waits_for_a_lock(pid):
    """Whether process `pid` waits for a flock (a blocked request is a "->" line of /proc/locks)."""
    with open("/proc/locks") as locks:
        return any("->" in line and "FLOCK" in line and f" {pid} " in line for line in locks)


def test_a_failed_flush_after_publishing_keeps_another_saves_project(tmp_path):
    """Another process saves a new project; once it is renamed into place its flush of the folder fails (after
    waiting for this one). Meanwhile this process saves over it with overwrite: its save succeeds and its project is
    the one the folder holds afterwards."""
    folder = tmp_path / "folder"
    folder.mkdir()
    destination = folder / "project"
    release = tmp_path / "release"
    child = file_call_faults.start_failing_flush(destination, release)
    try:
        wait_until(lambda: destination.exists() or child.poll() is not None)
        other = file_call_faults.bundle(checkpoint=False)
        saved = []
        saver = threading.Thread(target=lambda: saved.append(other.save(str(destination), True)))
        saver.start()
        wait_until(lambda: not saver.is_alive() or waits_for_a_lock(os.getpid()))
        release.touch()
        out, err = child.communicate(timeout=60)
        saver.join(60)
    finally:
        release.touch()
        child.wait(60)
    assert json.loads(out) == {"ending": f"Input/output error (os error 5): {folder}"}, err
    assert saved == [None]
    assert _ProjectBundle.load(str(destination)).pawley("cw") == other.pawley("cw")
    assert os.listdir(folder) == ["project"]


def test_saves_into_an_empty_folder_killed_at_each_file_call(tmp_path):
    """A folder made 0700 (as tempfile.mkdtemp does), a save into it killed before each of its calls that change
    or flush a folder: a load then finds the project or no project, a save without overwrite takes the folder
    exactly when it held none, the folder keeps its mode and nothing is left beside it (the native crash harness
    sweeps every call, with overwrite too)."""
    lines = file_call_faults.kill_sweep(tmp_path, False)
    destination = tmp_path / "project"
    no_project = f"project directory holds no project: {destination}"
    assert len(lines) > 10 and not lines[-1]["killed"] and all(line["killed"] for line in lines[:-1])
    for line in lines:
        assert line["loaded"] in ("project", no_project), line
        assert line["saved"] == ("saved" if line["loaded"] == no_project else
                                 f"project directory already exists: {destination}"), line
        assert line["mode"] == "0o700" and line["left"] == [], line


@pytest.mark.parametrize("scenario", ["bundle_over_itself", "bundle_into_an_empty_folder"])
def test_a_failed_allocation_in_a_save_leaves_the_folder_as_it_was(scenario):
    """Every 17th allocation of a save failing in turn: the folder then holds the project it held or the one saved,
    or no project where it held none, and nothing beside it."""
    sweep = allocation_failures.sweep(f"save_leftovers:{scenario}", stride=17, check_after=False)
    assert sweep.points > 50
    assert sweep.faults == [], sweep.summary()
