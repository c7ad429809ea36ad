#!/usr/bin/env python3
"""Generates native/crystallography/scattering_tables.cpp, the two embedded
scattering tables, from the packages that distribute them.

Sources (generation only; neither package is needed to build or test):
  * X-ray form factors: the Waasmaier-Kirfel table of the SQLite database
    shipped by the PyPI package ``xraydb`` (table ``Waasmaier``; the
    coefficient lists are LZMA-compressed JSON). f(s) = sum a_k exp(-b_k s^2)
    + c with s = sin(theta)/lambda in inverse angstrom.
  * Neutron bound coherent scattering lengths: the text table ``nsftable`` of
    ``periodictable.nsf`` (PyPI package ``periodictable``), in femtometres.

Usage (from the repository root, in a throwaway environment):
  python3 -m venv /tmp/scattering-gen
  /tmp/scattering-gen/bin/pip install xraydb periodictable
  /tmp/scattering-gen/bin/python tools/generate_scattering_tables.py \
      native/crystallography/scattering_tables.cpp

Neutron rules:
  * "value(uncertainty)": the digits in parentheses count units of the last
    decimal place of the value ("5.8037(29)" is 5.8037 +- 0.0029) unless they
    hold a decimal point themselves ("8.8(1.4)" is 8.8 +- 1.4). A trailing
    "*" (an estimate) is dropped. A bare value ("1.7" of Ar-40) has no
    uncertainty. Lines without a coherent length (some Kr, Ru, Xe, Hg
    isotopes) are left out, as is the free neutron line "0-n-1".
  * "E" in the seventh column marks an energy-dependent length.
  * An element given only through its isotopes (Be-9, Al-27, ...) gets an
    element row carrying its first isotope's values, with that isotope's key
    as alias; element rows never carry a mass number, isotope rows never an
    alias.

Provenance constants written into the generated file:
  * identifier (40 hex): SHA-1 of the source data as read. X-ray: the text
    made of the Waasmaier rows in id order, one line each,
    "id|atomic_number|element|ion|repr(offset)|scale JSON|exponents JSON\n"
    with the decompressed JSON texts as stored. Neutron: the UTF-8 bytes of
    periodictable.nsf.nsftable.
  * digest (64 hex): SHA-256 of the generated table's canonical text (below).
  * fingerprint (unsigned 64-bit): FNV-1a 64 of the same canonical text.
  * row count.
Canonical text, one line per row in table order, numbers as Python repr
(shortest text that reads back as the same double), "-" for absent values:
  X-ray:   "key|Z|a1,a2,a3,a4,a5|b1,b2,b3,b4,b5|c\n"
  neutron: "key|Z|mass number|b_coh|uncertainty|E or -|alias\n"
"""

from __future__ import annotations

import hashlib
import importlib.metadata
import json
import lzma
import os
import sqlite3
import sys
from dataclasses import dataclass
from decimal import Decimal


@dataclass
class XrayRow:
    key: str
    z: int
    a: list[float]
    b: list[float]
    c: float


@dataclass
class NeutronRow:
    key: str
    z: int
    mass_number: int | None
    b_coh: float
    uncertainty: float | None
    energy_dependent: bool
    alias: str | None


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def read_xray() -> tuple[list[XrayRow], str]:
    import xraydb

    path = os.path.join(os.path.dirname(xraydb.__file__), "xraydb.sqlite")
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    source_lines = []
    rows = []
    query = "select id, atomic_number, element, ion, offset, scale, exponents from Waasmaier order by id"
    for row_id, z, element, ion, offset, scale, exponents in connection.execute(query):
        scale_text = lzma.decompress(scale).decode("utf-8")
        exponents_text = lzma.decompress(exponents).decode("utf-8")
        source_lines.append(f"{row_id}|{z}|{element}|{ion}|{offset!r}|{scale_text}|{exponents_text}\n")
        a = [float(v) for v in json.loads(scale_text)]
        b = [float(v) for v in json.loads(exponents_text)]
        if len(a) != 5 or len(b) != 5:
            raise SystemExit(f"row {ion}: expected five Gaussians")
        rows.append(XrayRow(ion, int(z), a, b, float(offset)))
    connection.close()
    identifier = hashlib.sha1("".join(source_lines).encode("utf-8")).hexdigest()
    return rows, identifier


def parse_value(text: str) -> tuple[float, float | None]:
    text = text.replace("*", "")
    if "(" not in text:
        return float(text), None
    value, rest = text.split("(", 1)
    unc = rest.split(")", 1)[0]
    if "." in unc:
        return float(value), float(unc)
    decimals = len(value.split(".", 1)[1]) if "." in value else 0
    return float(value), float(Decimal(int(unc)).scaleb(-decimals))


def read_neutron() -> tuple[list[NeutronRow], str]:
    from periodictable import nsf

    source = nsf.nsftable
    identifier = hashlib.sha1(source.encode("utf-8")).hexdigest()
    elements_with_line = set()
    parsed = []
    for line in source.split("\n"):
        columns = line.split(",")
        parts = columns[0].split("-")
        z = int(parts[0])
        if z == 0:
            continue  # the free neutron
        symbol = parts[1]
        mass = int(parts[2]) if len(parts) == 3 else None
        if columns[3] == "":
            continue  # no coherent length measured
        b_coh, unc = parse_value(columns[3])
        energy_dependent = columns[6] == "E"
        if mass is None:
            elements_with_line.add(symbol)
        parsed.append((symbol, z, mass, b_coh, unc, energy_dependent))
    rows = []
    aliased = set()
    for symbol, z, mass, b_coh, unc, energy_dependent in parsed:
        if mass is None:
            rows.append(NeutronRow(symbol, z, None, b_coh, unc, energy_dependent, None))
            continue
        key = f"{symbol}-{mass}"
        rows.append(NeutronRow(key, z, mass, b_coh, unc, energy_dependent, None))
        if symbol not in elements_with_line and symbol not in aliased:
            aliased.add(symbol)
            rows.append(NeutronRow(symbol, z, None, b_coh, unc, energy_dependent, key))
    return rows, identifier


def sort_rows(rows):
    rows = sorted(rows, key=lambda r: r.key.encode("utf-8"))
    for first, second in zip(rows, rows[1:]):
        if first.key == second.key:
            raise SystemExit(f"key {first.key} appears twice")
    return rows


def xray_canonical(rows: list[XrayRow]) -> str:
    return "".join(
        f"{r.key}|{r.z}|{','.join(repr(v) for v in r.a)}|{','.join(repr(v) for v in r.b)}|{r.c!r}\n" for r in rows
    )


def optional_text(value) -> str:
    return "-" if value is None else (repr(value) if isinstance(value, float) else str(value))


def neutron_canonical(rows: list[NeutronRow]) -> str:
    return "".join(
        f"{r.key}|{r.z}|{optional_text(r.mass_number)}|{r.b_coh!r}|{optional_text(r.uncertainty)}|"
        f"{'E' if r.energy_dependent else '-'}|{optional_text(r.alias)}\n"
        for r in rows
    )


def cpp_double(value: float) -> str:
    text = repr(value)
    if "e" not in text and "." not in text and "inf" not in text and "nan" not in text:
        text += ".0"
    return text


def provenance(label: str, identifier: str, canonical: str, count: int) -> str:
    data = canonical.encode("utf-8")
    return (
        f'    "{label}",\n    "{identifier}",\n    "{hashlib.sha256(data).hexdigest()}",\n'
        f"    0x{fnv1a64(data):016x}ULL,\n    {count},\n"
    )


def render(xray: list[XrayRow], xray_id: str, neutron: list[NeutronRow], neutron_id: str) -> str:
    versions = (
        f"xraydb {importlib.metadata.version('xraydb')}, "
        f"periodictable {importlib.metadata.version('periodictable')}"
    )
    out = [
        "// Generated by tools/generate_scattering_tables.py; do not edit. Regenerate with:\n",
        "//   /tmp/scattering-gen/bin/python tools/generate_scattering_tables.py "
        "native/crystallography/scattering_tables.cpp\n",
        "// in a virtual environment holding the PyPI packages xraydb and periodictable.\n",
        f"// Sources read: {versions}.\n",
        "// X-ray: Waasmaier & Kirfel (1995), Acta Cryst. A51, 416-431, five Gaussians plus a\n",
        "// constant, valid for s = sin(theta)/lambda up to 6 inverse angstrom.\n",
        "// Neutron: bound coherent scattering lengths in fm (Sears 1992 and later updates as\n",
        "// collected by periodictable).\n",
        '#include "crystallography/scattering_tables.hpp"\n\n',
        "namespace velkarinth::crystallography {\n\n",
        f"const std::array<XrayTableRow, {len(xray)}> kXrayTable = {{{{\n",
        "    // key, Z, {a1..a5}, {b1..b5}, c\n",
    ]
    for index, r in enumerate(xray):
        a = ", ".join(cpp_double(v) for v in r.a)
        b = ", ".join(cpp_double(v) for v in r.b)
        out.append(f'    {{"{r.key}", {r.z}, {{{a}}}, {{{b}}}, {cpp_double(r.c)}}},  // {index}\n')
    out.append("}};\n\n")
    out.append(f"const std::array<NeutronTableRow, {len(neutron)}> kNeutronTable = {{{{\n")
    out.append("    // key, Z, mass number, b_coh, uncertainty, energy dependent, alias\n")
    for index, r in enumerate(neutron):
        mass = "std::nullopt" if r.mass_number is None else str(r.mass_number)
        unc = "std::nullopt" if r.uncertainty is None else cpp_double(r.uncertainty)
        alias = "std::nullopt" if r.alias is None else f'"{r.alias}"'
        energy = "true" if r.energy_dependent else "false"
        out.append(
            f'    {{"{r.key}", {r.z}, {mass}, {cpp_double(r.b_coh)}, {unc}, {energy}, {alias}}},  // {index}\n'
        )
    out.append("}};\n\n")
    out.append("const ScatteringTableProvenance kXrayTableProvenance = {\n")
    out.append(provenance("XrayDB Waasmaier-Kirfel", xray_id, xray_canonical(xray), len(xray)))
    out.append("};\n\n")
    out.append("const ScatteringTableProvenance kNeutronTableProvenance = {\n")
    out.append(
        provenance(
            "periodictable bound coherent neutron lengths", neutron_id, neutron_canonical(neutron), len(neutron)
        )
    )
    out.append("};\n\n}  // namespace velkarinth::crystallography\n")
    return "".join(out)


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit("usage: generate_scattering_tables.py OUTPUT.cpp")
    xray, xray_id = read_xray()
    neutron, neutron_id = read_neutron()
    xray = sort_rows(xray)
    neutron = sort_rows(neutron)
    text = render(xray, xray_id, neutron, neutron_id)
    with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as handle:
        handle.write(text)
    print(f"{len(xray)} X-ray rows, {len(neutron)} neutron rows -> {sys.argv[1]}")


if __name__ == "__main__":
    main()
