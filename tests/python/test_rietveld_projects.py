"""CW Rietveld projects from Python: a request with its checkpoint saved as
a project directory, loaded as a _StoredRietveldProject and resumed; the
identity, probe, metadata, overwrite and path rules of save_project."""

import json
import os
import pathlib

import numpy as np
import pytest

from velkarinth._core import _RietveldRequest, _StoredRietveldProject

from test_rietveld_refinement import Synthetic, assert_same

PROBE = "probe must be 'xray' or 'neutron'"


@pytest.fixture(scope="module")
def synthetic():
    return Synthetic()


def save(request, path, checkpoint=None, **changes):
    arguments = dict(path=str(path), project_id="pbso4-project", revision=3, project_name="Lead sulfate",
                     histogram_id="xra", histogram_name="PBSO4.XRA", probe="xray", checkpoint=checkpoint,
                     overwrite=False)
    arguments.update(changes)
    return request.save_project(**arguments)


def test_save_load_and_resume(synthetic, tmp_path):
    part = synthetic.structural(max_iterations=3).refine(None, None)
    written = save(synthetic.structural(), tmp_path / "project", part.checkpoint())
    assert written == str(tmp_path / "project") and os.path.isabs(written)
    assert sorted(os.listdir(written)) == ["arrays.npz", "manifest.json"]
    stored = _StoredRietveldProject.load(written)
    assert repr(stored) == "<_StoredRietveldProject pbso4-project revision=3>"
    assert stored.project_record() == ("pbso4-project", 3, "Lead sulfate")
    assert stored.histogram_records() == [("xra", "PBSO4.XRA")]
    assert stored.checkpoint("other") is None
    with pytest.raises(ValueError, match='^invalid stable record ID ""$'):
        stored.checkpoint("")
    loaded = stored.checkpoint("xra")
    assert loaded.parameter_records() == part.checkpoint().parameter_records()
    full = synthetic.structural().refine(None, None)
    assert_same(full, synthetic.structural().refine(None, loaded))
    # Without a checkpoint none is stored.
    save(synthetic.structural(), tmp_path / "plain")
    assert _StoredRietveldProject.load(str(tmp_path / "plain")).checkpoint("xra") is None
    for call in (lambda: _StoredRietveldProject(), lambda: _StoredRietveldProject.load(pathlib.Path(written))):
        with pytest.raises(TypeError):
            call()
    assert _StoredRietveldProject.load.__text_signature__ == "(path)"
    assert _RietveldRequest.save_project.__text_signature__ == (
        "($self, path, project_id, revision, project_name, histogram_id, histogram_name, probe, checkpoint, "
        "overwrite, metadata=None)")
    assert _StoredRietveldProject.__doc__ == (
        "Validated native project loaded without Python-side scientific reconstruction.")


def test_metadata_and_overwrite(synthetic, tmp_path):
    request = synthetic.request()
    manifests = []
    for index, metadata in enumerate([{}, None, "omitted"]):
        path = tmp_path / f"p{index}"
        extra = {} if metadata == "omitted" else {"metadata": metadata}
        save(request, path, **extra)
        manifests.append((path / "manifest.json").read_bytes())
    assert manifests[0] == manifests[1] == manifests[2]
    save(request, tmp_path / "meta", metadata={"b": "2", "a": "1"})
    assert json.loads((tmp_path / "meta" / "manifest.json").read_text())["project"]["metadata"] == {"a": "1", "b": "2"}
    before = (tmp_path / "p0" / "manifest.json").read_bytes()
    with pytest.raises(ValueError) as raised:
        save(request, tmp_path / "p0", project_name="changed")
    assert raised.value.args == (f"project directory already exists: {tmp_path / 'p0'}",)
    assert (tmp_path / "p0" / "manifest.json").read_bytes() == before
    save(request, tmp_path / "p0", project_name="changed", overwrite=True)
    assert _StoredRietveldProject.load(str(tmp_path / "p0")).project_record()[2] == "changed"
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match="^project path exists and is not a directory: "):
        save(request, tmp_path / "file", overwrite=True)
    with pytest.raises(ValueError, match="^invalid native Rietveld project state: "):
        save(request, tmp_path / "bad", metadata={"": "empty key"})
    assert not (tmp_path / "bad").exists()


def test_argument_checks(synthetic, tmp_path):
    request = synthetic.request()
    target = tmp_path / "never"
    rows = [
        (dict(project_id=""), ValueError, 'invalid stable record ID ""'),
        (dict(project_id="a" * 129), ValueError, f'invalid stable record ID "{"a" * 129}"'),
        (dict(histogram_id="x ra"), ValueError, 'invalid stable record ID "x ra"'),
        (dict(probe="Xray"), ValueError, PROBE),
        (dict(probe="x-ray"), ValueError, PROBE),
        # Both identifiers are checked before the probe.
        (dict(probe="Xray", histogram_id="bad id"), ValueError, 'invalid stable record ID "bad id"'),
        (dict(path=target), TypeError, "argument 'path'"),
        (dict(revision=-1), OverflowError, ""),
        (dict(revision=2**64), OverflowError, ""),
        (dict(overwrite=1), TypeError, "argument 'overwrite'"),
        (dict(checkpoint=request), TypeError, "argument 'checkpoint'"),
        (dict(metadata={"a": 1}), TypeError, "argument 'metadata'"),
        (dict(metadata=[("a", "b")]), TypeError, "argument 'metadata'"),
        (dict(project_name=None), TypeError, "argument 'project_name'"),
    ]
    for changes, exception, message in rows:
        with pytest.raises(exception) as raised:
            save(request, target, **changes)
        if exception is ValueError:
            assert raised.value.args == (message,)
        else:
            assert message in str(raised.value)
    assert not target.exists()
    assert save(request, tmp_path / "long", project_id="a" * 128, revision=2**64 - 1, probe="neutron")
    with pytest.raises(ValueError):
        _StoredRietveldProject.load(str(tmp_path / "missing"))


def test_new_project_folder_holds_only_its_files_with_a_new_folder_mode(synthetic, tmp_path):
    previous = os.umask(0o022)
    try:
        written = save(synthetic.request(), tmp_path / ("p" * 250))
    finally:
        os.umask(previous)
    assert sorted(os.listdir(written)) == ["arrays.npz", "manifest.json"]
    assert os.stat(written).st_mode & 0o7777 == 0o755
    assert os.listdir(tmp_path) == ["p" * 250]
    assert _StoredRietveldProject.load(written).project_record()[0] == "pbso4-project"


def test_returned_path_names_a_folder_that_is_not_utf8_in_its_own_bytes(synthetic, tmp_path):
    directory = os.path.join(os.fsencode(tmp_path), b"dir\xff")
    os.mkdir(directory)
    previous = os.getcwd()
    os.chdir(directory)
    try:
        written = save(synthetic.request(), "relative")
    finally:
        os.chdir(previous)
    # As os.fsdecode gives it ("dir\udcff"), so that it opens the folder again.
    assert written == os.fsdecode(os.path.join(directory, b"relative"))
    assert os.fsencode(written) == os.path.join(directory, b"relative") and os.path.isdir(written)
    assert _StoredRietveldProject.load(written).project_record()[0] == "pbso4-project"
