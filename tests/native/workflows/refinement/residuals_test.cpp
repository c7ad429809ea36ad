/*
 * Checks the residual statistics of a calculated curve against observed data, using numbers small
 * enough to work out by hand. The same calculation is reached in three ways, through a pattern
 * record, a TOF record and plain arrays, and they are expected to agree. Masked points keep their
 * residuals but drop out of the sums. Further tests cover refused input and cases where a
 * denominator or the degrees of freedom reach zero, which give infinity instead of an error.
 */
#include "workflows/refinement/residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Makes up an evenly spaced axis (10, 10.5, 11 and so on) as long as the observed data. Without
// observed data it has 3 points, which lets a test reach the missing-data error with a valid
// record. The result is unwrapped at once, so the arguments must form an acceptable record.
model::PatternRecord pattern(std::optional<std::vector<double>> observed, std::optional<std::vector<double>> sigma = {},
                             std::optional<model::PatternMask> mask = {}) {
  const std::size_t n = observed ? observed->size() : 3;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 10.0 + 0.5 * static_cast<double>(i);
  return model::PatternRecord::create(std::move(x), std::move(observed), std::move(sigma), std::move(mask)).value();
}

// obs (10, 20, 30), calc (11, 18, 30), σ (1, 2, 1), one parameter; by hand:
// Rp = 3/60; weighted χ² = 1 + 1 = 2 over Σ(o/σ)² = 100 + 100 + 900; unweighted
// χ² = 1 + 4 = 5 over Σo² = 1400; with the middle point masked χ² = 1 over 1000.
TEST(Residuals, WorkedExample) {
  const std::vector<double> calc = {11.0, 18.0, 30.0};
  const auto weighted = evaluate_residuals(pattern(std::vector{10.0, 20.0, 30.0}, std::vector{1.0, 2.0, 1.0}), calc, 1, true);
  ASSERT_TRUE(weighted);
  EXPECT_EQ(weighted->included, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(weighted->residual, (std::vector<double>{1.0, -2.0, 0.0}));
  // Residuals are calculated minus observed, divided by σ: the middle point gives (18 - 20) / 2 =
  // -1.
  EXPECT_EQ(weighted->weighted_residual, (std::vector<double>{1.0, -1.0, 0.0}));
  EXPECT_DOUBLE_EQ(weighted->rp, 0.05);
  // The square root of 2/1100. It is irrational, hence the tolerance, while the sums of small
  // whole numbers are compared exactly.
  EXPECT_NEAR(weighted->rwp, 0.0426401433, 1e-10);
  EXPECT_EQ(weighted->chi_square, 2.0);
  // Three points less one parameter leave 2 degrees of freedom, so 2/2 = 1.
  EXPECT_EQ(weighted->reduced_chi_square, 1.0);

  const auto unweighted =
      evaluate_residuals(pattern(std::vector{10.0, 20.0, 30.0}, std::vector{1.0, 2.0, 1.0}), calc, 1, false);
  ASSERT_TRUE(unweighted);
  // With weighting switched off the σ values are ignored although the record has them.
  EXPECT_EQ(unweighted->weighted_residual, unweighted->residual);
  EXPECT_DOUBLE_EQ(unweighted->rp, 0.05);
  EXPECT_NEAR(unweighted->rwp, 0.0597614305, 1e-10);
  EXPECT_EQ(unweighted->chi_square, 5.0);
  // χ² is 5 over the same 2 degrees of freedom.
  EXPECT_EQ(unweighted->reduced_chi_square, 2.5);

  const auto masked = evaluate_residuals(
      pattern(std::vector{10.0, 20.0, 30.0}, std::vector{1.0, 2.0, 1.0}, model::PatternMask{1, 0, 1}), calc, 1, true);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->included, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(masked->residual.size(), 3u);  // the arrays keep every point
  // The included points leave 1 over 10 + 30, so 1/40.
  EXPECT_DOUBLE_EQ(masked->rp, 0.025);
  EXPECT_NEAR(masked->rwp, 0.0316227766, 1e-10);
  EXPECT_EQ(masked->chi_square, 1.0);
  // Degrees of freedom count included points: 2 - 1 = 1.
  EXPECT_EQ(masked->reduced_chi_square, 1.0);

  // The TOF record gives the same statistics.
  const auto tof_record = model::TofPatternRecord::create({1000.0, 1001.0, 1002.0}, std::vector{10.0, 20.0, 30.0},
                                                          std::vector{1.0, 2.0, 1.0}, model::PatternMask{1, 0, 1});
  const auto tof = evaluate_tof_residuals(tof_record.value(), calc, 1, true);
  ASSERT_TRUE(tof);
  EXPECT_EQ(*tof, *masked);
}

TEST(Residuals, Errors) {
  // The calculated curve has the matching 3 values, so the missing observed data is the one thing
  // wrong.
  const auto no_observed = evaluate_residuals(pattern(std::nullopt), std::vector{1.0, 2.0, 3.0}, 0, true);
  ASSERT_FALSE(no_observed);
  EXPECT_EQ(no_observed.error().message(), "observed_y is required for residual evaluation");

  const auto short_calc = evaluate_residuals(pattern(std::vector{1.0, 2.0, 3.0}), std::vector{1.0, 2.0}, 0, true);
  ASSERT_FALSE(short_calc);
  EXPECT_EQ(short_calc.error().message(), "calculated_y length 2 does not match pattern length 3");

  std::vector<double> calc(10, 1.0);
  // NaN sits at 7 and infinity at 3; the lowest index is reported, whichever kind of bad value it
  // holds.
  calc[7] = std::numeric_limits<double>::quiet_NaN();
  calc[3] = kInf;
  const auto non_finite = evaluate_residuals(pattern(std::vector<double>(10, 1.0)), calc, 0, true);
  ASSERT_FALSE(non_finite);
  EXPECT_EQ(non_finite.error().message(), "calculated_y contains a non-finite value at index 3");

  // The wrapped error must read exactly like this, with no prefix added.
  const auto wrapped = ResidualError::domain(model::DomainError::non_positive("uncertainty"));
  EXPECT_EQ(wrapped.message(), "uncertainty must contain positive values");
}

TEST(Residuals, VanishingDenominatorsAndWeights) {
  const std::vector<double> observed = {4.0, 8.0, 2.0, 6.0};
  const std::vector<double> calc = {5.0, 7.0, 2.5, 6.0};

  // Three parameters on four points leave one degree of freedom, so the zeros here come from a
  // perfect fit.
  const auto perfect = evaluate_residuals(pattern(observed), observed, 3, true);
  ASSERT_TRUE(perfect);
  EXPECT_EQ(perfect->rp, 0.0);
  EXPECT_EQ(perfect->rwp, 0.0);
  EXPECT_EQ(perfect->chi_square, 0.0);
  EXPECT_EQ(perfect->reduced_chi_square, 0.0);

  // With no point included both the sums and the degrees of freedom vanish. The ratios become
  // infinite, not NaN, even though χ² is 0, and the residuals are still filled in for all four
  // points.
  const auto all_masked = evaluate_residuals(pattern(observed, {}, model::PatternMask(4, 0)), calc, 0, true);
  ASSERT_TRUE(all_masked);
  EXPECT_EQ(all_masked->rp, kInf);
  EXPECT_EQ(all_masked->rwp, kInf);
  EXPECT_EQ(all_masked->chi_square, 0.0);
  EXPECT_EQ(all_masked->reduced_chi_square, kInf);
  EXPECT_EQ(all_masked->residual, (std::vector<double>{1.0, -1.0, 0.5, 0.0}));

  // Here the points do count, but the observed sums in the denominators are zero.
  const auto zero_observed = evaluate_residuals(pattern(std::vector<double>(4, 0.0)), calc, 0, false);
  EXPECT_EQ(zero_observed->rp, kInf);
  EXPECT_EQ(zero_observed->rwp, kInf);

  // weighted without σ is the unweighted evaluation.
  const auto no_sigma = evaluate_residuals(pattern(observed), calc, 1, true);
  EXPECT_EQ(*no_sigma, *evaluate_residuals(pattern(observed), calc, 1, false));
  EXPECT_EQ(no_sigma->weighted_residual, no_sigma->residual);

  // σ = 2 everywhere: χ² is a quarter of the plain sum of squares, Rwp unchanged.
  const auto twos = evaluate_residuals(pattern(observed, std::vector<double>(4, 2.0)), calc, 1, true);
  // The plain sum is 1 + 1 + 0.25 + 0 = 2.25, so χ² becomes 0.5625. Rwp stays the same because σ
  // scales its numerator and denominator alike.
  EXPECT_EQ(twos->chi_square, no_sigma->chi_square / 4.0);
  EXPECT_DOUBLE_EQ(twos->rwp, no_sigma->rwp);

  // Four parameters on four points leave no degree of freedom, which gives infinity; with three,
  // one remains and the reduced value equals χ² itself.
  EXPECT_EQ(evaluate_residuals(pattern(observed), calc, 4, true)->reduced_chi_square, kInf);
  EXPECT_EQ(evaluate_residuals(pattern(observed), calc, 3, true)->reduced_chi_square, no_sigma->chi_square);
}

TEST(Residuals, PlainArrays) {
  const std::vector<double> observed = {10.0, 20.0, 30.0};
  const std::vector<double> sigma = {1.0, 2.0, 1.0};
  const std::vector<std::uint8_t> mask = {1, 0, 1};
  const std::vector<double> calc = {11.0, 18.0, 30.0};
  // The same data as the masked worked example, without a record around it, so χ² is again 1.
  const auto arrays = evaluate_residual_arrays(3, std::span(observed), std::span(sigma), std::span(mask), calc, 1, true);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->chi_square, 1.0);
  EXPECT_EQ(evaluate_residual_arrays(3, std::nullopt, std::nullopt, std::nullopt, calc, 1, true).error().kind(),
            ResidualError::Kind::MissingObserved);
  // The stated length is 4 while both arrays hold 3 values; the message names the calculated one.
  EXPECT_EQ(evaluate_residual_arrays(4, std::span(observed), std::nullopt, std::nullopt, calc, 1, true).error().message(),
            "calculated_y length 3 does not match pattern length 4");
}

}  // namespace
}  // namespace velkarinth::workflows
