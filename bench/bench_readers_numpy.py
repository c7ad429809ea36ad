"""The yardstick for bench_readers: numpy.loadtxt on the same numbers.

Times numpy.loadtxt on the three-column rows of the 11-BM-B sucrose FXYE
file and of POWGEN bank 2 from text already in memory (the header lines are
skipped by row count), and prints the median of several runs in ms.

    python bench/bench_readers_numpy.py

The datasets folder is ../shared/datasets beside the repository, or the
folder named by the environment variable VELKARINTH_DATASETS_DIR.
"""
import io
import os
import pathlib
import statistics
import time

import numpy as np

DATASETS = pathlib.Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "datasets")
)


def time_loadtxt(text, skiprows, repeats=15):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        rows = np.loadtxt(io.StringIO(text), skiprows=skiprows)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3, rows.shape


def main():
    cases = [
        ("11bmb_8716.fxye (CW FXYE)", "aps-sucrose-11bmb/11bmb_8716.fxye", "BANK 1"),
        ("PG3_17541.gsa bank 2 (TOF SLOG FXYE)", "powgen-lab6-tof-calibration/PG3_17541.gsa", "BANK 2"),
    ]
    for label, relative, header in cases:
        path = DATASETS / relative
        if not path.exists():
            print(f"{label}: dataset absent ({path})")
            continue
        text = path.read_text()
        lines = text.splitlines()
        skip = next(i for i, line in enumerate(lines) if line.startswith(header)) + 1
        ms, shape = time_loadtxt(text, skip)
        print(f"{label}: numpy.loadtxt {ms:.2f} ms for {shape[0]} rows x {shape[1]} columns")


if __name__ == "__main__":
    main()
