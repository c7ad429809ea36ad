/*
 * Checks the quadrature tables in two independent ways: node by node against reference constants,
 * and by summing weighted powers against known integrals over [-1, 1]. The constants cover the 4-
 * and 8-point arrays, while the integrals run on rules fetched by size, the 48-point one included.
 */
#include "profiles/gauss_legendre.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkarinth::profiles {
namespace {

// Abramowitz & Stegun, Handbook of Mathematical Functions, table 25.4.
TEST(GaussLegendre, MatchesAbramowitzStegun) {
  struct Entry {
    double abscissa;
    double weight;
  };
  const Entry four[] = {{0.339981043584856264802665759103, 0.652145154862546142626936050778},
                        {0.861136311594052575223946488893, 0.347854845137453857373063949222}};
  const Entry eight[] = {{0.183434642495649804939476142360, 0.362683783378361982965150449277},
                         {0.525532409916328985817739049189, 0.313706645877887287337962201987},
                         {0.796666477413626739591553936476, 0.222381034453374470544355994426},
                         {0.960289856497536231683560868569, 0.101228536290376259152531354310}};
  // The reference rows hold the positive half only, from the centre outwards, so row i belongs at
  // index 2 + i and its mirror image at 1 - i. Row 1 is thus compared with entries 3 and 0.
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(kGaussLegendre4[2 + i].abscissa, four[i].abscissa);
    EXPECT_DOUBLE_EQ(kGaussLegendre4[1 - i].abscissa, -four[i].abscissa);
    EXPECT_DOUBLE_EQ(kGaussLegendre4[2 + i].weight, four[i].weight);
    EXPECT_DOUBLE_EQ(kGaussLegendre4[1 - i].weight, four[i].weight);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(kGaussLegendre8[4 + i].abscissa, eight[i].abscissa);
    EXPECT_DOUBLE_EQ(kGaussLegendre8[3 - i].abscissa, -eight[i].abscissa);
    EXPECT_DOUBLE_EQ(kGaussLegendre8[4 + i].weight, eight[i].weight);
  }
  // The values printed in the table to 16 digits.
  EXPECT_DOUBLE_EQ(kGaussLegendre4[2].abscissa, 0.3399810435848563);
  EXPECT_DOUBLE_EQ(kGaussLegendre4[3].abscissa, 0.8611363115940526);
}

// An n-point rule integrates every polynomial of degree up to 2n - 1 exactly.
TEST(GaussLegendre, IntegratesPolynomialsUpToItsDegree) {
  for (std::size_t points : {4u, 8u, 48u}) {
    const auto rule = find_gauss_legendre_rule(points);
    ASSERT_EQ(rule.size(), points);
    for (std::size_t i = 0; i < points; ++i) {
      if (i > 0) { EXPECT_LT(rule[i - 1].abscissa, rule[i].abscissa); }
      // Exact equality: mirrored nodes must differ in sign alone, with no rounding difference.
      EXPECT_EQ(rule[i].abscissa, -rule[points - 1 - i].abscissa);
      EXPECT_EQ(rule[i].weight, rule[points - 1 - i].weight);
    }
    for (std::size_t degree = 0; degree < 2 * points; ++degree) {
      double sum = 0.0;
      for (const auto& node : rule) sum += node.weight * std::pow(node.abscissa, static_cast<double>(degree));
      // The integral of x^d over [-1, 1] is 2/(d + 1) for even d, such as 2/3 for d = 2, and zero
      // for odd d.
      const double exact = degree % 2 == 0 ? 2.0 / static_cast<double>(degree + 1) : 0.0;
      EXPECT_NEAR(sum, exact, 4e-15) << points << " points, degree " << degree;
    }
  }
  // A size without a table yields an empty rule.
  EXPECT_TRUE(find_gauss_legendre_rule(5).empty());
}

}  // namespace
}  // namespace velkarinth::profiles
