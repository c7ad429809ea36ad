/*
 * Implements exact arithmetic on symmetry operations: checked construction, composition, ordering
 * and lookup. Both `create` and `compose` reduce translations into [0, 1) before building an
 * operation, so shifts that differ by whole cells compare equal, which sorting and searching rely
 * on. Overflow comes back as an error rather than a wrapped value.
 */
#include "crystallography/symmetry_operation.hpp"

#include <algorithm>

namespace velkarinth::crystallography {

// Cofactor expansion along the first row. Each entry is widened before it is multiplied, so no
// intermediate product is formed in 32 bits.
RotationDeterminant rotation_determinant(const IntegerRotation& r) {
  const auto e = [&r](int i, int j) { return static_cast<RotationDeterminant>(r[i][j]); };
  return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
         e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

std::expected<SymmetryOperation, SymmetryError> SymmetryOperation::create(const IntegerRotation& rotation,
                                                                          const ExactTranslation& translation) {
  const RotationDeterminant det = rotation_determinant(rotation);
  if (det != 1 && det != -1) return std::unexpected(SymmetryError::InvalidDeterminant);
  ExactTranslation reduced;
  for (int i = 0; i < 3; ++i) reduced[i] = translation[i].reduced_to_unit_interval();
  return SymmetryOperation(rotation, reduced);
}

std::expected<IntegerRotation, SymmetryError> multiply_rotation(const IntegerRotation& left,
                                                               const IntegerRotation& right) {
  IntegerRotation product{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::int64_t sum = 0;
      for (int k = 0; k < 3; ++k) {
        // Two 32-bit factors always fit in 64 bits; the sum may not.
        const std::int64_t term = static_cast<std::int64_t>(left[i][k]) * right[k][j];
        // Two products of (-2^31)·(-2^31) = 2^62 already reach 2^63, one past the int64_t maximum.
        if (__builtin_add_overflow(sum, term, &sum)) return std::unexpected(SymmetryError::Overflow);
      }
      // Adding 0 serves as a checked narrowing: the builtin reports whether the 64-bit sum fits
      // the 32-bit entry, so a sum of 2147483648 is refused.
      if (__builtin_add_overflow(sum, 0, &product[i][j])) return std::unexpected(SymmetryError::Overflow);
    }
  }
  return product;
}

// With this = (R1, t1) and other = (R2, t2), the result is (R1·R2, R1·t2 + t1). For a first row
// (-1, 0, 0), t1 = 1/2 and t2 = 1/4 in x, the new x shift is 1/2 - 1/4 = 1/4.
std::expected<SymmetryOperation, SymmetryError> SymmetryOperation::compose(const SymmetryOperation& other) const {
  auto rotation = multiply_rotation(rotation_, other.rotation_);
  if (!rotation) return std::unexpected(rotation.error());
  ExactTranslation translation;
  for (int i = 0; i < 3; ++i) {
    Rational sum = translation_[i];
    for (int j = 0; j < 3; ++j) {
      const Rational& t = other.translation_[j];
      // Zero terms leave the sum unchanged, so they skip the rational arithmetic.
      if (rotation_[i][j] == 0 || t.numerator() == 0) continue;
      // Unit entries keep the term in lowest terms; others reduce it.
      Rational term = t;
      if (rotation_[i][j] != 1) {
        std::int64_t numerator = 0;
        if (__builtin_mul_overflow(t.numerator(), static_cast<std::int64_t>(rotation_[i][j]), &numerator))
          return std::unexpected(SymmetryError::Overflow);
        auto reduced = Rational::create(numerator, t.denominator());
        if (!reduced) return std::unexpected(reduced.error());
        term = *reduced;
      }
      auto next = sum.checked_add(term);
      if (!next) return std::unexpected(next.error());
      sum = *next;
    }
    // Reduction waits until the row is summed, as partial sums may leave [0, 1): 1/2 + 3/4 = 5/4
    // becomes 1/4.
    translation[i] = sum.reduced_to_unit_interval();
  }
  // The product of two rotations of determinant ±1 has determinant ±1, so
  // the check of `create` cannot fail here.
  return SymmetryOperation(*rotation, translation);
}

std::strong_ordering operator<=>(const SymmetryOperation& left, const SymmetryOperation& right) {
  if (const auto order = left.rotation_ <=> right.rotation_; order != 0) return order;
  for (int i = 0; i < 3; ++i) {
    const Rational& a = left.translation_[i];
    const Rational& b = right.translation_[i];
    if (const auto order = a.numerator() <=> b.numerator(); order != 0) return order;
    if (const auto order = a.denominator() <=> b.denominator(); order != 0) return order;
  }
  return std::strong_ordering::equal;
}

// On a list not sorted by `operator<=>`, an operation that is present can be missed.
bool contains_operation(std::span<const SymmetryOperation> sorted_operations, const SymmetryOperation& operation) {
  return std::binary_search(sorted_operations.begin(), sorted_operations.end(), operation);
}

}  // namespace velkarinth::crystallography
