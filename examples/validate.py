"""Run one reference validation on a dataset directory and print its report.

The dataset files are published by their facilities and never ship with the
package: download them into one directory first (README.md lists the runners
and the files each needs). The run verifies every file's size and SHA-256
before it reads anything.

    python examples/validate.py RUNNER DIRECTORY

Exits with 0 when the report passed, 1 when a check failed or was blocked,
and 2 with the message when the run could not produce a report (an unknown
runner, a missing or altered file, a dataset not pinned in this build).
"""

import json
import sys

from velkarinth._core import _run_native_validation


def format_measured(value):
    return "-" if value is None else f"{value:.9g}"


def print_report(report):
    reflections = report["reflection_count"]
    counts = f"{report['sample_count']} samples" + ("" if reflections is None else f", {reflections} reflections")
    print(f"{report['dataset_id']}: {report['status']} ({counts}; {report['elapsed_seconds']:.3f} s)")
    width = max(len(check["check_id"]) for check in report["checks"])
    for check in report["checks"]:
        print(
            f"  {check['status']:<7} {check['check_id']:<{width}}  {format_measured(check['measured']):>15}"
            f"  {check['criterion']}"
        )
    for note in report["notes"]:
        print(f"  - {note}")


def main(arguments):
    if len(arguments) != 2:
        print("usage: python examples/validate.py RUNNER DIRECTORY", file=sys.stderr)
        return 2
    runner, directory = arguments
    try:
        report = json.loads(_run_native_validation(runner, directory))
    except ValueError as error:
        print(f"validation did not run: {error}", file=sys.stderr)
        return 2
    print_report(report)
    return 0 if report["status"] == "passed" else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
