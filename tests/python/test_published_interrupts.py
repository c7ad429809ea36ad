"""Ctrl-C on the published patterns: the lead sulfate X-ray Pawley document
and the POWGEN LaB6 TOF Pawley document (published_pawley.py), and both
again with their cell edges doubled (2,911 and 2,174 reflections, the size
of a real larger-cell phase, whose end-of-run decomposition alone took tens
of seconds), each refined by a run that only an interrupt ends, with SIGINT
sent at several moments of it (in an iteration's factorisation, its
active-set passes or its line search, wherever the moment falls); the
doubled documents again in a run that a time limit ends at its start, with
SIGINT a moment after its termination event, inside the work of the run's
end (the decomposition of its design, 14 to 19 s at 2,900 reflections when
nothing stops it); and the
POWGEN validation (its first
pattern, its TOF Le Bail cycles and, on a fast machine, its first structural
stage; each TOF evaluation of the bank takes some tenths of a second, and the
stages after an interrupted one are not run); every one raises
KeyboardInterrupt within a second of the signal, and a second run in the
same process works.
Each entry runs in a subprocess of its own (this file as a script, with the
helpers of interrupt_runs.py):

    python test_published_interrupts.py ENTRY DELAY...   prints a JSON list, one report per delay
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import published_pawley  # noqa: E402

# Seconds from the start of a run to its SIGINT.
DELAYS = ["0.15", "0.45", "0.8", "1.3", "2.1"]
# The validation runs for minutes; each moment costs its seconds.
VALIDATION_DELAYS = ["0.15", "0.8", "2.1", "7.5"]
# An iteration of a doubled cell takes seconds: a few moments over the first
# ones. The TOF document's first evaluation (about 1.3 s, before the run
# starts) is not interruptible; its moments come after it.
CW_DOUBLED_DELAYS = ["0.4", "2.5", "6.0"]
TOF_DOUBLED_DELAYS = ["3.0", "6.0"]
# Seconds from the termination event of a run that its time limit ends at
# once to its SIGINT: while the end of the run builds the final design and
# its inequalities, and inside the decomposition.
CW_END_DELAYS = ["0.2", "1.5"]
TOF_END_DELAYS = ["1.0"]
AT_ONCE = 1e-3  # a time limit the first evaluation overruns
SKIP = published_pawley.absent()


def pawley_runs(refine_name, document, cell_scale=1.0, time_limit=None):
    """The long run (an endless `document` with its cell edges times `cell_scale`, which `time_limit` ends at once
    when given) and a short run of the published document, both by the module's `refine_name`."""
    import velkarinth._core as core

    refine = getattr(core, refine_name)
    text = document(endless=True, cell_scale=cell_scale)
    short = document()
    return ((lambda progress=None: refine(text, 10**6, 10**7, 10**6, time_limit, None, progress)),
            (lambda: refine(short, 1, 100, 4, None, None, None)))


def powgen_validation():
    import tempfile

    from velkarinth._core import _run_native_validation

    name = "powgen-lab6-tof-calibration"

    def short():
        # The entry verifies its dataset first: an empty folder fails at once.
        with tempfile.TemporaryDirectory() as empty:
            with pytest.raises(ValueError):
                _run_native_validation(name, empty)

    return (lambda: _run_native_validation(name, str(published_pawley.POWGEN))), short


CW, TOF = ("_pawley_refine", published_pawley.pbso4_document), ("_tof_pawley_refine", published_pawley.powgen_document)
ENTRIES = dict(pawley_pbso4=lambda: pawley_runs(*CW), tof_pawley_powgen=lambda: pawley_runs(*TOF),
               pawley_pbso4_doubled=lambda: pawley_runs(*CW, cell_scale=2.0),
               tof_pawley_powgen_doubled=lambda: pawley_runs(*TOF, cell_scale=2.0),
               pawley_pbso4_doubled_end=lambda: pawley_runs(*CW, cell_scale=2.0, time_limit=AT_ONCE),
               tof_pawley_powgen_doubled_end=lambda: pawley_runs(*TOF, cell_scale=2.0, time_limit=AT_ONCE),
               powgen_validation=powgen_validation)
DELAYS_OF = dict(pawley_pbso4=DELAYS, tof_pawley_powgen=DELAYS, pawley_pbso4_doubled=CW_DOUBLED_DELAYS,
                 tof_pawley_powgen_doubled=TOF_DOUBLED_DELAYS, pawley_pbso4_doubled_end=CW_END_DELAYS,
                 tof_pawley_powgen_doubled_end=TOF_END_DELAYS, powgen_validation=VALIDATION_DELAYS)
# The entries whose delays count from the run's termination event.
AFTER_TERMINATION = {"pawley_pbso4_doubled_end", "tof_pawley_powgen_doubled_end"}


@pytest.mark.skipif(SKIP is not None, reason=str(SKIP))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_sigint_on_published_data_raises_within_a_second(entry):
    delays = DELAYS_OF[entry]
    done = subprocess.run([sys.executable, __file__, entry, *delays], capture_output=True, text=True, timeout=600,
                          cwd=HERE)
    assert done.returncode == 0, done.stderr
    reports = json.loads(done.stdout.splitlines()[-1])
    assert len(reports) == len(delays)
    for delay, report in zip(delays, reports):
        # The run goes on for far longer than the signal's delay: only the
        # interrupt ends it.
        assert report["outcome"] == "interrupted", (delay, report)
        assert report["delay"] < 1.0, (delay, report)
        assert report["second_run"] == "ok"


if __name__ == "__main__":
    import signal

    import interrupt_runs

    # As interrupt_runs.py does: a background job's child starts with SIGINT
    # ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    entry, *delays = sys.argv[1:]
    long, short = ENTRIES[entry]()
    reports = []
    for delay in delays:
        if entry in AFTER_TERMINATION:
            reports.append(interrupt_runs.interrupt(long, short, None, after_termination=float(delay)))
        else:
            interrupt_runs.SIGNAL_AFTER = float(delay)
            reports.append(interrupt_runs.interrupt(long, short, None))
    print(json.dumps(reports), flush=True)
