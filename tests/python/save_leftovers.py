"""Scenarios of allocation_failures.py for the saves: each call saves once
and stops the failing allocator there (what follows only looks at the
folder), and its result says what the folder holds: nothing beside the
destination, and a destination that is the project saved before, the one
saved now, or (for a folder that held none) still no project; a TOF Pawley
document whole where the save succeeded and absent where it failed. A
failed allocation anywhere in the save must leave the clean run's
picture."""

import ctypes
import os
import shutil
import tempfile

from velkarinth._core import _ProjectBundle, _tof_pawley_prepare, _tof_pawley_save

from file_call_faults import bundle


def _stopper():
    """The allocator's disarm, looked up before a call (the lookup allocates)."""
    return ctypes.CDLL(os.environ["VELKARINTH_FAILING_ALLOCATOR"]).failing_allocator_disarm


def _picture(folder, destination, what):
    return repr((sorted(set(os.listdir(folder)) - {os.path.basename(destination)}), what))


def _saved_bundle(folder_holds):
    project = bundle()
    stop_failing = _stopper()
    folder = tempfile.mkdtemp(prefix="velkarinth-save-leftovers-")
    destination = os.path.join(folder, "project")
    expected = project.pawley("cw")
    if folder_holds == "the project":
        project.save(destination, False)

    def call():
        try:
            project.save(destination, True)
        except Exception:  # noqa: BLE001 (how it is reported is not looked at here)
            pass
        stop_failing()
        try:
            found = "the project" if _ProjectBundle.load(destination).pawley("cw") == expected else "another"
        except ValueError as error:
            found = "no project" if str(error).startswith("project directory holds no project") else str(error)
        entries = sorted(os.listdir(destination))
        kept = ((found, entries) == ("the project", ["arrays.npz", "manifest.json"]) or
                (folder_holds == "nothing" and (found, entries) == ("no project", [])))
        picture = _picture(folder, destination, "as before or saved" if kept else (found, entries))
        if folder_holds == "nothing":
            shutil.rmtree(destination)
            os.mkdir(destination)
        return picture

    if folder_holds == "nothing":
        os.mkdir(destination)
    return call, lambda picture: picture


def bundle_over_itself():
    return _saved_bundle("the project")


def bundle_into_an_empty_folder():
    return _saved_bundle("nothing")


def tof_pawley_document():
    from test_tof_pawley_functions import tof_document
    text = tof_document()
    expected = _tof_pawley_prepare(text)
    stop_failing = _stopper()
    folder = tempfile.mkdtemp(prefix="velkarinth-save-leftovers-")
    destination = os.path.join(folder, "request.json")

    def call():
        try:
            saved = _tof_pawley_save(text, destination) is None
        except Exception:  # noqa: BLE001
            saved = False
        stop_failing()
        written = None
        if os.path.exists(destination):
            with open(destination) as file:
                written = file.read() == expected
            os.remove(destination)
        # Saved and whole, or failed and absent.
        return _picture(folder, destination, written is (True if saved else None))

    return call, lambda picture: picture
