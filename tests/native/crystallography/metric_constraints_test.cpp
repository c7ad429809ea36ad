/*
 * Checks the linear equations that lattice rotations impose on the six metric tensor components,
 * and the integer basis of the metrics that satisfy them. Most tests close a few generators into a
 * group with generate(), pass it through constraints_of() and compare equations or basis exactly,
 * so order, sign and scale matter as well as the space spanned. The rest cover the reduction of a
 * single equation and 64-bit overflow.
 */
#include "crystallography/metric_constraints.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velkarinth::crystallography {
namespace {

constexpr IntegerRotation kInversion{{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
constexpr IntegerRotation kTwofoldY{{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
constexpr IntegerRotation kFourfoldZ{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
// Matrices are written in the lattice basis, so the hexagonal ones are not orthogonal: this one
// sends x, y, z to x - y, x, z. Its square is kThreefoldHex.
constexpr IntegerRotation kSixfoldHex{{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
constexpr IntegerRotation kThreefoldHex{{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}};
constexpr IntegerRotation kThreefoldDiagonal{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};

// The closure of a few rotations under multiplication (test groups are tiny).
std::vector<IntegerRotation> generate(std::vector<IntegerRotation> rotations) {
  rotations.push_back(kUnitRotation);
  // The list grows while it is scanned, so the loops use indices, which stay valid when push_back
  // reallocates. Multiplying in both orders for j ≤ i covers the ordered pairs once the later
  // element is reached. This ends only if the generators give a finite group, and the input itself
  // is not checked for repeats.
  for (std::size_t i = 0; i < rotations.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      for (const auto& product : {*multiply_rotation(rotations[i], rotations[j]),
                                  *multiply_rotation(rotations[j], rotations[i])})
        if (std::find(rotations.begin(), rotations.end(), product) == rotations.end()) rotations.push_back(product);
  std::sort(rotations.begin(), rotations.end());
  return rotations;
}

MetricConstraints constraints_of(const std::vector<IntegerRotation>& rotations) {
  auto c = MetricConstraints::from_rotations(rotations);
  EXPECT_TRUE(c);
  return *c;
}

using Vectors = std::vector<MetricVector>;

TEST(MetricConstraints, TriclinicHasSixUnitVectors) {
  const Vectors units{{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                      {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  for (const auto& rotations : {generate({}), generate({kInversion})}) {
    const auto c = constraints_of(rotations);
    // The unit matrix and the inversion leave the metric unchanged, because the two minus signs
    // cancel. Their equations would be all zeros, and none of those may be kept.
    EXPECT_TRUE(c.equations().empty());
    EXPECT_EQ(c.basis(), units);
    EXPECT_EQ(c.free_parameter_count(), 6u);
  }
}

TEST(MetricConstraints, PublishedPointGroups) {
  struct Case {
    const char* label;
    std::vector<IntegerRotation> generators;
    Vectors basis;
  };
  // The hexagonal vector (-2, -2, 0, 0, 0, 1) says a² = b² and a·b = -a²/2, which is the 120°
  // angle; the last component is therefore a·b. The three-fold and six-fold axes give the same
  // basis.
  const Case cases[] = {
      {"2 about b", {kTwofoldY}, {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}}},
      {"4 about c", {kFourfoldZ}, {{1, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}}},
      {"6 hexagonal", {kSixfoldHex}, {{0, 0, 1, 0, 0, 0}, {-2, -2, 0, 0, 0, 1}}},
      {"3 hexagonal", {kThreefoldHex}, {{0, 0, 1, 0, 0, 0}, {-2, -2, 0, 0, 0, 1}}},
      {"3 rhombohedral", {kThreefoldDiagonal}, {{1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 1}}},
      {"23", {kThreefoldDiagonal, {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}}, {{1, 1, 1, 0, 0, 0}}},
      {"m-3m", {kThreefoldDiagonal, kFourfoldZ, kInversion}, {{1, 1, 1, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    const auto constraints = constraints_of(generate(c.generators));
    EXPECT_EQ(constraints.basis(), c.basis) << c.label;
    EXPECT_EQ(constraints.free_parameter_count(), c.basis.size()) << c.label;
    // Every basis vector satisfies every equation.
    for (const auto& e : constraints.equations())
      for (const auto& b : constraints.basis()) {
        std::int64_t dot = 0;
        for (int i = 0; i < 6; ++i) dot += e[i] * b[i];
        EXPECT_EQ(dot, 0) << c.label;
      }
  }
}

TEST(MetricConstraints, EquationsOfTwofoldAboutB) {
  const auto c = constraints_of(generate({kTwofoldY}));
  // The axis reverses a·b and b·c, so each must equal its own negative. The factor 2 in that
  // condition is divided out, and the equations come in ascending order.
  EXPECT_EQ(c.equations(), (Vectors{{0, 0, 0, 0, 0, 1}, {0, 0, 0, 1, 0, 0}}));
}

TEST(MetricConstraints, CubicGroup23HasTwelveEquations) {
  const auto rotations = generate({kThreefoldDiagonal, {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}});
  ASSERT_EQ(rotations.size(), 12u);
  // Only five of these are independent, as one parameter stays free, so redundant equations are
  // kept. They are 3 that set an off-diagonal component to zero, 3 that equate two diagonal ones,
  // and 6 of the form g = ±g' between off-diagonal ones.
  EXPECT_EQ(constraints_of(rotations).equations().size(), 12u);
}

TEST(MetricConstraints, NormalizeIntegerEquation) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    MetricVector in;
    MetricVector out;
  };
  // Normalizing divides by the gcd and makes the first non-zero entry positive: (0, -2, 4, 0, 0,
  // -6) has gcd 2 and a negative lead, giving (0, 1, -2, 0, 0, 3).
  const Case cases[] = {
      {{0, -2, 4, 0, 0, -6}, {0, 1, -2, 0, 0, 3}},
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {{3, 0, -9, 0, 0, 0}, {1, 0, -3, 0, 0, 0}},
      // The smallest value reduces exactly when the gcd allows it.
      {{kMin, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
      {{kMin, kMin, 0, 0, 0, 2}, {std::int64_t{1} << 62, std::int64_t{1} << 62, 0, 0, 0, -1}},
      {{1, kMin, 0, 0, 0, 0}, {1, kMin, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    MetricVector e = c.in;
    ASSERT_TRUE(normalize_integer_equation(e));
    EXPECT_EQ(e, c.out);
  }
  // Negating the smallest 64-bit value overflows; the equation is untouched.
  MetricVector e{-1, kMin, 0, 0, 0, 0};
  EXPECT_EQ(normalize_integer_equation(e).error(), SymmetryError::Overflow);
  EXPECT_EQ(e, (MetricVector{-1, kMin, 0, 0, 0, 0}));
}

TEST(MetricConstraints, CoefficientOverflow) {
  // Rotation entries −2^31 make an off-diagonal coefficient 2·2^62 = 2^63.
  constexpr std::int32_t m = std::numeric_limits<std::int32_t>::min();
  // Each product, 2^62, fits in 64 bits, but twice that is one more than the largest signed value.
  const IntegerRotation huge{{{m, m, 0}, {m, m, 0}, {0, 0, 1}}};
  EXPECT_EQ(MetricConstraints::from_rotations(std::vector<IntegerRotation>{huge}).error(), SymmetryError::Overflow);
}

}  // namespace
}  // namespace velkarinth::crystallography
