"""An independent NumPy TOF Le Bail cycle on bank 2 of the POWGEN LaB6
calibration run (PG3_17541.gsa, PGHR_60-2015A.prm), the reference of the
native run's figures. It follows the definitions, not the native code: the
peak is the closed form of a back-to-back exponential convolved with a
Gaussian (this instrument has no Lorentzian width), each exponential tail cut
after tail_log e-folding lengths and renormalised as the TOF accumulator
defines it; the LaB6 families are enumerated here; the partition, the
weighted Chebyshev refit (numpy.linalg.lstsq) and Rwp are written out.

With tails cut at 20 e-folds the weighted run gives Rwp 0.4386 after cycle 1
and 0.3929 after cycle 12; with untruncated tails 0.4518 and 0.4100. The
difference comes from the partition: a point takes part wherever the
calculated profile exceeds 1e-15, so the far exponential tails (1e-15 to
1e-9 of the peak) decide how much of the residual background each
reflection absorbs."""

import math
import os
from pathlib import Path

import numpy as np
import pytest

from velkarinth._core import _read_gsas_tof_instrument_file, _read_tof_powder_file, smooth_bruckner

DATASETS = Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", Path(__file__).resolve().parents[2].parent / "shared" / "datasets")
)
A_LAB6 = 4.156826
BIG = 1 << 26


def bank():
    folder = DATASETS / "powgen-lab6-tof-calibration"
    pattern, parameters = folder / "PG3_17541.gsa", folder / "PGHR_60-2015A.prm"
    if not (pattern.exists() and parameters.exists()):
        pytest.skip(f"dataset files absent from {folder}")
    t, y, sigma, _, _, _, _, mask = _read_tof_powder_file(str(pattern), "auto", 2, BIG, 5_000_000)
    coefficients = _read_gsas_tof_instrument_file(str(parameters), 2, 1 << 22)[0]
    mask = np.ones(t.size, bool) if mask is None else np.asarray(mask, bool)
    return t, y, sigma, mask, np.asarray(coefficients, float)


def lab6_d_spacings(t, coefficients):
    """Pm-3m families (h ≥ k ≥ l ≥ 0, no absences) with d in [0.25, 5] Å and
    their TOF positions on the grid."""
    zero, difc, difa, difb = coefficients[:4]
    d = []
    for h in range(0, 17):
        for k in range(0, h + 1):
            for l in range(0, k + 1):
                if h == 0:
                    continue
                dd = A_LAB6 / math.sqrt(h * h + k * k + l * l)
                position = zero + difc * dd + difa * dd * dd + difb / dd
                if 0.25 <= dd <= 5.0 and t[0] <= position <= t[-1]:
                    d.append(dd)
    return np.array(d)


def erfc_scaled(u, y):
    """exp(u)·erfc(y) for arrays, without overflow."""
    out = np.empty_like(y)
    for i, (uu, yy) in enumerate(zip(u, y)):
        if yy < 25.0:
            e = math.erfc(yy)
            out[i] = math.exp(uu + math.log(e)) if e > 0.0 else 0.0
        else:  # erfc(y) = exp(−y²)·erfcx(y), asymptotic series
            out[i] = math.exp(uu - yy * yy) / (yy * math.sqrt(math.pi)) * (1 - 1 / (2 * yy * yy) + 3 / (4 * yy**4))
    return out


def one_side(offset, rate, variance, rising):
    """rate·∫₀^∞ e^(−rate·u) G(offset ± u) du, G the unit Gaussian of this variance."""
    sigma = math.sqrt(variance)
    sign = 1.0 if rising else -1.0
    u = rate / 2 * (rate * variance + 2 * sign * offset)
    y = (rate * variance + sign * offset) / (math.sqrt(2) * sigma)
    return rate / 2 * erfc_scaled(u, y)


def side(offset, rate, variance, rising, tail_log):
    if tail_log is None:
        return one_side(offset, rate, variance, rising)
    shift = tail_log / rate if rising else -tail_log / rate
    cut = math.exp(-tail_log)
    return (one_side(offset, rate, variance, rising) - cut * one_side(offset + shift, rate, variance, rising)) / (1 - cut)


def peak_rows(t, d, coefficients, tail_log, support=20.0, window_tail=20.0):
    """(first index, unit-area peak over its window) per reflection."""
    zero, difc, difa, difb, alpha, beta0, beta1, betaq, s0, s1, s2, sq = coefficients[:12]
    rows = []
    for dd in d:
        t0 = zero + difc * dd + difa * dd * dd + difb / dd
        a = alpha / dd
        b = beta0 + beta1 / dd**4 + betaq / dd**2
        variance = s0 + s1 * dd**2 + s2 * dd**4 + sq * dd
        fwhm = 2 * math.sqrt(2 * math.log(2)) * math.sqrt(variance)
        first = np.searchsorted(t, t0 - support * fwhm - window_tail / a, "left")
        end = np.searchsorted(t, t0 + support * fwhm + window_tail / b, "right")
        offset = t[first:end] - t0
        peak = b / (a + b) * side(offset, a, variance, True, tail_log) + a / (a + b) * side(
            offset, b, variance, False, tail_log)
        rows.append((first, np.maximum(peak, 0.0)))
    return rows


def run(t, y, sigma, mask, fixed, rows, weighted_partition, cycles=12, terms=16):
    n = t.size
    x = ((t - t[0]) * 2.0) / (t[-1] - t[0]) - 1.0
    basis = np.polynomial.chebyshev.chebvander(x, terms - 1)
    bins = np.empty(n)
    bins[0], bins[-1] = (t[1] - t[0]) / 2, (t[-1] - t[-2]) / 2
    bins[1:-1] = (t[2:] - t[:-2]) / 2
    weights = bins / sigma**2 if weighted_partition else bins.copy()
    weights[~mask] = 0.0

    def profile(intensities):
        p = np.zeros(n)
        for (first, peak), intensity in zip(rows, intensities):
            p[first:first + peak.size] += intensity * peak
        return p

    def rwp(calculated):
        w = 1.0 / sigma**2
        return math.sqrt(np.sum((w * (calculated - y) ** 2)[mask]) / np.sum((w * y * y)[mask]))

    area = np.sum(np.maximum(y - fixed, 0.0) * bins)
    intensities = np.full(len(rows), max(area / len(rows), 1e-12))
    coefficients = np.zeros(terms)
    history = []
    for _ in range(cycles):
        background = fixed + basis @ coefficients
        p = profile(intensities)
        include = mask & (p > 1e-15)
        ratio = np.where(include, np.maximum(y - background, 0.0) / np.where(include, p, 1.0), 0.0)
        updated = intensities.copy()
        for r, (first, peak) in enumerate(rows):
            a = weights[first:first + peak.size] * peak
            total = a.sum()
            if total > 0:
                updated[r] = max(np.sum(a * ratio[first:first + peak.size]) * intensities[r] / total, 0.0)
        intensities = updated
        p = profile(intensities)
        design = (basis / sigma[:, None])[mask]
        rhs = ((y - fixed - p) / sigma)[mask]
        coefficients = np.linalg.lstsq(design, rhs, rcond=None)[0]
        history.append(rwp(p + fixed + basis @ coefficients))
    return rwp(fixed), history, intensities


@pytest.mark.parametrize(
    "tail_log, weighted, first, last",
    [
        (20.0, True, 0.438602, 0.392945),
        (20.0, False, 0.299526, 0.261919),
        (None, True, 0.451764, 0.409954),
    ],
)
def test_powgen_tof_lebail_cycle(tail_log, weighted, first, last):
    t, y, sigma, mask, coefficients = bank()
    assert t.size == 6824 and mask.sum() == 6823
    fixed = smooth_bruckner(y, 20, 50)
    d = lab6_d_spacings(t, coefficients)
    assert d.size == 330
    rows = peak_rows(t, d, coefficients, tail_log)
    start, history, intensities = run(t, y, sigma, mask, fixed, rows, weighted)
    assert start == pytest.approx(0.631545, abs=1e-6)
    assert history[0] == pytest.approx(first, abs=2e-6)
    assert history[-1] == pytest.approx(last, abs=2e-6)
    assert all(b < a for a, b in zip(history, history[1:]))
    assert np.all(np.isfinite(intensities)) and np.all(intensities >= 0)
