"""What the TOF binding tests share: the dataset folder, a TOF instrument,
the Pm-3m generator, the unknown-name message, the closing sentence of a
refinement's docstring on its progress callable, a run cancelled before the
call and the POWGEN LaB6 calibration bank (bank 2)."""

import os
from pathlib import Path

import numpy as np
import pytest

import velkarinth._core as core

DATASETS = Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
)
# zero, DIFC, DIFA, DIFB, alpha, beta0, beta1, betaq, sigma0, sigma1, sigma2, sigmaq, X, Y, Z
TOF = [3.0, 5000.0, -1.5, 0.8, 0.6, 0.03, 0.004, 0.001, 9.0, 40.0, 2.0, 1.0, 1.5, 0.7, 0.3]
UNKNOWN_DIFC = ('unknown TOF instrument parameter "DIFC"; expected one of zero, difc, difa, difb, alpha, beta0, '
                'beta1, betaq, sigma0, sigma1, sigma2, sigmaq, x, y, z')
LAB6_A = 4.156826
PROGRESS_DOC = (" An exception leaving progress(event) ends the run and is raised on return if it is not an Exception "
                "(KeyboardInterrupt) or if a signal with a Python handler arrived while the callable ran (a time "
                "limit's TimeoutError, whatever kind of callable the handler is); any other Exception is the "
                "callable's own: it goes to sys.unraisablehook and the run goes on without events.")


def pm3m():
    operations = core._space_group_by_number(221)["operations"]
    arrays = ([v for o in operations for row in o["rotation"] for v in row],
              [n for o in operations for n, _ in o["translation"]],
              [d for o in operations for _, d in o["translation"]])
    return core._PreparedReflectionGenerator(*(np.array(a, dtype=np.int64) for a in arrays), True, 10**7)


def cancelled_beforehand(refine, **changes):
    """The termination reason of refine(**changes) with a cancellation requested before the call."""
    cancellation = core._TofLeBailCancellation()
    cancellation.request("before the call")
    return refine(**changes, cancellation=cancellation)["termination_reason"]


def powgen_bank():
    """(tof_us, observed, sigma, mask, 15 instrument values, Smooth Bruckner background)."""
    folder = DATASETS / "powgen-lab6-tof-calibration"
    pattern, parameters = folder / "PG3_17541.gsa", folder / "PGHR_60-2015A.prm"
    if not (pattern.exists() and parameters.exists()):
        pytest.skip(f"dataset files absent from {folder}")
    t, y, sigma, _, _, _, _, mask = core._read_tof_powder_file(str(pattern), "auto", 2, 1 << 26, 5_000_000)
    coefficients = list(core._read_gsas_tof_instrument_file(str(parameters), 2, 1 << 22)[0])
    return t, y, sigma, mask, coefficients, core.smooth_bruckner(y, 20, 50)
