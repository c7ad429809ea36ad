"""Quick start: the geometry of a real cell.

LaB6 (NIST SRM 660c), cubic Pm-3m with a = 4.156826 Å: its volume and the
d-spacings of its first reflections, computed by the native core.
"""

import numpy as np

from velkarinth._core import unit_cell_d_spacings, unit_cell_geometry

A = 4.156826  # Å
CELL = (A, A, A, 90.0, 90.0, 90.0)
REFLECTIONS = [(1, 0, 0), (1, 1, 0), (1, 1, 1), (2, 0, 0), (2, 1, 0), (2, 1, 1)]


def main() -> None:
    volume = unit_cell_geometry(*CELL)[4]
    hkl = np.array(REFLECTIONS, dtype=np.int64).ravel()
    d, d_derivatives = unit_cell_d_spacings(hkl, *CELL)
    print(f"LaB6, a = {A} Å")
    print(f"  volume: {volume:.4f} Å^3")
    print("  first reflections:")
    for reflection, spacing, derivative in zip(REFLECTIONS, d, d_derivatives):
        print(f"    {reflection}: d = {spacing:.5f} Å  (dd/da = {derivative[0]:.5f})")


if __name__ == "__main__":
    main()
