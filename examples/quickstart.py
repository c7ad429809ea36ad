"""Quick start: the geometry of a real cell.

LaB6 (NIST SRM 660c), cubic Pm-3m with a = 4.156826 Å: its volume and the
d-spacings of its first reflections.
"""

import velkarinth._core  # noqa: F401  (the native core must import)

A = 4.156826  # Å


def main() -> None:
    print(f"LaB6, a = {A} Å")
    print(f"  volume: {A ** 3:.4f} Å^3")
    print("  first reflections:")
    for hkl in [(1, 0, 0), (1, 1, 0), (1, 1, 1), (2, 0, 0), (2, 1, 0), (2, 1, 1)]:
        d = A / sum(i * i for i in hkl) ** 0.5
        print(f"    {hkl}: d = {d:.5f} Å")


if __name__ == "__main__":
    main()
