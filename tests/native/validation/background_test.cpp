// The fixed Chebyshev background from anchors of a smooth estimate: the
// regular anchor indices, the least-squares fit through them (NumPy's
// Chebyshev fit as reference) and the failures of each step.
#include "validation/background.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "workflows/background/chebyshev_background.hpp"

namespace velkarinth::validation {
namespace {

// Checks two steps that feed each other: choosing evenly spaced anchors from a sampled curve, then
// fitting Chebyshev coefficients to them over a given domain. Exact data is used throughout, an
// index ramp for the choice and a cubic for the fit, so the expected numbers follow from
// arithmetic. The failure tests tell steps apart by their message: the solve text below is shared
// by the anchor choice and the fit, while a bad domain or an anchor outside it must report
// something else.
constexpr std::string_view kSolveFailed = "profile least-squares solve failed";

// Needs n of at least 2 for a usable grid, as n = 1 divides zero by zero. Multiplying before
// dividing lands exactly on the last value for the grids used here, which matters because a point
// beyond the domain is refused.
std::vector<double> sample_grid(std::size_t n, double first, double last) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = first + (last - first) * static_cast<double>(i) / static_cast<double>(n - 1);
  }
  return x;
}

TEST(RegularBackgroundAnchors, PicksFloorOfEvenlySpacedIndices) {
  std::vector<double> x(100);
  std::vector<double> y(100);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Each x equals its own index, so the returned positions read directly as the chosen indices,
    // and y shows that both come from the same one.
    x[i] = static_cast<double>(i);
    y[i] = 1000.0 + static_cast<double>(i);
  }
  const auto anchors = regular_background_anchors(x, y, 20);
  ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
  // Index i of 20 is the floor of i · 99 / 19: for i = 4 that is 20.84, giving 20, and for i = 5
  // it is 26.05, giving 26. The last is exactly 99.
  const std::vector<double> expected = {0, 5, 10, 15, 20, 26, 31, 36, 41, 46, 52, 57, 62, 67, 72, 78, 83, 88, 93, 99};
  EXPECT_EQ(anchors->first, expected);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(anchors->second[i], 1000.0 + expected[i]);

  // With as many anchors as points the step is 19 / 19 = 1, so each point is taken once.
  const std::vector<double> twenty(x.begin(), x.begin() + 20);
  const auto every = regular_background_anchors(twenty, std::vector<double>(y.begin(), y.begin() + 20), 20);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(every->first, twenty);
}

TEST(RegularBackgroundAnchors, RefusesCountsItCannotPlace) {
  const std::vector<double> x = sample_grid(19, 0.0, 18.0);
  const std::vector<double> y(19, 1.0);
  struct Case {
    std::size_t n_y;
    std::size_t anchors;
  };
  // More anchors than points, one, none, and y shorter than x. Five anchors would fit into 18
  // points, so the last case can only fail on the unequal lengths.
  for (const Case c : {Case{19, 20}, Case{19, 1}, Case{19, 0}, Case{18, 5}}) {
    const auto anchors = regular_background_anchors(x, std::span(y).first(c.n_y), c.anchors);
    ASSERT_FALSE(anchors.has_value()) << c.anchors;
    EXPECT_EQ(anchors.error().message(), kSolveFailed);
  }
}

TEST(FittedChebyshevFromAnchors, ReproducesACubicThroughTwentyAnchors) {
  // y = 150 − 2.5x + 0.04x² − 1.5e-4x³ on 400 points from 20 to 125.5.
  const std::vector<double> x = sample_grid(400, 20.0, 125.5);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = 150.0 - 2.5 * x[i] + 0.04 * x[i] * x[i] - 1.5e-4 * x[i] * x[i] * x[i];
  }
  const auto anchors = regular_background_anchors(x, y, 20);
  ASSERT_TRUE(anchors.has_value());
  // Ten coefficients reach degree 9, which contains the cubic, so the twenty anchors are met up to
  // rounding.
  const auto model = fitted_chebyshev_from_anchors("echidna-background", {20.0, 125.5}, anchors->first,
                                                   anchors->second, 10);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  const auto& chebyshev = std::get<workflows::ChebyshevBackground>(model->record());
  EXPECT_EQ(chebyshev.background_id(), "echidna-background");
  EXPECT_EQ(chebyshev.domain_deg(), (std::array<double, 2>{20.0, 125.5}));

  // numpy.polynomial.chebyshev.chebfit(t, y, 9) of the same anchors, t the
  // domain mapped onto [−1, 1]; the terms above the cubic are rounding.
  const std::vector<double> numpy = {132.1765917968751, 32.985028320312516, 10.104180078125033, -5.504256445312527,
                                     0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // The third-degree term can be checked by hand: the half width is 52.75, and −1.5e-4 · 52.75³ /
  // 4 ≈ −5.504256, since T3 starts with 4t³.
  ASSERT_EQ(chebyshev.coefficients().size(), numpy.size());
  for (std::size_t j = 0; j < numpy.size(); ++j) EXPECT_NEAR(chebyshev.coefficients()[j], numpy[j], 1e-11) << j;

  const auto values = model->calculate(x);
  ASSERT_TRUE(values.has_value());
  // All 400 points are compared, not just the anchors, so a curve that strays between them is
  // caught. y stays above 100 here, which makes a relative tolerance usable.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR((*values)[i], y[i], 1e-12 * std::abs(y[i])) << x[i];
}

TEST(FittedChebyshevFromAnchors, ReportsTheFirstFailingStep) {
  const std::vector<double> x = sample_grid(9, 20.0, 100.0);
  const std::vector<double> y(9, 5.0);
  // Nine anchors cannot determine ten coefficients.
  const auto too_few = fitted_chebyshev_from_anchors("b", {20.0, 100.0}, x, y, 10);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().message(), kSolveFailed);

  const auto unequal = fitted_chebyshev_from_anchors("b", {20.0, 100.0}, x, std::span(y).first(8), 3);
  ASSERT_FALSE(unequal.has_value());
  EXPECT_EQ(unequal.error().message(), kSolveFailed);

  // The constructor's own message, not the solve's (even with too few anchors).
  const auto flat = workflows::ChebyshevBackground::create("b", std::vector<double>(10, 0.0), {50.0, 50.0});
  ASSERT_FALSE(flat.has_value());
  const auto equal_ends = fitted_chebyshev_from_anchors("b", {50.0, 50.0}, x, y, 10);
  ASSERT_FALSE(equal_ends.has_value());
  EXPECT_EQ(equal_ends.error().message(), flat.error().message());
  // If both messages were the same text, the comparison above would not show which step had
  // failed.
  EXPECT_NE(equal_ends.error().message(), kSolveFailed);

  // An anchor outside the domain fails in the basis.
  const auto outside = fitted_chebyshev_from_anchors("b", {30.0, 100.0}, x, y, 3);
  // The first anchor, 20, maps to (20 − 65) / 35 ≈ −1.29, below −1.
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().message(), kSolveFailed);

  std::vector<double> not_finite = y;
  // The positions stay finite and inside the domain, so the basis is built and the bad value is
  // left for the solve to report.
  not_finite[4] = std::nan("");
  const auto failed_solve = fitted_chebyshev_from_anchors("b", {20.0, 100.0}, x, not_finite, 3);
  ASSERT_FALSE(failed_solve.has_value());
  EXPECT_EQ(failed_solve.error().message(), kSolveFailed);
}

}  // namespace
}  // namespace velkarinth::validation
