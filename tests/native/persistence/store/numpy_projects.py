"""NumPy's side of the project directory tests.

    numpy_projects.py check DIRECTORY
        numpy.load opens DIRECTORY/arrays.npz; its arrays are exactly those of
        the manifest's "arrays", each of its dtype and shape, the hashlib
        SHA-256 of each array's bytes equals its descriptor's, and the file's
        own digest equals the manifest's "archive" "sha256".
    numpy_projects.py rewrite DIRECTORY
        Writes the same arrays again with numpy.savez_compressed and puts the
        new archive digest into the manifest in place of the old one, leaving
        every other byte of the manifest as it was.

Exits with 0 when the check holds, 1 with a message otherwise.
"""
import hashlib
import json
import pathlib
import sys

import numpy as np

DTYPE_NAMES = {np.dtype("<f8"): "float64", np.dtype("<i4"): "int32", np.dtype("<u8"): "uint64", np.dtype("|b1"): "bool"}


def read_manifest(directory):
    return json.loads((directory / "manifest.json").read_text(encoding="utf-8"))


def check(directory):
    directory = pathlib.Path(directory)
    manifest = read_manifest(directory)
    archive = directory / "arrays.npz"
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if manifest["archive"] != {"file": "arrays.npz", "sha256": digest}:
        return f"archive record {manifest['archive']}, file digest {digest}"
    descriptors = manifest["arrays"]
    with np.load(archive) as arrays:
        if sorted(arrays.files) != sorted(descriptors):
            return f"archive holds {sorted(arrays.files)}, manifest {sorted(descriptors)}"
        for name, descriptor in descriptors.items():
            array = arrays[name]
            found = {
                "dtype": DTYPE_NAMES.get(array.dtype, str(array.dtype)),
                "shape": list(array.shape),
                "sha256": hashlib.sha256(array.tobytes()).hexdigest(),
            }
            if found != descriptor:
                return f"{name}: NumPy reads {found}, manifest {descriptor}"
    return None


def rewrite(directory):
    directory = pathlib.Path(directory)
    archive = directory / "arrays.npz"
    old_digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    with np.load(archive) as stored:
        arrays = {name: stored[name] for name in stored.files}
    np.savez_compressed(archive, **arrays)
    new_digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    manifest = (directory / "manifest.json").read_bytes()
    if manifest.count(old_digest.encode()) != 1:
        return "the manifest does not hold the archive digest once"
    (directory / "manifest.json").write_bytes(manifest.replace(old_digest.encode(), new_digest.encode()))
    return None


def main(argv):
    commands = {"check": check, "rewrite": rewrite}
    failure = commands[argv[1]](*argv[2:])
    if failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
