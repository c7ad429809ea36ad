"""The calls that allocation_failures.py sweeps, each a function returning
`(call, fingerprint)` (see its docstring), built from the fixtures of the
binding tests and using only public calls:

- structural_tof: the two-bank structural TOF refinement (coordinates and
  U_iso, two iterations);
- cw_rietveld: a two-iteration CW Rietveld run of the synthetic PbSO4
  pattern (coordinates, U_iso, zero shift, W and background);
- tof_lebail: a two-cycle, two-phase TOF Le Bail run;
- pawley: a three-iteration Pawley run of a golden document;
- project: the save and load of a one-analysis (Pawley) project bundle.

A fingerprint holds every number and text of the result but its timings."""

import itertools
import json
import tempfile
from pathlib import Path

import numpy as np

def canonical(value):
    """The result as bytes, floats by their bits, dictionaries in order, timings ("..._seconds") left out."""
    if isinstance(value, dict):
        return b"{" + b",".join(canonical(key) + b":" + canonical(item) for key, item in value.items()
                                if not str(key).endswith("_seconds")) + b"}"
    if isinstance(value, (list, tuple)):
        return b"[" + b",".join(canonical(item) for item in value) + b"]"
    if isinstance(value, np.ndarray):
        return f"{value.dtype}{value.shape}".encode() + value.tobytes()
    if isinstance(value, float):
        return value.hex().encode()
    if isinstance(value, (int, str, bool)) or value is None:
        return repr(value).encode()
    return type(value).__name__.encode()  # a native object (a checkpoint): its numbers show elsewhere


def structural_tof():
    from test_tof_multibank_structural import refine

    return (lambda: refine(coordinates=True, u_iso=True, max_iterations=2)), canonical


def cw_rietveld():
    from test_rietveld_refinement import Synthetic

    request = Synthetic().structural(max_iterations=2)

    def fingerprint(result):
        return canonical([result.calculated_y(), result.parameter_records(), result.history(), result.metrics(),
                          result.objective, result.damping, result.termination_reason, result.covariance()])

    return (lambda: request.refine(None, None)), fingerprint


def tof_lebail():
    from test_tof_lebail import refine

    return (lambda: refine(cycles=2)), canonical


def pawley():
    from test_pawley_functions import DENSE, document
    from velkarinth._core import _pawley_refine

    text = document(DENSE)
    return (lambda: _pawley_refine(text, 3, 100, 4, None, None, None)), canonical


def project():
    from test_pawley_functions import DENSE, document
    from velkarinth._core import _ProjectBundle

    bundle = _ProjectBundle.from_pawley(document(DENSE, checkpoint=True), "x-ray", "project", "cw", "Cubic")
    folder = tempfile.TemporaryDirectory(prefix="velkarinth-allocation-")
    names = itertools.count()

    def call():
        # A new directory each time: a failed save may leave one behind.
        path = str(Path(folder.name) / f"p{next(names)}")
        bundle.save(path, False)
        return _ProjectBundle.load(path)

    def fingerprint(loaded):
        return json.dumps([loaded.pawley("cw"), loaded.analysis_counts, loaded.pawley_histograms])

    return call, fingerprint
