/*
 * Checks backgrounds made of Gaussian humps, and composites that add several backgrounds, against
 * closed-form values, finite differences and exact error messages. Small builders unwrap results
 * that must succeed and feed the shared constant models, the largest of which nests one composite
 * inside another. New coefficients go through replace_coefficients, which returns a new model, so
 * the shared models stay the same from test to test. Sums and basis blocks are compared exactly,
 * which makes the order of additions and of components part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "background_test_support.hpp"
#include "workflows/background/background_model.hpp"

namespace velkarinth::workflows {
namespace {

using namespace background_test;

// One text covers every invalid peak field, and replace_coefficients is expected to pass the same
// text on.
constexpr const char* kInvalidPeak =
    "amorphous area/center/FWHM must be finite with non-negative area and positive FWHM";

// For valid peaks only; the refusal tests call create directly because they need its error.
AmorphousPeak peak(double area, double center, double fwhm) {
  return value_of(AmorphousPeak::create(area, center, fwhm));
}

BackgroundModel amorphous(const char* id, std::vector<AmorphousPeak> peaks) {
  return value_of(AmorphousBackground::create(id, std::move(peaks)));
}

BackgroundModel composite(const char* id, std::vector<BackgroundModel> components) {
  return value_of(CompositeBackground::create(id, std::move(components)));
}

const BackgroundModel kPoly = value_of(PolynomialBackground::create("poly", {3.0, 2.0}));
const BackgroundModel kGlass = amorphous("glass", {peak(40, 22, 6), peak(15, 31, 3.5)});
// The domain 5 to 60 must cover the grids used with the nested model, since a point outside it is
// refused.
const BackgroundModel kCheb = value_of(ChebyshevBackground::create("cheb", {1.0, -0.5, 0.25}, {5, 60}));
// Must stay below the three models it uses, because globals in one file are initialised in order
// of definition. Its 13 coefficients lie flat as 2 for poly, 3 for cheb, 6 for glass and 2 for
// knots.
const BackgroundModel kNested = composite("outer", {kPoly, composite("inner", {kCheb, kGlass}),
                                                    value_of(PointBackground::create("knots", {10, 40}, {2, 1}))});

// Central differences of `calculate` by every coefficient, through
// replace_coefficients.
void expect_basis_matches_differences(const BackgroundModel& model, const std::vector<double>& grid) {
  const auto basis = value_of(model.basis(grid));
  const auto coefficients = model.coefficients();
  // These two checks are fatal because the loops below index the basis by grid point and
  // coefficient.
  ASSERT_EQ(basis.rows, grid.size());
  ASSERT_EQ(basis.columns, coefficients.size());
  for (std::size_t j = 0; j < coefficients.size(); ++j) {
    // The step grows with the coefficient but never falls below 1e-6: 40 gives 4e-5 and 0.25 gives
    // 1e-6. It is small enough to keep the widths used here positive on the down side.
    const double h = 1e-6 * std::max(1.0, std::abs(coefficients[j]));
    auto up = coefficients;
    auto down = coefficients;
    up[j] += h;
    down[j] -= h;
    const auto above = value_of(value_of(model.replace_coefficients(up)).calculate(grid));
    const auto below = value_of(value_of(model.replace_coefficients(down)).calculate(grid));
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const double difference = (above[i] - below[i]) / (2 * h);
      // The tolerance is absolute, about 1e-7, for small derivatives and relative for large ones,
      // so columns of very different size can share it.
      EXPECT_NEAR(basis(i, j), difference, 1e-7 * (1 + std::abs(difference))) << "point " << i << ", coefficient " << j;
    }
  }
}

TEST(AmorphousBackground, OneHump) {
  const auto hump = amorphous("hump", {peak(2, 30, 1)});
  // A·√(4 ln 2/π)/w at the centre, half of it at c ± w/2.
  const auto values = value_of(hump.calculate(std::vector<double>{29.5, 30, 30.5}));
  EXPECT_NEAR(values[1], 1.87887456, 1e-8);
  // With width 1 the height is the area times the constant, so the product must match to the last
  // bit.
  EXPECT_EQ(values[1], 2 * 0.9394372786996513);
  EXPECT_NEAR(values[0], values[1] / 2, 1e-15);
  EXPECT_NEAR(values[2], values[1] / 2, 1e-15);

  const auto row = value_of(hump.basis(std::vector<double>{30}));
  const double g = 0.9394372786996513;
  // At the centre the area derivative is g, the centre derivative is 0 by symmetry, and the width
  // derivative is minus height over width, here -2g.
  EXPECT_EQ(row.values, (std::vector<double>{g, 0, -2 * g / 1}));
  // The columns depend on centre and width, so a basis computed once cannot be reused after these
  // change.
  EXPECT_FALSE(hump.basis_is_invariant());

  // A width at the smallest normal double: a height beyond the largest
  // double at the centre, but exactly 0 (not 0·∞) in the tail.
  const auto needle = amorphous("needle", {peak(10, 30, 2.2250738585072014e-308)});
  // The height would be about 10 · 0.939 / 2.2e-308 ≈ 4.2e308, above the largest double of about
  // 1.8e308.
  EXPECT_EQ(value_of(needle.calculate(std::vector<double>{29, 31})), (std::vector<double>{0, 0}));
  EXPECT_EQ(value_of(needle.basis(std::vector<double>{31})).values, (std::vector<double>{0, 0, 0}));

  // Area 0 is a peak that contributes nothing.
  const auto flat = amorphous("flat", {peak(0, 30, 1)});
  EXPECT_EQ(value_of(flat.calculate(std::vector<double>{29, 30})), (std::vector<double>{0, 0}));
}

TEST(AmorphousBackground, PeaksAndRefusals) {
  // Each row breaks one condition: a negative area, a zero or negative width, or one non-finite
  // field.
  for (const auto& [area, center, fwhm] : std::vector<std::array<double, 3>>{
           {-1, 30, 1}, {1, 30, 0}, {1, 30, -1}, {kNaN, 30, 1}, {1, kInf, 1}, {1, 30, kInf}, {kInf, 30, 1}}) {
    EXPECT_EQ(failure(AmorphousPeak::create(area, center, fwhm)), kInvalidPeak) << area << " " << center << " " << fwhm;
  }
  EXPECT_EQ(failure(AmorphousBackground::create("glass", {})), "background components must not be empty");
  // Both the identifier and the empty peak list are wrong here, and the identifier is reported.
  EXPECT_EQ(failure(AmorphousBackground::create(" glass", {})), "background_id must be non-empty and trimmed");

  EXPECT_EQ(kGlass.coefficients(), (std::vector<double>{40, 22, 6, 15, 31, 3.5}));
  EXPECT_EQ(kGlass.parameter_names(),
            (std::vector<std::string>{"peak_0.area", "peak_0.center_deg", "peak_0.fwhm_deg", "peak_1.area",
                                      "peak_1.center_deg", "peak_1.fwhm_deg"}));
  // The width's lower bound is the smallest normal double and not 0, because a width of 0 is
  // refused; an area of 0 is allowed.
  const ParameterBounds area{0, kInf}, center{-kInf, kInf}, width{2.2250738585072014e-308, kInf};
  EXPECT_EQ(kGlass.parameter_bounds(), (std::vector<ParameterBounds>{area, center, width, area, center, width}));

  // The next three lines fix the order of checks: length first, then finiteness, then the peak's
  // own rules. A NaN width thus gives the general coefficient message, while a width of 0 gives
  // the peak message.
  EXPECT_EQ(failure(kGlass.replace_coefficients({1, 2, 3})), "replacement coefficient length 3 does not match 6");
  EXPECT_EQ(failure(kGlass.replace_coefficients({1, 2, 3, 4, 5, kNaN})), "background coefficients must be finite");
  EXPECT_EQ(failure(kGlass.replace_coefficients({1, 2, 3, 4, 5, 0})), kInvalidPeak);
  const auto moved = value_of(kGlass.replace_coefficients({1, 2, 3, 4, 5, 6}));
  // Coefficients are taken in threes, so the second peak gets the values 4, 5 and 6.
  EXPECT_EQ(moved.get_if<AmorphousBackground>()->peaks()[1], peak(4, 5, 6));
  EXPECT_TRUE(kGlass.restart_compatible(moved));
  // Other values are compatible, but another number of peaks is not.
  EXPECT_FALSE(kGlass.restart_compatible(amorphous("glass", {peak(40, 22, 6)})));
}

TEST(AmorphousBackground, BasisColumnsAreTheExactDerivatives) {
  std::vector<double> grid;
  for (double x = 5; x <= 45; x += 0.7) grid.push_back(x);
  expect_basis_matches_differences(kGlass, grid);
  // The basis times the coefficients is not the background.
  const auto basis = value_of(kGlass.basis(grid));
  // Only the area enters linearly. For a hump of area 2, centre 30 and width 1, the product at the
  // centre is 2g + 30 · 0 - 2g = 0, although the background is highest there.
  const auto product = row_major_product(basis.values, basis.columns, kGlass.coefficients());
  EXPECT_NE(product, value_of(kGlass.calculate(grid)));
}

TEST(CompositeBackground, SumsItsComponents) {
  const std::vector<double> grid = {10, 17.5, 22, 26, 33.25, 40};
  const auto sum = value_of(kNested.calculate(grid));
  const auto poly = value_of(kPoly.calculate(grid));
  const auto cheb = value_of(kCheb.calculate(grid));
  const auto glass = value_of(kGlass.calculate(grid));
  const auto knots = value_of(kNested.get_if<CompositeBackground>()->components()[2].calculate(grid));
  // The parentheses follow the nesting: the inner composite is summed before it joins the outer
  // sum. Floating-point addition is not associative, so another grouping could break the exact
  // comparison.
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(sum[i], poly[i] + (cheb[i] + glass[i]) + knots[i]);
  expect_basis_matches_differences(kNested, grid);
}

TEST(CompositeBackground, BasisBlocksStandSideBySide) {
  const std::vector<double> grid = {10, 20, 30};
  const auto nested = kNested.get_if<CompositeBackground>();
  const auto basis = value_of(kNested.basis(grid));
  EXPECT_EQ(basis.rows, grid.size());
  // The 9 in the middle is the inner composite, 3 Chebyshev and 6 peak columns.
  EXPECT_EQ(basis.columns, 2u + 9u + 2u);
  std::size_t offset = 0;
  for (const BackgroundModel& component : nested->components()) {
    const auto block = value_of(component.basis(grid));
    // The offset takes the values 0, 2 and 11, so each block is compared with its own slice of the
    // full basis.
    for (std::size_t j = 0; j < block.columns; ++j) EXPECT_EQ(*basis.column(offset + j), *block.column(j));
    offset += block.columns;
  }
}

TEST(CompositeBackground, NamesCoefficientsAndInvariance) {
  // Each name is prefixed with its component's identifier, but not with that of the composite
  // being asked. Deeper nesting adds one prefix per level, as in the checks below.
  EXPECT_EQ(composite("bg", {kPoly, kGlass}).parameter_names(),
            (std::vector<std::string>{"poly.coefficient_0", "poly.coefficient_1", "glass.peak_0.area",
                                      "glass.peak_0.center_deg", "glass.peak_0.fwhm_deg", "glass.peak_1.area",
                                      "glass.peak_1.center_deg", "glass.peak_1.fwhm_deg"}));
  const auto names = kNested.parameter_names();
  EXPECT_EQ(names[2], "inner.cheb.coefficient_0");
  EXPECT_EQ(names[5], "inner.glass.peak_0.area");
  EXPECT_EQ(names.back(), "knots.value_1");
  EXPECT_EQ(kNested.coefficients(),
            (std::vector<double>{3, 2, 1, -0.5, 0.25, 40, 22, 6, 15, 31, 3.5, 2, 1}));
  EXPECT_EQ(kNested.coefficient_count(), 13u);
  EXPECT_EQ(kNested.parameter_bounds().size(), 13u);
  // Index 5 follows 2 polynomial and 3 Chebyshev entries, so it is the area of the first peak,
  // with its lower bound of 0.
  EXPECT_EQ(kNested.parameter_bounds()[5], (ParameterBounds{0, kInf}));

  EXPECT_FALSE(kNested.basis_is_invariant());  // the hump sits one level down
  // Nesting alone does not lose the property; one component with a varying basis does.
  EXPECT_TRUE(composite("linear", {kPoly, kCheb, composite("inner", {kCheb})}).basis_is_invariant());
}

TEST(CompositeBackground, ConstructionRefusals) {
  EXPECT_EQ(failure(CompositeBackground::create("bg", {})), "background components must not be empty");
  EXPECT_EQ(failure(CompositeBackground::create("", {})), "background_id must be non-empty and trimmed");
  const auto named = [](const char* id) { return BackgroundModel(value_of(PolynomialBackground::create(id, {1}))); };
  const auto duplicate = CompositeBackground::create("bg", {named("a"), named("b"), named("a")});
  EXPECT_EQ(failure(duplicate), "duplicate background component ID \"a\"");
  // The error also carries the repeated identifier as a field, so callers need not parse the
  // message.
  EXPECT_EQ(duplicate.error().component_id(), "a");
  // A quote inside an identifier is escaped in the message.
  EXPECT_EQ(failure(CompositeBackground::create("bg", {named("x\"y"), named("x\"y")})),
            "duplicate background component ID \"x\\\"y\"");
  // A component may share its identifier with the composite that holds it.
  EXPECT_EQ(failure(CompositeBackground::create("a", {named("a")})), "ok");
  // Nested components are tested only within their own composite.
  EXPECT_EQ(failure(CompositeBackground::create("bg", {named("a"), composite("b", {named("a")})})), "ok");
}

TEST(CompositeBackground, ComponentFailuresPassThrough) {
  const auto narrow = composite("bg", {kPoly, value_of(ChebyshevBackground::create("cheb", {1}, {10, 20}))});
  EXPECT_EQ(failure(narrow.basis(std::vector<double>{10, 25})), "background grid lies outside the explicit domain");
  EXPECT_EQ(failure(narrow.calculate(std::vector<double>{10, 25})), "background grid lies outside the explicit domain");
  // The point 5 is both out of order and outside the domain, and the order is what gets reported.
  EXPECT_EQ(failure(narrow.calculate(std::vector<double>{10, 5})), "background grid must be strictly increasing");
}

TEST(CompositeBackground, ReplacingCoefficientsSlicesByComponent) {
  const auto model = composite("bg", {kPoly, amorphous("hump", {peak(2, 30, 1)})});
  EXPECT_EQ(failure(model.replace_coefficients({1, 2, 3, 4})), "replacement coefficient length 4 does not match 5");
  // The third value is the first one past the polynomial's two, so -3 becomes the hump's area and
  // is refused there.
  EXPECT_EQ(failure(model.replace_coefficients({1, 2, -3, 4, 5})), kInvalidPeak);
  EXPECT_EQ(failure(model.replace_coefficients({1, kNaN, 3, 4, 5})), "background coefficients must be finite");
  const auto replaced = value_of(model.replace_coefficients({1, 2, 3, 4, 5}));
  const auto& parts = replaced.get_if<CompositeBackground>()->components();
  EXPECT_EQ(parts[0].coefficients(), (std::vector<double>{1, 2}));
  EXPECT_EQ(parts[1].coefficients(), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(replaced.background_id(), "bg");
  EXPECT_TRUE(model.restart_compatible(replaced));
  EXPECT_NE(model, replaced);
  // Replacing coefficients must leave the source model as it was.
  EXPECT_EQ(model, composite("bg", {kPoly, amorphous("hump", {peak(2, 30, 1)})}));

  // Restart compatibility compares components pairwise.
  EXPECT_FALSE(model.restart_compatible(composite("bg", {kPoly})));
  // Identifiers and component count agree here, but the hump has one more peak, so the comparison
  // must reach inside the components.
  EXPECT_FALSE(model.restart_compatible(composite("bg", {kPoly, amorphous("hump", {peak(2, 30, 1), peak(1, 1, 1)})})));
  // The same components in another order are incompatible, because the flat coefficients would map
  // to different parameters.
  EXPECT_FALSE(model.restart_compatible(composite("bg", {amorphous("hump", {peak(2, 30, 1)}), kPoly})));
}

}  // namespace
}  // namespace velkarinth::workflows
