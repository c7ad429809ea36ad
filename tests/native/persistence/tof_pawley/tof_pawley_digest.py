"""The request digest of a TOF Pawley document, computed apart from the
native writer: SHA-256 over "[" + input + "," + options + "]", each record
re-serialised compact from the parsed document, keys in their order, floats
by the canonical rule (shortest round-trip digits; plain notation for decimal
exponents -5 to 15, with ".0" for integral values; otherwise d.ddde±E).

Usage: tof_pawley_digest.py DOCUMENT  (prints the digest and the document's
stored request_sha256)."""

import hashlib
import json
import math
import sys


def number(x: float) -> str:
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    text = repr(abs(x))
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    exponent = int(exponent) if exponent else 0
    if whole != "0":
        e = len(whole) - 1 + exponent
        digits = (whole + fraction).rstrip("0")
    else:
        stripped = fraction.lstrip("0")
        e = -(len(fraction) - len(stripped) + 1) + exponent
        digits = stripped.rstrip("0")
    digits = digits or "0"
    if -5 <= e <= 15:
        if e >= 0:
            units = digits[: e + 1].ljust(e + 1, "0")
            return f"{sign}{units}.{digits[e + 1:] or '0'}"
        return f"{sign}0.{'0' * (-e - 1)}{digits}"
    rest = f".{digits[1:]}" if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{rest}e{'+' if e >= 0 else '-'}{abs(e)}"


def compact(value) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return number(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v) for k, v in value.items()) + "}"


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as handle:
        document = json.load(handle)
    text = "[" + compact(document["input"]) + "," + compact(document["options"]) + "]"
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
    print((document.get("checkpoint") or {}).get("request_sha256", ""))


if __name__ == "__main__":
    main()
