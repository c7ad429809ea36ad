/*
 * Checks the polynomial, Chebyshev and point backgrounds, whose values are linear in their
 * coefficients. Each is tried for its values and basis on a grid, its parameter names and bounds,
 * its refusals, and the replacement of its coefficients. The link between the two calculations is
 * tested directly: calculate must equal the basis times the coefficients, bit for bit. Three
 * shared constant models run through the tests, and replacement yields a new model instead of
 * changing them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "background_test_support.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {
namespace {

using namespace background_test;

// Taking a vector lets the tests write grids as braced lists.
std::vector<double> calculated(const BackgroundModel& model, const std::vector<double>& grid) {
  return value_of(model.calculate(grid));
}

const BackgroundModel kPolynomial = value_of(PolynomialBackground::create("poly", {3.0, 2.0}));
const BackgroundModel kChebyshev = value_of(ChebyshevBackground::create("cheb", {5.0, 2.0, 0.5}, {10, 30}));
const BackgroundModel kPoint = value_of(PointBackground::create("knots", {10, 20}, {1, 3}));

TEST(LinearBackgrounds, ValuesOnTheirGrids) {
  // [a, b] = [3, 2]: a − b, a, a + b at the first, middle and last point.
  EXPECT_EQ(calculated(kPolynomial, {10, 20, 30}), (std::vector<double>{1, 3, 5}));
  // A single point has no first and last to scale between, and the result 3 shows that only the
  // constant term counts there.
  EXPECT_EQ(calculated(kPolynomial, {15}), std::vector<double>{3});
  // An empty grid is valid and gives an empty result, not an error.
  EXPECT_TRUE(calculated(kPolynomial, {}).empty());
  // c0 − c1 + c2, c0 − c2, c0 + c1 + c2.
  EXPECT_EQ(calculated(kChebyshev, {10, 20, 30}), (std::vector<double>{3.5, 4.5, 7.5}));
  // Between the knots the value is interpolated, (1 + 3) / 2 = 2 at 15; outside them the nearest
  // end value is held, 1 at 5 and 3 at 25.
  EXPECT_EQ(calculated(kPoint, {5, 15, 20, 25}), (std::vector<double>{1, 2, 3, 3}));
  const auto row = value_of(kPoint.basis(std::vector<double>{15}));
  // Halfway between two knots each value has weight 0.5.
  EXPECT_EQ(row.values, (std::vector<double>{0.5, 0.5}));
}

TEST(LinearBackgrounds, ChebyshevBasisFollowsTheClosedForm) {
  // Six coefficients are given only to get six columns; their values do not enter the basis.
  const auto model = value_of(ChebyshevBackground::create("cheb", {1, 1, 1, 1, 1, 1}, {10, 30}));
  const std::vector<double> grid = {10, 11.5, 17, 20, 23.25, 29, 30};
  const auto basis = value_of(model.basis(grid));
  ASSERT_EQ(basis.rows, grid.size());
  ASSERT_EQ(basis.columns, 6u);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Maps the domain 10 to 30 onto -1 to 1: 10 gives -1, 11.5 gives -0.85 and 20 gives 0.
    const double t = (grid[i] - 10) / 10 - 1;
    for (std::size_t k = 0; k < 6; ++k) {
      // The identity T_k(t) = cos(k · acos t) needs t within -1 to 1, so the grid must not leave
      // the domain.
      EXPECT_NEAR(basis(i, k), std::cos(k * std::acos(t)), 1e-14) << i << " " << k;
    }
  }
}

TEST(LinearBackgrounds, CalculateIsTheBasisTimesTheCoefficients) {
  const std::vector<double> grid = {10, 12.5, 14, 19, 22.5, 27, 30};
  // These knots enclose the whole grid, whereas the shared point model ends at 20 and so also
  // covers the held end value.
  const BackgroundModel point = value_of(PointBackground::create("p", {9, 13, 20, 31}, {4, -1, 2.5, 8}));
  const BackgroundModel poly = value_of(PolynomialBackground::create("p", {0.5, -2, 3, 0.25}));
  for (const BackgroundModel& model : {kPolynomial, kChebyshev, kPoint, point, poly}) {
    const auto basis = value_of(model.basis(grid));
    const auto values = calculated(model, grid);
    EXPECT_TRUE(model.basis_is_invariant());
    const auto coefficients = model.coefficients();
    ASSERT_EQ(basis.columns, coefficients.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < coefficients.size(); ++j) sum += basis(i, j) * coefficients[j];
      // Exact equality requires calculate to add the terms in coefficient order, as this loop
      // does; a reordered or fused sum could differ in the last bit.
      EXPECT_EQ(values[i], sum);
    }
  }
  const auto basis = value_of(kPolynomial.basis(grid));
  EXPECT_EQ(*basis.column(0), std::vector<double>(grid.size(), 1.0));
  // Two coefficients give columns 0 and 1, and asking for the next one yields an empty result.
  EXPECT_FALSE(basis.column(2));
}

TEST(LinearBackgrounds, ParametersNamesAndBounds) {
  EXPECT_EQ(kPolynomial.parameter_names(), (std::vector<std::string>{"coefficient_0", "coefficient_1"}));
  EXPECT_EQ(kChebyshev.parameter_names(),
            (std::vector<std::string>{"coefficient_0", "coefficient_1", "coefficient_2"}));
  EXPECT_EQ(kPoint.parameter_names(), (std::vector<std::string>{"value_0", "value_1"}));
  EXPECT_EQ(kPoint.coefficients(), (std::vector<double>{1, 3}));
  EXPECT_EQ(kChebyshev.parameter_bounds(), std::vector<ParameterBounds>(3, ParameterBounds{-kInf, kInf}));
  // A count of zero gives an empty list.
  EXPECT_EQ(backgrounds::indexed_names("value", 0), std::vector<std::string>{});
}

TEST(LinearBackgrounds, ConstructionRefusals) {
  constexpr const char* kId = "background_id must be non-empty and trimmed";
  EXPECT_EQ(failure(PolynomialBackground::create("", {1})), kId);
  EXPECT_EQ(failure(PolynomialBackground::create(" bg", {1})), kId);
  EXPECT_EQ(failure(PolynomialBackground::create("bg\t", {1})), kId);
  EXPECT_EQ(failure(PolynomialBackground::create("bg\u00a0", {1})), kId);  // no-break space
  EXPECT_EQ(failure(PolynomialBackground::create("my bg", {1})), "ok");
  EXPECT_EQ(failure(PolynomialBackground::create("bg\xff", {1})), "ok");   // a stray byte is content
  EXPECT_EQ(failure(PolynomialBackground::create(" ", {})), kId);          // the identifier first
  EXPECT_EQ(failure(PolynomialBackground::create("bg", {})), "background coefficients must not be empty");
  EXPECT_EQ(failure(PolynomialBackground::create("bg", {1, kNaN})), "background coefficients must be finite");

  constexpr const char* kDomain = "background domain must contain two increasing finite values";
  // An empty interval is refused as well as a reversed one, so the mapping never divides by a zero
  // width.
  EXPECT_EQ(failure(ChebyshevBackground::create("bg", {1}, {30, 30})), kDomain);
  EXPECT_EQ(failure(ChebyshevBackground::create("bg", {1}, {30, 10})), kDomain);
  EXPECT_EQ(failure(ChebyshevBackground::create("bg", {1}, {10, kInf})), kDomain);
  // The domain is reversed too, but the missing coefficients are reported first.
  EXPECT_EQ(failure(ChebyshevBackground::create("bg", {}, {30, 10})), "background coefficients must not be empty");

  constexpr const char* kKnots = "point background requires matching finite strictly increasing knots and values";
  EXPECT_EQ(failure(PointBackground::create("bg", {10, 10, 20}, {1, 2, 3})), kKnots);
  // At least two knots are needed, even when the knot and value counts match.
  EXPECT_EQ(failure(PointBackground::create("bg", {10}, {1})), kKnots);
  EXPECT_EQ(failure(PointBackground::create("bg", {10, 20}, {1, 2, 3})), kKnots);
  EXPECT_EQ(failure(PointBackground::create("bg", {10, kNaN}, {1, 2})), kKnots);
  // A NaN among the values counts as a bad coefficient, while a NaN among the knots, one line up,
  // gives the knot message.
  EXPECT_EQ(failure(PointBackground::create("bg", {10, 20}, {1, kNaN})), "background coefficients must be finite");
}

TEST(LinearBackgrounds, GridRefusals) {
  for (const BackgroundModel& model : {kPolynomial, kChebyshev, kPoint}) {
    // The grid also falls from 1 to 0 and starts outside the Chebyshev domain, yet the non-finite
    // point is reported.
    EXPECT_EQ(failure(model.calculate(std::vector<double>{1, kNaN, 0})), "background grid is non-finite at index 1");
    // The fall from 12 to 11 comes earlier in the grid, so the whole grid must be tested for
    // finiteness before its order.
    EXPECT_EQ(failure(model.basis(std::vector<double>{12, 11, kInf})), "background grid is non-finite at index 2");
    // Equal neighbours are refused, not just falling ones.
    EXPECT_EQ(failure(model.basis(std::vector<double>{11, 11})), "background grid must be strictly increasing");
  }
  // Domain (10, 30): tolerance 30·2⁻⁴⁶ ≈ 4.3e-13.
  EXPECT_EQ(failure(kChebyshev.calculate(std::vector<double>{20, 30 + 1e-14})), "ok");
  // An excess of 1e-12 is above the tolerance, while the 1e-14 just before is below it.
  EXPECT_EQ(failure(kChebyshev.calculate(std::vector<double>{20, 30 + 1e-12})),
            "background grid lies outside the explicit domain");
  // The lower edge has its own check, with the same kind of small excess.
  EXPECT_EQ(failure(kChebyshev.basis(std::vector<double>{10 - 1e-12, 20})),
            "background grid lies outside the explicit domain");
  const auto edge = value_of(kChebyshev.basis(std::vector<double>{30 + 1e-14}));
  EXPECT_GT(edge(0, 1), 1.0);  // t slightly above 1, unclamped
}

TEST(LinearBackgrounds, ReplacingCoefficients) {
  const auto replaced = value_of(kChebyshev.replace_coefficients({1, 2, 3}));
  EXPECT_EQ(replaced.coefficients(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(replaced.kind(), BackgroundModel::Kind::Chebyshev);
  // Only the coefficients are replaced; kind and domain carry over to the new model.
  EXPECT_EQ(replaced.get_if<ChebyshevBackground>()->domain_deg(),
            kChebyshev.get_if<ChebyshevBackground>()->domain_deg());
  EXPECT_EQ(kChebyshev.coefficients(), (std::vector<double>{5, 2, 0.5}));  // unchanged
  // For a point background the coefficients are the knot values, so the knot positions stay at 10
  // and 20.
  EXPECT_EQ(value_of(kPoint.replace_coefficients({4, 5})).get_if<PointBackground>()->knot_x(),
            (std::vector<double>{10, 20}));

  EXPECT_EQ(failure(kPolynomial.replace_coefficients({1, 2, 3})), "replacement coefficient length 3 does not match 2");
  EXPECT_EQ(failure(kPolynomial.replace_coefficients({1, kInf})), "background coefficients must be finite");
  EXPECT_EQ(failure(kPoint.replace_coefficients({1})), "replacement coefficient length 1 does not match 2");
}

TEST(LinearBackgrounds, RestartCompatibilityLooksAtShapeNotValues) {
  const auto cheb = [](const char* id, std::vector<double> c, std::array<double, 2> domain) {
    return BackgroundModel(value_of(ChebyshevBackground::create(id, std::move(c), domain)));
  };
  EXPECT_TRUE(cheb("c", {1, 2}, {0.0, 10}).restart_compatible(cheb("c", {3, 4}, {0.0, 10})));
  // 0.0 and -0.0 are equal under ==, so the domains must be compared more strictly than by value.
  EXPECT_FALSE(cheb("c", {1, 2}, {0.0, 10}).restart_compatible(cheb("c", {1, 2}, {-0.0, 10})));
  EXPECT_FALSE(cheb("c", {1, 2}, {0.0, 10}).restart_compatible(cheb("d", {1, 2}, {0.0, 10})));
  EXPECT_FALSE(cheb("c", {1, 2}, {0.0, 10}).restart_compatible(cheb("c", {1, 2, 3}, {0.0, 10})));
  // Identifier and coefficient count agree, and the kind alone makes these incompatible.
  EXPECT_FALSE(kPolynomial.restart_compatible(value_of(ChebyshevBackground::create("poly", {1, 2}, {0, 1}))));
  EXPECT_TRUE(kPolynomial.restart_compatible(value_of(PolynomialBackground::create("poly", {0, 0}))));
  EXPECT_TRUE(kPoint.restart_compatible(value_of(PointBackground::create("knots", {10, 20}, {7, 8}))));
  // Knot positions belong to the shape, so moving one from 20 to 21 breaks compatibility, while
  // new values in the line above do not.
  EXPECT_FALSE(kPoint.restart_compatible(value_of(PointBackground::create("knots", {10, 21}, {1, 3}))));
  EXPECT_FALSE(kPoint.restart_compatible(value_of(PointBackground::create("knots", {10, 20, 30}, {1, 3, 4}))));

  EXPECT_EQ(kPoint, BackgroundModel(value_of(PointBackground::create("knots", {10, 20}, {1, 3}))));
  // Equality is stricter than compatibility: one changed value makes the models unequal.
  EXPECT_NE(kPoint, BackgroundModel(value_of(PointBackground::create("knots", {10, 20}, {1, 4}))));
}

}  // namespace
}  // namespace velkarinth::workflows
