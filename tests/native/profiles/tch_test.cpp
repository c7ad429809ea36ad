/*
 * Checks the peak shape that blends a Gaussian and a Lorentzian width into one FWHM and one mixing
 * fraction η, then the accumulator that sums such peaks over a grid. The shape is compared with
 * its closed-form limits, tabulated Voigt values and central differences, so the accumulator tests
 * can use it as their own reference. A grid view and a peak batch view are created first and then
 * passed to the accumulator with a support measured in FWHMs. Several error cases carry two faults
 * at once, which fixes the order in which rules are applied.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "profiles/grid.hpp"
#include "profiles/tch_accumulation.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TchShape, PureGaussianAndPureLorentzian) {
  const auto gaussian = TchShape::from_component_fwhm(1.0, 0.0);
  ASSERT_TRUE(gaussian);
  EXPECT_EQ(gaussian->fwhm, 1.0);
  EXPECT_EQ(gaussian->eta, 0.0);
  EXPECT_DOUBLE_EQ(gaussian->d_fwhm_d_gaussian, 1.0);
  // 0.538538 is 2.69269 / 5. Near H_L = 0 the width is (H_G⁵ + 2.69269·H_G⁴·H_L)^(1/5), so its
  // slope in H_L is a fifth of the first mixed coefficient.
  EXPECT_DOUBLE_EQ(gaussian->d_fwhm_d_lorentzian, 0.538538);
  EXPECT_EQ(gaussian->d_eta_d_gaussian, 0.0);
  // Only the linear term of η in H_L/Γ survives here. The higher powers vanish at H_L = 0, and so
  // does the part that comes from the change of Γ.
  EXPECT_DOUBLE_EQ(gaussian->d_eta_d_lorentzian, 1.36603);

  const auto lorentzian = TchShape::from_component_fwhm(0.0, 2.0);
  ASSERT_TRUE(lorentzian);
  EXPECT_DOUBLE_EQ(lorentzian->fwhm, 2.0);
  // η is 1.36603 − 0.47719 + 0.11116, which is 1 in decimals but may miss it by a rounding error
  // in doubles, hence the tolerance.
  EXPECT_NEAR(lorentzian->eta, 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(lorentzian->d_fwhm_d_lorentzian, 1.0);

  // −0.0 < 0 is false, so a negative zero counts as an absent component and not as a negative
  // width.
  const auto negative_zero = TchShape::from_component_fwhm(-0.0, 1.0);
  ASSERT_TRUE(negative_zero);
  EXPECT_NEAR(negative_zero->eta, 1.0, 1e-15);
}

TEST(TchShape, ValidationOrderAndOverflow) {
  struct Case {
    double gaussian, lorentzian;
    TchError error;
    const char* message;
  };
  // NaN with −1 reports the non-finite Gaussian width, so finiteness comes before sign; −1 with −1
  // reports the Gaussian width first. The pair 0 and −0 passes both sign rules and fails only
  // because nothing is left to give a width.
  const Case cases[] = {
      {kNaN, -1.0, TchError::NonFiniteGaussianFwhm, "Gaussian FWHM must be finite"},
      {1.0, kInf, TchError::NonFiniteLorentzianFwhm, "Lorentzian FWHM must be finite"},
      {-1.0, -1.0, TchError::NegativeGaussianFwhm, "Gaussian FWHM must be non-negative"},
      {1.0, -1e-300, TchError::NegativeLorentzianFwhm, "Lorentzian FWHM must be non-negative"},
      {0.0, -0.0, TchError::ZeroComponentFwhms, "at least one component FWHM must be positive"},
      // Γ = 1.5e308 · (1 + 2.69269 + 2.42843 + 4.47163 + 0.07842 + 1)^0.2 ≈ 2.45e308.
      {1.5e308, 1.5e308, TchError::NonFiniteTotalFwhm, "transformed TCH width is outside finite range"},
  };
  for (const auto& c : cases) {
    const auto shape = TchShape::from_component_fwhm(c.gaussian, c.lorentzian);
    ASSERT_FALSE(shape) << c.message;
    EXPECT_EQ(shape.error(), c.error);
    EXPECT_EQ(message(shape.error()), c.message);
  }
  // 1e308 for both widths gives Γ ≈ 1.63e308, which is still finite.
  const auto large = TchShape::from_component_fwhm(1e308, 1e308);
  // For equal widths Γ is the width times 11.67117^0.2. The fifth power of 1e308 overflows a
  // double, so this passes only if the widths are scaled before they are raised.
  ASSERT_TRUE(large);
  EXPECT_NEAR(large->fwhm / 1e308, std::pow(11.67117, 0.2), 1e-12);
}

// Thompson, Cox & Hastings approximate the Voigt function to about 1 % of its
// peak height (1.2 % at worst here, for equal widths half a width out). Reference values from scipy.special.voigt_profile (SciPy
// 1.17) at offsets 0, 0.25, 0.5, 0.75, 1, 1.5, 2, 3 with σ = H_G/(2√(2 ln 2))
// and γ = H_L/2.
TEST(TchShape, ApproximatesTheVoigtFunction) {
  struct Case {
    double gaussian, lorentzian;
    double voigt[8];
  };
  const Case cases[] = {
      {1.0, 0.5, {0.6212212459218895, 0.5568982002893895, 0.405993635836607, 0.25024683405620457,
                  0.1401114006377521, 0.04747443488014268, 0.022950358853817795, 0.00935945727521685}},
      {1.0, 1.0, {0.4491109392515199, 0.41782800804831194, 0.33965603050953674, 0.24809872540005773,
                  0.17003035648315132, 0.07927451821996556, 0.04284364564773192, 0.01827629076820943}},
      {0.5, 1.0, {0.5570991653224101, 0.48471089343156976, 0.3381022524327355, 0.2148473069571277,
                  0.13816416174159749, 0.06685728186948793, 0.038598456231339826, 0.017454112788348554}},
      {1.0, 0.1, {0.8573083875080898, 0.7324159949541683, 0.4591682041435206, 0.21588262994039195,
                  0.08093371018486291, 0.011883590942852589, 0.00471961721944202, 0.001886568440132255}},
  };
  const double offsets[8] = {0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0};
  for (const auto& c : cases) {
    const auto shape = *TchShape::from_component_fwhm(c.gaussian, c.lorentzian);
    for (int i = 0; i < 8; ++i) {
      // The tolerance is a share of the peak height, not of the local value. For two unit widths
      // it is 0.0125 · 0.4491 ≈ 0.0056 at each offset, which is loose in the tail, where the
      // reference itself is only 0.018.
      EXPECT_NEAR(shape.evaluate(offsets[i]).value, c.voigt[i], 0.0125 * c.voigt[0])
          << c.gaussian << ", " << c.lorentzian << " at " << offsets[i];
      EXPECT_NEAR(shape.evaluate(-offsets[i]).value, c.voigt[i], 0.0125 * c.voigt[0]);
    }
  }
}

TEST(TchShape, DerivativesMatchCentralDifferences) {
  // The pair {0.2, 0.0} lies on the edge of the allowed Lorentzian range, where a step downwards
  // would be rejected as a negative width.
  const double widths[][2] = {{0.3, 0.1}, {0.1, 0.3}, {0.2, 0.0}, {0.05, 0.05}};
  for (const auto& w : widths) {
    const auto shape = *TchShape::from_component_fwhm(w[0], w[1]);
    const double h = 1e-7;
    auto at = [](double g, double l) { return *TchShape::from_component_fwhm(g, l); };
    const auto gp = at(w[0] + h, w[1]), gm = at(w[0] - h, w[1]);
    const auto lp = at(w[0], w[1] + h), lm = at(w[0], std::max(w[1] - h, 0.0));
    // At zero Lorentzian width the lower point is clamped to 0, so the two points are h apart and
    // not 2h. Such a one-sided difference has an error of order h instead of h², which is why the
    // Lorentzian tolerances below are wider in that case.
    const double lh = w[1] > 0 ? 2 * h : h;
    EXPECT_NEAR(shape.d_fwhm_d_gaussian, (gp.fwhm - gm.fwhm) / (2 * h), 1e-7);
    EXPECT_NEAR(shape.d_eta_d_gaussian, (gp.eta - gm.eta) / (2 * h), 1e-6);
    EXPECT_NEAR(shape.d_fwhm_d_lorentzian, (lp.fwhm - lm.fwhm) / lh, w[1] > 0 ? 1e-7 : 1e-5);
    EXPECT_NEAR(shape.d_eta_d_lorentzian, (lp.eta - lm.eta) / lh, w[1] > 0 ? 1e-5 : 1e-3);
    for (double d : {-0.4, -0.1, 0.0, 0.07, 0.25}) {
      const auto point = shape.evaluate(d);
      const double scale = 1.0 + std::abs(point.value);
      EXPECT_NEAR(point.d_offset, (shape.evaluate(d + h).value - shape.evaluate(d - h).value) / (2 * h),
                  1e-6 * scale);
      EXPECT_NEAR(point.d_gaussian_fwhm, (gp.evaluate(d).value - gm.evaluate(d).value) / (2 * h), 1e-5 * scale);
      EXPECT_NEAR(point.d_lorentzian_fwhm, (lp.evaluate(d).value - lm.evaluate(d).value) / lh,
                  (w[1] > 0 ? 1e-5 : 1e-2) * scale);
    }
    // The slope at the centre must be exactly zero, not merely small.
    EXPECT_EQ(shape.evaluate(0.0).d_offset, 0.0);
  }
}

TEST(TchAccumulation, UnitAreaAndRowsMatchTheShape) {
  // The samples run from 10 to 50 in steps of 0.001. The wider support reaches about 10.5 either
  // side of 30, so neither peak is cut off by the grid and the area test holds.
  std::vector<double> values(40001);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 10.0 + 0.001 * static_cast<double>(i);
  const auto grid = *GridView::create(values);
  const std::vector<double> positions{30.0, 25.0}, intensities{2.0, -1.0}, gaussian{0.05, 0.1},
      lorentzian{0.08, 0.0};
  const auto peaks = *TchPeakBatchView::create(positions, intensities, gaussian, lorentzian);
  const auto result = accumulate_tch_batch(grid, peaks, 100.0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->local_parameter_count, 4u);
  EXPECT_FALSE(result->global_jacobian);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto shape = *TchShape::from_component_fwhm(gaussian[k], lorentzian[k]);
    double area = 0.0;
    // Peak k owns the rows from support_offsets[k] up to support_offsets[k + 1], and its first row
    // belongs to grid sample support_starts[k].
    for (std::size_t j = 0; j < result->support_offsets[k + 1] - result->support_offsets[k]; ++j) {
      const std::size_t sample = result->support_starts[k] + j;
      const double* row = &result->local_jacobian[(result->support_offsets[k] + j) * 4];
      const auto point = shape.evaluate(values[sample] - positions[k]);
      // The columns are derivatives by intensity, position, Gaussian width and Lorentzian width.
      // The first is the shape without its intensity. The second changes sign because the offset
      // is sample minus position, so for the peak with intensity −1 it equals +d_offset.
      EXPECT_EQ(row[0], point.value);
      EXPECT_EQ(row[1], -intensities[k] * point.d_offset);
      EXPECT_EQ(row[2], intensities[k] * point.d_gaussian_fwhm);
      EXPECT_EQ(row[3], intensities[k] * point.d_lorentzian_fwhm);
      // Summing value times spacing gives the area. The second peak is a pure Gaussian with η = 0,
      // so its allowance below shrinks to 1e-9.
      area += row[0] * 0.001;
    }
    // The Lorentzian share of the tails beyond 100 FWHM is about η/(100π).
    EXPECT_NEAR(area, 1.0, shape.eta * 0.0035 + 1e-9) << k;
  }
}

TEST(TchAccumulation, BatchAndShapeErrors) {
  const std::vector<double> two{1.0, 2.0}, one{1.0};
  auto batch = TchPeakBatchView::create(two, two, two, one);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "positions, intensities, Gaussian FWHMs, and Lorentzian FWHMs must have equal length");

  const std::vector<double> positions{1.0, 2.0}, intensities{1.0, 1.0}, gaussian{0.1, 0.1},
      lorentzian{0.1, -0.1};
  // The widths of each peak are checked when the batch is created, and the error carries the index
  // of the peak: the pair 0.1 and −0.1 sits at index 1.
  batch = TchPeakBatchView::create(positions, intensities, gaussian, lorentzian);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), ProfileError::invalid_tch_peak(1, TchError::NegativeLorentzianFwhm));
  EXPECT_EQ(batch.error().message(), "TCH peak 1 has invalid widths: Lorentzian FWHM must be non-negative");

  const std::vector<double> bad_position{kNaN, 2.0}, widths{0.1, 0.1};
  batch = TchPeakBatchView::create(bad_position, intensities, widths, widths);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), ProfileError::non_finite_peak(0));

  // The total-width rule is left to the accumulator.
  const std::vector<double> huge{0.1, 1.5e308};
  // Each width of 1.5e308 is finite by itself, so creation accepts the pair although the combined
  // width is beyond the largest double.
  batch = TchPeakBatchView::create(positions, intensities, huge, huge);
  ASSERT_TRUE(batch);
  const std::vector<double> grid_values{0.0, 1.0, 2.0};
  const auto grid = *GridView::create(grid_values);
  auto result = accumulate_tch_batch(grid, *batch, 3.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ProfileError::invalid_tch_peak(1, TchError::NonFiniteTotalFwhm));
  // The batch still holds the overflowing peak, yet the support is what gets reported, so the
  // support is checked before any total width is formed.
  result = accumulate_tch_batch(grid, *batch, kNaN);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ProfileError::invalid_support());
}

}  // namespace
}  // namespace velkarinth::profiles
