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

    # Without its blanks, a Hall symbol finds the lowest Hall number of its key.
    compact = core._space_group_by_symbol(t.hall_symbol.replace(" ", ""))
    assert compact["hall_symbol"] == lowest_with_hall_key(compact_key(t.hall_symbol), compact_key).hall_symbol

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
