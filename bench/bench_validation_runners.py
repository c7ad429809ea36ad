"""The reference validations that refine published data, end to end through
_run_native_validation (verification, reading, the refinement, the checks
and the JSON report): the median of three runs of each runner whose dataset
folder is present, with the report's status, sample and reflection counts
and its notes on termination and iterations.

    python bench/bench_validation_runners.py [--one-processor] [RUNNER ...]

With --one-processor the process is first bound to one processor, so that
runners on the bounded default policy (two workers) run with one.

The datasets folder is ../shared/datasets beside the repository, or the
folder named by the environment variable VELKARINTH_DATASETS_DIR. Needs the
installed package (scripts/example or pip install .).
"""
import json
import os
import pathlib
import statistics
import sys
import time

from velkarinth._core import _run_native_validation

DATASETS = pathlib.Path(
    os.environ.get(
        "VELKARINTH_DATASETS_DIR", pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "datasets"
    )
)

# Runner name and the dataset folder it verifies.
RUNNERS = {
    "aps-sucrose-11bmb": "aps-sucrose-11bmb",
    "ansto-echidna-lab6-cw-neutron": "ansto-echidna-lab6-cw-neutron",
    "gsasii-pbso4-cw-x-ray": "gsasii-pbso4-cw",
    "gsasii-pbso4-cw-neutron": "gsasii-pbso4-cw",
    "iucr-qarr-1g": "iucr-qarr-1g",
    "iucr-qarr-1h": "iucr-qarr-1h",
    "powgen-lab6-tof-calibration": "powgen-lab6-tof-calibration",
}

RUNS = 3


def bench(runner, folder):
    directory = DATASETS / folder
    if not directory.is_dir():
        print(f"{runner}: skipped (no folder {directory})")
        return
    times = []
    report = None
    for _ in range(RUNS):
        start = time.perf_counter()
        report = json.loads(_run_native_validation(runner, str(directory)))
        times.append(time.perf_counter() - start)
    counts = f"{report['sample_count']} samples, {report['reflection_count']} reflections"
    print(f"{runner}: {report['status']}, median {statistics.median(times):.3f} s of {RUNS} "
          f"(min {min(times):.3f} s); {counts}")
    for note in report["notes"]:
        if note.startswith(("First-cycle", "Termination", "Stage")):
            print(f"  {note}")


def main(arguments):
    if "--one-processor" in arguments:
        arguments = [argument for argument in arguments if argument != "--one-processor"]
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    for runner in arguments or RUNNERS:
        bench(runner, RUNNERS.get(runner, runner))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
