"""Memory running out anywhere in a call, from Python as a user meets it.

A scenario is a function `name()` of a module of this folder that builds a
call and returns `(call, fingerprint)`: `call()` makes the call under test,
and `fingerprint(result)` gives the bits of its result (bytes or text). A
sweep runs the call with its k-th allocation failing (failing_allocator.c,
preloaded into a child interpreter; every thread's allocations count) for
the chosen k, and sorts how each point ended:

- "value": the call returned; its fingerprint must equal a clean run's;
- "memory": MemoryError (its message is kept);
- "error": any other exception (its type and message are kept);
- "crash": the child process ended (its exit status and the end of its
  error output are kept);
- "next differs": after a failed point the next clean run of the call gave
  other bits (with `check_after`).

A point is a fault unless it ended in "memory" or in a "value" with the clean
bits. Points run in one child process after a clean run (the clean run
makes the one-time allocations of the module, so the points then fail the
call's own); `fresh=True` runs every point in a child of its own instead, so
that first-use paths fail too, at the cost of an interpreter start a point.

    python allocation_failures.py MODULE:SCENARIO [--clean DIGEST] [--no-check-after] [k ...]

runs the points in this process (the child side of a sweep; without k it
prints the allocation count and the digest of a clean run; with a clean
digest it makes no clean run first)."""

import ctypes
import hashlib
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "failing_allocator.c"
UNBOUNDED = 1 << 62  # an armed count that no call reaches


def shim_path(source=SOURCE):
    """The compiled preload library (the allocator unless another source is named), built once per source text
    into the temporary directory."""
    text = source.read_bytes()
    stem = source.stem.replace("_", "-")
    target = Path(tempfile.gettempdir()) / f"velkarinth-{stem}-{hashlib.sha256(text).hexdigest()[:16]}.so"
    if not target.exists():
        compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            raise RuntimeError("no C compiler to build the failing allocator")
        partial = target.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(partial), str(source)], check=True)
        os.replace(partial, target)
    return target


@dataclass
class Sweep:
    allocations: int  # of a clean run
    points: int = 0  # points whose allocation failed
    endings: Counter = field(default_factory=Counter)  # (ending, detail) -> points
    faults: list = field(default_factory=list)  # the points that were faults, as dictionaries

    def summary(self):
        rows = [f"{count:6d}  {ending}{': ' + detail if detail else ''}"
                for (ending, detail), count in sorted(self.endings.items(), key=lambda item: -item[1])]
        return f"{self.points} points of {self.allocations} allocations\n" + "\n".join(rows)


def _child_environment(shim, variable="VELKARINTH_FAILING_ALLOCATOR"):
    """The environment of a child with `shim` preloaded and its path in `variable`."""
    environment = dict(os.environ)
    preloaded = environment.get("LD_PRELOAD")
    environment["LD_PRELOAD"] = f"{shim}:{preloaded}" if preloaded else str(shim)
    environment[variable] = str(shim)
    return environment


def _run_child(scenario, points, shim, timeout, clean=None, check_after=True):
    """Runs `points` in one child; returns its JSON lines and, if it ended early, the crash. With `clean`
    (the digest of a clean run) the child makes no clean run before its points."""
    command = [sys.executable, str(Path(__file__).resolve()), scenario]
    if clean is not None:
        command += ["--clean", clean]
    if not check_after:
        command += ["--no-check-after"]
    command += [str(k) for k in points]
    process = subprocess.run(command, cwd=HERE, env=_child_environment(shim), capture_output=True, text=True,
                             timeout=timeout)
    lines = [json.loads(line) for line in process.stdout.splitlines() if line.startswith("{")]
    crash = None
    if process.returncode != 0:
        crash = {"status": process.returncode, "stderr": process.stderr[-2000:]}
    return lines, crash


def clean_run(scenario, timeout=600):
    """The allocations of a clean run of the scenario's call (after a first, warming run) and the digest of its
    result."""
    lines, crash = _run_child(scenario, [], shim_path(), timeout)
    if crash or not lines:
        raise RuntimeError(f"the clean run of {scenario} failed: {crash}")
    return lines[-1]["allocations"], lines[-1]["digest"]


def sweep(scenario, points=None, stride=1, fresh=False, check_after=True, timeout=1800, samples=None):
    """Sweeps the scenario "module:function" over `points` (default every `stride`-th k of a clean run's
    allocations; with `samples`, the stride that gives about that many points) and returns the Sweep. In a
    fresh child a point's k also counts the allocations that a first call makes once (module tables, the
    pool's threads), so the same k fails another allocation there."""
    shim = shim_path()
    allocations, digest = clean_run(scenario)
    if samples is not None:
        stride = max(1, allocations // samples)
    ks = list(points) if points is not None else list(range(1, allocations + 1, stride))
    result = Sweep(allocations=allocations)
    pending = list(ks)
    while pending:
        batch = pending[:1] if fresh else pending
        lines, crash = _run_child(scenario, batch, shim, timeout, clean=digest if fresh else None,
                                  check_after=check_after)
        done = {line["k"] for line in lines if "k" in line}
        for line in lines:
            if "k" not in line or not line["fired"]:
                continue
            result.points += 1
            ending, detail = line["ending"], line.get("detail", "")
            result.endings[(ending, detail)] += 1
            if ending not in ("memory", "value"):
                result.faults.append(line)
        remaining = [k for k in batch if k not in done]
        if crash is not None and remaining:
            k = remaining[0]
            result.points += 1
            result.endings[("crash", f"status {crash['status']}")] += 1
            result.faults.append({"k": k, "ending": "crash", **crash})
            remaining = remaining[1:]
        pending = remaining + pending[len(batch):]
    return result


# The child side.

def _load(scenario):
    module_name, function_name = scenario.split(":")
    return getattr(importlib.import_module(module_name), function_name)()


def _digest(fingerprint, result):
    value = fingerprint(result)
    if isinstance(value, str):
        value = value.encode()
    return hashlib.sha256(value).hexdigest()


def _child(scenario, points, clean=None, check_after=True):
    shim = ctypes.CDLL(os.environ["VELKARINTH_FAILING_ALLOCATOR"])
    shim.failing_allocator_arm.argtypes = [ctypes.c_long]
    shim.failing_allocator_disarm.restype = ctypes.c_long
    call, fingerprint = _load(scenario)
    if clean is None:
        clean = _digest(fingerprint, call())  # the first run makes the module's one-time allocations
        shim.failing_allocator_arm(UNBOUNDED)
        result = call()
        allocations = shim.failing_allocator_disarm()
        if _digest(fingerprint, result) != clean:
            raise RuntimeError("two clean runs of the scenario differ")
        del result
        if not points:
            print(json.dumps({"allocations": allocations, "digest": clean}), flush=True)
            return
    for k in points:
        line = {"k": k}
        shim.failing_allocator_arm(k)
        try:
            result = call()
        except MemoryError as error:
            shim.failing_allocator_disarm()
            line.update(ending="memory", detail=str(error)[:200])
        except BaseException as error:  # noqa: BLE001 (every ending is sorted)
            shim.failing_allocator_disarm()
            line.update(ending="error", detail=f"{type(error).__name__}: {str(error)[:200]}")
        else:
            shim.failing_allocator_disarm()
            same = _digest(fingerprint, result) == clean
            del result
            line.update(ending="value" if same else "other value")
        line["fired"] = bool(shim.failing_allocator_fired())
        if line["fired"] and check_after and line["ending"] != "other value":
            if _digest(fingerprint, call()) != clean:
                first = line["ending"] + (f": {line['detail']}" if line.get("detail") else "")
                line.update(ending="next differs", detail=first)
        print(json.dumps(line), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    arguments = sys.argv[2:]
    clean_digest = None
    if arguments[:1] == ["--clean"]:
        clean_digest, arguments = arguments[1], arguments[2:]
    checking = arguments[:1] != ["--no-check-after"]
    if not checking:
        arguments = arguments[1:]
    _child(sys.argv[1], [int(k) for k in arguments], clean_digest, checking)
