"""The powder and GSAS TOF instrument reader functions: tuples, format
names, ValueError for reader errors and the OSError family for the file
system; the published files are read in place from the shared datasets."""

import inspect
import math
import os
from pathlib import Path

import numpy as np
import pytest

import file_kinds
from velkarinth._core import (
    _parse_gsas_tof_instrument_text,
    _parse_powder_text,
    _parse_tof_powder_text,
    _read_gsas_tof_instrument_file,
    _read_powder_file,
    _read_tof_powder_file,
)

# The published measurement files beside the repository (or where
# VELKARINTH_DATASETS_DIR points), as in the other tests.
DATASETS = Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
)
BIG = 1 << 24

FUNCTION_3 = (
    "INS  1 ICONS  22581.63  -1.25  4.41  0.0\n"
    "INS  1BNKPAR    3.183    90.000     0.000\n"
    "INS  1PRCF1     3   21   0.00200\n"
    "INS  1PRCF11   0.25  0.09  0.017  0.0\n"
    "INS  1PRCF12   10.0  203.5  0.0  10.6\n"
)


def dataset(relative):
    path = DATASETS / relative
    if not path.exists():
        pytest.skip(f"dataset file absent: {path}")
    return str(path)


def test_text_signatures():
    assert str(inspect.signature(_parse_powder_text)) == "(text, format, bank, max_bytes, max_rows)"
    assert str(inspect.signature(_read_tof_powder_file)) == "(path, format, bank, max_bytes, max_rows)"
    assert str(inspect.signature(_read_gsas_tof_instrument_file)) == "(path, bank, max_bytes)"


def test_columns_tuple():
    x, y, sigma, fmt, source, bank, mask = _parse_powder_text("5 1\n6 2\n", "auto", 1, 100, 10)
    assert x.dtype == np.float64 and x.flags.c_contiguous
    np.testing.assert_array_equal(x, [5, 6])
    np.testing.assert_array_equal(y, [1, 2])
    assert (sigma, fmt, source, bank, mask) == (None, "columns", None, None, None)


def test_fxye_mask_is_a_bool_array():
    text = "BANK 1 3 3 CONS 1000 1 0 0 FXYE\n1000 5 2\n1001 6 0\n1002 7 3\n"
    x, y, sigma, fmt, source, bank, mask = _parse_powder_text(text, "gsas_fxye", 1, 1000, 10)
    np.testing.assert_array_equal(x, [10.0, 10.01, 10.02])
    np.testing.assert_array_equal(sigma, [2, 1, 3])
    assert fmt == "gsas_fxye" and bank == 1
    assert mask.dtype == np.bool_
    assert mask.tolist() == [True, False, True]


def test_format_names_are_exact_and_checked_first(tmp_path):
    missing = str(tmp_path / "missing.xy")
    with pytest.raises(ValueError, match=r"^format must be 'auto', 'columns', 'gsas_fxye', or 'gsas_std'$"):
        _read_powder_file(missing, "AUTO", 1, 100, 10)
    with pytest.raises(ValueError, match=r"^format must be 'auto', 'columns', 'gsas_slog_fxye', or 'gsas_const_std'$"):
        _read_tof_powder_file(missing, "gsas_fxye", 1, 100, 10)


def test_reader_errors_are_value_errors():
    with pytest.raises(ValueError, match=r"^powder read limits must be positive$"):
        _parse_powder_text("5 1\n", "columns", 1, 100, 0)
    with pytest.raises(ValueError, match=r"^bank must be a positive integer$"):
        _parse_powder_text("5 1\n", "columns", 0, 100, 10)
    with pytest.raises(ValueError, match=r"^GSAS bank 3 not found; available banks: 1, 2$"):
        _parse_powder_text("BANK 2 FXYE\n1 1 1\nBANK 1 FXYE\n2 1 1\n", "auto", 3, 100, 10)
    with pytest.raises(ValueError, match=r"^GSAS bank contains 1 rows; expected 3$"):
        _parse_powder_text("BANK 1 3 3 CONS 1000 1 0 0 FXYE\n1000 5 2\n", "auto", 1, 100, 10)
    with pytest.raises(ValueError, match=r"^GSAS TOF bank must lie in 1\.\.=99$"):
        _parse_gsas_tof_instrument_text(FUNCTION_3, 100, 1000)
    with pytest.raises(ValueError, match=r"^GSAS TOF instrument max_bytes must be positive$"):
        _parse_gsas_tof_instrument_text(FUNCTION_3, 1, 0)


@pytest.mark.parametrize(
    "read, arguments",
    [
        (_read_powder_file, ("auto", 1, BIG, 10)),
        (_read_tof_powder_file, ("auto", 1, BIG, 10)),
        (_read_gsas_tof_instrument_file, (1, BIG)),
    ],
)
def test_a_path_holding_a_nul_character_opens_nothing(tmp_path, read, arguments):
    # Cut at the NUL, the name would open this file.
    secret = tmp_path / "secret"
    secret.write_text("5 1\n6 2\n")
    with pytest.raises(ValueError) as builtin:
        open(str(secret) + "\x00.xy")
    for path in (str(secret) + "\x00.xy", "\x00", str(secret) + "\x00"):
        with pytest.raises(ValueError) as raised:
            read(path, *arguments)
        assert str(raised.value) == str(builtin.value) == "embedded null byte"
    if read is not _read_gsas_tof_instrument_file:
        # Refused with the arguments' conversion, before the format name.
        with pytest.raises(ValueError, match=r"^embedded null byte$"):
            read(str(secret) + "\x00", "AUTO", *arguments[1:])


def test_argument_kinds():
    with pytest.raises(TypeError, match=r"argument 'path'"):
        _read_powder_file(Path("scan.xy"), "auto", 1, 100, 10)
    with pytest.raises(OverflowError):
        _parse_powder_text("5 1\n", "auto", -1, 100, 10)


def test_file_system_failures_are_os_errors(tmp_path):
    missing = str(tmp_path / "missing.xy")
    with pytest.raises(FileNotFoundError, match=r"^No such file or directory \(os error 2\)$") as raised:
        _read_tof_powder_file(missing, "auto", 1, 100, 10)
    assert raised.value.errno is None
    with pytest.raises(IsADirectoryError):
        _read_powder_file(str(tmp_path), "columns", 1, BIG, 10)
    latin1 = tmp_path / "latin1.xy"
    latin1.write_bytes(b"5 1 ! caf\xe9\n")
    with pytest.raises(OSError) as raised:
        _read_powder_file(str(latin1), "auto", 1, 100, 10)
    assert str(raised.value) == f'stream did not contain valid UTF-8 at line 1 of "{latin1}"'
    assert type(raised.value) is OSError
    with pytest.raises(FileNotFoundError):
        _read_gsas_tof_instrument_file(missing, 1, 100)


@pytest.mark.parametrize("kind", file_kinds.KINDS)
@pytest.mark.parametrize(
    ("read", "valid", "arguments"),
    [
        (_read_powder_file, "5 1\n6 2\n", ("columns", 1, BIG, 10)),
        (_read_tof_powder_file, "1000 5\n1010 6\n", ("columns", 1, BIG, 10)),
        (_read_gsas_tof_instrument_file, FUNCTION_3, (1, BIG)),
    ],
)
def test_only_regular_files_are_read(tmp_path, read, valid, arguments, kind):
    target = tmp_path / "target"
    target.write_text(valid)
    path = str(tmp_path / "input")
    file_kinds.make(path, kind, target)
    call = lambda: read(path, *arguments)  # noqa: E731
    if kind == "link":
        np.testing.assert_array_equal(file_kinds.without_waiting_on(path, call)[0], read(str(target), *arguments)[0])
        return
    with pytest.raises(OSError) as raised:
        file_kinds.without_waiting_on(path, call)
    # A directory is told apart as the system tells it; the others are plain.
    assert type(raised.value) is (IsADirectoryError if kind == "directory" else OSError)
    assert raised.value.args == (f'not a regular file: "{path}"',)


def test_file_form_returns_the_path_and_byte_limit(tmp_path):
    path = tmp_path / "scan.xy"
    path.write_bytes(b"\xef\xbb\xbf5 1\n6 2\n")
    result = _read_powder_file(str(path), "auto", 1, 11, 10)
    assert result[4] == str(path)
    with pytest.raises(ValueError, match=r"^powder input exceeds max_bytes: 11 > 10$"):
        _read_powder_file(str(path), "auto", 1, 10, 10)


def test_tof_tuples():
    slog = "BANK 1 3 3 SLOG 1000 1030 0.01 0 FXYE\n1000 50 5\n1010 80 8\n1030 0 0\n"
    t, y, sigma, fmt, source, bank, from_bins, mask = _parse_tof_powder_text(slog, "auto", 1, 1000, 10)
    np.testing.assert_array_equal(t, [1005, 1020])
    np.testing.assert_array_equal(y, [5, 4])
    np.testing.assert_allclose(sigma, [0.5, 0.4], rtol=1e-15)
    assert (fmt, source, bank, from_bins, mask) == ("gsas_slog_fxye", None, 1, True, None)
    std = "BANK 1 3 1 CONST 1000 10 0 0 STD\n      40       0      90\n"
    t, y, sigma, fmt, source, bank, from_bins, mask = _parse_tof_powder_text(std, "gsas_const_std", 1, 1000, 10)
    np.testing.assert_array_equal(t, [1005, 1015, 1025])
    np.testing.assert_allclose(sigma, [math.sqrt(40) / 10, 1.0, math.sqrt(90) / 10], rtol=1e-15)
    assert (fmt, from_bins, mask.tolist()) == ("gsas_const_std", False, [True, False, True])
    assert _parse_tof_powder_text("1000 5\n1010 6\n", "auto", 1, 1000, 10)[6] is False


def test_instrument_tuple():
    coefficients, bank, function, source, angle, spectrum = _parse_gsas_tof_instrument_text(FUNCTION_3, 1, 1000)
    assert coefficients == [4.41, 22581.63, -1.25, 0.0, 0.25, 0.09, 0.017, 0.0, 0.0, 10.0, 203.5, 0.0, 0.0, 0.0, 0.0]
    assert (bank, function, source, angle, spectrum) == (1, 3, None, 90.0, None)
    with_spectrum = FUNCTION_3 + (
        "INS  1I ITYP    4    1.5  20.0\n"
        "INS  1ICOFF1   1.0  2.0  0.5  0.1\n"
        "INS  1ICOFF2   0.0  0.0  0.0  0.0\n"
        "INS  1ICOFF3   0.0  0.0  0.0  0.3\n"
    )
    spectrum = _parse_gsas_tof_instrument_text(with_spectrum, 1, 1000)[5]
    assert spectrum == (1500.0, 20000.0, [1.0, 2.0, 0.5, 0.1, 0, 0, 0, 0, 0, 0, 0, 0.3])
    no_angle = FUNCTION_3.replace("INS  1BNKPAR    3.183    90.000     0.000\n", "")
    assert _parse_gsas_tof_instrument_text(no_angle, 1, 1000)[4] is None


def test_published_files():
    x, y, sigma, fmt, source, bank, mask = _read_powder_file(dataset("gsasii-pbso4-cw/PBSO4.XRA"), "auto", 1, BIG, 10**6)
    assert (x.size, x[0], fmt, bank) == (6001, 10.0, "gsas_std", 1)
    assert x[-1] == pytest.approx(160.0, abs=1e-11)
    np.testing.assert_array_equal(sigma[:3], np.sqrt([179, 147, 165]))
    t, y, sigma, fmt, source, bank, from_bins, mask = _read_tof_powder_file(
        dataset("powgen-lab6-tof-calibration/PG3_17541.gsa"), "auto", 2, BIG, 10**6)
    assert (t.size, fmt, bank, from_bins) == (6824, "gsas_slog_fxye", 2, True)
    coefficients, bank, function, source, angle, spectrum = _read_gsas_tof_instrument_file(
        dataset("powgen-lab6-tof-calibration/PGHR_60-2015A.prm"), 2, BIG)
    assert coefficients[:3] == [4.41, 22581.63, 0.0]
    assert (function, angle, spectrum) == (3, 90.0, None)
    x, y, sigma, fmt, source, bank, mask = _read_powder_file(dataset("iucr-qarr-1g/cpd-1g.prn"), "columns", 1, BIG, 10**6)
    assert (x.size, x[0], x[-1], y[0]) == (7251, 5.0, 150.0, 174.0)
