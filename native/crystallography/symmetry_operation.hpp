// SymmetryOperation: x ↦ R·x + t on fractional coordinates, with an integer
// rotation R (determinant ±1) and an exact translation t reduced into [0, 1).
// Also the exact 3×3 integer product and the search of a sorted operation list.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>

#include "crystallography/rational.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

// Row by row: entry ij is rotation[i][j]; acts on column vectors.
using IntegerRotation = std::array<std::array<std::int32_t, 3>, 3>;
using ExactTranslation = std::array<Rational, 3>;

inline constexpr IntegerRotation kUnitRotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

class SymmetryOperation {
 public:
  // Checks that the determinant is exactly +1 or -1 (InvalidDeterminant) and
  // reduces each translation component into [0, 1).
  static std::expected<SymmetryOperation, SymmetryError> create(const IntegerRotation& rotation,
                                                                const ExactTranslation& translation);

  // The identity: unit rotation, translation (0/1, 0/1, 0/1).
  static SymmetryOperation identity() { return SymmetryOperation(kUnitRotation, {}); }

  // x ↦ this(other(x)): `other` first, then this one; Overflow on overflow.
  std::expected<SymmetryOperation, SymmetryError> compose(const SymmetryOperation& other) const;

  const IntegerRotation& rotation() const { return rotation_; }
  const ExactTranslation& translation() const { return translation_; }

  friend bool operator==(const SymmetryOperation&, const SymmetryOperation&) = default;
  // The total order used to sort, deduplicate and search operation lists: the
  // nine rotation entries in row order, then each translation component by
  // numerator and then denominator (not by value: 1/2 sorts before 1/3).
  friend std::strong_ordering operator<=>(const SymmetryOperation& left, const SymmetryOperation& right);

 private:
  SymmetryOperation(const IntegerRotation& rotation, const ExactTranslation& translation)
      : rotation_(rotation), translation_(translation) {}

  IntegerRotation rotation_{};
  ExactTranslation translation_{};
};

// left·right, each entry accumulated in checked 64-bit arithmetic and required
// to fit in 32 bits; Overflow otherwise.
std::expected<IntegerRotation, SymmetryError> multiply_rotation(const IntegerRotation& left,
                                                               const IntegerRotation& right);

// The exact determinant (products of three 32-bit entries need 128 bits).
__extension__ typedef __int128 RotationDeterminant;
RotationDeterminant rotation_determinant(const IntegerRotation& rotation);

// Binary search in a list sorted by the total order above.
bool contains_operation(std::span<const SymmetryOperation> sorted_operations, const SymmetryOperation& operation);

}  // namespace velkarinth::crystallography
