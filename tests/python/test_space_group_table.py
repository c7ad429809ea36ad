"""The embedded table of the 530 Hall settings against spglib from PyPI, the
independent reference: numbers, setting texts, Hall and Hermann-Mauguin
symbols, operation sets, and the generated source itself."""

import importlib.util
import re
import sys
from fractions import Fraction
from pathlib import Path

import pytest
import spglib

import velkarinth._core as core

ROOT = Path(__file__).resolve().parents[2]
TABLE = ROOT / "native" / "crystallography" / "space_group_table.cpp"
GENERATOR = ROOT / "tools" / "generate_space_group_table.py"
HALL_NUMBERS = range(1, 531)
if hasattr(spglib, "error"):
    spglib.error.OLD_ERROR_HANDLING = False  # errors raised, no deprecation warning per call
TYPES = {h: spglib.get_spacegroup_type(h) for h in HALL_NUMBERS}


def short_symbol(t):
    # "P 2_1/c = P 1 2_1/n 1": the short symbol of the type comes first.
    return t.international.split(" = ", 1)[0]


def compact_key(text):
    return re.sub(r"[\s_]", "", text).replace('"', "=").lower()


def spaced_key(text):
    return re.sub(r"\s+", " ", text.strip()).replace("_", "").replace('"', "=").lower()


def spglib_operations(h):
    database = spglib.get_symmetry_from_database(h)
    operations = set()
    for rotation, translation in zip(database["rotations"], database["translations"]):
        exact = []
        for v in translation:
            f = Fraction(float(v)).limit_denominator(24)
            assert abs(float(f) - float(v)) < 1e-9
            exact.append(f % 1)
        operations.add((tuple(map(tuple, rotation.tolist())), tuple(exact)))
    assert len(operations) == len(database["rotations"])
    return operations


def module_operations(record):
    return [
        (tuple(map(tuple, op["rotation"])), tuple(Fraction(n, d) for n, d in op["translation"]))
        for op in record["operations"]
    ]


def lowest_with_hall_key(key, key_of):
    return TYPES[min(h for h in HALL_NUMBERS if key_of(TYPES[h].hall_symbol) == key)]


@pytest.mark.parametrize("h", HALL_NUMBERS)
def test_every_hall_setting_equals_spglib(h):
    t = TYPES[h]
    # A Hall symbol finds its setting, or the lower one of two settings that
    # share it (origin choice 1 of number 68 in settings "1" and "1ba-c").
    record = core._space_group_by_symbol(t.hall_symbol)
    found = lowest_with_hall_key(spaced_key(t.hall_symbol), spaced_key)
    assert found.hall_number == h or found.hall_symbol == t.hall_symbol
    assert record["number"] == found.number
    assert record["setting"] == found.choice
    assert record["hall_symbol"] == t.hall_symbol
    assert record["hm_symbol"] == short_symbol(found).replace("_", "")
    operations = module_operations(record)
    assert len(operations) == len(set(operations))
    assert set(operations) == spglib_operations(h)

    # Without its blanks, a Hall symbol finds the lowest Hall number of its
    # key, unless a Hermann-Mauguin symbol of another number has that key:
    # "P42" is P 4_2 (no. 77), not "P 4 2" (no. 89).
    compact = core._space_group_by_symbol(t.hall_symbol.replace(" ", ""))
    lowest = lowest_with_hall_key(compact_key(t.hall_symbol), compact_key)
    symbol_numbers = {u.number for u in TYPES.values()
                      if compact_key(t.hall_symbol) in (compact_key(short_symbol(u)), compact_key(u.international_full))}
    if symbol_numbers - {lowest.number}:
        assert {compact["number"]} == symbol_numbers
    else:
        assert compact["hall_symbol"] == lowest.hall_symbol

    # A full symbol that no other setting and no Hall symbol shares finds its
    # setting; a shared one may be ambiguous but never names another number.
    full_key = compact_key(t.international_full)
    shared = [
        u for u in TYPES.values()
        if u.hall_number != h and full_key in (compact_key(u.international_full), compact_key(u.hall_symbol))
    ]
    if not shared:
        assert core._space_group_by_symbol(t.international_full)["hall_symbol"] == t.hall_symbol
    else:
        try:
            assert core._space_group_by_symbol(t.international_full)["number"] == t.number
        except ValueError as error:
            assert str(error).startswith("unknown or ambiguous space-group symbol")
    assert core._space_group_by_symbol(short_symbol(t))["number"] == t.number


def test_examples_and_corrected_spellings():
    def record(hall_symbol, number, setting):
        return {"hall_symbol": hall_symbol, "number": number, "setting": setting}

    def shown(info):
        return {key: info[key] for key in ("hall_symbol", "number", "setting")}

    assert shown(core._space_group_by_number(14)) == record("-P 2ybc", 14, "b1")  # Hall number 81
    assert shown(core._space_group_by_number(227)) == record("-F 4vw 2vw 3", 227, "2")  # 526
    assert shown(core._space_group_by_number(64)) == record("-C 2ac 2", 64, "")  # 304
    assert shown(core._space_group_by_symbol("C m c e")) == record("-C 2ac 2", 64, "")
    assert shown(core._space_group_by_symbol('-R 3 2"')) == record('-R 3 2"', 166, "H")  # 458
    assert shown(core._space_group_by_symbol("F d -3 m")) == record("-F 4vw 2vw 3", 227, "2")
    assert shown(core._space_group_by_symbol("A -2yab")) == record("A -2yab", 9, "b2")  # 40
    assert shown(core._space_group_by_symbol("-C 2ac 2")) == record("-C 2ac 2", 64, "")


def test_table_source_is_the_generator_output():
    if not TABLE.exists():
        pytest.skip(f"the generated table is not at {TABLE}")
    spec = importlib.util.spec_from_file_location("generate_space_group_table", GENERATOR)
    generator = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = generator  # for its dataclass
    try:
        spec.loader.exec_module(generator)
    finally:
        del sys.modules[spec.name]
    settings = generator.read_settings()

    def without_version(text):
        return re.sub(r"(?m)^// Source read: spglib .*\n", "", text)

    source = TABLE.read_text(encoding="ascii")
    assert f"// SHA-256 of the canonical text: {generator.digest(settings)}\n" in source
    assert without_version(source) == without_version(generator.render(settings))


# Symbols that name a setting, and the Hall number of spglib's table they name.
SETTING_SYMBOLS = [
    ("P b n m", 294), ("P n a m", 297), ("P m c n", 296), ("P c a b", 291), ("P b m n", 253), ("B m e b", 309),
    ("P 21/a", 83), ("P2_1/n", 82), ("I 2/a", 92), ("P a", 23),
    ("F d -3 m :1", 525), ("F d -3 m:2", 526), ("P 4/n m m :1", 408), ("P n -3 :1", 495),
    ("F m 3 m", 523), ("Fm3m", 523), ("P m 3 m", 517), ("I m 3 m", 529), ("F d 3 m", 526), ("F d 3 m :1", 525),
    ("P n 3", 496), ("I a 3", 502),
]


# Symbols as published files write them, each with the Hall number of
# spglib's table it names: P 4_2 without "_" and the readings of Hall symbols
# that stay; full symbols as International Tables print them.
PUBLISHED_SYMBOLS = [
    ("P 42", 351), ("P42", 351), ("P 4_2", 351), ("P 42/m", 358), ("P42/n", 362), ("P 42 2 2", 370),
    ("P 4 2", 366), ("P 2", 4), ("P2", 4), ("P 32", 432), ("P 3 2", 438), ("P32", 432),
    ("P 4/m 21/b 2/m", 406), ("P 4/m 21/n 2/c", 407), ("P 4/n 21/m 2/m :1", 408), ("P 4/n 2_1/c 2/c :2", 411),
    ("I 21/b 21/c 21/a", 341), ("I 21/c 21/a 21/b", 342), ("I 21/m 21/m 21/a", 343), ("I 21/m 21/m 21/b", 344),
    ("I 21/b 21/m 21/m", 345), ("I 21/c 21/m 21/m", 346), ("I 21/m 21/c 21/m", 347), ("I 21/m 21/a 21/m", 348),
    # spglib writes setting 2bca of no. 68 with a c in place of its e: found as
    # the table spells it.
    ("B b c b", 331), ("B b c b :2", 331),
]


@pytest.mark.parametrize("symbol,hall_number", SETTING_SYMBOLS + PUBLISHED_SYMBOLS)
def test_symbols_of_a_setting(symbol, hall_number):
    t = TYPES[hall_number]
    record = core._space_group_by_symbol(symbol)
    assert (record["number"], record["hall_symbol"], record["setting"]) == (t.number, t.hall_symbol, t.choice)
    assert set(module_operations(record)) == spglib_operations(hall_number)


def default_hall_number(number):
    # The first setting of a number, or its origin choice 2 where it has two.
    settings = [h for h in HALL_NUMBERS if TYPES[h].number == number]
    return next((h for h in settings if TYPES[h].choice == "2"), settings[0])


def named_by_short_symbol(settings):
    # Settings that share a short symbol: one Hall symbol gives the first of
    # them; one number gives its default setting if among them, else the first.
    if len({TYPES[h].hall_symbol for h in settings}) == 1:
        return settings[0]
    assert len({TYPES[h].number for h in settings}) == 1
    default = default_hall_number(TYPES[settings[0]].number)
    return default if default in settings else settings[0]


def keys_of_other_symbols():
    keys = set()
    for t in TYPES.values():
        keys |= {compact_key(t.hall_symbol), compact_key(t.international_full)}
    return keys


def test_short_symbols_name_their_own_settings():
    # Every short symbol of spglib's table that is not also a Hall or full
    # symbol: "P b n m" gives Hall number 294, "P 2_1/c" the default 81.
    other_keys = keys_of_other_symbols()
    by_key = {}
    for h in HALL_NUMBERS:
        by_key.setdefault(compact_key(short_symbol(TYPES[h])), []).append(h)
    checked = 0
    for key, settings in by_key.items():
        symbol = short_symbol(TYPES[settings[0]])
        if key in other_keys:
            continue
        expected = TYPES[named_by_short_symbol(settings)]
        record = core._space_group_by_symbol(symbol)
        assert (record["hall_symbol"], record["setting"]) == (expected.hall_symbol, expected.choice), symbol
        checked += 1
    assert checked > 150
    assert core._space_group_by_symbol("P m c n")["hall_symbol"] == TYPES[296].hall_symbol == "-P 2n 2a"


@pytest.mark.parametrize("origin", ["1", "2"])
def test_origin_choices_select_their_settings(origin):
    for h in HALL_NUMBERS:
        t = TYPES[h]
        if not t.choice.startswith(origin):
            continue
        settings = [u for u in HALL_NUMBERS if TYPES[u].choice.startswith(origin)
                    and compact_key(short_symbol(TYPES[u])) == compact_key(short_symbol(t))]
        expected = TYPES[named_by_short_symbol(settings)]
        for text in (f"{short_symbol(t)} :{origin}", f"{t.international_short}:{origin}"):
            record = core._space_group_by_symbol(text)
            assert (record["hall_symbol"], record["setting"]) == (expected.hall_symbol, expected.choice), text


def test_monoclinic_short_symbols_with_a_cell_choice():
    # "P 21/a" is "P 1 21/a 1": every setting with unique axis b whose short
    # form with its cell choice names no other symbol.
    other_keys = keys_of_other_symbols() | {compact_key(short_symbol(t)) for t in TYPES.values()}
    checked = []
    for h in HALL_NUMBERS:
        t = TYPES[h]
        words = t.international_full.split()
        if not 3 <= t.number <= 15 or not t.choice.startswith("b") or len(words) != 4:
            continue
        text = f"{words[0]} {words[2]}".replace("_", "")
        if compact_key(text) in other_keys:
            continue
        full_matches = [u for u in HALL_NUMBERS if compact_key(TYPES[u].international_full) == compact_key(t.international_full)]
        if len(full_matches) != 1:
            continue
        record = core._space_group_by_symbol(text)
        assert (record["hall_symbol"], record["setting"], record["number"]) == (t.hall_symbol, t.choice, t.number), text
        checked.append(text)
    assert {"P 21/a", "P 21/n", "P a", "P n"} <= set(checked)
    assert core._space_group_by_symbol("P 21/a")["hall_symbol"] == TYPES[83].hall_symbol == "-P 2yab"


def test_old_cubic_symbols_read_as_their_minus_three_form():
    checked = 0
    for h in HALL_NUMBERS:
        t = TYPES[h]
        if t.number < 195:
            continue
        for modern in (short_symbol(t), t.international_full):
            old = re.sub(r"(?<=[mnabcde]) -3", " 3", modern)
            if old == modern:
                continue
            suffixes = [""] if not t.choice else ["", f" :{t.choice}"]
            for suffix in suffixes:
                try:
                    expected = core._space_group_by_symbol(modern + suffix)
                except ValueError:
                    continue  # a full symbol of both origin choices
                record = core._space_group_by_symbol(old + suffix)
                assert record["hall_symbol"] == expected["hall_symbol"], old + suffix
                checked += 1
    assert checked > 40
    for text in ("C m c a", "C m c a :1", "F d -3 m :3"):
        with pytest.raises(ValueError, match="unknown or ambiguous space-group symbol"):
            core._space_group_by_symbol(text)


# Symbols that International Tables do not print either stay refused.
@pytest.mark.parametrize("symbol", [
    "P2(1)/c", "P 21/c (origin choice 2)", "F d -3 m (origin choice 2)", "C m c b", "C m c a :1", "P 21/b",
    "I 21/m 21/m 21/m", "P 4/n 21/m 2/m", "F 41/d -3 2/m", "C 2/c 2/c 2/a",
])
def test_symbols_no_table_prints_stay_refused(symbol):
    with pytest.raises(ValueError, match="^" + re.escape(f'unknown or ambiguous space-group symbol "{symbol}"') + "$"):
        core._space_group_by_symbol(symbol)


# The symbols before 2002 of the groups with an e glide (numbers 39, 41, 64,
# 67 and 68), each setting's as International Tables (Vol. A, Table 4.3.2.1)
# list it beside the e symbol, short and full, with and without a setting
# suffix or blanks: no spelling of spglib's table, they name nothing.
EARLIER_E_GLIDE_SYMBOLS = [
    "A b m 2", "B m a 2", "B 2 c m", "C 2 m b", "C m 2 a", "A c 2 m",
    "A b a 2", "B b a 2", "B 2 c b", "C 2 c b", "C c 2 a", "A c 2 a",
    "C m c a", "C c m b", "A b m a", "A c a m", "B b c m", "B m a b",
    "C m m a", "C m m b", "A b m m", "A c m m", "B m c m", "B m a m",
    "C c c a", "C c c a :1", "C c c a :2", "C c c b :2", "A b a a :1", "A c a a :2", "B b c b :1", "B b a b :2",
    "Cmca", "C m c a :1", "C 2/m 2/c 21/a", "C 2/m 2/c 2_1/a", "C2/m2/c21/a", "C 2/m 2/m 2/a", "C 2/c 2/c 2/a :2",
    "A 2_1/b 2/m 2/a", "B 2/m 21/a 2/b", "A 2/b 2/m 2/m",
]


@pytest.mark.parametrize("symbol", EARLIER_E_GLIDE_SYMBOLS)
def test_symbols_before_the_e_glide_are_unknown(symbol):
    # No setting of spglib's table (of the origin choice named) writes it.
    bare, _, origin = symbol.partition(":")
    assert not [h for h, t in TYPES.items() if t.choice.startswith(origin.strip())
                and compact_key(bare) in (compact_key(short_symbol(t)), compact_key(t.international_full))]
    with pytest.raises(ValueError, match="^" + re.escape(f'unknown or ambiguous space-group symbol "{symbol}"') + "$"):
        core._space_group_by_symbol(symbol)


def spellings(symbol):
    # As written, without "_", without blanks, without both.
    return {symbol, symbol.replace("_", ""), symbol.replace(" ", ""), symbol.replace("_", "").replace(" ", "")}


def test_every_symbol_gives_its_number_however_spelled():
    # Each setting's short and full symbols, with and without "_" and blanks,
    # name their own number. Only a full symbol that several settings share and
    # that is no short symbol may be refused as ambiguous ("F 4_1/d -3 2/m").
    short_keys = {compact_key(short_symbol(t)) for t in TYPES.values()}
    full_keys = [compact_key(t.international_full) for t in TYPES.values()]
    for t in TYPES.values():
        for symbol in (short_symbol(t), t.international_full):
            key = compact_key(symbol)
            shared = full_keys.count(key) > 1
            for text in spellings(symbol):
                try:
                    record = core._space_group_by_symbol(text)
                except ValueError as error:
                    assert symbol == t.international_full and shared and key not in short_keys, text
                    assert str(error) == f'unknown or ambiguous space-group symbol "{text}"'
                    continue
                assert record["number"] == t.number, text
