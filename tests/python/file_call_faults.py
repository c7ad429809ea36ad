"""File calls of a project save that fail on purpose, from Python as a user
meets them: a child interpreter with failing_file_calls.c preloaded saves a
project bundle and is killed just before one of its file calls, or its
flush of the folder fails while another process saves into it.

    python file_call_faults.py kill-sweep FOLDER OVERWRITE
    python file_call_faults.py failing-flush DESTINATION RELEASE

are the child sides: the first saves into the empty folder FOLDER/project,
killed (in a forked process) before its first, second, ... counted call
until a save runs through, and prints one JSON line for each: whether it was
killed, what a load then found, the folder's mode, what a save without
overwrite then did and what else the folder holds; the second saves a new
project at DESTINATION, whose folder's flush waits for RELEASE to exist and
fails, and prints the save's ending."""

import ctypes
import itertools
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from allocation_failures import _child_environment, shim_path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "failing_file_calls.c"
VARIABLE = "VELKARINTH_FAILING_FILE_CALLS"  # the preloaded library's path, for ctypes


def _command(*arguments):
    return [sys.executable, str(Path(__file__).resolve()), *arguments]


def kill_sweep(folder, overwrite, timeout=300):
    """The lines of a kill sweep over saves into FOLDER/project."""
    process = subprocess.run(_command("kill-sweep", str(folder), str(int(overwrite))), cwd=HERE,
                             env=_child_environment(shim_path(SOURCE), VARIABLE), capture_output=True, text=True,
                             timeout=timeout, check=True)
    return [json.loads(line) for line in process.stdout.splitlines()]


def start_failing_flush(destination, release):
    """The child that saves at `destination` until its flush of the folder fails, started."""
    return subprocess.Popen(_command("failing-flush", str(destination), str(release)), cwd=HERE,
                            env=_child_environment(shim_path(SOURCE), VARIABLE),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def bundle(checkpoint=True):
    """A bundle of one Pawley analysis; two with other `checkpoint` differ."""
    from test_pawley_functions import DENSE, document
    from velkarinth._core import _ProjectBundle
    return _ProjectBundle.from_pawley(document(DENSE, checkpoint=checkpoint), "x-ray", "project", "cw", "Cubic")


def _shim():
    shim = ctypes.CDLL(os.environ[VARIABLE])
    shim.file_calls_kill_at.argtypes = [ctypes.c_long]
    shim.file_calls_fail_flush.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return shim


def _kill_sweep(folder, overwrite):
    from velkarinth._core import _ProjectBundle
    shim = _shim()
    project = bundle()
    destination = os.path.join(folder, "project")
    for k in itertools.count(1):
        shutil.rmtree(destination, ignore_errors=True)
        os.mkdir(destination)
        os.chmod(destination, 0o700)
        child = os.fork()
        if child == 0:
            shim.file_calls_kill_at(k)
            try:
                project.save(destination, overwrite)
            except BaseException:  # noqa: BLE001 (the exit status tells)
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        line = {"k": k, "killed": os.WIFSIGNALED(status), "status": status}
        try:
            same = _ProjectBundle.load(destination).pawley("cw") == project.pawley("cw")
            line["loaded"] = "project" if same else "another project"
        except ValueError as error:
            line["loaded"] = str(error)
        line["mode"] = oct(os.stat(destination).st_mode & 0o7777)
        try:
            project.save(destination, False)
            line["saved"] = "saved"
        except ValueError as error:
            line["saved"] = str(error)
        line["left"] = sorted(set(os.listdir(folder)) - {"project"})
        print(json.dumps(line), flush=True)
        if not line["killed"]:
            return


def _failing_flush(destination, release):
    shim = _shim()
    shim.file_calls_fail_flush(os.path.dirname(destination).encode(), release.encode())
    try:
        bundle().save(destination, False)
        print(json.dumps({"ending": "saved"}), flush=True)
    except ValueError as error:
        print(json.dumps({"ending": str(error)}), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    if sys.argv[1] == "kill-sweep":
        _kill_sweep(sys.argv[2], sys.argv[3] == "1")
    else:
        _failing_flush(sys.argv[2], sys.argv[3])
