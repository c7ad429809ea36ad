/*
 * Exercises a Chebyshev background over a time-of-flight domain: the rules for building it, its
 * basis matrix, its values, and the linear refit of its coefficients by refine_background. Grid
 * points are mapped from the domain to x between −1 and 1, one basis row per point and one column
 * per coefficient, and a calculated value is the row times the coefficients. The refit fits that
 * basis to the observations minus the fixed background and the peak profile. Several tests break
 * two rules at once to pin down which error is reported first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

// Also the answer when a record's public fields were spoiled after construction, since basis
// checks the record again.
constexpr const char* kInvalid = "invalid TOF Chebyshev background coefficients or domain";
constexpr const char* kGrid = "TOF Chebyshev background grid must be finite and increasing";
constexpr const char* kOutside = "TOF grid extends outside the Chebyshev background domain";

TEST(TofChebyshevBackground, RecordRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(TofChebyshevBackground::create("b", {}, {0.0, 1.0}).error().message(), kInvalid);
  EXPECT_EQ(TofChebyshevBackground::create("b", {inf}, {0.0, 1.0}).error().message(), kInvalid);
  EXPECT_EQ(TofChebyshevBackground::create("b", {1.0}, {nan, 1.0}).error().message(), kInvalid);
  // A domain of zero width would put a zero divisor into the mapping to x.
  EXPECT_EQ(TofChebyshevBackground::create("b", {1.0}, {1.0, 1.0}).error().message(), kInvalid);
  // An empty identifier is accepted; the rules concern coefficients and domain.
  const auto b = value_of(TofChebyshevBackground::create("", {1.0, 2.0}, {0.0, 1.0}));
  EXPECT_EQ(b.with_coefficients({1.0, nan}).error().message(), kInvalid);
  // The number of coefficients is fixed for the life of a record, so replacement can change values
  // but not the order of the series.
  EXPECT_EQ(b.with_coefficients({1.0, 2.0, 3.0}).error().message(),
            "TOF Chebyshev background coefficient length mismatch");
  const auto replaced = value_of(b.with_coefficients({4.0, 5.0}));
  EXPECT_EQ(replaced.coefficients, (std::vector<double>{4.0, 5.0}));
  EXPECT_EQ(replaced.domain_us, b.domain_us);
}

TEST(TofChebyshevBackground, DomainToleranceAtTheUpperEnd) {
  const auto b = value_of(TofChebyshevBackground::create("b", {0.0, 1.0}, {1000.0, 20000.0}));
  // tol = 20000 · 2⁻⁴⁶ = 2.842170943e-10 µs.
  EXPECT_DOUBLE_EQ(20000.0 * std::ldexp(1.0, -46), 2.842170943040401e-10);
  // With two coefficients, column 1 is T₁ = x itself, so the test reads the mapped coordinate
  // directly. The overshoot of 1e-10 µs over a domain of 19000 µs moves x by about 2e-10/19000 ≈
  // 1e-14, and the expected value above 1 shows that x is not clamped.
  const auto inside = value_of(b.basis(std::vector<double>{1000.0, 20000.0 + 1e-10}));
  EXPECT_EQ(inside(0, 1), -1.0);
  EXPECT_EQ(inside(1, 1), 1.0000000000000102);
  // 1e-9 µs is over three times the tolerance of 2.8e-10 µs.
  EXPECT_EQ(b.basis(std::vector<double>{1000.0, 20000.0 + 1e-9}).error().message(), kOutside);
  EXPECT_EQ(b.basis(std::vector<double>{1000.0 - 1e-9, 2000.0}).error().message(), kOutside);
}

TEST(TofChebyshevBackground, GridRules) {
  const auto b = value_of(TofChebyshevBackground::create("b", {1.0}, {0.0, 10.0}));
  EXPECT_EQ(b.basis(std::vector<double>{}).error().message(), kGrid);
  // Equal neighbours are refused as well: the grid must increase strictly.
  EXPECT_EQ(b.basis(std::vector<double>{1.0, 2.0, 2.0}).error().message(), kGrid);
  // Finiteness is tested over the whole grid before order or domain.
  EXPECT_EQ(b.basis(std::vector<double>{50.0, 1.0, std::numeric_limits<double>::infinity()}).error().message(), kGrid);
  // The fields are public, so a valid record can be emptied afterwards. Both the record and the
  // grid are bad here, and the record's message comes first.
  TofChebyshevBackground broken = b;
  broken.coefficients.clear();
  EXPECT_EQ(broken.basis(std::vector<double>{}).error().message(), kInvalid);
}

// numpy.polynomial.chebyshev.chebvander(x, 5) (printed with repr by NumPy
// 2.4) at x = ((t − 0)·2)/(20 − 0) − 1 computed in float64 for the grid below.
TEST(TofChebyshevBackground, BasisEqualsNumpyChebvander) {
  // Rows follow T₀ = 1, T₁ = x, Tₖ = 2x·Tₖ₋₁ − Tₖ₋₂. For t = 4, x = 8/20 − 1 = −0.6, so T₂ = 0.72
  // − 1 = −0.28 and T₃ = 0.336 + 0.6 = 0.936. The comparison is exact, so reordering the
  // arithmetic in the mapping or the recurrence can break it through rounding alone.
  const std::vector<std::array<double, 6>> chebvander = {
      {1.0, -1.0, 1.0, -1.0, 1.0, -1.0},
      {1.0, -0.6, -0.28, 0.9359999999999999, -0.8432, 0.07583999999999991},
      {1.0, -0.30000000000000004, -0.82, 0.792, 0.3447999999999999, -0.99888},
      {1.0, 0.0, -1.0, -0.0, 1.0, 0.0},
      {1.0, 0.30000000000000004, -0.82, -0.792, 0.3447999999999999, 0.99888},
      {1.0, 0.6000000000000001, -0.2799999999999998, -0.9359999999999999, -0.8432000000000004, -0.07584000000000057},
      {1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
  };
  const std::vector<double> grid = {0.0, 4.0, 7.0, 10.0, 13.0, 16.0, 20.0};
  // The basis depends on how many coefficients there are and not on their values, so zeros serve.
  const auto b = value_of(TofChebyshevBackground::create("b", std::vector<double>(6, 0.0), {0.0, 20.0}));
  const auto basis = value_of(b.basis(grid));
  ASSERT_EQ(basis.rows, 7u);
  ASSERT_EQ(basis.columns, 6u);
  for (std::size_t i = 0; i < 7; ++i) {
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(basis(i, k), chebvander[i][k]) << i << "," << k;
  }
  // Values: Σ_k c_k T_k, against the same table.
  const auto series = value_of(b.with_coefficients({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  const auto values = value_of(series.calculate(grid));
  for (std::size_t i = 0; i < 7; ++i) {
    double expected = 0.0;
    // The coefficients are 1 to 6, hence k + 1. At t = 20 each polynomial is 1 and the sum is 21.
    for (std::size_t k = 0; k < 6; ++k) expected += (k + 1.0) * chebvander[i][k];
    // A tolerance replaces exact equality because the order of summation may round differently.
    EXPECT_NEAR(values[i], expected, 1e-14);
  }
  TofChebyshevBasis wrong = basis;
  // Five columns no longer match six coefficients. The second case keeps rows and columns right
  // but stores 41 values where 7 × 6 = 42 are needed, so both the shape and the storage are
  // covered.
  wrong.columns = 5;
  EXPECT_EQ(series.calculate_from_basis(wrong).error().message(), "TOF Chebyshev background basis shape mismatch");
  wrong = basis;
  wrong.values.pop_back();
  EXPECT_EQ(series.calculate_from_basis(wrong).error().message(), "TOF Chebyshev background basis shape mismatch");
}

// Five points whose observations, less fixed background and profile, leave 8.5, 10, 7, 9 and 15.
// The refits below are worked out from these remainders.
struct RefitFixture {
  std::vector<double> grid = {0.0, 1.0, 2.0, 3.0, 4.0};
  std::vector<double> observed = {10.0, 14.0, 9.0, 12.0, 20.0};
  std::vector<double> sigma = {1.0, 2.0, 0.5, 1.0, 4.0};
  std::vector<double> fixed = {1.0, 1.0, 2.0, 2.0, 3.0};
  std::vector<double> profile = {0.5, 3.0, 0.0, 1.0, 2.0};

  TofLeBailInput input(std::optional<model::PatternMask> mask = std::nullopt) const {
    auto pattern = value_of(model::TofPatternRecord::create(grid, observed, sigma, std::move(mask), fixed));
    // One reflection far from the grid's peaks is enough for a valid input.
    return value_of(TofLeBailInput::create(std::move(pattern), small_instrument(), {phase("p", {0.002}, {1.0})}));
  }
};

TEST(TofChebyshevBackground, OneCoefficientRefitIsTheWeightedMean) {
  const RefitFixture f;
  // The start value 123 must leave no trace: the problem is linear, so the solution does not
  // depend on it.
  const auto b = std::optional(value_of(TofChebyshevBackground::create("b", {123.0}, {0.0, 4.0})));
  for (bool weighted : {true, false}) {
    const auto refitted = value_of(refine_background(f.input(), f.profile, b, options(1, 1, weighted)));
    double numerator = 0.0;
    double denominator = 0.0;
    for (std::size_t i = 0; i < 5; ++i) {
      // Weights are 1/σ², or 1 when uncertainties are ignored. The weighted result is
      // 48.9375/6.3125 ≈ 7.7525 and the plain mean 49.5/5 = 9.9, far enough apart to show which
      // was used.
      const double w = weighted ? 1.0 / (f.sigma[i] * f.sigma[i]) : 1.0;
      numerator += w * (f.observed[i] - f.fixed[i] - f.profile[i]);
      denominator += w;
    }
    ASSERT_TRUE(refitted);
    EXPECT_NEAR(refitted->coefficients[0], numerator / denominator, 1e-13) << weighted;
    EXPECT_EQ(refitted->background_id, "b");
  }
  // Masked points take no part.
  const auto masked = value_of(refine_background(f.input(model::PatternMask{1, 0, 1, 0, 0}), f.profile, b,
                                                 options(1, 1, false)));
  // A mask entry of 1 includes a point. Points 0 and 2 remain, giving (8.5 + 7)/2 = 7.75.
  EXPECT_NEAR(masked->coefficients[0], ((10.0 - 1.0 - 0.5) + (9.0 - 2.0 - 0.0)) / 2.0, 1e-13);
}

TEST(TofChebyshevBackground, RefitRecoversAnExactSeries) {
  std::vector<double> grid;
  for (int i = 0; i <= 200; ++i) grid.push_back(1000.0 + 10.0 * i);
  const auto truth = value_of(TofChebyshevBackground::create("b", {20.0, -5.0, 2.0, 1.0}, {1000.0, 3000.0}));
  const auto values = value_of(truth.calculate(grid));
  std::vector<double> profile(grid.size());
  std::vector<double> observed(grid.size());
  std::vector<double> sigma(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    profile[i] = 3.0 * std::exp(-0.5 * std::pow((grid[i] - 2000.0) / 30.0, 2));
    // Built from the three parts the refit separates, without noise. An exact series therefore
    // comes back whatever the weights, although sigma runs from 1 to 3.
    observed[i] = values[i] + profile[i] + 7.0;
    sigma[i] = 1.0 + 0.01 * i;
  }
  auto pattern = value_of(model::TofPatternRecord::create(grid, observed, sigma, std::nullopt,
                                                          std::vector<double>(grid.size(), 7.0)));
  const auto input = value_of(TofLeBailInput::create(std::move(pattern), small_instrument(), {phase("p", {1.5}, {1.0})}));
  const auto start = std::optional(value_of(truth.with_coefficients({0.0, 0.0, 0.0, 0.0})));
  const auto refitted = value_of(refine_background(input, profile, start, options(1)));
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(refitted->coefficients[k], truth.coefficients[k], 1e-11);
}

TEST(TofChebyshevBackground, RefitErrorsInOrder) {
  const RefitFixture f;
  const auto b = std::optional(value_of(TofChebyshevBackground::create("b", {1.0, 1.0}, {0.0, 4.0})));
  // No background: nothing, even when the observations are gone.
  TofLeBailInput unobserved = f.input();
  // The pattern is swapped after construction because TofLeBailInput::create refuses one without
  // observations.
  unobserved.pattern = value_of(model::TofPatternRecord::create(f.grid));
  EXPECT_FALSE(value_of(refine_background(unobserved, f.profile, std::nullopt, options(1))));
  EXPECT_EQ(refine_background(unobserved, f.profile, b, options(1)).error().message(),
            "observed_y is required for TOF Le Bail extraction");
  // Missing observations win over a basis error.
  const auto outside = std::optional(value_of(TofChebyshevBackground::create("b", {1.0}, {1.0, 4.0})));
  EXPECT_EQ(refine_background(unobserved, f.profile, outside, options(1)).error().message(),
            "observed_y is required for TOF Le Bail extraction");
  // The domain starts at 1 but the grid at 0. With observations present, this basis error is now
  // the one reported.
  EXPECT_EQ(refine_background(f.input(), f.profile, outside, options(1)).error().message(), kOutside);
  EXPECT_EQ(refine_background(f.input(), std::vector<double>(4, 0.0), b, options(1)).error().message(),
            "TOF Chebyshev background basis shape mismatch");
  // As many included points as coefficients is enough; one fewer is not.
  EXPECT_TRUE(refine_background(f.input(model::PatternMask{0, 1, 0, 1, 0}), f.profile, b, options(1)));
  // One included point cannot determine two coefficients.
  EXPECT_EQ(refine_background(f.input(model::PatternMask{0, 1, 0, 0, 0}), f.profile, b, options(1)).error().message(),
            "TOF Chebyshev refinement has fewer included observations than coefficients");
}

TEST(TofChebyshevBackground, SingularValuesAtTheAbsoluteCutoffAreDropped) {
  // One coefficient, every σ equal: the design is one column of 1/σ whose
  // singular value √5/σ decides. σ = 1e13 gives 2.2e-13 ≤ 1e-12: the
  // coefficient is silenced (the minimum-norm solution); σ = 1e11 gives the
  // weighted mean.
  const RefitFixture f;
  const auto b = std::optional(value_of(TofChebyshevBackground::create("b", {123.0}, {0.0, 4.0})));
  // With a single singular value, a cutoff relative to the largest could never drop it, so this
  // pair shows that the limit is absolute. At σ = 1e11 the value is 2.2e-11, above 1e-12, and is
  // kept.
  for (double sigma : {1e13, 1e11}) {
    auto pattern = value_of(model::TofPatternRecord::create(f.grid, f.observed, std::vector<double>(5, sigma),
                                                            std::nullopt, f.fixed));
    const auto input = value_of(TofLeBailInput::create(std::move(pattern), small_instrument(), {phase("p", {0.002}, {1.0})}));
    const auto refitted = value_of(refine_background(input, f.profile, b, options(1)));
    const double mean = ((10.0 - 1.0 - 0.5) + (14.0 - 1.0 - 3.0) + (9.0 - 2.0) + (12.0 - 2.0 - 1.0) + (20.0 - 3.0 - 2.0)) / 5.0;
    // A dropped coefficient ends at 0 and not at its start value 123, so the solution is the
    // coefficient itself and not a correction to the old one. The mean is 9.9.
    EXPECT_NEAR(refitted->coefficients[0], sigma > 1e12 ? 0.0 : mean, 1e-12) << sigma;
  }
}

}  // namespace
}  // namespace velkarinth::workflows
