"""Pawley documents built from the published patterns in ../shared/datasets,
read in place: the lead sulfate X-ray pattern (PBSO4.XRA on 16.0 to 158.4°,
5,697 points; Cu Kα1/Kα2 at ratio 0.5 and the FCJ axial ratio of
INST_XRY.PRM; the reflections of Pnma that a lattice domain of ±1 % edges
around the CIF cell places) and bank 2 of the POWGEN LaB6 calibration
(PG3_17541.gsa, 6,824 points; PGHR_60-2015A.prm; the Pm-3m families of the
LaB6 cell over the bank's d-range). Each starts from equal intensities and
refines the intensities, the profile terms and the background; `endless`
makes a run that only a limit or an interrupt ends."""

import json
import math
import os
from pathlib import Path

import numpy as np

import velkarinth._core as core

HERE = Path(__file__).resolve().parent
DATASETS = Path(os.environ.get("VELKARINTH_DATASETS_DIR", HERE.parents[2] / "shared" / "datasets"))
PBSO4 = DATASETS / "gsasii-pbso4-cw"
POWGEN = DATASETS / "powgen-lab6-tof-calibration"
BIG = 1 << 26
CIF_LIMITS = (1 << 20, 16, 10000, 10000)
LAB6_A = 4.15692  # Å, NIST SRM 660 (the calibrant of the POWGEN run)


def absent():
    """The missing dataset folders' message, or None when both are there."""
    missing = [str(folder) for folder in (PBSO4, POWGEN) if not folder.is_dir()]
    return f"dataset folders absent: {', '.join(missing)}" if missing else None


def pbso4_document(support_fwhm=12.0, tolerance=1e-4, endless=False, cell_scale=1.0):
    """`cell_scale` multiplies the cell edges, and so the reflections by about its cube, over the same grid."""
    x, y, sigma, *_ = core._read_powder_file(str(PBSO4 / "PBSO4.XRA"), "auto", 1, BIG, 10**6)
    keep = (x >= 16.0 - 1e-9) & (x <= 158.4 + 1e-9)
    cif, _, _ = core._parse_cif_text((PBSO4 / "PbSO4-Wyckoff.cif").read_text(), None, None, False, *CIF_LIMITS)
    cell = [cell_scale * edge for edge in cif["cell"][:3]] + list(cif["cell"][3:])
    edges = cell[:3]
    centi = 0.01  # GSAS widths are in centidegrees
    record = {
        "format": "velkarinth-pawley", "version": 2,
        "input": {
            "x_deg": x[keep].tolist(), "observed_y": y[keep].tolist(), "uncertainty": sigma[keep].tolist(),
            "mask": None, "background_y": [0.0] * int(keep.sum()),
            "instrument": [1.5405, 2.0 * centi**2, -2.0 * centi**2, 5.0 * centi**2, 3.0 * centi, 3.0 * centi],
            "axial": [0.0075, 0.0075], "fixed_spectrum": [[1.5405, 1.5443], [1.0, 0.5]],
            "phases": [{"id": "PbSO4", "reflection_ids": [], "two_theta_deg": [], "intensities": [], "hkl": [],
                        "lattice": {"cell": cell, "operations": cif["operations"],
                                    "lower": [0.99 * e for e in edges], "upper": [1.01 * e for e in edges],
                                    "wavelength_angstrom": 1.5405, "visible_two_theta_deg": [16.0, 158.4],
                                    "initial_intensity": 100.0, "merge_friedel": True, "max_candidates": 10**7,
                                    "guard_scale": 1.0}}],
            "background": {"type": "chebyshev", "id": "background", "coefficients": [150.0, 0.0, 0.0],
                           "domain_deg": [16.0, 158.4]},
            "signed_intensities": False, "parameters": None, "constraints": [],
        },
        "options": {"support_fwhm": support_fwhm, "use_uncertainty": True, "max_elements": 200_000_000,
                    "rank_tolerance": 1e-10, "tolerance": tolerance, "damping": 1e-3, "max_active_iterations": 2000},
        "checkpoint": None,
    }
    prepared = json.loads(core._pawley_prepare(json.dumps(record)))
    for parameter in prepared["input"]["parameters"]:
        if parameter["key"][0] in ("pawley_profile", "pawley_lattice"):
            parameter["refine"] = True
    if endless:
        prepared["options"]["tolerance"] = 1e-300
    return json.dumps(prepared, separators=(",", ":"))


def lab6_families(d_min, d_max, edge=LAB6_A):
    """(hkl, d) of Pm-3m's families h >= k >= l >= 0 with d in [d_min, d_max], by decreasing d, for a cubic cell
    of `edge` Å."""
    top = int(edge / d_min) + 1
    families = []
    for h in range(top + 1):
        for k in range(h + 1):
            for l in range(k + 1):
                if h == k == l == 0:
                    continue
                d = edge / math.sqrt(h * h + k * k + l * l)
                if d_min <= d <= d_max:
                    families.append(([h, k, l], d))
    families.sort(key=lambda family: -family[1])
    return families


def powgen_document(tolerance=1e-4, endless=False, cell_scale=1.0):
    """`cell_scale` multiplies the cell edge, and so the families by about its cube, over the same bank (a larger
    cell gets a larger element budget)."""
    t, y, sigma, _, _, _, _, mask = core._read_tof_powder_file(str(POWGEN / "PG3_17541.gsa"), "auto", 2, BIG,
                                                               5_000_000)
    instrument = list(core._read_gsas_tof_instrument_file(str(POWGEN / "PGHR_60-2015A.prm"), 2, 1 << 22)[0])
    zero, difc = instrument[0], instrument[1]
    margin = 0.01
    edge = cell_scale * LAB6_A
    families = lab6_families((t[0] - zero) / difc * (1 + margin), (t[-1] - zero) / difc * (1 - margin), edge)
    small = json.loads((HERE / "tof_pawley_small.json").read_text())
    operations = small["input"]["shared_lattice"][0]["operations"]  # Pm-3m
    cell = [edge, edge, edge, 90.0, 90.0, 90.0]
    record = {
        "format": "velkarinth-tof-pawley", "version": 1,
        "input": {
            "banks": [{
                "id": "bank2", "tof_us": t.tolist(), "observed_y": y.tolist(), "uncertainty": sigma.tolist(),
                "mask": None if mask is None else np.asarray(mask, dtype=bool).tolist(), "background_y": [0.0] * len(t),
                "instrument": instrument,
                "phases": [{"id": "LaB6", "reflection_ids": [f"hkl:{h},{k},{l}" for (h, k, l), _ in families],
                            "hkl": [hkl for hkl, _ in families], "d_spacing_angstrom": [d for _, d in families],
                            "intensities": [1.0] * len(families)}],
                "background": {"id": "background", "coefficients": [float(np.median(y)), 0.0, 0.0],
                               "domain_us": [float(t[0]), float(t[-1])]},
                "normalization": "vanadium-normalised",
            }],
            "shared_lattice": [{"id": "LaB6", "cell": cell, "reference_cell": cell, "operations": operations,
                                "lower": [0.99 * edge], "upper": [1.01 * edge]}],
            "signed_intensities": False, "tail_log": 20.0, "parameters": None, "constraints": [],
        },
        "options": {"support_fwhm": 12.0, "use_uncertainty": True,
                    "max_elements": 200_000_000 if cell_scale == 1.0 else 1_000_000_000,
                    "rank_tolerance": 1e-10, "tolerance": tolerance, "damping": 1e-3, "max_active_iterations": 2000},
        "checkpoint": None,
    }
    prepared = json.loads(core._tof_pawley_prepare(json.dumps(record)))
    for parameter in prepared["input"]["parameters"]:
        if parameter["key"][0] == "pawley_profile" and parameter["key"][2] in ("zero", "sigma1"):
            parameter["refine"] = True
    if endless:
        prepared["options"]["tolerance"] = 1e-300
    return json.dumps(prepared, separators=(",", ":"))
