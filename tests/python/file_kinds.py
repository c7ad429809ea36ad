"""What a test puts in place of a file that a reader, a load or a validation
opens: a FIFO without a writer, a directory, a link to the character device
/dev/null, a Unix socket, or a link to a regular file; and a guard that
keeps a call waiting on such a FIFO from holding the suite."""

import os
import socket
import threading

KINDS = ["fifo", "directory", "device", "socket", "link"]
NOT_REGULAR = ["fifo", "directory", "device", "socket"]


def make(path, kind, target=None):
    """Puts `kind` at `path`; "link" points at `target`, a regular file."""
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "device":
        os.symlink("/dev/null", path)
    elif kind == "socket":
        # The socket file stays once bound, its descriptor closed.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
            bound.bind(path)
    else:
        os.symlink(target, path)


def without_waiting_on(path, call, seconds=5.0):
    """Runs `call`, which releases the interpreter lock while it opens
    `path`. When it has not returned within `seconds` (it waits for a FIFO's
    writer), writers come and go on the FIFO until it has, and the test
    fails; otherwise its result, or its exception raised here."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - raised again below
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    waited = thread.is_alive()
    while thread.is_alive():
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        thread.join(0.01)
    assert not waited, f"the call waited on {path}"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
