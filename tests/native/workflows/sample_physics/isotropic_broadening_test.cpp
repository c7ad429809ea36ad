/*
 * Checks the peak widths that crystallite size and microstrain add to reflections at given 2θ
 * positions in degrees. The models return widths together with their slopes by position and by the
 * single model parameter, and the tests pull these arrays out by quantity. Values are compared
 * with worked numbers and closed forms, and slopes with central differences obtained by evaluating
 * the model again at shifted inputs. Rejected input is examined on the returned error directly,
 * without passing through must. The last tests cover width_result, which packs ready-made arrays
 * into the same kind of result and refuses inconsistent ones.
 */
#include "workflows/sample_physics/isotropic_broadening.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sample_physics_test_support.hpp"

namespace velkarinth::workflows::sample_physics {
namespace {

using testing::column_of;
using testing::expect_central_differences;
using testing::position_derivatives_of;
using testing::Quantity;
using testing::values_of;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Must stay defined before kAboveZero, which is copied from it during static initialisation. The
// zero has to remain the first and only one, because kAboveZero drops just the first element.
const std::vector<double> kPositions = {0.0, 5.0, 30.0, 60.0, 120.0, 170.0};

// The message is evaluated only when the check fails, since a successful result has no error to
// read. The result is taken by value, so its content can be moved out to the caller.
EvaluatedSamplePhysics must(std::expected<EvaluatedSamplePhysics, SamplePhysicsError> result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

// Widths linear in tanθ turn negative below 2θ = 0: their differences start above it.
const std::vector<double> kAboveZero(kPositions.begin() + 1, kPositions.end());

// Moving the whole list by one amount differentiates all reflections with a single pair of
// evaluations, as each width depends on its own position alone.
std::vector<double> shifted(double by, const std::vector<double>& from = kPositions) {
  std::vector<double> out = from;
  for (double& x : out) x += by;
  return out;
}

// Size and strain change the shape of a peak, not its strength: the multiplier must be exactly 1
// and its slopes exactly 0. Column 0 is enough because these results carry one parameter.
void expect_intensity_untouched(const EvaluatedSamplePhysics& e) {
  for (double f : values_of(e, Quantity::IntensityMultiplier)) EXPECT_EQ(f, 1.0);
  for (double d : position_derivatives_of(e, Quantity::IntensityMultiplier)) EXPECT_EQ(d, 0.0);
  for (double d : column_of(e, Quantity::IntensityMultiplier, 0)) EXPECT_EQ(d, 0.0);
}

TEST(IsotropicSize, ScherrerWidthAtCopperWavelength) {
  const std::vector<double> at = {30.0};
  const auto e = must(size(at, 50.0, 0.9, 1.5406));
  EXPECT_EQ(e.parameter_names, std::vector<std::string>{"isotropic_size.crystallite_size_nm"});
  // With θ = 15° the width is 0.9·57.29578·1.5406/(10·50·cos 15°) = 0.158886/0.965926 = 0.164491
  // degrees. The 10 turns nanometres into ångströms. The slope by position is
  // width·tanθ/2·(π/180), and the slope by size is −width/50 = −3.28981e-3.
  EXPECT_NEAR(values_of(e, Quantity::LorentzianFwhm)[0], 0.164491, 5e-7);
  EXPECT_NEAR(position_derivatives_of(e, Quantity::LorentzianFwhm)[0], 3.84628e-4, 5e-10);
  EXPECT_NEAR(column_of(e, Quantity::LorentzianFwhm, 0)[0], -3.28981e-3, 5e-9);
  EXPECT_EQ(values_of(e, Quantity::GaussianVariance)[0], 0.0);
  expect_intensity_untouched(e);
}

TEST(IsotropicSize, ScalesInverselyWithSizeAndMatchesCentralDifferences) {
  const auto base = must(size(kPositions, 40.0, 0.94, 1.5406));
  const auto doubled = must(size(kPositions, 80.0, 0.94, 1.5406));
  const auto widths = values_of(base, Quantity::LorentzianFwhm);
  // At 2θ = 0 the width is C = K·(180/π)·λ/(10·D) and does not move with 2θ.
  EXPECT_DOUBLE_EQ(widths[0], 0.94 * 57.29577951308232 * 1.5406 / 400.0);
  // The width goes with 1/cosθ, whose slope contains tanθ and so vanishes at zero angle.
  EXPECT_EQ(position_derivatives_of(base, Quantity::LorentzianFwhm)[0], 0.0);
  for (std::size_t i = 0; i < kPositions.size(); ++i) {
    EXPECT_DOUBLE_EQ(values_of(doubled, Quantity::LorentzianFwhm)[i], widths[i] / 2.0);
    EXPECT_DOUBLE_EQ(position_derivatives_of(doubled, Quantity::LorentzianFwhm)[i],
                     position_derivatives_of(base, Quantity::LorentzianFwhm)[i] / 2.0);
    // A width proportional to 1/D has the slope −width/D, here with D = 40.
    EXPECT_DOUBLE_EQ(column_of(base, Quantity::LorentzianFwhm, 0)[i], -widths[i] / 40.0);
  }
  expect_central_differences("size", Quantity::LorentzianFwhm, column_of(base, Quantity::LorentzianFwhm, 0),
                             [](double h) { return must(size(kPositions, 40.0 + h, 0.94, 1.5406)); }, 1e-4);
  const auto above = must(size(kAboveZero, 40.0, 0.94, 1.5406));
  expect_central_differences("size position", Quantity::LorentzianFwhm,
                             position_derivatives_of(above, Quantity::LorentzianFwhm),
                             [](double h) { return must(size(shifted(h, kAboveZero), 40.0, 0.94, 1.5406)); }, 1e-5);
}

TEST(IsotropicSize, InfiniteCrystalliteDoesNotBroadenButBadNumbersAreInvalid) {
  // An infinite size is valid input and means no size broadening, so widths and slopes must be
  // plain zeros; a product such as 0·∞ would leave NaN instead.
  const auto infinite = must(size(kPositions, kInf, 0.9, 1.5406));
  for (double w : values_of(infinite, Quantity::LorentzianFwhm)) EXPECT_EQ(w, 0.0);
  for (double d : position_derivatives_of(infinite, Quantity::LorentzianFwhm)) EXPECT_EQ(d, 0.0);
  for (double d : column_of(infinite, Quantity::LorentzianFwhm, 0)) EXPECT_EQ(d, 0.0);
  // Size must be above zero and a number; the shape factor must be above zero and finite. Infinity
  // is therefore accepted for the first value of a pair but refused for the second.
  for (const auto& [d, k] : {std::pair{0.0, 0.9}, std::pair{std::nan(""), 0.9}, std::pair{-5.0, 0.9},
                             std::pair{50.0, 0.0}, std::pair{50.0, kInf}}) {
    const auto failed = size(kPositions, d, k, 1.5406);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "native sample-physics model is invalid");
  }
}

TEST(IsotropicMicrostrain, GaussianVarianceOfAnRmsStrain) {
  const std::vector<double> at = {60.0};
  const auto e = must(microstrain(at, 1e-3));
  EXPECT_EQ(e.parameter_names, std::vector<std::string>{"isotropic_microstrain.rms"});
  // At θ = 30° and ε = 1e-3, σ is 2e-3·0.57735·57.29578 = 0.06616 degrees, and its square is
  // 4.377e-3.
  EXPECT_NEAR(values_of(e, Quantity::GaussianVariance)[0], 4.377075e-3, 5e-10);
  EXPECT_NEAR(position_derivatives_of(e, Quantity::GaussianVariance)[0], 1.764252e-4, 5e-11);
  // σ₂θ = 2ε·tanθ radians, so the variance is (2ε·tanθ·180/π)².
  const double sigma_deg = 2.0 * 1e-3 * std::tan(M_PI / 6.0) * 180.0 / M_PI;
  EXPECT_NEAR(values_of(e, Quantity::GaussianVariance)[0], sigma_deg * sigma_deg, 1e-15);
  EXPECT_EQ(values_of(e, Quantity::LorentzianFwhm)[0], 0.0);
  expect_intensity_untouched(e);

  // The variance is ε² times a factor of the angle, so doubling ε multiplies the value by 4 and
  // the slope by ε, which is linear, by 2.
  const auto base = must(microstrain(kPositions, 2e-3));
  const auto doubled = must(microstrain(kPositions, 4e-3));
  for (std::size_t i = 0; i < kPositions.size(); ++i) {
    EXPECT_DOUBLE_EQ(values_of(doubled, Quantity::GaussianVariance)[i], 4.0 * values_of(base, Quantity::GaussianVariance)[i]);
    EXPECT_DOUBLE_EQ(column_of(doubled, Quantity::GaussianVariance, 0)[i],
                     2.0 * column_of(base, Quantity::GaussianVariance, 0)[i]);
  }
  expect_central_differences("rms", Quantity::GaussianVariance, column_of(base, Quantity::GaussianVariance, 0),
                             [](double h) { return must(microstrain(kPositions, 2e-3 + h)); }, 1e-7);
  // The variance follows tan²θ and stays non-negative just below 2θ = 0, so the zero position can
  // take part here, unlike in the linear-width test.
  expect_central_differences("rms position", Quantity::GaussianVariance,
                             position_derivatives_of(base, Quantity::GaussianVariance),
                             [](double h) { return must(microstrain(shifted(h), 2e-3)); }, 1e-5);
}

TEST(IsotropicLorentzianMicrostrain, WidthIsLinearInTheStrain) {
  const std::vector<double> at = {60.0};
  const auto e = must(lorentzian_microstrain(at, 1e-3));
  EXPECT_EQ(e.parameter_names, std::vector<std::string>{"isotropic_lorentzian_microstrain.fraction"});
  // The width is (180/π)·ε·tanθ = 0.0572958·0.57735 = 0.0330797 degrees. Its slope by 2θ in
  // degrees is ε/(2cos²θ) = 5e-4/0.75 = 6.6667e-4, as the degree factors cancel.
  EXPECT_NEAR(values_of(e, Quantity::LorentzianFwhm)[0], 0.0330797, 5e-8);
  EXPECT_NEAR(position_derivatives_of(e, Quantity::LorentzianFwhm)[0], 6.666667e-4, 5e-11);
  EXPECT_EQ(values_of(e, Quantity::GaussianVariance)[0], 0.0);
  expect_intensity_untouched(e);

  const auto base = must(lorentzian_microstrain(kPositions, 3e-3));
  for (std::size_t i = 0; i < kPositions.size(); ++i) {
    EXPECT_DOUBLE_EQ(column_of(base, Quantity::LorentzianFwhm, 0)[i], values_of(base, Quantity::LorentzianFwhm)[i] / 3e-3);
  }
  const auto above = must(lorentzian_microstrain(kAboveZero, 3e-3));
  expect_central_differences("lorentzian position", Quantity::LorentzianFwhm,
                             position_derivatives_of(above, Quantity::LorentzianFwhm),
                             [](double h) { return must(lorentzian_microstrain(shifted(h, kAboveZero), 3e-3)); }, 1e-5);
}

TEST(IsotropicMicrostrain, ZeroStrainAndZeroAngleGiveNoWidthAndNegativeStrainIsInvalid) {
  using Evaluate = std::expected<EvaluatedSamplePhysics, SamplePhysicsError> (*)(std::span<const double>, double);
  // Both models share one signature, so a function pointer sends them through the same checks.
  for (Evaluate evaluate : {Evaluate{microstrain}, Evaluate{lorentzian_microstrain}}) {
    const auto zero = must(evaluate(kPositions, 0.0));
    const auto at_zero = must(evaluate(std::vector<double>{0.0}, 5e-3));
    for (Quantity q : {Quantity::GaussianVariance, Quantity::LorentzianFwhm}) {
      for (double v : values_of(zero, q)) EXPECT_EQ(v, 0.0);
      EXPECT_EQ(values_of(at_zero, q)[0], 0.0);
      // The slope by ε also carries tanθ, so at zero angle it vanishes even though the strain is
      // not zero.
      EXPECT_EQ(column_of(at_zero, q, 0)[0], 0.0);
    }
    // The sign has to be checked on the strain itself: squaring would hide it in the Gaussian
    // variance, which would come out positive.
    const auto negative = evaluate(kPositions, -1e-6);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "native sample-physics model is invalid");
  }
  // The variance's derivative by ε vanishes with ε; the linear width's does not.
  const auto gaussian = must(microstrain(kPositions, 0.0));
  const auto lorentzian = must(lorentzian_microstrain(kPositions, 0.0));
  for (std::size_t i = 0; i < kPositions.size(); ++i) {
    EXPECT_EQ(column_of(gaussian, Quantity::GaussianVariance, 0)[i], 0.0);
    EXPECT_DOUBLE_EQ(column_of(lorentzian, Quantity::LorentzianFwhm, 0)[i],
                     std::tan(kPositions[i] * M_PI / 360.0) * 180.0 / M_PI);
  }
  // d((180/π)·ε·tanθ)/d(2θ in degrees) is ε/2 at θ = 0; the variance's slope is 0.
  EXPECT_EQ(position_derivatives_of(must(lorentzian_microstrain(std::vector<double>{0.0}, 5e-3)),
                                    Quantity::LorentzianFwhm)[0],
            2.5e-3);
  EXPECT_EQ(position_derivatives_of(must(microstrain(std::vector<double>{0.0}, 5e-3)), Quantity::GaussianVariance)[0],
            0.0);
}

TEST(WidthResult, PacksOneWidthColumnAndPassesRejectionsOn) {
  // The first list holds Gaussian variances, the second Lorentzian widths, and the last the slopes
  // of the Lorentzian width by the named parameter, which is why 7 and 8 come back in that array.
  const auto packed = must(width_result({0.1, 0.2}, {0.0, 0.3}, {1.0, 2.0}, {3.0, 4.0}, "custom", {5.0, 6.0}, {7.0, 8.0}));
  EXPECT_EQ(packed.parameter_names, std::vector<std::string>{"custom"});
  EXPECT_EQ(packed.contributions.parameter_count(), 1u);
  EXPECT_EQ(packed.contributions.arrays().d_lorentzian_fwhm_d_parameters, (std::vector<double>{7.0, 8.0}));
  expect_intensity_untouched(packed);

  // Each rejected call differs from the valid one in a single list, so the message must name that
  // list. Here the second variance is negative, hence reflection 1, counted from zero.
  const auto negative = width_result({0.1, -0.2}, {0.0, 0.3}, {1.0, 2.0}, {3.0, 4.0}, "custom", {5.0, 6.0}, {7.0, 8.0});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), SamplePhysicsError::Kind::Contributions);
  EXPECT_EQ(negative.error().message(), "reflection 1 has an invalid gaussian_variance_deg2 contribution");
  const auto short_list = width_result({0.1, 0.2}, {0.0}, {1.0, 2.0}, {3.0, 4.0}, "custom", {5.0, 6.0}, {7.0, 8.0});
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().message(), "lorentzian_fwhm_deg has an inconsistent length");
  // Derivatives may have either sign but must be finite; infinity in the first place is reported
  // as parameter 0, reflection 0.
  const auto infinite = width_result({0.1, 0.2}, {0.0, 0.3}, {1.0, 2.0}, {3.0, 4.0}, "custom", {5.0, 6.0}, {kInf, 8.0});
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().message(),
            "provider parameter 0, reflection 0 has an invalid d_lorentzian_fwhm_d_parameters derivative");
}

TEST(IsotropicSize, OverflowingWidthIsRefusedByTheRecord) {
  // The smallest positive double, about 4.9e-324, passes the test for a size above zero, but
  // dividing by it gives a width near 1e324, beyond the double range. The refusal therefore names
  // the width contribution and not the model.
  const auto huge = size(std::vector<double>{30.0}, std::numeric_limits<double>::denorm_min(), 0.9, 1.5406);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "reflection 0 has an invalid lorentzian_fwhm_deg contribution");
}

}  // namespace
}  // namespace velkarinth::workflows::sample_physics
