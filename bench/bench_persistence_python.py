"""The yardstick for bench_persistence: Python's json and NumPy's archive.

Times json.loads and json.dumps(indent=2) on the same kind of manifest as
bench_persistence (refinement histories of 22,000 iterations with 20 values
each, about 16 MiB; or the file named by VELKARINTH_BENCH_MANIFEST), and
numpy.savez_compressed / numpy.load of 50,000,000 float64 in memory. Prints
the median of several runs in ms.

    python bench/bench_persistence_python.py
"""
import io
import json
import os
import random
import statistics
import time

import numpy as np


def median_ms(function, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e3


def manifest_text():
    path = os.environ.get("VELKARINTH_BENCH_MANIFEST")
    if path:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    rng = random.Random(7)
    history = [
        {
            "iteration": i,
            "reduced_chi_square": rng.uniform(-1000, 1000) * 1e-3 + 1.5,
            "accepted": i % 3 != 0,
            "values": [rng.uniform(-1000, 1000) for _ in range(20)],
        }
        for i in range(22000)
    ]
    return json.dumps({"rietveld_analyses": [{"history": history}]}, indent=2)


def main():
    text = manifest_text()
    value = json.loads(text)
    print(f"manifest {len(text) / 2**20:.1f} MiB")
    print(f"json.loads            {median_ms(lambda: json.loads(text), 7):9.1f} ms")
    print(f"json.dumps(indent=2)  {median_ms(lambda: json.dumps(value, indent=2), 7):9.1f} ms")

    values = np.random.default_rng(11).random(50_000_000)
    archive = io.BytesIO()

    def save():
        archive.seek(0)
        archive.truncate()
        np.savez_compressed(archive, values=values)

    print(f"savez_compressed      {median_ms(save, 2):9.1f} ms")
    data = archive.getvalue()

    def load():
        with np.load(io.BytesIO(data)) as loaded:
            loaded["values"]

    print(f"np.load               {median_ms(load, 2):9.1f} ms")


if __name__ == "__main__":
    main()
