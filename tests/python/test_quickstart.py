"""The README's example runs end to end: corundum's Cu Kα1/Kα2 pattern."""

import csv
import importlib.util
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def load_quickstart():
    spec = importlib.util.spec_from_file_location("quickstart", EXAMPLE)
    quickstart = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quickstart)
    return quickstart


def test_quickstart_writes_the_corundum_pattern(tmp_path, capsys):
    quickstart = load_quickstart()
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


@pytest.mark.parametrize("hkl, label", [((1, -2, 0), "1 -2 0"), ((1, -20, 0), "1 -20 0"), ((0, 0, 12), "0 0 12"),
                                        (np.array([-1, 1, 10], dtype=np.int64), "-1 1 10")])
def test_hkl_labels_read_back(hkl, label):
    assert load_quickstart().hkl_label(hkl) == label


def test_plot_labels_name_the_reflections(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    quickstart = load_quickstart()
    before = set(plt.get_fignums())
    quickstart.main(tmp_path)
    (number,) = set(plt.get_fignums()) - before
    figure = plt.figure(number)
    labels = [text.get_text() for text in figure.axes[0].texts]
    plt.close(figure)
    # The table's rows start with h, k and l; the plot labels the same eight.
    lines = capsys.readouterr().out.splitlines()
    first = lines.index("   h   k   l    2θ (deg)    d (Å)     intensity") + 1
    table = {tuple(int(v) for v in line.split()[:3]) for line in lines[first : first + 8]}
    assert len(labels) == 8 and {tuple(int(v) for v in label.split(" ")) for label in labels} == table
