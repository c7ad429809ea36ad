"""The README's refinement example runs end to end on the published lead
sulfate files (read in place): three stages, every site refined away from
the CIF, the final fit, and the written pattern."""

import csv
import importlib.util
import os
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "refine_pbso4.py"
DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[3] / "shared" / "datasets"))
PBSO4 = DATASETS / "gsasii-pbso4-cw"


@pytest.mark.skipif(not PBSO4.is_dir(), reason=f"dataset folder absent: {PBSO4}")
def test_refines_the_pbso4_xray_pattern(tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("refine_pbso4", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    structure = example.read_structure(PBSO4 / "PbSO4-Wyckoff.cif")
    start = np.array([site["fractional_xyz"] for site in structure["sites"]])

    model, results = example.refine(PBSO4, tmp_path)
    printed = capsys.readouterr().out
    assert len(results) == 3
    rwp = [result.metrics()[1] for result in results]
    assert rwp == sorted(rwp, reverse=True) and rwp[-1] < 0.11
    for number, result in enumerate(results, 1):
        assert f"stage {number}, " in printed and result.termination_reason in printed
    # Every site moved, the four on mirrors (y = 1/4) within their plane.
    moved = np.abs(model.xyz - start).max(axis=1)
    assert (moved > 1e-4).all(), moved
    assert (model.xyz[:4, 1] == 0.25).all()
    assert model.site_ids == ["Pb", "S", "O1", "O2", "O3"]
    for site_id, (x, y, z) in zip(model.site_ids, model.xyz):
        assert f"{site_id:<4} {x:10.5f} {y:10.5f} {z:10.5f}" in printed

    with (tmp_path / "pbso4_refined.csv").open() as handle:
        rows = list(csv.reader(handle))
    assert rows[0] == ["two_theta_deg", "observed", "calculated", "difference", "background"]
    values = np.array(rows[1:], dtype=float)
    assert len(values) == len(model.x) == 5697
    np.testing.assert_allclose(values[:, 2], results[-1].calculated_y(), rtol=1e-5)
    np.testing.assert_allclose(values[:, 3], values[:, 1] - values[:, 2], rtol=1e-4, atol=1e-3 * values[:, 1].max())
    assert (tmp_path / "pbso4_refined.png").exists() == (importlib.util.find_spec("matplotlib") is not None)
