"""Inputs in the forms users give them: paths as str, also naming files in
bytes that are not UTF-8 (café.xra written in Latin-1 by an old instrument
PC, given as os.fsdecode gives it), read, saved and handed back as the same
name, while bytes and path objects stay refused as any other type; NumPy
arrays of another dtype, byte order or shape, refused with a note of what
was wanted; and texts with a Latin-1 byte, a byte-order mark or a label
given twice."""

import os
from pathlib import Path

import numpy as np
import pytest

import velkarinth._core as core
from velkarinth._core import (
    _ProjectBundle,
    _StoredRietveldProject,
    _parse_cif_text,
    _read_gsas_tof_instrument_file,
    _read_powder_file,
    _read_tof_powder_file,
    _run_native_validation,
    _tof_pawley_prepare,
    _tof_pawley_save,
)

from test_cif_reader import CORUNDUM_LIKE, LIMITS
from test_pawley_functions import DENSE, document
from test_reader_functions import BIG, DATASETS, FUNCTION_3
from test_rietveld_refinement import Synthetic
from test_tof_pawley_functions import tof_document


class UserPath:
    """An os.PathLike of the caller's own (not pathlib), returning str or bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# A name (given as bytes) as a path argument takes it: the str of os.fsdecode.
FORMS = {"str": os.fsdecode}
# The forms that open() takes beside a str and a path argument refuses, as
# any argument of another type.
REFUSED_FORMS = {
    "bytes": os.fsencode,
    "pathlib": lambda name: Path(os.fsdecode(name)),
    "PathLike of str": lambda name: UserPath(os.fsdecode(name)),
}
# A plain name, a UTF-8 one and the same name written in Latin-1, which is
# no UTF-8 (os.fsdecode gives it as the surrogate "\udce9").
NAMES = [b"scan.xy", "café.xra".encode(), b"caf\xe9.xra"]

READERS = [
    (_read_powder_file, "5 1\n6 2\n", ("columns", 1, BIG, 10)),
    (_read_tof_powder_file, "1000 5\n1010 6\n", ("columns", 1, BIG, 10)),
    (_read_gsas_tof_instrument_file, FUNCTION_3, (1, BIG)),
]


def in_folder(folder, name):
    return os.path.join(os.fsencode(folder), name)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", NAMES, ids=["ascii", "utf8", "latin1"])
@pytest.mark.parametrize(("read", "text", "arguments"), READERS, ids=["cw", "tof", "instrument"])
def test_readers_take_every_path_form_and_give_the_name_back(tmp_path, read, text, arguments, name, form):
    path = in_folder(tmp_path, name)
    with open(path, "w") as handle:
        handle.write(text)
    (tmp_path / "plain").write_text(text)
    result = read(FORMS[form](path), *arguments)
    np.testing.assert_array_equal(result[0], read(str(tmp_path / "plain"), *arguments)[0])
    # The source path comes back as the str os.fsdecode gives, so that it
    # names the same file again.
    source = result[3] if read is _read_gsas_tof_instrument_file else result[4]
    assert source == os.fsdecode(path) and os.fsencode(source) == path
    np.testing.assert_array_equal(read(source, *arguments)[0], result[0])


@pytest.fixture(scope="module")
def synthetic():
    return Synthetic()


def save_project(request, path, **changes):
    arguments = dict(path=path, project_id="project", revision=1, project_name="Lead sulfate", histogram_id="xra",
                     histogram_name="PBSO4.XRA", probe="xray", checkpoint=None, overwrite=False)
    arguments.update(changes)
    return request.save_project(**arguments)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", NAMES[1:], ids=["utf8", "latin1"])
def test_projects_and_documents_save_and_load_at_every_path_form(synthetic, tmp_path, name, form):
    request = synthetic.request()
    rietveld = in_folder(tmp_path, name + b".rietveld")
    written = save_project(request, FORMS[form](rietveld))
    assert written == os.fsdecode(rietveld) and os.fsencode(written) == rietveld
    assert sorted(os.listdir(rietveld)) == [b"arrays.npz", b"manifest.json"]
    assert _StoredRietveldProject.load(FORMS[form](rietveld)).project_record() == ("project", 1, "Lead sulfate")
    assert _StoredRietveldProject.load(written).histogram_records() == [("xra", "PBSO4.XRA")]

    bundle = _ProjectBundle.from_pawley(document(DENSE), "x-ray", "project", "cw", "Cubic")
    folder = in_folder(tmp_path, name + b".bundle")
    assert bundle.save(FORMS[form](folder), False) is None
    assert _ProjectBundle.load(FORMS[form](folder)).pawley("cw") == bundle.pawley("cw")

    text = tof_document()
    target = in_folder(tmp_path, name + b".json")
    assert _tof_pawley_save(text, FORMS[form](target)) is None
    with open(target) as handle:
        assert handle.read() == _tof_pawley_prepare(text)
    assert sorted(os.listdir(os.fsencode(tmp_path))) == sorted(
        os.path.basename(path) for path in (rietveld, folder, target))


def test_messages_show_a_name_that_is_not_utf8_as_escapes(synthetic, tmp_path):
    folder = os.fsdecode(in_folder(tmp_path, b"caf\xe9"))
    save_project(synthetic.request(), folder)
    with pytest.raises(ValueError) as raised:
        save_project(synthetic.request(), folder)
    assert raised.value.args == (f"project directory already exists: {os.fsencode(tmp_path).decode()}/caf\\xe9",)
    # The validation names the files it misses in the folder it was given.
    empty = in_folder(tmp_path, b"empty\xe9")
    os.mkdir(empty)
    with pytest.raises(ValueError) as raised:
        _run_native_validation("gsasii-pbso4-cw-x-ray", os.fsdecode(empty))
    # (Its reports show such bytes as U+FFFD, as they show every name.)
    assert str(raised.value) == f"could not access {tmp_path}/empty\ufffd/PBSO4.XRA: No such file or directory (os error 2)"


# Every entry that takes a path, as (call of one path, the parameter's name).
PATH_ENTRIES = [
    (lambda path, _: _read_powder_file(path, "columns", 1, BIG, 10), "path"),
    (lambda path, _: _read_tof_powder_file(path, "columns", 1, BIG, 10), "path"),
    (lambda path, _: _read_gsas_tof_instrument_file(path, 1, BIG), "path"),
    (lambda path, synthetic: save_project(synthetic.request(), path), "path"),
    (lambda path, _: _StoredRietveldProject.load(path), "path"),
    (lambda path, _: _ProjectBundle.from_pawley(document(DENSE), "x-ray", "p", "cw", "C").save(path, False), "path"),
    (lambda path, _: _ProjectBundle.load(path), "path"),
    (lambda path, _: _tof_pawley_save(tof_document(), path), "path"),
    (lambda path, _: _run_native_validation("gsasii-pbso4-cw-x-ray", path), "directory"),
]


@pytest.mark.parametrize(("call", "parameter"), PATH_ENTRIES,
                         ids=["powder", "tof_powder", "instrument", "save_project", "load_project", "bundle_save",
                              "bundle_load", "tof_pawley_save", "validation"])
def test_what_is_no_str_or_holds_a_nul_is_refused(synthetic, tmp_path, call, parameter):
    target = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    refused = [(42, "int"), (bytearray(b"scan.xy"), "bytearray"), (UserPath(7), "UserPath")]
    refused += [(form(target), type(form(target)).__name__) for form in REFUSED_FORMS.values()]
    for path, kind in refused:
        with pytest.raises(TypeError) as raised:
            call(path, synthetic)
        assert str(raised.value) == f"argument '{parameter}': '{kind}' object cannot be cast as 'str'"
    # Cut at the NUL, each of these would name the folder or a file in it.
    for path in (os.fsdecode(os.fsencode(tmp_path) + b"\x00/x"), str(tmp_path / "scan") + "\x00.json"):
        with pytest.raises(ValueError) as raised:
            call(path, synthetic)
        assert raised.value.args == ("embedded null byte",)
    assert os.listdir(tmp_path) == []


# The cast kinds of the module functions and model classes: the fixed text
# stays, and the note names the argument, what it must be and what it got.
HKL = np.array([1, 0, 0, 1, 1, 1], dtype=np.int64)
CELL = (4.0, 5.0, 6.0, 90.0, 90.0, 90.0)
Y = np.linspace(10.0, 20.0, 12)
ONE_DIMENSIONAL = "must be a contiguous one-dimensional"

ARRAY_REFUSALS = [
    (lambda _: core.unit_cell_d_spacings(HKL.astype(np.int32), *CELL), "hkl_flat",
     f"{ONE_DIMENSIONAL} int64 array; got int32 with shape (6,)"),
    (lambda _: core.unit_cell_d_spacings(HKL.reshape(2, 3), *CELL), "hkl_flat",
     f"{ONE_DIMENSIONAL} int64 array; got int64 with shape (2, 3)"),
    (lambda _: core.unit_cell_d_spacings(HKL.astype(">i8"), *CELL), "hkl_flat",
     f"{ONE_DIMENSIONAL} int64 array in native byte order; got >i8 with shape (6,)"),
    (lambda _: core.unit_cell_d_spacings(HKL * 1.0, *CELL), "hkl_flat",
     f"{ONE_DIMENSIONAL} int64 array; got float64 with shape (6,)"),
    (lambda _: core.smooth_bruckner(Y.astype(np.float32), 3, 5), "y",
     f"{ONE_DIMENSIONAL} float64 array; got float32 with shape (12,)"),
    (lambda _: core.smooth_bruckner(Y.reshape(4, 3)[:, ::2], 3, 5), "y",
     f"{ONE_DIMENSIONAL} float64 array; got float64 with shape (4, 2), not contiguous"),
    (lambda _: core.smooth_bruckner(Y.astype(np.float32)[::2], 3, 5), "y",
     f"{ONE_DIMENSIONAL} float64 array; got float32 with shape (6,), not contiguous"),
    # The generator's (n, 3) rows and a site table, given unflattened.
    (lambda build: build(hkl_flat=np.zeros((4, 3), dtype=np.int64)), "hkl_flat",
     f"{ONE_DIMENSIONAL} int64 array; got int64 with shape (4, 3)"),
    (lambda build: build(fractional_xyz_flat=np.zeros((5, 3))), "fractional_xyz_flat",
     f"{ONE_DIMENSIONAL} float64 array; got float64 with shape (5, 3)"),
    (lambda build: build(occupancy=np.ones(5, dtype=">f8")), "occupancy",
     f"{ONE_DIMENSIONAL} float64 array in native byte order; got >f8 with shape (5,)"),
    (lambda build: build(anisotropic_mask=np.zeros(5, dtype=np.int64)), "anisotropic_mask",
     f"{ONE_DIMENSIONAL} bool array; got int64 with shape (5,)"),
]


@pytest.mark.parametrize(("call", "parameter", "note"), ARRAY_REFUSALS,
                         ids=[f"{parameter}-{index}" for index, (_, parameter, _) in enumerate(ARRAY_REFUSALS)])
def test_arrays_of_another_kind_keep_the_cast_text_and_say_what_was_wanted(request, call, parameter, note):
    build = lambda **changes: request.getfixturevalue("synthetic").setup.build(**changes)  # noqa: E731
    with pytest.raises(TypeError) as raised:
        call(build)
    assert str(raised.value) == f"argument '{parameter}': 'ndarray' object cannot be cast as 'ndarray'"
    assert raised.value.__notes__ == [f"argument '{parameter}' {note}"]


def latin1_pbso4(tmp_path, name):
    """PBSO4.XRA whose title names the laboratory in Latin-1, as its PC wrote it."""
    source = DATASETS / "gsasii-pbso4-cw" / "PBSO4.XRA"
    if not source.exists():
        pytest.skip(f"dataset file absent: {source}")
    data = source.read_bytes()
    title = data.index(b"CPD RRRR")
    path = in_folder(tmp_path, name)
    with open(path, "wb") as handle:
        handle.write(data[:title] + b"Universit\xe9 " + data[title:])
    return path


TOF_STD = (b"Latin-1 title\nBANK 1 4 1 CONST 1000.0 10.0 0 0 STD\n" +
           b"".join(f"{v:8.1f}".encode() for v in (5, 6, 7, 8)) + b"\n")


@pytest.mark.parametrize(("read", "arguments", "content", "line"), [
    pytest.param(_read_powder_file, ("gsas_std", 1, BIG, 10_000), None, 1, id="gsas_std-title"),
    pytest.param(_read_powder_file, ("auto", 1, BIG, 10_000), None, 1, id="auto-title"),
    pytest.param(_read_powder_file, ("columns", 1, BIG, 10), b"5 1\r\n6 2\r\n# caf\xe9\r\n", 3, id="columns-crlf"),
    pytest.param(_read_tof_powder_file, ("gsas_const_std", 1, BIG, 10), TOF_STD.replace(b"Latin-1", b"Lat\xedn-1"),
                 1, id="tof-title"),
    pytest.param(_read_tof_powder_file, ("gsas_const_std", 1, BIG, 10), TOF_STD.replace(b"STD\n", b"STD \xb5s\n"),
                 2, id="tof-bank"),
    pytest.param(_read_gsas_tof_instrument_file, (1, BIG), FUNCTION_3.encode() + b"INS  1 comment \xb0C\n", 6,
                 id="instrument"),
])
@pytest.mark.parametrize(("name", "shown"), [(b"scan.xra", "scan.xra"), (b"caf\xe9.xra", "caf\\x{e9}.xra")],
                         ids=["ascii", "latin1"])
def test_text_that_is_not_utf8_is_refused_with_its_file_and_line(tmp_path, read, arguments, content, line, name,
                                                                 shown):
    if content is None:
        path = latin1_pbso4(tmp_path, name)
    else:
        path = in_folder(tmp_path, name)
        with open(path, "wb") as handle:
            handle.write(content)
    with pytest.raises(OSError) as raised:
        read(os.fsdecode(path), *arguments)
    assert type(raised.value) is OSError and raised.value.errno is None
    assert str(raised.value) == f'stream did not contain valid UTF-8 at line {line} of "{tmp_path}/{shown}"'


def test_a_cif_text_after_a_byte_order_mark_reads_as_without_it():
    plain = _parse_cif_text(CORUNDUM_LIKE, "hematite.cif", None, False, *LIMITS)
    # As read_text() gives a file that a Windows editor saved, CRLF line
    # ends included.
    for text in ("\ufeff" + CORUNDUM_LIKE, "\ufeff" + CORUNDUM_LIKE.replace("\n", "\r\n")):
        for strict in (False, True):
            assert _parse_cif_text(text, "hematite.cif", None, strict, *LIMITS) == plain
    # The mark counts toward the size, as in the powder readers.
    size = len(CORUNDUM_LIKE.encode())
    assert _parse_cif_text("\ufeff" + CORUNDUM_LIKE, None, None, False, size + 3, *LIMITS[1:])[1] == plain[1]
    with pytest.raises(ValueError) as raised:
        _parse_cif_text("\ufeff" + CORUNDUM_LIKE, None, None, False, size + 2, *LIMITS[1:])
    assert raised.value.args == (f"CIF input exceeds max_bytes: {size + 3} > {size + 2}",)
    # Only at the start: one inside the text is no blank.
    with pytest.raises(ValueError, match="^invalid CIF syntax at line 2: "):
        _parse_cif_text("#\n\ufeff" + CORUNDUM_LIKE, None, None, False, *LIMITS)


def test_a_strict_read_of_a_label_given_twice_says_that_nothing_was_renamed():
    text = CORUNDUM_LIKE.replace("O1 O2- 0.3059(3)", "Fe1 O2- 0.3059(3)")
    record, *_ = _parse_cif_text(text, None, None, False, *LIMITS)
    assert [site["site_id"] for site in record["sites"]] == ["Fe1", "Fe1#2"]
    (warning,) = [entry for entry in record["diagnostics"] if entry["code"] == "duplicate_atom_label_renamed"]
    with pytest.raises(ValueError) as raised:
        _parse_cif_text(text, None, None, True, *LIMITS)
    assert raised.value.args == (warning["message"],) == ('duplicate atom label "Fe1" was renamed to "Fe1#2"',)
    assert raised.value.__notes__ == [
        'strict mode refuses what a lenient read repairs: nothing was renamed or read (a lenient read names the '
        'site "Fe1#2" and warns "duplicate_atom_label_renamed")']
    # Other strict refusals carry no such note.
    with pytest.raises(ValueError) as raised:
        _parse_cif_text(text + "data_second\n", None, None, True, *LIMITS)
    assert raised.value.args == ("multi-block CIF requires an explicit block in strict mode",)
    assert not hasattr(raised.value, "__notes__")
