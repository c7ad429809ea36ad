"""NumPy's side of the persistence tests, run by persistence_core_tests.

    numpy_archives.py relayout VALUES.bin TEXTS.txt
        Each little-endian double of VALUES.bin, as Python's repr() writes its
        shortest digits, laid out by the stored-number rule (fixed notation
        for decimal exponents -5..15, else d.ddde±x), equals the matching
        line of TEXTS.txt.
    numpy_archives.py check-ours ARCHIVE.npz
        numpy.load reads the archive the native test wrote with the expected
        names, dtypes, shapes and values; every member is NumPy's own 1.0
        header followed by tobytes(); zipfile sees time 1980-01-01 00:00:00,
        mode 0o100644, Deflate and no extra fields.
    numpy_archives.py check-empty ARCHIVE.npz
        numpy.load opens an archive without members.
    numpy_archives.py make DIRECTORY
        Writes savez.npz and savez_compressed.npz of the same arrays and
        manifest.json holding one descriptor per array (dtype name, shape,
        hashlib.sha256 of tobytes()).

Exits with 0 when the check holds, 1 with a message otherwise.
"""
import hashlib
import io
import json
import pathlib
import sys
import zipfile

import numpy as np

DTYPE_NAMES = {np.dtype("<f8"): "float64", np.dtype("<i4"): "int32", np.dtype("<u8"): "uint64", np.dtype("|b1"): "bool"}


def relayout(shortest):
    sign = "-" if shortest.startswith("-") else ""
    text = shortest.lstrip("-")
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + int(exponent or 0)
    significant = digits.lstrip("0")
    point -= len(digits) - len(significant)
    significant = significant.rstrip("0")
    if not significant:
        return sign + "0.0"
    e = point - 1
    if 0 <= e <= 15:
        return f"{sign}{significant[:e + 1].ljust(e + 1, '0')}.{significant[e + 1:] or '0'}"
    if -5 <= e < 0:
        return f"{sign}0.{'0' * (-e - 1)}{significant}"
    tail = f".{significant[1:]}" if len(significant) > 1 else ""
    return f"{sign}{significant[0]}{tail}e{'-' if e < 0 else '+'}{abs(e)}"


def check_relayout(values_path, texts_path):
    values = np.fromfile(values_path, dtype="<f8")
    texts = pathlib.Path(texts_path).read_text().split("\n")[:-1]
    if len(values) != len(texts):
        return f"{len(values)} values but {len(texts)} texts"
    for value, text in zip(values.tolist(), texts):
        expected = relayout(repr(value))
        if text != expected:
            return f"{value!r}: native {text}, Python {expected}"
    return None


def expected_arrays():
    return {
        "counts": np.array([0, 1, 2**64 - 1], dtype="<u8"),
        "empty": np.zeros((0, 5), dtype="<f8"),
        "flag": np.array(True),
        "grid": (np.arange(12, dtype="<i4") - 5).reshape(3, 4),
        "values": np.array([-0.0, 1.5, 5e-324, -1.7976931348623157e308, 0.1], dtype="<f8"),
    }


def check_ours(path):
    expected = expected_arrays()
    with np.load(path) as archive:
        if sorted(archive.files) != sorted(expected):
            return f"names {sorted(archive.files)}"
        for name, want in expected.items():
            got = archive[name]
            if got.dtype != want.dtype or got.shape != want.shape:
                return f"{name}: {got.dtype} {got.shape}"
            if got.tobytes() != want.tobytes():
                return f"{name}: values {got!r}"
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        if [info.filename for info in infos] != [f"{name}.npy" for name in sorted(expected)]:
            return f"member order {[info.filename for info in infos]}"
        for info in infos:
            if info.date_time != (1980, 1, 1, 0, 0, 0):
                return f"{info.filename}: time {info.date_time}"
            if info.external_attr >> 16 != 0o100644 or info.create_system != 3:
                return f"{info.filename}: mode {oct(info.external_attr >> 16)} system {info.create_system}"
            if info.extra != b"" or info.compress_type != zipfile.ZIP_DEFLATED or info.comment != b"":
                return f"{info.filename}: extra {info.extra!r} method {info.compress_type}"
            array = expected[info.filename[:-4]]
            header = io.BytesIO()
            np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(array))
            if archive.read(info) != header.getvalue() + array.tobytes():
                return f"{info.filename}: member bytes differ from NumPy's"
        if archive.comment != b"":
            return "archive comment"
    return None


def check_empty(path):
    with np.load(path) as archive:
        if archive.files:
            return f"members {archive.files}"
    return None


def make(directory):
    directory = pathlib.Path(directory)
    arrays = {
        "a": np.array([[1.5, -0.0], [np.pi, 1e-300]]),
        "b": np.arange(-3, 3, dtype="<i4"),
        "c": np.array([2**64 - 1, 7], dtype="<u8"),
        "d": np.array([True, False, True]),
        "e": np.array(False),
        "f": np.zeros((0, 3)),
        "g": np.linspace(0.0, 1.0, 10000),
    }
    np.savez(directory / "savez.npz", **arrays)
    np.savez_compressed(directory / "savez_compressed.npz", **arrays)
    manifest = {
        name: {"dtype": DTYPE_NAMES[a.dtype], "shape": list(a.shape), "sha256": hashlib.sha256(a.tobytes()).hexdigest()}
        for name, a in arrays.items()
    }
    (directory / "manifest.json").write_text(json.dumps(manifest, indent=2))
    return None


def main(argv):
    commands = {"relayout": check_relayout, "check-ours": check_ours, "check-empty": check_empty, "make": make}
    failure = commands[argv[1]](*argv[2:])
    if failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
