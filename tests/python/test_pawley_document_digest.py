"""The request digest of the golden Pawley documents, computed apart from the
native writer: SHA-256 over "[" input "," options "]" re-serialised from the
parsed document by json.dumps (compact separators, no ASCII escaping), with
every float laid out by the document's number rule: the shortest digits that
read back (Python's repr), in fixed notation when the decimal exponent of the
first digit lies in -5..15 (1.0, 0.00001) and otherwise as 1e-11 or
1.2345678901234568e+16."""

import hashlib
import json
import math
import re
from pathlib import Path

import pytest

GOLDEN = Path(__file__).resolve().parents[1] / "native" / "persistence" / "pawley" / "golden"
DOCUMENTS = sorted(GOLDEN.glob("*.json"))
MARK = "\x00"


def layout(value: float) -> str:
    """The document's text of a finite double."""
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    value = abs(value)
    if value == 0.0:
        return sign + "0.0"
    mantissa, _, exponent = repr(value).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    # Decimal exponent of the first significant digit.
    point = len(whole) + (int(exponent) if exponent else 0)
    leading_zeros = len(whole + fraction) - len((whole + fraction).lstrip("0"))
    first = point - leading_zeros - 1
    digits = digits.rstrip("0") or "0"
    if -5 <= first <= 15:
        if first < 0:
            return f"{sign}0.{'0' * (-first - 1)}{digits}"
        integral = digits[: first + 1].ljust(first + 1, "0")
        return f"{sign}{integral}.{digits[first + 1:] or '0'}"
    rest = f".{digits[1:]}" if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{rest}e{'+' if first > 0 else '-'}{abs(first)}"


class Real:
    def __init__(self, value: float):
        self.value = value


def mark_floats(value):
    if isinstance(value, float):
        return Real(value)
    if isinstance(value, list):
        return [mark_floats(item) for item in value]
    if isinstance(value, dict):
        return {key: mark_floats(item) for key, item in value.items()}
    return value


def compact(value) -> str:
    text = json.dumps(
        mark_floats(value),
        separators=(",", ":"),
        ensure_ascii=False,
        default=lambda real: MARK + layout(real.value) + MARK,
    )
    return re.sub(r'"\\u0000([^"\\]*)\\u0000"', r"\1", text)


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1.0"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (0.001, "0.001"),
        (0.00001, "0.00001"),
        (1.5e-7, "1.5e-7"),
        (1e-11, "1e-11"),
        (1e15, "1000000000000000.0"),
        (1e16, "1e+16"),
        (12345678901234567.0, "1.2345678901234568e+16"),
        (-2.5e-300, "-2.5e-300"),
        (123.456, "123.456"),
    ],
)
def test_number_layout(value, text):
    assert layout(value) == text
    assert float(text) == value


@pytest.mark.parametrize("path", DOCUMENTS, ids=[path.name for path in DOCUMENTS])
def test_golden_document_carries_its_request_digest(path):
    text = path.read_text(encoding="utf-8")
    document = json.loads(text)
    # The native writer's text is exactly this serialisation.
    assert compact(document) == text
    request = "[" + compact(document["input"]) + "," + compact(document["options"]) + "]"
    assert document["checkpoint"]["request_sha256"] == hashlib.sha256(request.encode("utf-8")).hexdigest()


def test_three_golden_documents():
    assert [path.name for path in DOCUMENTS] == [
        "cubic_lattice_domain.json",
        "fixed_spectrum_composite_background.json",
        "matrix_free_checkpoint.json",
    ]
