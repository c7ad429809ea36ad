"""The README's refinement example runs end to end on the published lead
sulfate files (read in place): four stages, every site refined away from
the CIF, the final fit with Cu Kα dispersion, the printed standard
uncertainties, and the written pattern."""

import csv
import importlib.util
import os
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "refine_pbso4.py"
DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[3] / "shared" / "datasets"))
PBSO4 = DATASETS / "gsasii-pbso4-cw"


def load_example():
    spec = importlib.util.spec_from_file_location("refine_pbso4", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example


@pytest.mark.skipif(not PBSO4.is_dir(), reason=f"dataset folder absent: {PBSO4}")
def test_refines_the_pbso4_xray_pattern(tmp_path, capsys):
    example = load_example()
    structure = example.read_structure(PBSO4 / "PbSO4-Wyckoff.cif")
    start = np.array([site["fractional_xyz"] for site in structure["sites"]])

    model, results = example.refine(PBSO4, tmp_path)
    printed = capsys.readouterr().out
    assert len(results) == 4
    rwp = [result.metrics()[1] for result in results]
    assert rwp == sorted(rwp, reverse=True) and rwp[-1] < 0.11
    for number, result in enumerate(results, 1):
        assert f"stage {number}, " in printed and result.termination_reason in printed
    # Every site moved, the four on mirrors (y = 1/4) within their plane.
    moved = np.abs(model.xyz - start).max(axis=1)
    assert (moved > 1e-4).all(), moved
    assert (model.xyz[:4, 1] == 0.25).all()
    assert model.site_ids == ["Pb", "S", "O1", "O2", "O3"]
    # With f′ and f″ the displacements come near an independent
    # refinement's of the same files (S 0.0170(12)).
    assert 0.012 <= model.u_iso[1] <= 0.022, model.u_iso

    # Only the last stage estimates the covariance; every value it refined
    # has an uncertainty but y on the mirrors, which the symmetry fixes.
    assert [result.covariance() is not None for result in results] == [False, False, False, True]
    assert (model.xyz_su[:4, 1] == 0.0).all()
    assert (model.xyz_su[:4, [0, 2]] > 0.0).all() and (model.xyz_su[4] > 0.0).all() and (model.u_iso_su > 0).all()
    factor = np.sqrt(results[-1].metrics()[3])
    for site_id, xyz, xyz_su, u, u_su in zip(model.site_ids, model.xyz, model.xyz_su, model.u_iso, model.u_iso_su):
        cells = [example.with_uncertainty(value, factor * su) for value, su in zip([*xyz, u], [*xyz_su, u_su])]
        assert f"{site_id:<4} " + " ".join(f"{cell:>13}" for cell in cells) in printed
    assert f"{model.xyz[0, 0]:.5f}(" in printed  # Pb x to the fifth place, as 0.18783(9)
    for label, value, su in example.refined_values(results[-1]):
        assert f"  {label:<42} {example.with_uncertainty(value, factor * su)}" in printed
    assert "isotropic_microstrain.rms" in printed and "(held)" in printed

    with (tmp_path / "pbso4_refined.csv").open() as handle:
        rows = list(csv.reader(handle))
    assert rows[0] == ["two_theta_deg", "observed", "calculated", "difference", "background"]
    values = np.array(rows[1:], dtype=float)
    assert len(values) == len(model.x) == 5697
    np.testing.assert_allclose(values[:, 2], results[-1].calculated_y(), rtol=1e-5)
    np.testing.assert_allclose(values[:, 3], values[:, 1] - values[:, 2], rtol=1e-4, atol=1e-3 * values[:, 1].max())
    assert (tmp_path / "pbso4_refined.png").exists() == (importlib.util.find_spec("matplotlib") is not None)


@pytest.mark.parametrize("value, su, text", [
    (0.18783, 0.00009, "0.18783(9)"), (0.0170, 0.0012, "0.0170(12)"), (0.0160, 0.0020, "0.016(2)"),
    (0.5, 0.00095, "0.500(1)"), (1234.0, 25.0, "1230(20)"), (100.04, 3.2, "100(3)"), (12.3, 1.4, "12.3(14)"),
    (-4.2e-5, 1.3e-6, "-0.0000420(13)"), (0.25, 0.0, "0.25"), (0.25, float("nan"), "0.25"),
])
def test_values_with_uncertainties_in_the_last_digits(value, su, text):
    assert load_example().with_uncertainty(value, su) == text
