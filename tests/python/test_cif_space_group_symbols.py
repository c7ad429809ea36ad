"""The space group of a CIF block from its Hermann-Mauguin tag, against
spglib's table of the 530 settings: every symbol in its own setting, symbols
that two settings carry beside the operations of either, the axes of R
symbols, and the cells that a symbol's metric allows."""

import os
import pathlib
import re
from fractions import Fraction
from functools import cache

import numpy as np
import pytest
import spglib

import velkarinth._core as core

LIMITS = (1 << 20, 16, 10000, 10000)
CORPUS = pathlib.Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
).parent / "cif-corpus"
if hasattr(spglib, "error"):
    spglib.error.OLD_ERROR_HANDLING = False
TYPES = {h: spglib.get_spacegroup_type(h) for h in range(1, 531)}
SITE = "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nSi1 0.1 0.2 0.3\n"


def short_symbol(t):
    return t.international.split(" = ", 1)[0]


def compact_key(text):
    return re.sub(r"[\s_]", "", text).lower()


def database(h):
    return spglib.get_symmetry_from_database(h)


@cache
def exact_operations(h):
    ops = database(h)
    return {(tuple(map(tuple, r.tolist())), tuple(Fraction(float(v)).limit_denominator(24) % 1 for v in t))
            for r, t in zip(ops["rotations"], ops["translations"])}


def record_operations(record):
    return {(tuple(map(tuple, op["rotation"])), tuple(Fraction(n, d) for n, d in op["translation"]))
            for op in record["operations"]}


@cache
def invariant_cell(h, seed=(6.1, 7.3, 8.9, 83.0, 97.0, 104.0)):
    # A cell that meets the metric of setting h: a general metric averaged
    # over the setting's rotations, W^T G W.
    a, b, c, alpha, beta, gamma = seed
    ca, cb, cg = (np.cos(np.radians(x)) for x in (alpha, beta, gamma))
    g = np.array([[a * a, a * b * cg, a * c * cb], [a * b * cg, b * b, b * c * ca], [a * c * cb, b * c * ca, c * c]])
    rotations = database(h)["rotations"]
    g = sum(w.T @ g @ w for w in rotations) / len(rotations)
    lengths = np.sqrt(np.diag(g))
    angles = [np.degrees(np.arccos(g[j, k] / (lengths[j] * lengths[k]))) for j, k in ((1, 2), (0, 2), (0, 1))]
    return tuple(float(x) for x in (*lengths, *angles))


def cell_text(cell):
    names = ("length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma")
    return "".join(f"_cell_{name} {value!r}\n" if isinstance(value, float) else f"_cell_{name} {value}\n"
                   for name, value in zip(names, cell))


def xyz(rotation, translation):
    terms = []
    for row, shift in zip(rotation, translation):
        text = "".join(f"{'+' if w > 0 else '-'}{'' if abs(w) == 1 else abs(w)}{axis}"
                       for w, axis in zip(row, "xyz") if w)
        shift = Fraction(float(shift)).limit_denominator(24) % 1
        terms.append(text.lstrip("+") + (f"+{shift}" if shift else ""))
    return ",".join(terms)


def operations_loop(h):
    ops = database(h)
    rows = "\n".join(f"'{xyz(r, t)}'" for r, t in zip(ops["rotations"].tolist(), ops["translations"]))
    return f"loop_ _space_group_symop_operation_xyz\n{rows}\n"


def parse(text, strict=False):
    record, _, _ = core._parse_cif_text(text, None, None, strict, *LIMITS)
    return record


def codes(record):
    return [d["code"] for d in record["diagnostics"]]


FULL_KEYS, SHORT_KEYS = {}, {}
for _h, _t in TYPES.items():
    FULL_KEYS.setdefault(compact_key(_t.international_full), []).append(_h)
    SHORT_KEYS.setdefault(compact_key(short_symbol(_t)), []).append(_h)


def named_setting(text):
    # The setting that spglib's table says a symbol names, by the rules of
    # the Hermann-Mauguin symbols (no Hall symbol): the one setting of a full
    # symbol; else of the settings whose short symbol it is, the first if they
    # share a Hall symbol, else the default of their number if among them,
    # else the first. None when several settings share the full symbol only.
    key = compact_key(text)
    full = FULL_KEYS.get(key, [])
    if len(full) == 1:
        return full[0]
    short = SHORT_KEYS.get(key, [])
    if not short:
        return None
    if len({TYPES[h].hall_symbol for h in short}) == 1:
        return short[0]
    number = TYPES[short[0]].number
    settings = [h for h, t in TYPES.items() if t.number == number]
    default = next((h for h in settings if TYPES[h].choice == "2"), settings[0])
    return default if default in short else short[0]


def test_every_symbol_reads_in_its_own_setting():
    # Each setting's short and full symbols, with and without "_" and blanks,
    # in a Hermann-Mauguin tag with a cell of the setting they name: that
    # setting's operations, never a Hall symbol's ("P 2" is P 1 2 1, "P 42" is
    # P 4_2); a full symbol of several settings and no short one is refused.
    texts = set()
    for t in TYPES.values():
        for symbol in (short_symbol(t), t.international_full):
            texts |= {symbol, symbol.replace("_", ""), symbol.replace(" ", ""), symbol.replace("_", "").replace(" ", "")}
    for text in sorted(texts):
        h = named_setting(text)
        if h is None:
            with pytest.raises(ValueError, match="^unknown or ambiguous space-group symbol"):
                parse(f"data_x\n{cell_text(invariant_cell(1))}_symmetry_space_group_name_H-M '{text}'\n{SITE}")
            continue
        record = parse(f"data_x\n{cell_text(invariant_cell(h))}_space_group_name_H-M_alt '{text}'\n{SITE}", strict=True)
        assert record_operations(record) == exact_operations(h), text
        assert record["diagnostics"] == [], text


# (symbol, Hall number of the operations beside it, whether they agree).
# A symbol that two settings carry (origin choices, hexagonal and
# rhombohedral axes, the settings of C c c e, the unique axes of "P 2")
# agrees with the operations of either; another group's operations, or a
# monoclinic cell choice with another glide, conflict.
SYMBOL_BESIDE_OPERATIONS = [
    ("F d -3 m", 525, True), ("F d -3 m", 526, True), ("F d 3 m", 525, True), ("Fd-3m", 525, True),
    ("F d -3 c", 527, True), ("P n -3 m", 521, True), ("P n 3 m", 521, True), ("F d d d", 335, True),
    ("P 4/n", 359, True), ("I 41/a", 364, True), ("P 4/n m m", 408, True), ("P b a n", 233, True),
    ("P m m n", 278, True), ("R 3 c", 453, True), ("R 3 2", 445, True), ("R -3 m", 459, True), ("R 3 c", 452, True),
    ("C c c e", 325, True), ("C c c e", 322, True), ("P 42/m", 358, True), ("P 42", 351, True),
    ("F d -3 m", 523, False), ("R 3 c", 460, False), ("P 4/n", 357, False),
    ("P 2", 4, True), ("P 2", 5, True), ("P 21/a", 84, True), ("C 2", 16, True),
    ("P 21/c", 82, False), ("P 21/a", 81, False), ("P 4 2", 366, False), ("F d -3 m :2", 525, False),
    ("R 3 c :H", 453, False),
]


@pytest.mark.parametrize("symbol,hall_number,agree", SYMBOL_BESIDE_OPERATIONS)
def test_symbol_beside_operations(symbol, hall_number, agree):
    text = (f"data_x\n{cell_text(invariant_cell(hall_number))}_symmetry_space_group_name_H-M '{symbol}'\n"
            f"{operations_loop(hall_number)}{SITE}")
    record = parse(text)
    assert record_operations(record) == exact_operations(hall_number)
    assert ("conflicting_space_group_definition" in codes(record)) == (not agree)
    if agree:
        assert parse(text, strict=True)["diagnostics"] == []
    else:
        with pytest.raises(ValueError, match="^space-group definitions disagree: explicit_operations"):
            parse(text, strict=True)


# A symbol written before 2002 of a group with an e glide, in either tag,
# with the Hall number of the setting it stood for: unknown alone; beside
# that setting's operations a lenient read takes the operations and warns,
# a strict read refuses the symbol.
EARLIER_E_GLIDE_SYMBOLS = [
    ("C m c a", 304), ("Cmca", 304), ("B m a b", 309), ("A b m 2", 191), ("A b a 2", 203), ("C m m a", 316),
    ("A c m m", 319), ("C c c a", 323), ("C c c a :1", 322), ("C c c a :2", 323), ("C 2/m 2/c 21/a", 304),
    ("C 2/m 2/m 2/a", 316),
]


@pytest.mark.parametrize("symbol,hall_number", EARLIER_E_GLIDE_SYMBOLS)
def test_symbols_before_the_e_glide_are_unknown(symbol, hall_number):
    unknown = "^" + re.escape(f'unknown or ambiguous space-group symbol "{symbol}"') + "$"
    for tag in ("_symmetry_space_group_name_H-M", "_space_group_name_H-M_alt"):
        alone = f"data_x\n{cell_text(invariant_cell(hall_number))}{tag} '{symbol}'\n{SITE}"
        for strict in (False, True):
            with pytest.raises(ValueError, match=unknown):
                parse(alone, strict=strict)
        text = f"data_x\n{cell_text(invariant_cell(hall_number))}{tag} '{symbol}'\n{operations_loop(hall_number)}{SITE}"
        record = parse(text)
        assert record_operations(record) == exact_operations(hall_number)
        assert codes(record) == ["invalid_space_group_definition_ignored"]
        assert record["diagnostics"][0]["tag"] == tag.lower()
        with pytest.raises(ValueError, match=unknown):
            parse(text, strict=True)


# An R symbol without axes beside a cell: rhombohedral axes for a = b = c and
# alpha = beta = gamma other than 90 degrees (within the cell's rounding),
# hexagonal axes otherwise; axes the symbol names stay.
R_AXES = [
    ("R 3 c", ("5.4", "5.4", "5.4", "55.3", "55.3", "55.3"), 453),
    ("R -3 m", ("4.48", "4.48", "4.48", "57.23", "57.23", "57.23"), 459),
    ("R3", ("5.1(1)", "5.1", "5.1", "59.99", "60.01", "60.00"), 434),
    ("R 3 2", ("6.2", "6.2", "6.2", "95.5", "95.5", "95.5"), 445),
    ("R 3 c", ("5.4", "5.4", "13.7", "90", "90", "120"), 452),
    ("R -3 c", ("5.4(1)", "5.41(2)", "5.4", "55.3(1)", "55.30", "55.31(1)"), 461),
]


@pytest.mark.parametrize("symbol,cell,hall_number", R_AXES)
def test_r_symbols_take_the_axes_of_their_cell(symbol, cell, hall_number):
    for strict in (False, True):
        record = parse(f"data_x\n{cell_text(cell)}_symmetry_space_group_name_H-M '{symbol}'\n{SITE}", strict=strict)
        assert record_operations(record) == exact_operations(hall_number)
        assert set(codes(record)) <= {"cell_adjusted_to_symmetry"}


@pytest.mark.parametrize("symbol,cell", [
    ("R 3 c :H", ("5.4", "5.4", "5.4", "55.3", "55.3", "55.3")),
    ("R 3 c H", ("5.4", "5.4", "5.4", "55.3", "55.3", "55.3")),
    ("R 3 c", ("5.4", "5.4", "5.4", "90", "90", "90")),
    ("R 3 c", ("5.4", "5.5", "5.4", "55.3", "55.3", "55.3")),
    ("R 3 c :R", ("5.4", "5.4", "13.7", "90", "90", "120")),
])
def test_r_symbols_whose_axes_miss_the_cell_are_refused(symbol, cell):
    for strict in (False, True):
        with pytest.raises(ValueError, match="^unit-cell metric is incompatible with the structure space group$"):
            parse(f"data_x\n{cell_text(cell)}_symmetry_space_group_name_H-M '{symbol}'\n{SITE}", strict=strict)


def test_monoclinic_short_symbols_and_written_angles():
    # "P 2", "I 2" and "A 2" are short symbols with unique axis b: a beta
    # written "95" stays. A symbol that fixes beta at 90 refuses it: "95" is no
    # rounding of 90, though 5 in its last digit.
    for symbol, unique_b in (("P 2", 3), ("I 2", 11), ("A 2", 10), ("P2", 3)):
        for beta in ("95", "90"):
            record = parse(f"data_x\n{cell_text(('7.1', '8.2', '9.3', '90', beta, '90'))}"
                           f"_symmetry_space_group_name_H-M '{symbol}'\n{SITE}", strict=True)
            assert record_operations(record) == exact_operations(unique_b), (symbol, beta)
            assert record["cell"][4] == float(beta) and record["diagnostics"] == []
    for symbol, cell in (("P 1 1 2", ("7.1", "8.2", "9.3", "90", "95", "101.3")),
                         ("P 2 2 2", ("7.1", "8.2", "9.3", "90", "95", "90")),
                         ("P 4/m m m", ("7.1", "7.1", "9.3", "90", "90", "95")),
                         ("P m -3 m", ("7.1", "7.1", "7.1", "85", "85", "85"))):
        for strict in (False, True):
            with pytest.raises(ValueError, match="^unit-cell metric is incompatible with the structure space group$"):
                parse(f"data_x\n{cell_text(cell)}_symmetry_space_group_name_H-M '{symbol}'\n{SITE}", strict=strict)


def corpus_text(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"CIF corpus file {path} is absent")
    return path.read_text(encoding="utf-8", errors="replace")


# Published files whose symbol two settings carry, beside the other one's
# operations (origin choice 1 of F d -3 m).
@pytest.mark.parametrize("name,hall_number", [("dans__Diamond.cif", 525), ("dans__Silicon.cif", 525)])
def test_corpus_symbols_of_two_settings_read_strictly(name, hall_number):
    record = parse(corpus_text(name), strict=True)
    assert record_operations(record) == exact_operations(hall_number)
    assert "conflicting_space_group_definition" not in codes(record)


def test_corpus_symbol_before_the_e_glide_is_unknown():
    # "C c c a :2" beside its Hall symbol and operations: read from those with
    # a warning, refused when strict.
    text = corpus_text("codtools__2010787.cif")
    record = parse(text)
    assert record_operations(record) == exact_operations(323)
    assert codes(record) == ["invalid_space_group_definition_ignored"]
    assert record["diagnostics"][0]["message"].endswith('unknown or ambiguous space-group symbol "C c c a :2"')
    with pytest.raises(ValueError, match="^" + re.escape('unknown or ambiguous space-group symbol "C c c a :2"') + "$"):
        parse(text, strict=True)


# The corpus's cells rounded in their last digits are still adjusted: every
# deviation is below 3e-4 of its value.
@pytest.mark.parametrize("name,cell", [
    ("codtools__4300013.cif", (24.432866666666666,) * 3 + (90.0,) * 3),
    ("codtools__4300015.cif", (24.176666666666666,) * 3 + (90.0,) * 3),
    ("codtools__4300056.cif", (13.01175, 13.01175, 24.707, 90.0, 90.0, 90.0)),
    ("codtools__9001907-broken-unit-cell.cif", (5.09335, 5.09335, 23.049, 90.0, 90.0, 120.0)),
])
def test_corpus_rounded_cells_stay_adjusted(name, cell):
    for strict in (False, True):
        record = parse(corpus_text(name), strict=strict)
        assert codes(record).count("cell_adjusted_to_symmetry") == 1
        assert record["cell"] == list(cell)
