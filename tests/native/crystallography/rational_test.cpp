/*
 * Pins down exact 64-bit fraction arithmetic at its edges. Fractions are built through create,
 * which either gives lowest terms with a positive denominator or returns a SymmetryError, and the
 * later tests feed such values to checked_add and reduced_to_unit_interval. Because results come
 * back in that one form, plain equality is enough to compare them.
 */
#include "crystallography/rational.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velkarinth::crystallography {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Reduced {
  std::int64_t numerator;
  std::int64_t denominator;
  std::int64_t expected_numerator;
  std::int64_t expected_denominator;
};

TEST(Rational, LowestTermsWithPositiveDenominator) {
  // For 3/-6 the common factor 3 is divided out and the sign moves to the numerator, giving -1/2;
  // zero over anything accepted becomes 0/1.
  const Reduced cases[] = {
      {3, -6, -1, 2},        {0, -5, 0, 1},     {-4, -8, 1, 2},   {12, 8, 3, 2},
      {kMax, kMax, 1, 1},    {kMax, -1, -kMax, 1},
      // The smallest numerator has no signed magnitude but reduces exactly.
      {kMin, 1, kMin, 1},    {kMin, 4, kMin / 4, 1},
      {kMin, kMax, kMin, kMax},
  };
  for (const auto& c : cases) {
    const auto r = Rational::create(c.numerator, c.denominator);
    ASSERT_TRUE(r) << c.numerator << "/" << c.denominator;
    EXPECT_EQ(r->numerator(), c.expected_numerator) << c.numerator << "/" << c.denominator;
    EXPECT_EQ(r->denominator(), c.expected_denominator) << c.numerator << "/" << c.denominator;
  }
}

TEST(Rational, Errors) {
  EXPECT_EQ(Rational::create(1, 0).error(), SymmetryError::ZeroDenominator);
  EXPECT_EQ(message(SymmetryError::ZeroDenominator), "symmetry rational denominator must be non-zero");
  // A denominator equal to the smallest 64-bit value cannot take the sign.
  EXPECT_EQ(Rational::create(1, kMin).error(), SymmetryError::Overflow);
  // Refused even though the value 0/1 would fit.
  EXPECT_EQ(Rational::create(0, kMin).error(), SymmetryError::Overflow);
  // The quotient would be 2^63, one more than kMax.
  EXPECT_EQ(Rational::create(kMin, -1).error(), SymmetryError::Overflow);
  EXPECT_EQ(Rational::create(kMin, kMin).error(), SymmetryError::Overflow);
  EXPECT_EQ(message(SymmetryError::Overflow), "symmetry integer arithmetic overflow");
}

TEST(Rational, CheckedAdd) {
  // Dereferences without checking, so pass only pairs that create accepts.
  const auto r = [](std::int64_t n, std::int64_t d) { return *Rational::create(n, d); };
  EXPECT_EQ(*r(1, 2).checked_add(r(1, 3)), r(5, 6));
  EXPECT_EQ(*r(1, 6).checked_add(r(1, 3)), r(1, 2));
  EXPECT_EQ(*r(-1, 4).checked_add(r(1, 4)), r(0, 1));
  EXPECT_EQ(*r(kMax, 1).checked_add(r(kMin, 1)), r(-1, 1));
  EXPECT_EQ(r(kMax, 1).checked_add(r(1, 1)).error(), SymmetryError::Overflow);
  EXPECT_EQ(r(kMin, 1).checked_add(r(-1, 1)).error(), SymmetryError::Overflow);
  // Coprime large denominators: the common denominator overflows.
  EXPECT_EQ(r(1, kMax).checked_add(r(1, kMax - 1)).error(), SymmetryError::Overflow);
  // The shared denominator has to be kept: the product kMax * kMax would not fit, while 2/kMax
  // does and is already reduced.
  EXPECT_EQ(*r(1, kMax).checked_add(r(1, kMax)), r(2, kMax));
}

TEST(Rational, ReducedToUnitInterval) {
  const auto r = [](std::int64_t n, std::int64_t d) { return *Rational::create(n, d); };
  EXPECT_EQ(r(-1, 4).reduced_to_unit_interval(), r(3, 4));
  EXPECT_EQ(r(5, 4).reduced_to_unit_interval(), r(1, 4));
  // The interval is half-open, so whole numbers go to 0, not 1.
  EXPECT_EQ(r(7, 1).reduced_to_unit_interval(), r(0, 1));
  EXPECT_EQ(r(kMin, 1).reduced_to_unit_interval(), r(0, 1));
  EXPECT_EQ(r(kMin, 3).reduced_to_unit_interval(), r(1, 3));  // -2^63 ≡ 1 (mod 3)
  EXPECT_DOUBLE_EQ(r(3, 4).to_double(), 0.75);
}

}  // namespace
}  // namespace velkarinth::crystallography
