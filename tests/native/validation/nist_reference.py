"""NumPy's side of the NIST SRM 660c test, run by validation_tests.

    nist_reference.py ARCHIVE.zip

Reads the synthetic archive the test wrote (members ending in .cif, outside
__MACOSX/, each holding two loops of "2theta intensity weight" rows after a
_pd_proc_ls_weight line) and prints, as Python's repr() of each float: the
weighted Rwp over all points, the correlation over all points, the smallest
specimen correlation and the largest specimen Rwp, with numpy.corrcoef as
the correlation.
"""
import sys
import zipfile

import numpy as np


def profile_loops(text):
    loops = []
    rows = None
    for line in text.splitlines():
        words = line.split()
        if line.strip() == "_pd_proc_ls_weight":
            rows = []
            loops.append(rows)
        elif rows is not None and len(words) == 3:
            rows.append([float(w) for w in words])
        else:
            rows = None
    return [np.array(loop) for loop in loops]


def rwp(y, c, w):
    return np.sqrt(np.sum(w * (y - c) ** 2) / np.sum(w * y**2))


def main(path):
    ys, cs, ws, correlations, residuals = [], [], [], [], []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.filename.startswith("__MACOSX/") or not info.filename.lower().endswith(".cif"):
                continue
            measured, calculated = profile_loops(archive.read(info).decode())
            y, w, c = measured[:, 1], measured[:, 2], calculated[:, 1]
            correlations.append(np.corrcoef(y, c)[0, 1])
            residuals.append(rwp(y, c, w))
            ys.append(y)
            cs.append(c)
            ws.append(w)
    y, c, w = np.concatenate(ys), np.concatenate(cs), np.concatenate(ws)
    print(repr(float(rwp(y, c, w))), repr(float(np.corrcoef(y, c)[0, 1])), repr(float(min(correlations))),
          repr(float(max(residuals))))


if __name__ == "__main__":
    main(sys.argv[1])
