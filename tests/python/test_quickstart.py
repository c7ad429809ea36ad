"""The README's example runs end to end: corundum's Cu Kα1/Kα2 pattern."""

import csv
import importlib.util
from pathlib import Path

import numpy as np

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_writes_the_corundum_pattern(tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("quickstart", EXAMPLE)
    quickstart = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quickstart)
    quickstart.main(tmp_path)
    printed = capsys.readouterr().out
    assert "strongest reflections" in printed
    with (tmp_path / "corundum_cu_kalpha.csv").open() as handle:
        rows = list(csv.reader(handle))
    assert rows[0] == ["two_theta_deg", "intensity", "d_intensity_d_scale", "d_intensity_d_a_angstrom"]
    values = np.array([[float(v) for v in row] for row in rows[1:]])
    assert len(values) == len(quickstart.TWO_THETA)
    # The unit scale makes d(intensity)/d(scale) the intensity itself.
    np.testing.assert_allclose(values[:, 2], values[:, 1], rtol=1e-5, atol=1e-6 * values[:, 1].max())
    # Corundum's strongest lines (PDF 46-1212): 104 at 35.15°, 113 at 43.36°.
    top = values[np.argmax(values[:, 1]), 0]
    assert min(abs(top - 35.15), abs(top - 43.36)) < 0.05
