"""The TOF Pawley document functions from Python on two small banks sharing a
cubic cell: normal form and the byte limit, the evaluation and its products,
refinement resumed from its checkpoint, and saving to a new file only."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import allocation_failures

from velkarinth._core import (_pawley_calculate, _pawley_refine, _tof_pawley_calculate, _tof_pawley_prepare,
                              _tof_pawley_refine, _tof_pawley_save)

HERE = Path(__file__).resolve().parent
CW_GOLDEN = HERE.parent / "native" / "persistence" / "pawley" / "golden" / "cubic_lattice_domain.json"
LIMIT = 268_435_456


def tof_document():
    """The banks' sample arrays are built here (500 samples from 1000 µs in 2 µs steps, a level plus a saw-tooth,
    three uncertainty levels, the fourth sample masked); the rest is kept in the fixture."""
    record = json.loads((HERE / "tof_pawley_small.json").read_text())
    for bank, level in zip(record["input"]["banks"], (3.0, 5.0)):
        index = np.arange(500)
        mask = np.ones(500, dtype=bool)
        mask[3] = False
        bank.update(tof_us=(1000.0 + 2.0 * index).tolist(), observed_y=(level + 0.25 * (index % 7)).tolist(),
                    uncertainty=(1.0 + 0.125 * (index % 3)).tolist(), mask=mask.tolist(),
                    background_y=[0.0] * 500)
    return json.dumps(record, separators=(",", ":"))


def cw_document():
    record = json.loads(CW_GOLDEN.read_text())
    record["checkpoint"] = None
    return json.dumps(record, separators=(",", ":"))


def test_prepare_is_idempotent_and_limited():
    text = tof_document()
    prepared = _tof_pawley_prepare(text)
    assert _tof_pawley_prepare(prepared) == prepared
    assert _tof_pawley_prepare(text + " " * (LIMIT - len(text))) == prepared
    with pytest.raises(ValueError) as raised:
        _tof_pawley_prepare(text + " " * (LIMIT - len(text) + 1))
    assert raised.value.args == ("TOF Pawley project byte limit exceeded",)
    with pytest.raises(ValueError):
        _tof_pawley_prepare(cw_document())


def test_evaluation_products_and_resumed_refinement():
    text = tof_document()
    evaluation = _tof_pawley_calculate(text)
    assert list(evaluation) == list(_pawley_calculate(cw_document()))
    jacobian, operator = evaluation["jacobian"], evaluation["jacobian_operator"]
    samples, free = operator.shape
    assert jacobian.shape == (samples, free) and samples == 1000 and free > 0
    rng = np.random.default_rng(11)
    v, w = rng.normal(size=free), rng.normal(size=samples)
    scale = np.abs(jacobian).max()
    np.testing.assert_allclose(operator.jvp(v), jacobian @ v, rtol=1e-12, atol=1e-12 * scale)
    np.testing.assert_allclose(operator.vjp(w), jacobian.T @ w, rtol=1e-12, atol=1e-12 * scale)

    full = _tof_pawley_refine(text, 6, 100, 3, None, None, None)
    assert list(full) == list(_pawley_refine(cw_document(), 2, 20, 2, None, None, None))
    assert full["rwp"] < evaluation["rwp"]
    resumed = _tof_pawley_refine(_tof_pawley_refine(text, 2, 100, 3, None, None, None)["checkpoint"], 6, 100, 3,
                                 None, None, None)
    assert resumed["checkpoint"] == full["checkpoint"]
    assert np.array_equal(_tof_pawley_calculate(full["checkpoint"])["calculated_y"], full["calculated_y"])
    edited = json.loads(full["checkpoint"])
    edited["input"]["signed_intensities"] = not edited["input"]["signed_intensities"]
    with pytest.raises(ValueError) as raised:
        _tof_pawley_calculate(json.dumps(edited, separators=(",", ":")))
    assert raised.value.args == ("TOF Pawley checkpoint request digest mismatch",)
    for limits in [(0, 10, 1, None), (10, 10, 1, 0.0), (10, 10, 1, float("nan"))]:
        with pytest.raises(ValueError) as raised:
            _tof_pawley_refine(text, *limits, None, None)
        assert raised.value.args == ("refinement limits must be positive and finite",)


@pytest.mark.parametrize("changes, note", [
    (dict(damping=-0.5), "damping (-0.5) must be finite and positive"),
    (dict(tolerance=1.0, max_elements=0), "tolerance (1) must be below 1"),
    (dict(max_elements=0), "max_elements (0) must be at least 1"),
])
def test_invalid_controls_name_the_first_broken_rule_in_a_note(tmp_path, changes, note):
    record = json.loads(tof_document())
    record["options"].update(changes)
    text = json.dumps(record, separators=(",", ":"))
    path = tmp_path / "project.json"
    for call in (lambda: _tof_pawley_refine(text, 6, 200, 4, None, None, None), lambda: _tof_pawley_prepare(text),
                 lambda: _tof_pawley_calculate(text), lambda: _tof_pawley_save(text, str(path))):
        with pytest.raises(ValueError) as raised:
            call()
        assert raised.value.args == ("invalid Pawley controls",)
        assert raised.value.__notes__ == [note]
    assert not path.exists()


def test_save_writes_a_new_file_only(tmp_path):
    text = tof_document()
    target = tmp_path / "request.json"
    assert _tof_pawley_save(text, str(target)) is None
    assert target.read_text() == _tof_pawley_prepare(text)
    with pytest.raises(ValueError):
        _tof_pawley_save(cw_document(), str(tmp_path / "cw.json"))
    with pytest.raises(ValueError) as raised:
        _tof_pawley_save(text, str(target))
    assert raised.value.args == ("File exists (os error 17)",)
    assert os.listdir(tmp_path) == ["request.json"] and target.read_text() == _tof_pawley_prepare(text)
    with pytest.raises(TypeError):
        _tof_pawley_save(text, tmp_path / "other.json")
    assert os.listdir(tmp_path) == ["request.json"]


def test_save_removes_what_killed_saves_in_the_folder_left(tmp_path):
    text = tof_document()
    child = subprocess.Popen(["true"])
    child.wait()
    # Killed saves' temporary files, of this destination and of another one,
    # beside a file of the user's named like one but holding other text.
    left = tmp_path / f"request.tof-pawley-{child.pid}-1.tmp"
    left.write_text(_tof_pawley_prepare(text)[:20])
    notes = tmp_path / f"request.tof-pawley-{child.pid}-2.tmp"
    notes.write_text("notes")
    other = tmp_path / f"other.tof-pawley-{child.pid}-3.tmp"
    other.write_text(_tof_pawley_prepare(text))
    assert _tof_pawley_save(text, str(tmp_path / "request.json")) is None
    assert sorted(os.listdir(tmp_path)) == sorted([notes.name, "request.json"])


def test_a_failed_allocation_in_a_save_leaves_no_file():
    """Every 5th allocation of a save failing in turn, and each of the last 40 (the publishing): afterwards the folder
    holds the whole document where the save succeeded and nothing where it failed."""
    scenario = "save_leftovers:tof_pawley_document"
    allocations, _ = allocation_failures.clean_run(scenario)
    points = sorted(set(range(1, allocations + 1, 5)) | set(range(max(1, allocations - 40), allocations + 1)))
    sweep = allocation_failures.sweep(scenario, points=points, check_after=False)
    assert sweep.points > 100
    assert sweep.faults == [], sweep.summary()
