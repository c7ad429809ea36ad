// Rational: an exact fraction of two signed 64-bit integers, always in lowest
// terms with a positive denominator (zero is 0/1). Translations of symmetry
// operations and reflection phases are held this way so that equality,
// closure and absences need no tolerance.
#pragma once

#include <cstdint>
#include <expected>

#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

class Rational {
 public:
  // 0/1.
  constexpr Rational() = default;

  // n/d in lowest terms with the sign on the numerator. A denominator of 0 is
  // ZeroDenominator; one that cannot change sign (the smallest 64-bit value)
  // is Overflow, as is a negative denominator with the smallest 64-bit
  // numerator.
  static std::expected<Rational, SymmetryError> create(std::int64_t numerator, std::int64_t denominator);

  // The exact sum, or Overflow.
  std::expected<Rational, SymmetryError> checked_add(const Rational& other) const {
    if (other.numerator_ == 0) return *this;
    if (numerator_ == 0) return other;
    return add_nonzero(other);
  }

  // The same value reduced into [0, 1) (Euclidean remainder of the numerator).
  Rational reduced_to_unit_interval() const {
    if (numerator_ >= 0 && numerator_ < denominator_) return *this;
    return wrapped_to_unit_interval();
  }

  std::int64_t numerator() const { return numerator_; }
  std::int64_t denominator() const { return denominator_; }
  double to_double() const { return static_cast<double>(numerator_) / static_cast<double>(denominator_); }

  // Lowest terms make this equality of values.
  friend bool operator==(const Rational&, const Rational&) = default;

 private:
  constexpr Rational(std::int64_t numerator, std::int64_t denominator)
      : numerator_(numerator), denominator_(denominator) {}

  std::expected<Rational, SymmetryError> add_nonzero(const Rational& other) const;
  Rational wrapped_to_unit_interval() const;

  std::int64_t numerator_ = 0;
  std::int64_t denominator_ = 1;
};

}  // namespace velkarinth::crystallography
