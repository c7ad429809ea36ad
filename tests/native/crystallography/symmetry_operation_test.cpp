/*
 * Checks exact arithmetic on crystal symmetry operations, which pair an integer 3x3 rotation with
 * a rational translation. Two small builders turn literals into valid rationals and operations,
 * and the tests feed these to composition, rotation products, sorting and lookup. Expected
 * failures are read from the returned result's error, so out-of-range input is reported as a
 * value. Results are compared exactly, which works because translations are kept reduced in [0,
 * 1).
 */
#include "crystallography/symmetry_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace velkarinth::crystallography {
namespace {

// Dereferences the result without a check, so pass only fractions that Rational::create accepts.
Rational q(std::int64_t n, std::int64_t d) { return *Rational::create(n, d); }

SymmetryOperation op(const IntegerRotation& r, const ExactTranslation& t = {}) {
  auto made = SymmetryOperation::create(r, t);
  // ASSERT_TRUE cannot be used here because it expands to a plain return, which a function
  // returning a value does not allow.
  EXPECT_TRUE(made) << (made ? "" : message(made.error()));
  return *made;
}

constexpr IntegerRotation kInversion{{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr IntegerRotation kTwofoldZ{{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};

TEST(SymmetryOperation, TranslationIsReducedIntoUnitInterval) {
  // Whole units are dropped: -1/4 becomes 3/4, 5/4 becomes 1/4, and 2/2 becomes zero, which must
  // be stored as 0/1.
  const auto o = op(kUnitRotation, {q(-1, 4), q(5, 4), q(2, 2)});
  EXPECT_EQ(o.translation()[0], q(3, 4));
  EXPECT_EQ(o.translation()[1], q(1, 4));
  EXPECT_EQ(o.translation()[2].numerator(), 0);
  EXPECT_EQ(o.translation()[2].denominator(), 1);
}

TEST(SymmetryOperation, DeterminantMustBeUnit) {
  const IntegerRotation det2{{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Two equal rows make the determinant 0.
  const IntegerRotation det0{{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(SymmetryOperation::create(det2, {}).error(), SymmetryError::InvalidDeterminant);
  EXPECT_EQ(SymmetryOperation::create(det0, {}).error(), SymmetryError::InvalidDeterminant);
  EXPECT_EQ(message(SymmetryError::InvalidDeterminant), "symmetry rotation determinant must be exactly +1 or -1");
  // The inversion has determinant -1, so improper rotations must be accepted too.
  EXPECT_TRUE(SymmetryOperation::create(kInversion, {}));
  // A unit shear with the largest entries, and a diagonal whose exact
  // determinant (−2^93) leaves 64 bits.
  constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
  EXPECT_TRUE(SymmetryOperation::create({{{1, big, big}, {0, 1, big}, {0, 0, 1}}}, {}));
  constexpr std::int32_t small = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(SymmetryOperation::create({{{small, 0, 0}, {0, small, 0}, {0, 0, small}}}, {}).error(),
            SymmetryError::InvalidDeterminant);
}

TEST(SymmetryOperation, ComposeScrewWithItselfGivesIdentity) {
  const auto screw = op(kTwofoldZ, {q(0, 1), q(0, 1), q(1, 2)});
  // The two half turns cancel and 1/2 + 1/2 = 1 wraps to 0, so the square equals the identity
  // exactly, not just up to a lattice step.
  const auto square = screw.compose(screw);
  ASSERT_TRUE(square);
  EXPECT_EQ(*square, SymmetryOperation::identity());
  EXPECT_EQ(square->translation()[2].denominator(), 1);
}

TEST(SymmetryOperation, ComposeAppliesOtherFirst) {
  // A: 4-fold about z (x,y,z) -> (-y,x,z); B: translation (1/4, 0, 0).
  const IntegerRotation fourfold{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  const auto a = op(fourfold);
  const auto b = op(kUnitRotation, {q(1, 4), q(0, 1), q(0, 1)});
  // A(B(x)) = R·x + R·(1/4, 0, 0) = R·x + (0, 1/4, 0).
  EXPECT_EQ(*a.compose(b), op(fourfold, {q(0, 1), q(1, 4), q(0, 1)}));
  // B(A(x)) = R·x + (1/4, 0, 0).
  EXPECT_EQ(*b.compose(a), op(fourfold, {q(1, 4), q(0, 1), q(0, 1)}));
  // Negative rotation entries and translation terms reduce into [0, 1).
  const auto c = op(kInversion, {q(1, 3), q(1, 2), q(0, 1)});
  const auto d = op(kUnitRotation, {q(1, 2), q(1, 3), q(1, 4)});
  // By component: -1/2 + 1/3 = -1/6 gives 5/6, -1/3 + 1/2 = 1/6, and -1/4 + 0 gives 3/4.
  EXPECT_EQ(*c.compose(d), op(kInversion, {q(5, 6), q(1, 6), q(3, 4)}));
}

TEST(SymmetryOperation, CompositionOverflow) {
  constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const auto shear = op({{{1, big, 0}, {0, 1, 0}, {0, 0, 1}}});
  // The upper-right shear term doubles to 2^32 - 2, which no longer fits a 32-bit entry although
  // the determinant is still 1.
  EXPECT_EQ(shear.compose(shear).error(), SymmetryError::Overflow);
  const auto r = multiply_rotation({{{1, big, 0}, {0, 1, 0}, {0, 0, 1}}}, {{{1, big, 0}, {0, 1, 0}, {0, 0, 1}}});
  EXPECT_EQ(r.error(), SymmetryError::Overflow);
  // A huge translation denominator times a rotation entry overflows 64 bits.
  constexpr std::int64_t d = std::numeric_limits<std::int64_t>::max();
  const auto t = op(kUnitRotation, {q(d - 1, d), q(0, 1), q(0, 1)});
  const auto s = op({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {q(1, d - 1), q(0, 1), q(0, 1)});
  // With an identity rotation the sum is (d-1)/d + 1/(d-1). Consecutive integers share no factor,
  // so the denominator d(d-1), near 2^126, cannot be reduced to fit.
  EXPECT_EQ(s.compose(t).error(), SymmetryError::Overflow);
  const auto stretch = op({{{1, 0, 0}, {big, 1, 0}, {0, 0, 1}}});
  // Here the product overflows: big * (d-1) is near 2^94 and has no factor in common with d to
  // cancel.
  EXPECT_EQ(stretch.compose(t).error(), SymmetryError::Overflow);
}

TEST(SymmetryOperation, MultiplyRotation) {
  const IntegerRotation sixfold{{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  IntegerRotation power = kUnitRotation;
  for (int k = 1; k <= 6; ++k) {
    power = *multiply_rotation(power, sixfold);
    // Testing each power, not just the sixth, proves the order is exactly 6; the third power, for
    // instance, is the half turn about z.
    EXPECT_EQ(power == kUnitRotation, k == 6) << k;
  }
  // Entries in range whose 64-bit sum stays exact even past 32-bit products.
  constexpr std::int32_t small = std::numeric_limits<std::int32_t>::min();
  // The determinant is -2^31, so this matrix could not pass through op(); multiply_rotation takes
  // raw matrices and limits only the size of the resulting entries.
  const IntegerRotation m{{{small, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const IntegerRotation neg{{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(multiply_rotation(m, neg).error(), SymmetryError::Overflow);  // 2^31
  EXPECT_EQ((*multiply_rotation(m, kUnitRotation))[0][0], small);
}

TEST(SymmetryOperation, TotalOrderComparesNumeratorThenDenominator) {
  const auto third = op(kUnitRotation, {q(0, 1), q(0, 1), q(1, 3)});
  const auto half = op(kUnitRotation, {q(0, 1), q(0, 1), q(1, 2)});
  std::vector<SymmetryOperation> ops{third, half};
  std::sort(ops.begin(), ops.end());
  // The numerators tie at 1 and 2 < 3 puts 1/2 before 1/3, so this order is not numeric. It serves
  // sorting and must not be read as comparing translation size.
  EXPECT_EQ(ops[0], half);
  EXPECT_EQ(ops[1], third);
  // Rotation entries come first, as signed integers: the inversion precedes
  // the identity.
  std::vector<SymmetryOperation> group{SymmetryOperation::identity(), op(kInversion)};
  std::sort(group.begin(), group.end());
  EXPECT_EQ(group[0].rotation(), kInversion);
  EXPECT_TRUE(contains_operation(group, SymmetryOperation::identity()));
  // This operation shares its rotation with the identity in the group, so the lookup must compare
  // translations as well.
  EXPECT_FALSE(contains_operation(group, half));
}

}  // namespace
}  // namespace velkarinth::crystallography
