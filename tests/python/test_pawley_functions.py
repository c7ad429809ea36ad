"""The CW Pawley document functions from Python: normal form and the byte
limit, the evaluation dictionary and its product-form Jacobian against the
dense one, refinement with limits, resumption from the returned checkpoint,
progress dictionaries and their failures, and cancellation from another
thread, on the golden documents of the document tests; a fit of intensities
alone against SciPy's non-negative least squares."""

import json
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import nnls

from thread_support import request_at_the_termination, request_from_another_thread
from velkarinth._core import _PawleyJacobian, _RietveldCancellation, _pawley_calculate, _pawley_prepare, _pawley_refine

GOLDEN = Path(__file__).resolve().parents[1] / "native" / "persistence" / "pawley" / "golden"
LIMIT = 268_435_456
EVALUATION_KEYS = [
    "calculated_y", "background_y", "intensities", "positions", "jacobian", "jacobian_operator", "residual",
    "weighted_residual", "included", "rp", "rwp", "chi_square", "reduced_chi_square", "inactive_columns",
    "unobserved_reflections", "coincident_groups",
]
RESULT_KEYS = EVALUATION_KEYS + [
    "termination_reason", "rank", "diagnostics", "observed_free_parameters", "active_bounds", "active_width_bounds",
    "covariance_limitation", "covariance", "history", "free", "checkpoint",
]


def document(name, checkpoint=False, **options):
    """A golden document as compact JSON, without its checkpoint unless asked, options changed."""
    record = json.loads((GOLDEN / f"{name}.json").read_text())
    if not checkpoint:
        record["checkpoint"] = None
    for key, value in options.items():
        if value is None:
            record["options"].pop(key, None)
        else:
            record["options"][key] = value
    return json.dumps(record, separators=(",", ":"))


DENSE = "cubic_lattice_domain"


def test_prepare_is_idempotent_and_limited():
    for path in sorted(GOLDEN.glob("*.json")):
        text = _pawley_prepare(path.read_text())
        assert _pawley_prepare(text) == text
        assert json.loads(text)["version"] == 2
    text = document(DENSE)
    padded = text + " " * (LIMIT - len(text))
    assert _pawley_prepare(padded) == _pawley_prepare(text)
    with pytest.raises(ValueError) as raised:
        _pawley_prepare(padded + " ")
    assert raised.value.args == ("Pawley project byte limit exceeded",)
    with pytest.raises(TypeError, match="argument 'record'"):
        _pawley_prepare(text.encode())
    # A version-1 document comes back in the version-2 form.
    old = json.loads(text)
    old["version"] = 1
    assert _pawley_prepare(json.dumps(old, separators=(",", ":"))) == _pawley_prepare(text)


def test_evaluation_dictionary_and_products():
    evaluation = _pawley_calculate(document(DENSE))
    assert list(evaluation) == EVALUATION_KEYS
    jacobian, operator = evaluation["jacobian"], evaluation["jacobian_operator"]
    samples, free = operator.shape
    assert jacobian.shape == (samples, free) and jacobian.flags.c_contiguous
    assert evaluation["calculated_y"].shape == (samples,) and evaluation["included"].dtype == bool
    assert repr(operator) == f"<_PawleyJacobian shape=({samples}, {free}) storage_elements={operator.storage_elements}>"
    rng = np.random.default_rng(7)
    v, w = rng.normal(size=free), rng.normal(size=samples)
    np.testing.assert_allclose(operator.jvp(v), jacobian @ v, rtol=1e-12, atol=1e-12 * np.abs(jacobian).max())
    np.testing.assert_allclose(operator.vjp(w), jacobian.T @ w, rtol=1e-12, atol=1e-12 * np.abs(jacobian).max())
    assert np.array_equal(operator.jvp(np.zeros(free)), np.zeros(samples))
    # Four threads at once get the serial products.
    serial = [operator.jvp(v), operator.vjp(w)]
    outcomes = []

    def products():
        for _ in range(20):
            outcomes.append(np.array_equal(operator.jvp(v), serial[0]) and np.array_equal(operator.vjp(w), serial[1]))

    threads = [threading.Thread(target=products) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(outcomes) and len(outcomes) == 80
    failures = [
        (lambda: operator.jvp(np.full(free, np.nan)), "Pawley JVP requires a finite free-coordinate vector"),
        (lambda: operator.jvp(np.zeros(free - 1)), "Pawley JVP requires a finite free-coordinate vector"),
        (lambda: operator.vjp(np.zeros(samples + 1)), "Pawley VJP requires a finite sample vector"),
        (lambda: operator.vjp(np.full(samples, np.inf)), "Pawley VJP requires a finite sample vector"),
    ]
    for call, message in failures:
        with pytest.raises(ValueError) as raised:
            call()
        assert raised.value.args == (message,)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        operator.jvp(np.zeros(2 * free)[::2])
    with pytest.raises(TypeError):
        _PawleyJacobian()
    # The matrix-free form has no dense matrix; its products are the dense form's.
    free_form = _pawley_calculate(document(DENSE, solver="matrix_free", linear_tolerance=1e-12,
                                           max_linear_iterations=2500))
    assert free_form["jacobian"] is None
    np.testing.assert_allclose(free_form["jacobian_operator"].jvp(v), jacobian @ v, rtol=1e-12,
                               atol=1e-12 * np.abs(jacobian).max())


def test_dense_jacobian_matches_central_differences():
    """Each column of the dense Jacobian against a central difference of calculated_y in its free coordinate:
    the document has no constraints, so the free coordinates are its refined parameters in order, each
    divided by its scale."""
    record = json.loads(document(DENSE))
    assert record["input"]["constraints"] == []
    jacobian = _pawley_calculate(document(DENSE))["jacobian"]
    refined = [i for i, parameter in enumerate(record["input"]["parameters"]) if parameter["refine"]]
    assert len(refined) == jacobian.shape[1]
    for column, index in enumerate(refined):
        value, scale = (record["input"]["parameters"][index][key] for key in ("value", "scale"))
        step = 1e-6 * max(1.0, abs(value / scale))
        values = []
        for sign in (1, -1):
            moved = json.loads(document(DENSE))
            moved["input"]["parameters"][index]["value"] = value + sign * step * scale
            values.append(_pawley_calculate(json.dumps(moved, separators=(",", ":")))["calculated_y"])
        difference = (values[0] - values[1]) / (2 * step)
        np.testing.assert_allclose(jacobian[:, column], difference, rtol=1e-6,
                                   atol=1e-6 * max(1.0, np.abs(jacobian[:, column]).max()))


def test_refinement_resumes_and_checks_its_limits():
    text = document(DENSE)
    full = _pawley_refine(text, 6, 200, 4, None, None, None)
    assert list(full) == RESULT_KEYS
    assert list(full["diagnostics"]) == [
        "evaluations", "linear_iterations", "krylov_iterations", "evaluation_seconds", "qr_seconds", "face_seconds",
        "multiplier_seconds", "diagnostic_seconds", "convergence_criterion", "backtrack_rejections",
        "last_step_norm", "projected_gradient_norm", "infeasible_trials", "last_rejected_error",
    ]
    resumed = _pawley_refine(_pawley_refine(text, 2, 200, 4, None, None, None)["checkpoint"], 6, 200, 4, None, None,
                             None)
    assert resumed["checkpoint"] == full["checkpoint"]
    again = _pawley_calculate(full["checkpoint"])
    assert np.array_equal(again["calculated_y"], full["calculated_y"])
    # The arrays are copies: writing to them leaves the document alone.
    full["free"][:] = 0.0
    assert _pawley_calculate(full["checkpoint"])["rwp"] == again["rwp"]
    edited = json.loads(full["checkpoint"])
    edited["input"]["signed_intensities"] = not edited["input"]["signed_intensities"]
    with pytest.raises(ValueError, match="^Pawley checkpoint request digest mismatch$"):
        _pawley_calculate(json.dumps(edited, separators=(",", ":")))
    for limits in [(0, 10, 1, None), (10, 0, 1, None), (10, 10, 0, None), (10, 10, 1, 0.0), (10, 10, 1, float("nan")),
                   (10, 10, 1, float("inf"))]:
        with pytest.raises(ValueError) as raised:
            _pawley_refine(text, *limits, None, None)
        assert raised.value.args == ("refinement limits must be positive and finite",)
    with pytest.raises(OverflowError):
        _pawley_refine(text, -1, 10, 1, None, None, None)
    with pytest.raises(TypeError, match="argument 'cancellation'"):
        _pawley_refine(text, 10, 10, 1, None, object(), None)
    free_form = _pawley_refine(document("matrix_free_checkpoint"), 6, 200, 4, None, None, None)
    assert free_form["rank"] is None and free_form["jacobian"] is None
    requested = _RietveldCancellation()
    requested.request("before")
    assert _pawley_refine(text, 6, 200, 4, None, requested, None)["termination_reason"] == "cancelled"


@pytest.mark.parametrize("changes, note", [
    (dict(support_fwhm=-1.5), "support_fwhm (-1.5) must be finite and positive"),
    (dict(rank_tolerance=0.0, tolerance=1.0), "rank_tolerance (0) must be finite and positive"),
    (dict(damping=0.0), "damping (0) must be finite and positive"),
    (dict(tolerance=1.0), "tolerance (1) must be below 1"),
    (dict(rank_tolerance=2.5), "rank_tolerance (2.5) must be below 1"),
    (dict(max_elements=0), "max_elements (0) must be at least 1"),
    (dict(max_active_iterations=0), "max_active_iterations (0) must be at least 1"),
    (dict(linear_tolerance=1.0), "linear_tolerance (1) must be below 1"),
    (dict(max_linear_iterations=0), "max_linear_iterations (0) must be at least 1"),
])
def test_invalid_controls_name_the_first_broken_rule_in_a_note(changes, note):
    text = document(DENSE, **changes)
    for call in (lambda: _pawley_refine(text, 6, 200, 4, None, None, None), lambda: _pawley_prepare(text),
                 lambda: _pawley_calculate(text)):
        with pytest.raises(ValueError) as raised:
            call()
        assert raised.value.args == ("invalid Pawley controls",)
        assert raised.value.__notes__ == [note]


def test_evaluation_without_observations_and_at_the_checkpoint():
    record = json.loads(document(DENSE))
    record["input"]["observed_y"] = None
    unobserved = _pawley_calculate(json.dumps(record, separators=(",", ":")))
    assert np.array_equal(unobserved["residual"], unobserved["calculated_y"])
    # A document with a checkpoint is evaluated at its free vector, not at the table's values.
    refined = _pawley_refine(document(DENSE), 2, 100, 4, None, None, None)
    assert json.loads(refined["checkpoint"])["input"] == json.loads(document(DENSE))["input"]
    at_table = _pawley_calculate(document(DENSE))
    at_checkpoint = _pawley_calculate(refined["checkpoint"])
    assert not np.array_equal(at_table["calculated_y"], at_checkpoint["calculated_y"])
    assert np.array_equal(at_checkpoint["calculated_y"], refined["calculated_y"])


def test_progress_dictionaries_and_failing_callables():
    text = document(DENSE)
    events, threads = [], set()

    def record(event):
        events.append(event)
        threads.add(threading.get_ident())

    before = sys.getrefcount(record)
    result = _pawley_refine(text, 6, 200, 4, None, None, record)
    assert sys.getrefcount(record) == before
    assert threads == {threading.get_ident()}
    assert all(list(event) == ["kind", "message", "accepted_iterations"] for event in events)
    assert events[0]["kind"] == "start" and events[-1]["kind"] == "termination"
    assert "checkpoint" not in {event["kind"] for event in events}
    reported, calls = [], []
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        def failing(event):
            calls.append(event)
            raise RuntimeError("no progress")

        assert _pawley_refine(text, 6, 200, 4, None, None, failing)["checkpoint"] == result["checkpoint"]
        assert len(calls) == 1 and len(reported) == 1
        assert _pawley_refine(text, 6, 200, 4, None, None, 5)["checkpoint"] == result["checkpoint"]
    finally:
        sys.unraisablehook = hook


def test_cancellation_from_another_thread_and_resume():
    text = document(DENSE)
    final = _pawley_refine(text, 30, 300, 4, None, None, None)
    cancellation = _RietveldCancellation()

    def stop(event):
        if event["kind"] in ("iteration", "step_accepted") and cancellation.reason is None:
            request_from_another_thread(cancellation)

    stopped = _pawley_refine(text, 30, 300, 4, None, cancellation, stop)
    assert stopped["termination_reason"] == "cancelled" and cancellation.reason == "stop"
    resumed = _pawley_refine(stopped["checkpoint"], 30, 300, 4, None, None, None)
    assert resumed["checkpoint"] == final["checkpoint"]
    # A refinement without progress lets other threads run.
    # With no forced switch of the interpreter lock, the counting thread (which
    # hands the lock back after each step) can count only while a call has
    # released it. A run takes about a millisecond, and on a loaded machine the
    # thread may need longer than that to be scheduled: the calls repeat for up
    # to 10 s until one of them let it count.
    counter, running = [0], [True]

    def count():
        while running[0]:
            counter[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    counting = threading.Thread(target=count)
    counting.start()
    try:
        advanced = False
        deadline = time.monotonic() + 10.0
        while not advanced and time.monotonic() < deadline:
            start = counter[0]
            _pawley_refine(text, 30, 300, 4, None, None, None)
            advanced = counter[0] > start
        assert advanced
    finally:
        running[0] = False
        counting.join()
        sys.setswitchinterval(interval)


def fixed_profile_document(intensities, observed=None):
    """Six reflections at fixed positions (two overlapping pairs) on a fine grid, profile, background and positions
    fixed: only the intensities are free, bounded below by zero."""
    record = json.loads((GOLDEN / "fixed_spectrum_composite_background.json").read_text())
    record["checkpoint"] = None
    source = record["input"]
    x = np.arange(1501) * 0.02 + 30.0
    positions = [31.0, 33.5, 33.56, 36.0, 38.5, 38.57]
    ids = [f"r{k}" for k in range(len(positions))]
    source.update(x_deg=x.tolist(), observed_y=(np.zeros_like(x) if observed is None else observed).tolist(),
                  uncertainty=(1.0 + 0.5 * np.cos(x)).tolist(), background_y=np.zeros_like(x).tolist(), constraints=[])
    source["phases"] = [{"id": "F", "reflection_ids": ids, "two_theta_deg": positions,
                         "intensities": [float(v) for v in intensities], "hkl": [], "lattice": None}]
    fixed = [dict(parameter, refine=False) for parameter in source["parameters"]
             if parameter["key"][0] != "pawley_intensity"]
    source["parameters"] = [
        {"key": ["pawley_intensity", "F", name], "value": float(value), "unit": "y*degree", "lower": 0.0,
         "upper": None, "scale": 10.0, "refine": True} for name, value in zip(ids, intensities)] + fixed
    return json.dumps(record, separators=(",", ":"))


def test_intensity_fit_is_the_weighted_non_negative_least_squares_solution():
    """The pattern is linear in the intensities: its columns are evaluations with one unit intensity less the
    evaluation with none. Data pushed below two of the reflections put their intensities on the zero bound."""
    count = 6
    background = _pawley_calculate(fixed_profile_document([0.0] * count))["calculated_y"]
    columns = np.column_stack([
        _pawley_calculate(fixed_profile_document(np.eye(count)[k]))["calculated_y"] - background
        for k in range(count)])
    assert np.all(columns >= 0.0) and np.all(columns.max(axis=0) > 0.0)
    truth = np.array([40.0, 60.0, 0.0, 80.0, 25.0, 0.0])
    noise = np.random.default_rng(3).normal(scale=0.2, size=background.size)
    observed = background + columns @ truth - 0.3 * (columns[:, 2] + columns[:, 5]) + noise
    text = fixed_profile_document([10.0] * count, observed)
    evaluation = _pawley_calculate(text)
    assert evaluation["jacobian"].shape[1] == count
    record = json.loads(text)
    sigma = np.array(record["input"]["uncertainty"])
    included = evaluation["included"]
    expected, _ = nnls(columns[included] / sigma[included, None], (observed - background)[included] / sigma[included])
    assert expected[2] == 0.0 and expected[5] == 0.0 and np.all(np.delete(expected, [2, 5]) > 1.0)
    result = _pawley_refine(text, 100, 1000, 10, None, None, None)
    assert result["termination_reason"] == "converged"
    np.testing.assert_allclose(result["intensities"], expected, rtol=1e-8, atol=1e-8 * expected.max())


def two_phase_document(seed, weighted, solver="dense"):
    """A pattern made in NumPy: 7,001 points on 10 to 80° at 0.01°, 24 + 18 reflections at random positions, nine
    of the second phase's 0.07° from one of the first phase's, each the normalised Gaussian of W = 0.0016 deg² (U =
    V = X = Y = 0, FWHM ≈ 0.094°) times its intensity, on a level of 5 that the document holds as background_y, with
    noise of σ = √y. The profile is fixed, so the model is linear in the intensities. Returns the document, σ (or
    None for unit weights), the positions and the NumPy Gaussians (samples × reflections)."""
    rng = np.random.default_rng(seed)
    x = 10.0 + 0.01 * np.arange(7001)
    first = np.sort(rng.uniform(11.0, 79.0, 24))
    second = np.concatenate([first[rng.choice(24, 9, replace=False)] + 0.07, rng.uniform(11.0, 79.0, 9)])
    variance = 0.0016
    positions = np.concatenate([first, second])
    gaussians = np.exp(-0.5 * (x[:, None] - positions) ** 2 / variance) / np.sqrt(2.0 * np.pi * variance)
    y = gaussians @ rng.uniform(100.0, 2000.0, positions.size) + 5.0
    observed = y + rng.normal(size=x.size) * np.sqrt(y)
    record = json.loads((GOLDEN / "fixed_spectrum_composite_background.json").read_text())
    record["checkpoint"] = None
    record["input"].update(
        x_deg=x.tolist(), observed_y=observed.tolist(), uncertainty=np.sqrt(y).tolist() if weighted else None,
        background_y=[5.0] * x.size, constraints=[], fixed_spectrum=None, background=None, parameters=None,
        instrument=[1.5405929, 0.0, 0.0, variance, 0.0, 0.0],
        phases=[{"id": name, "reflection_ids": [f"{name}{k}" for k in range(len(at))], "two_theta_deg": at.tolist(),
                 "intensities": [1000.0] * len(at), "hkl": [], "lattice": None}
                for name, at in (("A", first), ("B", second))])
    record["options"].update(use_uncertainty=True, rank_tolerance=1e-12, solver=solver)
    if solver == "matrix_free":
        record["options"].update(linear_tolerance=1e-13, max_linear_iterations=5000)
    prepared = json.loads(_pawley_prepare(json.dumps(record)))
    for parameter in prepared["input"]["parameters"]:
        if parameter["key"][0] == "pawley_profile":
            parameter["refine"] = False
    return json.dumps(prepared, separators=(",", ":")), (np.sqrt(y) if weighted else None), gaussians


def correlation(covariance):
    root = np.sqrt(np.diag(covariance))
    return covariance / np.outer(root, root)


# Seeds whose overlapping and isolated peaks the covariance got wrong (by 0.23 to 0.36 in correlation form) when
# it came from the divide-and-conquer SVD of the design's triangle.
@pytest.mark.parametrize("seed, weighted", [(2, True), (7, True), (1, False), (2, False)])
def test_covariance_is_the_inverse_of_the_weighted_normal_matrix(seed, weighted):
    """`covariance` is (JᵀWJ)⁻¹ (or s²(JᵀJ)⁻¹ with unit weights) of the returned Jacobian, formed in NumPy, to 1e-9
    in correlation form; the Jacobian is the NumPy Gaussians times each intensity's scale and the refined
    intensities the weighted linear least-squares solution. The matrix-free solver reaches the same solution and
    gives no covariance."""
    text, sigma, gaussians = two_phase_document(seed, weighted)
    result = _pawley_refine(text, 200, 2000, 20, None, None, None)
    assert result["termination_reason"] == "converged" and result["covariance_limitation"] is None
    assert result["rank"] == gaussians.shape[1] and result["active_bounds"] == []
    jacobian = result["jacobian"]
    scales = np.array([p["scale"] for p in json.loads(text)["input"]["parameters"] if p["refine"]])
    np.testing.assert_allclose(jacobian, gaussians * scales, rtol=1e-12, atol=1e-12 * np.abs(jacobian).max())
    weights = np.ones(jacobian.shape[0]) if sigma is None else 1.0 / sigma
    design = jacobian * weights[:, None]
    inverse = np.linalg.inv(design.T @ design)
    expected = inverse if weighted else result["reduced_chi_square"] * inverse
    covariance = result["covariance"]
    assert np.array_equal(covariance, covariance.T)
    assert np.abs(correlation(covariance) - correlation(expected)).max() < 1e-9
    np.testing.assert_allclose(np.diag(covariance), np.diag(expected), rtol=1e-9)
    observed = np.array(json.loads(text)["input"]["observed_y"]) - 5.0
    solution = np.linalg.lstsq(design, observed * weights, rcond=None)[0]
    standard_errors = np.sqrt(np.diag(expected))
    assert np.abs((result["free"] - solution) / standard_errors).max() < 1e-4
    if seed == 2 and weighted:
        free_form = _pawley_refine(two_phase_document(seed, weighted, "matrix_free")[0], 200, 2000, 20, None, None,
                                   None)
        assert free_form["termination_reason"] == "converged"
        assert free_form["covariance"] is None and free_form["rank"] is None
        assert free_form["covariance_limitation"] == "matrix-free solve: exact rank and full covariance not computed"
        assert np.abs((free_form["free"] - solution) / standard_errors).max() < 1e-4


def test_a_cancelled_run_skips_the_decomposition_of_its_design():
    """The end of a cancelled run (requested before it or from another thread during it) leaves out the
    decomposition of the final design, which takes seconds for thousands of reflections: no rank and no
    covariance. A request that comes once a run has converged, while its end decomposes the design (here at its
    termination event), stops that decomposition: the run stays converged, with neither, and its limitation says
    why. A run that a limit stopped still has its rank."""
    text, _, gaussians = two_phase_document(7, True)
    requested = _RietveldCancellation()
    requested.request("before")
    during = _RietveldCancellation()
    ending = _RietveldCancellation()

    def stop(event):
        if event["kind"] == "step_accepted" and during.reason is None:
            request_from_another_thread(during)

    for cancellation, progress, reason, limitation in (
            (requested, None, "cancelled", "refinement did not converge"),
            (during, stop, "cancelled", "refinement did not converge"),
            (ending, request_at_the_termination(ending, "converged"), "converged",
             "cancelled before the rank and covariance were computed")):
        stopped = _pawley_refine(text, 200, 2000, 20, None, cancellation, progress)
        assert stopped["termination_reason"] == reason
        assert stopped["rank"] is None and stopped["covariance"] is None
        assert stopped["covariance_limitation"] == limitation
        assert (stopped["diagnostics"]["convergence_criterion"] is None) == (reason == "cancelled")
        assert stopped["observed_free_parameters"] == gaussians.shape[1]
        assert stopped["jacobian"].shape == gaussians.shape
    limited = _pawley_refine(text, 1, 2000, 20, None, None, None)
    assert limited["termination_reason"] == "max_iterations" and limited["rank"] == gaussians.shape[1]
    assert limited["covariance_limitation"] == "refinement did not converge"


def test_refined_values_are_the_free_vector_times_the_scales():
    """The expression of the docstring and the README: the checkpoint's table keeps the starting values, and
    writing free × scale into it gives a document whose evaluation is the refined one."""
    result = _pawley_refine(document(DENSE), 6, 200, 4, None, None, None)
    record = json.loads(result["checkpoint"])
    assert record["input"] == json.loads(document(DENSE))["input"]
    values = result["free"] * [p["scale"] for p in record["input"]["parameters"] if p["refine"]]
    for parameter, value in zip([p for p in record["input"]["parameters"] if p["refine"]], values):
        parameter["value"] = float(value)
    record["checkpoint"] = None
    again = _pawley_calculate(json.dumps(record, separators=(",", ":")))
    np.testing.assert_allclose(again["calculated_y"], result["calculated_y"], rtol=1e-12,
                               atol=1e-12 * np.abs(result["calculated_y"]).max())
    assert not np.allclose(_pawley_calculate(document(DENSE))["calculated_y"], result["calculated_y"])
