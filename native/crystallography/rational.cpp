#include "crystallography/rational.hpp"

#include <numeric>

namespace velkarinth::crystallography {

namespace {

// |value| without the undefined negation of the smallest 64-bit value.
std::uint64_t magnitude(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? ~bits + 1 : bits;
}

}  // namespace

std::expected<Rational, SymmetryError> Rational::create(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) return std::unexpected(SymmetryError::ZeroDenominator);
  if (denominator == 1) return Rational(numerator, 1);
  if (denominator < 0) {
    if (__builtin_mul_overflow(numerator, -1, &numerator) || __builtin_mul_overflow(denominator, -1, &denominator))
      return std::unexpected(SymmetryError::Overflow);
  }
  // Euclid on unsigned magnitudes: a numerator equal to the smallest 64-bit
  // value has no signed magnitude but still reduces exactly (by a power of 2).
  const std::uint64_t g = std::gcd(magnitude(numerator), static_cast<std::uint64_t>(denominator));
  if (g > 1) {
    // g divides the denominator, so g < 2^63 and fits in a signed value.
    const auto divisor = static_cast<std::int64_t>(g);
    numerator /= divisor;
    denominator /= divisor;
  }
  return Rational(numerator, denominator);
}

std::expected<Rational, SymmetryError> Rational::add_nonzero(const Rational& other) const {
  if (denominator_ == other.denominator_) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(numerator_, other.numerator_, &sum)) return std::unexpected(SymmetryError::Overflow);
    return create(sum, denominator_);
  }
  const std::int64_t g = std::gcd(denominator_, other.denominator_);
  std::int64_t common = 0;
  if (__builtin_mul_overflow(other.denominator_, denominator_ / g, &common))
    return std::unexpected(SymmetryError::Overflow);
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(numerator_, common / denominator_, &left) ||
      __builtin_mul_overflow(other.numerator_, common / other.denominator_, &right) ||
      __builtin_add_overflow(left, right, &sum))
    return std::unexpected(SymmetryError::Overflow);
  return create(sum, common);
}

Rational Rational::wrapped_to_unit_interval() const {
  std::int64_t remainder = numerator_ % denominator_;
  if (remainder < 0) remainder += denominator_;
  // The remainder shares no factor with the denominator (the numerator does
  // not), so only a zero remainder changes the denominator.
  if (remainder == 0) return Rational(0, 1);
  return Rational(remainder, denominator_);
}

}  // namespace velkarinth::crystallography
