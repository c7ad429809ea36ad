/*
 * Checks how symmetry triplets such as "-y,x-y,z+1/3" become an integer rotation and an exact
 * rational translation. One table pairs accepted texts with the expected matrix and offsets, and a
 * second pairs refused texts with the error kind and message. The last checks go below the full
 * triplet, to a single affine expression and to the lcm helper, to reach the ends of the integer
 * ranges.
 */
#include <gtest/gtest.h>

#include "io/cif/symmetry_operation_text.hpp"

namespace velkarinth::io {
namespace {

using crystallography::IntegerRotation;
using crystallography::Rational;

// Dereferences the result of create without a test, so the tables may only pass fractions that
// create accepts.
Rational fraction(std::int64_t n, std::int64_t d) { return *Rational::create(n, d); }
const Rational Z{};
std::array<Rational, 3> T(Rational a, Rational b, Rational c) { return {a, b, c}; }

TEST(CifSymmetryOperation, ReadsExactOperations) {
  struct Case {
    const char* text;
    IntegerRotation rotation;
    std::array<Rational, 3> translation;  // Z is 0/1
  };
  // Each rotation row holds the x, y and z coefficients of one expression, so "x-y" is {1, -1, 0}.
  // Offsets are summed and then reduced into [0, 1): 1/2+1/3 gives 5/6, 3/2 gives 1/2, -1/2 gives
  // 1/2, and -0.6667 is read as -2/3 and gives 1/3.
  const Case cases[] = {
      {"-x+1/2 , y , -z+1/2", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, T(fraction(1, 2), Z, fraction(1, 2))},
      {"1/2-x,y,1/2-z", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, T(fraction(1, 2), Z, fraction(1, 2))},
      {"x+1/2+1/3,y,z", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(fraction(5, 6), Z, Z)},
      {"x+3/2,y-1/2,z+1", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(fraction(1, 2), fraction(1, 2), Z)},
      {"-y,x-y,z+1/3", {{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}}, T(Z, Z, fraction(1, 3))},
      {"2/3-x+y,1/3+y,5/6+z", {{{-1, 1, 0}, {0, 1, 0}, {0, 0, 1}}}, T(fraction(2, 3), fraction(1, 3), fraction(5, 6))},
      {"\tx\xc2\xa0,\ny,z", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(Z, Z, Z)},
      {"x+y-y,y,z", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(Z, Z, Z)},
      // Upper case, and decimal offsets as the twelfths they equal within 1e-4.
      {"+X,+Y,+Z", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(Z, Z, Z)},
      {"-Y,X-Y,Z+1/3", {{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}}, T(Z, Z, fraction(1, 3))},
      {"0.5-x,-y,z", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, T(fraction(1, 2), Z, Z)},
      {"x+0.25,y+.3333,z+0.16667", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(fraction(1, 4), fraction(1, 3), fraction(1, 6))},
      {"x-0.6667,y+0.0833,z+1.5", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(fraction(1, 3), fraction(1, 12), fraction(1, 2))},
      {"x+0.75+1/4,y,z-0.50000", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, T(Z, Z, fraction(1, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto operation = parse_symmetry_operation(c.text);
    ASSERT_TRUE(operation) << operation.error().message();
    EXPECT_EQ(operation->rotation(), c.rotation);
    EXPECT_EQ(operation->translation(), c.translation);
  }
}

TEST(CifSymmetryOperation, Refusals) {
  using K = CifIoError::Kind;
  // Signs split terms before a number is read, so "5e-1" is refused as "5e" and "1/-2" as "1/".
  // "x+x" parses, but its coefficient 2 makes the determinant 2, hence the kind Symmetry. The two
  // huge denominators are consecutive integers and share no factor, so their common denominator
  // exceeds 64 bits.
  const std::tuple<const char*, K, const char*> cases[] = {
      {"x,y", K::Invalid, "symmetry operation must contain three expressions"},
      {"x,y,z,", K::Invalid, "symmetry operation must contain three expressions"},
      {"W,Y,Z", K::Invalid, "invalid symmetry offset \"W\""},
      {"x+0.3,y,z", K::Invalid, "invalid symmetry offset \"0.3\""},
      {"x+0.333,y,z", K::Invalid, "invalid symmetry offset \"0.333\""},  // 3.3e-4 from 1/3
      {"x+0.1,y,z", K::Invalid, "invalid symmetry offset \"0.1\""},
      {"x+.,y,z", K::Invalid, "invalid symmetry offset \".\""},
      {"x+0.5.5,y,z", K::Invalid, "invalid symmetry offset \"0.5.5\""},
      {"x+5e-1,y,z", K::Invalid, "invalid symmetry offset \"5e\""},
      {"x+1e9.5,y,z", K::Invalid, "invalid symmetry offset \"1e9.5\""},
      {"x+1000000.5,y,z", K::Invalid, "invalid symmetry offset \"1000000.5\""},
      {"x+1/0,y,z", K::Invalid, "symmetry fraction denominator must be non-zero"},
      {"x+1/,y,z", K::Invalid, "invalid symmetry fraction \"1/\""},
      {"x+1/-2,y,z", K::Invalid, "invalid symmetry fraction \"1/\""},
      {"x,,z", K::Invalid, "empty symmetry expression"},
      {"x, ,z", K::Invalid, "empty symmetry expression"},
      {"x+,y,z", K::Invalid, "invalid empty symmetry term"},
      {"x-+y,y,z", K::Invalid, "invalid empty symmetry term"},
      {"2*x,y,z", K::Invalid, "invalid symmetry coefficient \"2*\""},
      {"xy,y,z", K::Invalid, "invalid symmetry coefficient \"x\""},
      {"x+x,y,z", K::Symmetry, "symmetry rotation determinant must be exactly +1 or -1"},
      {"2147483647x+x,y,z", K::Invalid, "symmetry coefficient overflow"},
      {"99999999999x,y,z", K::Invalid, "invalid symmetry coefficient \"99999999999\""},
      {"x+1/9223372036854775807+1/9223372036854775806,y,z", K::Invalid, "symmetry translation overflow"},
      {"x+99999999999999999999,y,z", K::Invalid, "invalid symmetry offset \"99999999999999999999\""},
  };
  for (const auto& [text, kind, message] : cases) {
    SCOPED_TRACE(text);
    const auto operation = parse_symmetry_operation(text);
    ASSERT_FALSE(operation);
    EXPECT_EQ(operation.error().kind(), kind);
    EXPECT_EQ(operation.error().message(), message);
  }
  // The most negative coefficient fits; negating it does not matter here.
  const auto row = parse_affine_expression("-2147483647x-x");
  ASSERT_TRUE(row);
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so its negation
  // would not be an int literal.
  EXPECT_EQ(row->coefficients[0], -2147483647 - 1);
}

TEST(CifSymmetryOperation, LeastCommonMultiple) {
  EXPECT_EQ(*lcm(4, 6), 12);
  EXPECT_EQ(*lcm(1, 3), 3);
  // 9223372036854775807 is odd, so its least common multiple with 2 is twice its value, beyond the
  // signed 64-bit range.
  EXPECT_EQ(lcm(9223372036854775807, 2).error().message(), "symmetry translation overflow");
}

}  // namespace
}  // namespace velkarinth::io
