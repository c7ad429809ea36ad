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
from test_pawley_functions import correlation
from thread_support import request_at_the_termination

from velkarinth._core import (_RietveldCancellation, _pawley_calculate, _pawley_refine, _tof_pawley_calculate,
                              _tof_pawley_prepare, _tof_pawley_refine, _tof_pawley_save)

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



def two_phase_document(seed, weighted):
    """One bank on 1,000 to 5,000 µs at 0.5 µs (the fixture's instrument: DIFC 1000, σ² = 4 µs², back-to-back
    exponentials), 20 + 12 reflections at fixed d-spacings drawn at random in 1.03 to 4.97 Å, six of the second
    phase's 0.004 Å (4 µs) from one of the first phase's, profile fixed, supports of 5 FWHM: the model is linear in
    the intensities. The observations are the model at random intensities on a level of 5 (held as background_y)
    with NumPy noise of σ = √y. Returns the document and σ (None for unit weights)."""
    rng = np.random.default_rng(seed)
    t = 1000.0 + 0.5 * np.arange(8001)
    first = np.sort(rng.uniform(1.03, 4.97, 20))
    second = np.concatenate([first[rng.choice(20, 6, replace=False)] + 0.004, rng.uniform(1.03, 4.97, 6)])
    record = json.loads((HERE / "tof_pawley_small.json").read_text())
    bank = record["input"]["banks"][0]
    bank.update(tof_us=t.tolist(), observed_y=[0.0] * t.size, uncertainty=None, mask=None, background_y=[5.0] * t.size,
                background=None,
                phases=[{"id": name, "reflection_ids": [f"{name}{k}" for k in range(len(d))], "hkl": [],
                         "d_spacing_angstrom": d.tolist(), "intensities": [1.0] * len(d)}
                        for name, d in (("A", first), ("B", second))])
    record["input"].update(banks=[bank], shared_lattice=[], parameters=None, constraints=[])
    record["options"].update(use_uncertainty=True, rank_tolerance=1e-12, support_fwhm=5.0)
    record = json.loads(_tof_pawley_prepare(json.dumps(record)))
    truth = iter(rng.uniform(1000.0, 20000.0, first.size + second.size))
    intensities = [p for p in record["input"]["parameters"] if p["key"][0] == "pawley_intensity"]
    for parameter in record["input"]["parameters"]:
        if parameter["key"][0] == "pawley_profile":
            parameter["refine"] = False
    for parameter in intensities:
        parameter["value"] = float(next(truth))
    y = _tof_pawley_calculate(json.dumps(record))["calculated_y"]
    bank = record["input"]["banks"][0]
    bank["observed_y"] = (y + rng.normal(size=y.size) * np.sqrt(y)).tolist()
    if weighted:
        bank["uncertainty"] = np.sqrt(y).tolist()
    for parameter in intensities:
        parameter["value"] = 5000.0
    return json.dumps(record, separators=(",", ":")), (np.sqrt(y) if weighted else None)


# Seeds whose covariance the divide-and-conquer SVD of the design's triangle got wrong (by 0.06 to 0.52 in
# correlation form).
@pytest.mark.parametrize("seed, weighted", [(29, True), (29, False), (0, False)])
def test_covariance_is_the_inverse_of_the_weighted_normal_matrix(seed, weighted):
    """`covariance` is (JᵀWJ)⁻¹ (or s²(JᵀJ)⁻¹ with unit weights) of the returned Jacobian, formed in NumPy, to 1e-9
    in correlation form, and the refined intensities are the weighted linear least-squares solution."""
    text, sigma = two_phase_document(seed, weighted)
    result = _tof_pawley_refine(text, 200, 2000, 20, None, None, None)
    assert result["termination_reason"] == "converged" and result["covariance_limitation"] is None
    jacobian = result["jacobian"]
    assert result["rank"] == jacobian.shape[1] == 32
    weights = np.ones(jacobian.shape[0]) if sigma is None else 1.0 / sigma
    design = jacobian * weights[:, None]
    inverse = np.linalg.inv(design.T @ design)
    expected = inverse if weighted else result["reduced_chi_square"] * inverse
    covariance = result["covariance"]
    root = np.sqrt(np.diag(covariance))
    reference_root = np.sqrt(np.diag(expected))
    assert np.array_equal(covariance, covariance.T)
    assert np.abs(correlation(covariance) - correlation(expected)).max() < 1e-9
    np.testing.assert_allclose(root, reference_root, rtol=1e-9)
    observed = np.array(json.loads(text)["input"]["banks"][0]["observed_y"]) - 5.0
    solution = np.linalg.lstsq(design, observed * weights, rcond=None)[0]
    assert np.abs((result["free"] - solution) / reference_root).max() < 1e-4



def test_a_cancelled_run_skips_the_decomposition_of_its_design():
    """As for the CW document: a cancelled run's result has no rank and no covariance, also when the request comes
    from another thread at the termination event of a run that converged; a limited one has its rank."""
    text, _ = two_phase_document(29, True)
    requested = _RietveldCancellation()
    requested.request("before")
    ending = _RietveldCancellation()

    for cancellation, progress, reason, limitation in (
            (requested, None, "cancelled", "refinement did not converge"),
            (ending, request_at_the_termination(ending, "converged"), "converged",
             "cancelled before the rank and covariance were computed")):
        stopped = _tof_pawley_refine(text, 200, 2000, 20, None, cancellation, progress)
        assert stopped["termination_reason"] == reason
        assert stopped["rank"] is None and stopped["covariance"] is None
        assert stopped["covariance_limitation"] == limitation
        assert (stopped["diagnostics"]["convergence_criterion"] is None) == (reason == "cancelled")
        assert stopped["observed_free_parameters"] == 32
    limited = _tof_pawley_refine(text, 1, 2000, 20, None, None, None)
    assert limited["termination_reason"] == "max_iterations" and limited["rank"] == 32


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


def test_a_failed_allocation_in_a_save_is_a_memory_error_with_the_modules_text():
    """Every 10th allocation of a save failing in turn, and each of the last 40 (the file's): each ends in
    MemoryError or the saved file, the encoding's failures with the Pawley text and the file's with the system's,
    as a ValueError of the same save would read."""
    scenario = "allocation_scenarios:tof_pawley_save"
    allocations, _ = allocation_failures.clean_run(scenario)
    points = sorted(set(range(1, allocations + 1, 10)) | set(range(max(1, allocations - 40), allocations + 1)))
    sweep = allocation_failures.sweep(scenario, points=points)
    assert sweep.faults == [], sweep.summary()
    texts = {detail for ending, detail in sweep.endings if ending == "memory"}
    assert {"Pawley allocation failed", "Cannot allocate memory (os error 12)"} <= texts, sweep.summary()


def test_a_failed_allocation_in_a_save_leaves_no_file():
    """Every 5th allocation of a save failing in turn, and each of the last 40 (the publishing): afterwards the folder
    holds the whole document where the save succeeded and nothing where it failed."""
    scenario = "save_leftovers:tof_pawley_document"
    allocations, _ = allocation_failures.clean_run(scenario)
    points = sorted(set(range(1, allocations + 1, 5)) | set(range(max(1, allocations - 40), allocations + 1)))
    sweep = allocation_failures.sweep(scenario, points=points, check_after=False)
    assert sweep.points > 100
    assert sweep.faults == [], sweep.summary()
