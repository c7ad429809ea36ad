"""The calls that allocation_failures.py sweeps, each a function returning
`(call, fingerprint)` (see its docstring), built from the fixtures of the
binding tests and using only public calls:

- structural_tof: the two-bank structural TOF refinement (coordinates and
  U_iso, two iterations);
- cw_rietveld: a two-iteration CW Rietveld run of the synthetic PbSO4
  pattern (coordinates, U_iso, zero shift, W and background);
- tof_lebail: a two-cycle, two-phase TOF Le Bail run;
- pawley: a three-iteration Pawley run of a golden document;
- project: the save and load of a one-analysis (Pawley) project bundle;

and one call or two of each other kind of entry: the powder, TOF powder
and GSAS TOF instrument readers in their file and text forms, a CIF text
(lenient and strict), a structural phase's calculate (one worker) and
linearize (three), a reflection generator made and run, a TOF accumulation
(one worker and three), an execution policy with a pool, a TOF Pawley
document saved to a new file, the load of a saved CW Rietveld project with
its checkpoint, and the sucrose Le Bail and QARR 1g validations.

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


# One call or two of each other kind of entry.

def _dataset(relative):
    from structural_support import DATASETS

    path = DATASETS / relative
    if not path.exists():
        import pytest

        pytest.skip(f"dataset file absent: {path}")
    return str(path)


def _reader(entry, relative, *arguments, text=False):
    """A reader's entry on a dataset file, given its path or (text=True) its text."""

    def scenario():
        from velkarinth import _core

        source = _dataset(relative)
        if text:
            source = Path(source).read_text()
        read = getattr(_core, entry)
        return (lambda: read(source, *arguments)), canonical

    return scenario


_PBSO4, _POWGEN = "gsasii-pbso4-cw/PBSO4", "powgen-lab6-tof-calibration/"
powder_file = _reader("_read_powder_file", _PBSO4 + ".XRA", "auto", 1, 1 << 24, 100000)
powder_text = _reader("_parse_powder_text", _PBSO4 + ".CWN", "auto", 1, 1 << 24, 100000, text=True)
tof_powder_file = _reader("_read_tof_powder_file", _POWGEN + "PG3_17541.gsa", "auto", 2, 1 << 24, 100000)
tof_powder_text = _reader("_parse_tof_powder_text", _POWGEN + "PG3_17541.gsa", "auto", 2, 1 << 24, 100000,
                          text=True)
tof_instrument_file = _reader("_read_gsas_tof_instrument_file", _POWGEN + "PGHR_60-2015A.prm", 2, 1 << 20)
tof_instrument_text = _reader("_parse_gsas_tof_instrument_text", _POWGEN + "PGHR_60-2015A.prm", 2, 1 << 20,
                              text=True)


def cif_text():
    """A published CIF whose symbol and operations both define the group, and a strict read."""
    from test_cif_reader import CORUNDUM_LIKE, LIMITS
    from velkarinth._core import _parse_cif_text

    text = Path(_dataset("gsasii-pbso4-cw/PbSO4-Wyckoff.cif")).read_text()
    return (lambda: [_parse_cif_text(text, "PbSO4.cif", None, False, *LIMITS),
                     _parse_cif_text(CORUNDUM_LIKE, None, None, True, *LIMITS)]), canonical


def _pbso4_phase(threads):
    from structural_support import Pbso4, phase_call

    setup = Pbso4(threads=threads, grid=(15.0, 45.0, 0.05))
    return setup, phase_call(setup)


def phase_calculate():
    setup, call = _pbso4_phase(1)
    return (lambda: setup.phase.calculate(**call)), canonical


def phase_linearize():
    setup, call = _pbso4_phase(3)
    return (lambda: setup.phase.linearize(**call)), canonical


def reflection_generator():
    from structural_support import CU_KA2, generator_arrays, pbso4
    from velkarinth._core import _PreparedReflectionGenerator

    operations, cell, _ = pbso4()
    arrays = generator_arrays(operations)

    def call():
        generator = _PreparedReflectionGenerator(*arrays, True, 10**7)
        return generator.generate(*cell, "cw", np.array([14.0, 46.0, CU_KA2]))

    return call, canonical


def tof_accumulation():
    """On one worker and on a pool of three."""
    from test_accumulation_functions import T, TOF
    from velkarinth._core import _ExecutionPolicy, accumulate_tof

    grid, d, intensities = np.ascontiguousarray(T[::10]), np.linspace(0.7, 2.9, 40), np.linspace(1.0, 5.0, 40)
    policies = _ExecutionPolicy(1, 1), _ExecutionPolicy(3, 1)
    return (lambda: [accumulate_tof(grid, d, intensities, *TOF, 12.0, 12.0, policy) for policy in policies]), canonical


def execution_policy():
    from velkarinth._core import _ExecutionPolicy

    def call():
        policy = _ExecutionPolicy(3, 2)
        return [policy.resolved_budget, policy.worker_count(10)]

    return call, canonical


def tof_pawley_save():
    """A save to a new file each time; the result is the file's bytes."""
    from test_tof_pawley_functions import tof_document
    from velkarinth._core import _tof_pawley_save

    text = tof_document()
    folder = tempfile.TemporaryDirectory(prefix="velkarinth-allocation-")
    names = itertools.count()

    def call():
        path = Path(folder.name) / f"request{next(names)}.json"
        _tof_pawley_save(text, str(path))
        return path.read_bytes()

    return call, lambda saved: saved


def rietveld_project_load():
    """The load of a saved CW Rietveld project with its checkpoint."""
    from test_rietveld_refinement import Synthetic
    from velkarinth._core import _StoredRietveldProject

    folder = tempfile.TemporaryDirectory(prefix="velkarinth-allocation-")
    synthetic = Synthetic()
    checkpoint = synthetic.structural(max_iterations=1).refine(None, None).checkpoint()
    path = synthetic.structural().save_project(str(Path(folder.name) / "project"), "p", 1, "P", "xra", "X", "xray",
                                               checkpoint, False)

    def call(kept=folder):
        return _StoredRietveldProject.load(path)

    def fingerprint(stored):
        return canonical([stored.project_record(), stored.histogram_records(),
                          stored.checkpoint("xra").parameter_records()])

    return call, fingerprint


def _validation(runner, folder):
    from velkarinth._core import _run_native_validation

    directory = _dataset(folder)

    def fingerprint(text):
        report = json.loads(text)
        report.pop("elapsed_seconds", None)
        return json.dumps(report, sort_keys=True)

    return (lambda: _run_native_validation(runner, directory)), fingerprint


def lebail_validation():
    return _validation("aps-sucrose-11bmb", "aps-sucrose-11bmb")


def qarr_validation():
    return _validation("iucr-qarr-1g", "iucr-qarr-1g")
