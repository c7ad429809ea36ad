"""CW Rietveld refinement from Python: a linear fit against NumPy, the trace,
resumption from a checkpoint, cancellation and borrows from other threads,
and the result's accessors, on lead sulfate patterns made by
_StructuralPhase.calculate."""

import threading
import time

import numpy as np
import pytest

from velkarinth._core import (
    _RietveldBackground,
    _RietveldCancellation,
    _RietveldCheckpoint,
    _RietveldPhase,
    _RietveldRequest,
    _RietveldResult,
    _StoredRietveldProject,
)

from structural_support import Pbso4, instrument, phase_call
from test_rietveld_request import SITES, request_arguments
from thread_support import run_in_threads

DOMAIN = [15.0, 45.0]
TRUE_BACKGROUND = np.array([200.0, -30.0, 10.0, 5.0])


class Synthetic:
    """2.5 × the PbSO4 pattern plus a 4-term Chebyshev background, with noise of σ = √y."""

    def __init__(self, grid=(15.0, 45.0, 0.02)):
        self.setup = Pbso4(grid=grid)
        (self.unit, *_), _ = self.setup.phase.calculate(**phase_call(self.setup))
        self.x = self.setup.x
        self.basis = np.polynomial.chebyshev.chebvander((2 * self.x - sum(DOMAIN)) / (DOMAIN[1] - DOMAIN[0]), 3)
        truth = 2.5 * self.unit + self.basis @ TRUE_BACKGROUND
        self.sigma = np.sqrt(truth)
        self.y = truth + np.random.default_rng(5).normal(size=self.x.size) * self.sigma

    def request(self, phase=None, **changes):
        phase = phase or _RietveldPhase.fixed(self.setup.phase, "pbso4", "PbSO4", SITES, [])
        values = request_arguments(
            self.setup, (self.x, self.y, self.sigma), phases=[phase], lattice=False, instrument_parameters=[],
            background=_RietveldBackground.chebyshev("background", [150.0, 0.0, 0.0, 0.0], DOMAIN), **instrument(),
            max_iterations=50, max_evaluations=500, max_scaled_parameter_step=1e4, objective_tolerance=1e-14,
            parameter_tolerance=1e-14)
        values.update(changes)
        return _RietveldRequest(**values)

    def structural(self, **changes):
        """Coordinates, U_iso, zero shift and W from displaced start values: a nonlinear refinement."""
        phase = _RietveldPhase.fixed(self.setup.build(u_iso=np.full(5, 0.02)), "pbso4", "PbSO4", SITES, [])
        values = dict(coordinates=True, u_iso=True, instrument_parameters=["zero_shift_deg", "w_deg2"],
                      zero_shift_deg=0.0, max_iterations=6)
        values.update(changes)
        return self.request(phase, **values)


@pytest.fixture(scope="module")
def synthetic():
    return Synthetic()


def assert_same(left, right):
    assert left.parameter_records() == right.parameter_records()
    assert left.history() == right.history()
    assert left.metrics() == right.metrics()
    for accessor in ("calculated_y", "residual", "profile_y", "background_y"):
        np.testing.assert_array_equal(getattr(left, accessor)(), getattr(right, accessor)())
    assert left.termination_reason == right.termination_reason
    assert left.objective == right.objective and left.damping == right.damping


def test_linear_fit_equals_numpy(synthetic):
    result = synthetic.request().refine(None, None)
    # At the optimum every further trial is rejected.
    assert result.termination_reason in ("converged", "repeated_rejections")
    records = result.parameter_records()
    assert [r[:3] for r in records] == [("background", "background", f"coefficient_{k}") for k in range(4)] + [
        ("phase", "pbso4", "scale")]
    assert records[-1][4:] == ("relative", 0.0, np.inf, 1.0, True)
    # The same parameters in the order of the columns below: scale first.
    order = [4, 0, 1, 2, 3]
    design = np.column_stack([synthetic.unit, synthetic.basis])
    w = 1.0 / synthetic.sigma**2
    expected = np.linalg.lstsq(design * np.sqrt(w)[:, None], synthetic.y * np.sqrt(w), rcond=None)[0]
    # Relative to the largest value: the higher background terms are small and correlated.
    np.testing.assert_allclose([records[i][3] for i in order], expected, rtol=1e-9, atol=1e-9 * TRUE_BACKGROUND[0])
    covariance = result.covariance()
    assert covariance.shape == (5, 5) and covariance.dtype == np.float64
    np.testing.assert_allclose(covariance[np.ix_(order, order)], np.linalg.inv(design.T @ (design * w[:, None])),
                               rtol=1e-8)
    residual = result.residual()
    np.testing.assert_allclose(result.metrics()[1], np.sqrt(np.sum(w * residual**2) / np.sum(w * synthetic.y**2)),
                               rtol=1e-12)
    np.testing.assert_array_equal(result.calculated_y(), result.profile_y() + result.background_y())
    np.testing.assert_allclose(residual, result.calculated_y() - synthetic.y, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(result.weighted_residual(), residual / synthetic.sigma)
    included = result.included()
    assert included.dtype == np.bool_ and included.all() and included.shape == synthetic.x.shape
    assert result.jacobian_rank == 5 and result.unresolved_correlations() == []
    assert result.objective == pytest.approx(result.metrics()[2] / 2, rel=1e-12) and result.damping > 0


def test_accessors_give_fresh_copies(synthetic):
    result = synthetic.request(max_iterations=2).refine(None, None)
    assert repr(result) == f"<_RietveldResult termination_reason='max_iterations' evaluations={result.evaluations}>"
    first = result.covariance()
    first[:] = np.nan
    assert not np.isnan(result.covariance()).any()
    y = result.calculated_y()
    y[:] = 0.0
    assert result.calculated_y().any()
    (pattern, reflections), = result.phase_calculations()
    (again, _), = result.phase_calculations()
    assert pattern[0] is not again[0]
    np.testing.assert_array_equal(pattern[0], again[0])
    # The only phase at its refined scale is the profile.
    np.testing.assert_array_equal(pattern[0], result.profile_y())
    assert len(reflections) == 8 and reflections[7].shape == reflections[0].shape
    rows = result.history()
    assert [row["iteration"] for row in rows] == [1, 2]
    assert list(rows[0]) == ["iteration", "rp", "rwp", "chi_square", "reduced_chi_square", "objective",
                             "objective_change", "scaled_step_norm", "damping", "cg_iterations", "backtracks",
                             "parameter_changes", "topology_changes"]
    change = rows[0]["parameter_changes"][0]
    assert change[0] == ("background", "background", "coefficient_0") and len(change) == 4
    assert rows[0]["topology_changes"] == []
    checkpoints = result.checkpoint(), result.checkpoint()
    assert checkpoints[0] is not checkpoints[1]
    assert checkpoints[0].parameter_records() == checkpoints[1].parameter_records() == result.parameter_records()
    assert repr(checkpoints[0]) == "<_RietveldCheckpoint parameters=5>"
    for cls in (_RietveldResult, _RietveldCheckpoint):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        result.metrics(1)
    assert _RietveldResult.covariance.__text_signature__ == "($self)"
    assert _RietveldRequest.refine.__text_signature__ == "($self, cancellation, checkpoint, *, trace=False)"
    assert _RietveldResult.__doc__ == "Complete native result retained for deterministic continuation."
    assert _RietveldCheckpoint.__doc__ == "Native checkpoint handle retained independently of result diagnostics."
    without = synthetic.request(estimate_covariance=False, max_iterations=1).refine(None, None)
    assert without.covariance() is None


def test_trace(synthetic):
    request = synthetic.request(max_iterations=3)
    assert request.refine(None, None).trace_records() == []
    rows = request.refine(cancellation=None, checkpoint=None, trace=True).trace_records()
    assert rows[0] == ("start", 0, 0, 0, rows[0][4], None, "native complete Rietveld refinement started")
    assert rows[-1][0] == "termination" and rows[-1][2] == 3
    assert {row[0] for row in rows} <= {"start", "trial", "step_accepted", "step_rejected", "iteration", "warning",
                                        "termination"}
    assert all(len(row) == 7 and isinstance(row[5], (float, type(None))) for row in rows)
    assert any(isinstance(row[5], float) for row in rows if row[0] == "trial")
    elapsed = [row[4] for row in rows]
    assert elapsed == sorted(elapsed)
    result = request.refine(None, None)
    with pytest.raises(TypeError):
        request.refine(None, None, True)
    with pytest.raises(TypeError, match="argument 'checkpoint'"):
        request.refine(None, result)
    with pytest.raises(TypeError, match="argument 'cancellation'"):
        request.refine(result.checkpoint(), None)
    with pytest.raises(TypeError, match="argument 'trace'"):
        request.refine(None, None, trace=1)
    with pytest.raises(TypeError):
        request.refine(None)
    assert request.refine(None, None, trace=np.True_).trace_records()


def test_resume_equals_an_uninterrupted_run(synthetic):
    full = synthetic.structural().refine(None, None)
    part = synthetic.structural(max_iterations=3).refine(None, None)
    assert part.termination_reason == "max_iterations" and len(part.history()) == 3
    checkpoint = part.checkpoint()
    resumed = synthetic.structural().refine(None, checkpoint)
    assert_same(full, resumed)
    assert_same(full, synthetic.structural().refine(None, checkpoint, trace=True))
    # Another selection's checkpoint is refused; both objects stay usable.
    other = synthetic.structural(u_iso=False)
    with pytest.raises(ValueError) as raised:
        other.refine(None, checkpoint)
    assert raised.value.args == ("native complete Rietveld checkpoint is invalid: parameter selection changed",)
    assert other.refine(None, None).parameter_records()
    assert_same(full, synthetic.structural().refine(None, checkpoint))


def test_failures_and_limits(synthetic):
    request = synthetic.request(max_runtime_seconds=1e-300)
    assert request.refine(None, None).termination_reason == "max_runtime"
    cancellation = _RietveldCancellation()
    cancellation.request("before the start")
    result = synthetic.request().refine(cancellation, None)
    assert result.termination_reason == "cancelled" and result.history() == []
    # A pattern without observations above zero ends at once.
    empty = synthetic.request(observed_y=np.zeros(synthetic.x.size))
    assert empty.refine(None, None).termination_reason == "no_observations"


@pytest.fixture(scope="module")
def slow():
    """A structural refinement over a long, fine grid that would run for seconds."""
    return Synthetic(grid=(15.0, 45.0, 0.002))


def test_cancel_and_borrow_from_another_thread(slow, tmp_path):
    request = slow.structural(max_iterations=10**6, max_evaluations=10**7, min_iterations=10**6,
                              objective_tolerance=1e-300, parameter_tolerance=1e-300,
                              max_consecutive_rejections=10**6, max_runtime_seconds=60.0)
    cancellation = _RietveldCancellation()
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("result", request.refine(cancellation, None)))
    started = time.monotonic()
    worker.start()
    time.sleep(0.2)
    # This thread keeps running Python while the refinement holds the request.
    with pytest.raises(RuntimeError, match="Already borrowed"):
        request.set_profile_accuracy(False, None)
    # Saving only reads the request: it goes on beside the refinement.
    written = request.save_project(str(tmp_path / "during"), "p", 0, "P", "h", "H", "xray", None, False)
    assert _StoredRietveldProject.load(written).histogram_records() == [("h", "H")]
    assert worker.is_alive()
    assert cancellation.request("stopped by the test")
    worker.join()
    assert time.monotonic() - started < 30.0
    result = outcome["result"]
    assert result.termination_reason == "cancelled"
    resumed = slow.structural(max_iterations=len(result.history()) + 1).refine(None, result.checkpoint())
    assert resumed.history()[: len(result.history())] == result.history()
    request.set_profile_accuracy(False, None)


def test_concurrent_refinements_of_one_request(synthetic):
    request = synthetic.structural()
    serial = request.refine(None, None)
    results = [None, None]

    def run(index):
        results[index] = request.refine(None, None)

    run_in_threads(run, 2)
    for result in results:
        assert_same(serial, result)
        assert result.evaluations == serial.evaluations
