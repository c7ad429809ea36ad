/*
 * Checks the path from instrument coefficients to an accumulated powder pattern with its
 * derivatives. Coefficients and a position 2θ first give Gaussian and Lorentzian widths, then
 * reflections form a batch, and the batch is summed over a grid. Values are held against the
 * closed formulas, and derivatives against central differences made by nudging one coefficient or
 * position and running the same code again. The error tests often plant two faults at once, so
 * they fix which check comes first as well as which error results. Coefficients are numbered 0 to
 * 4 as U, V, W, X, Y throughout, matching the rows of the derivative arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/grid.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A laboratory instrument (Cu Kα1) with widths of a few hundredths of a degree.
constexpr ConstantWavelengthInstrument kInstrument{1.5405929, 0.004, -0.002, 0.0012, 0.018, 0.011};

// The order of this list is the meaning of index p, which must stay between 0 and 4. It has to
// agree with with_coefficient below and with the order of the parameter derivatives, or the
// difference quotients would be compared with the wrong row.
double coefficient(const ConstantWavelengthInstrument& instrument, int p) {
  const double values[] = {instrument.u_deg2, instrument.v_deg2, instrument.w_deg2, instrument.x_width_deg,
                           instrument.y_width_deg};
  return values[p];
}

// The instrument is taken by value, so the field pointers refer to the local copy and the caller's
// instrument, often the shared constant, stays as it was.
ConstantWavelengthInstrument with_coefficient(ConstantWavelengthInstrument instrument, int p, double value) {
  double* fields[] = {&instrument.u_deg2, &instrument.v_deg2, &instrument.w_deg2, &instrument.x_width_deg,
                      &instrument.y_width_deg};
  *fields[p] = value;
  return instrument;
}

TEST(CwProfileParameters, WidthsFollowCagliotiAndTheLorentzianLaw) {
  const double two_theta = 47.3;
  const auto parameters = CwProfileParameters::from_instrument(kInstrument, two_theta);
  ASSERT_TRUE(parameters);
  // The formulas use θ, half of the position, in radians, hence the division by 360 instead of
  // 180. For 47.3° this is about 0.4128, with a tangent of about 0.438.
  const double theta = two_theta * std::numbers::pi / 360.0;
  const double t = std::tan(theta);
  // Here the variance comes to about 0.00109 deg², a Gaussian FWHM near 0.078°, and the Lorentzian
  // law gives about 0.0245°.
  const double variance = kInstrument.u_deg2 * t * t + kInstrument.v_deg2 * t + kInstrument.w_deg2;
  EXPECT_NEAR(parameters->gaussian_variance_deg2, variance, 1e-16);
  EXPECT_NEAR(parameters->gaussian_fwhm_deg, std::sqrt(8.0 * std::log(2.0) * variance), 1e-15);
  EXPECT_NEAR(parameters->lorentzian_fwhm_deg, kInstrument.x_width_deg / std::cos(theta) + kInstrument.y_width_deg * t,
              1e-15);
  // This comparison is exact: the shape must be formed from the very widths that are reported
  // beside it.
  EXPECT_EQ(parameters->tch,
            *TchShape::from_component_fwhm(parameters->gaussian_fwhm_deg, parameters->lorentzian_fwhm_deg));
}

TEST(CwProfileParameters, DerivativesMatchCentralDifferences) {
  for (double two_theta : {12.0, 47.3, 95.0, 151.0}) {
    const auto base = *CwProfileParameters::from_instrument(kInstrument, two_theta);
    // U, V and W act only on the Gaussian width and X and Y only on the Lorentzian, so for each p
    // one of the two difference quotients is expected to be zero.
    for (int p = 0; p < 5; ++p) {
      const double h = 1e-7;
      const auto up = *CwProfileParameters::from_instrument(
          with_coefficient(kInstrument, p, coefficient(kInstrument, p) + h), two_theta);
      const auto down = *CwProfileParameters::from_instrument(
          with_coefficient(kInstrument, p, coefficient(kInstrument, p) - h), two_theta);
      // The Gaussian FWHM is the root of the variance, so its slopes grow large where the variance
      // is small, and the tolerance grows with them. The Lorentzian width is linear in X and Y, so
      // a fixed tolerance is enough there.
      EXPECT_NEAR(base.d_gaussian_fwhm_d_parameters[p], (up.gaussian_fwhm_deg - down.gaussian_fwhm_deg) / (2 * h),
                  1e-6 * (1 + std::abs(base.d_gaussian_fwhm_d_parameters[p])));
      EXPECT_NEAR(base.d_lorentzian_fwhm_d_parameters[p],
                  (up.lorentzian_fwhm_deg - down.lorentzian_fwhm_deg) / (2 * h), 1e-7);
    }
    // Position derivatives are per degree of 2θ, not per radian of θ, so the step is added to the
    // position in degrees.
    const double h = 1e-5;
    const auto up = *CwProfileParameters::from_instrument(kInstrument, two_theta + h);
    const auto down = *CwProfileParameters::from_instrument(kInstrument, two_theta - h);
    EXPECT_NEAR(base.d_gaussian_fwhm_d_position, (up.gaussian_fwhm_deg - down.gaussian_fwhm_deg) / (2 * h), 1e-8);
    EXPECT_NEAR(base.d_lorentzian_fwhm_d_position, (up.lorentzian_fwhm_deg - down.lorentzian_fwhm_deg) / (2 * h),
                1e-8);
  }
}

TEST(CwProfileParameters, EdgeCases) {
  auto zero_gaussian = kInstrument;
  // With all three coefficients at zero the variance is zero at any angle. That is an error, not a
  // purely Lorentzian peak.
  zero_gaussian.u_deg2 = zero_gaussian.v_deg2 = zero_gaussian.w_deg2 = 0.0;
  for (double two_theta : {5.0, 90.0, 170.0}) {
    const auto parameters = CwProfileParameters::from_instrument(zero_gaussian, two_theta);
    ASSERT_FALSE(parameters);
    EXPECT_EQ(parameters.error(), CwError::invalid_gaussian_variance());
    EXPECT_EQ(parameters.error().message(), "derived Gaussian variance must be positive and finite");
  }
  auto negative_u = kInstrument;
  // A negative coefficient is allowed as long as the variance at the reflection stays positive. At
  // 30° the sum is about +0.0006, while at 150° tan²θ is near 14 and the sum falls to about −0.02.
  negative_u.u_deg2 = -0.001;
  EXPECT_TRUE(CwProfileParameters::from_instrument(negative_u, 30.0));
  EXPECT_FALSE(CwProfileParameters::from_instrument(negative_u, 150.0));

  auto gaussian_only = kInstrument;
  // Unlike the Gaussian variance, a Lorentzian width of exactly zero is valid and gives a mixing
  // of exactly 0.
  gaussian_only.x_width_deg = gaussian_only.y_width_deg = 0.0;
  const auto gaussian = CwProfileParameters::from_instrument(gaussian_only, 40.0);
  ASSERT_TRUE(gaussian);
  EXPECT_EQ(gaussian->lorentzian_fwhm_deg, 0.0);
  EXPECT_EQ(gaussian->tch.eta, 0.0);

  auto negative_lorentzian = kInstrument;
  // At 40° this gives −0.1/cos 20° + 0.011·tan 20°, about −0.10, so the derived width is rejected
  // although each coefficient is finite.
  negative_lorentzian.x_width_deg = -0.1;
  EXPECT_EQ(CwProfileParameters::from_instrument(negative_lorentzian, 40.0).error().message(),
            "derived Lorentzian FWHM must be non-negative and finite");

  // Both ends of the interval are excluded, and NaN and infinity get the same error as an angle
  // out of range.
  for (double two_theta : {180.0, 0.0, -10.0, kNaN, kInf}) {
    const auto parameters = CwProfileParameters::from_instrument(kInstrument, two_theta);
    ASSERT_FALSE(parameters);
    EXPECT_EQ(parameters.error().message(), "two_theta must be finite and within (0, 180) degrees");
  }
  EXPECT_TRUE(CwProfileParameters::from_instrument(kInstrument, 179.999));

  auto no_wavelength = kInstrument;
  // Two faults at once: the wavelength must be reported before the NaN in U.
  no_wavelength.wavelength_angstrom = 0.0;
  no_wavelength.u_deg2 = kNaN;
  EXPECT_EQ(no_wavelength.validate().error().message(), "wavelength must be positive and finite");
  auto infinite = kInstrument;
  // V and Y are both infinite, and the error names V, the earlier one in coefficient order.
  infinite.v_deg2 = kInf;
  infinite.y_width_deg = kInf;
  EXPECT_EQ(infinite.validate().error(), CwError::non_finite_instrument_parameter("V"));
  EXPECT_EQ(infinite.validate().error().message(), "instrument parameter V must be finite");
  // from_instrument validates the instrument itself and passes on the same error, with the
  // parameter's name still readable.
  EXPECT_EQ(CwProfileParameters::from_instrument(infinite, 30.0).error().parameter_name(), "V");
  EXPECT_EQ(CwError::tch_transform_failed().message(), "derived widths fail the TCH transform");
}

// The widths without the instrument's own TCH shape: every other field and
// every error as with the shape, also for a Lorentzian width beyond half the
// largest double (where the shape's FWHM is checked for overflow).
TEST(CwProfileParameters, WidthsAloneMatchTheFullParameters) {
  auto zero_gaussian = kInstrument;
  zero_gaussian.u_deg2 = zero_gaussian.v_deg2 = zero_gaussian.w_deg2 = 0.0;
  auto negative_u = kInstrument;
  negative_u.u_deg2 = -0.001;
  auto negative_lorentzian = kInstrument;
  negative_lorentzian.x_width_deg = -0.1;
  auto huge_lorentzian = kInstrument;
  // Divided by cos 10° this becomes about 0.81 of the largest double, and by cos 30° about 0.92.
  // Both are finite but more than half the maximum, so doubling the width would overflow.
  huge_lorentzian.x_width_deg = 0.8 * std::numeric_limits<double>::max();
  const struct {
    ConstantWavelengthInstrument instrument;
    double two_theta;
  } cases[] = {{kInstrument, 5.0},         {kInstrument, 47.3},          {kInstrument, 179.999},
               {kInstrument, 180.0},       {kInstrument, kNaN},          {zero_gaussian, 90.0},
               {negative_u, 30.0},         {negative_u, 150.0},          {negative_lorentzian, 40.0},
               {huge_lorentzian, 20.0},    {huge_lorentzian, 60.0}};
  for (const auto& [instrument, two_theta] : cases) {
    // The two functions skip validation of the instrument but still judge the angle and the
    // derived widths, so the cases at 180°, at NaN and with negative widths must fail alike in
    // both.
    const auto full = CwProfileParameters::from_validated_instrument(instrument, two_theta);
    const auto widths = CwProfileParameters::widths_from_validated_instrument(instrument, two_theta);
    ASSERT_EQ(full.has_value(), widths.has_value()) << two_theta;
    if (!full) {
      EXPECT_EQ(full.error(), widths.error()) << two_theta;
      continue;
    }
    // Exact equality is asked for, since leaving out the shape may not alter the arithmetic of the
    // widths.
    EXPECT_EQ(widths->gaussian_variance_deg2, full->gaussian_variance_deg2) << two_theta;
    EXPECT_EQ(widths->gaussian_fwhm_deg, full->gaussian_fwhm_deg) << two_theta;
    EXPECT_EQ(widths->lorentzian_fwhm_deg, full->lorentzian_fwhm_deg) << two_theta;
    EXPECT_EQ(widths->d_gaussian_fwhm_d_parameters, full->d_gaussian_fwhm_d_parameters) << two_theta;
    EXPECT_EQ(widths->d_lorentzian_fwhm_d_parameters, full->d_lorentzian_fwhm_d_parameters) << two_theta;
    EXPECT_EQ(widths->d_gaussian_fwhm_d_position, full->d_gaussian_fwhm_d_position) << two_theta;
    EXPECT_EQ(widths->d_lorentzian_fwhm_d_position, full->d_lorentzian_fwhm_d_position) << two_theta;
  }
  // Shows that the huge width at 20° succeeds, so the loop compared fields for it and not merely
  // two equal errors.
  EXPECT_TRUE(CwProfileParameters::from_validated_instrument(huge_lorentzian, 20.0));
}

TEST(CwReflectionBatchView, Errors) {
  const std::vector<double> two{20.0, 30.0}, one{1.0};
  auto batch = CwReflectionBatchView::create(two, one);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "two_theta positions and integrated intensities must have equal length");
  // Reflection 1 has both a bad angle and a NaN intensity. The angle is reported first; with valid
  // angles, the next call brings out the intensity. Indices in the messages count from 0.
  const std::vector<double> angles{20.0, 180.0}, intensities{1.0, kNaN};
  batch = CwReflectionBatchView::create(angles, intensities);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), CwBatchError::reflection(1, CwError::invalid_two_theta()));
  EXPECT_EQ(batch.error().message(),
            "constant-wavelength reflection 1 is invalid: two_theta must be finite and within (0, 180) degrees");
  batch = CwReflectionBatchView::create(two, intensities);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "reflection 1 intensity must be finite");
  const std::vector<double> signed_intensities{-4.0, 2.0};
  EXPECT_TRUE(CwReflectionBatchView::create(two, signed_intensities));
}

// The samples come from repeated addition, so rounding builds up and whether 40 itself is reached
// is not certain. The tests take the sample count from the returned vector.
std::vector<double> test_grid() {
  std::vector<double> grid;
  for (double x = 20.0; x <= 40.0; x += 0.01) grid.push_back(x);
  return grid;
}

TEST(CwAccumulation, LocalAndGlobalDerivativesMatchCentralDifferences) {
  const auto grid_values = test_grid();
  const auto grid = *GridView::create(grid_values);
  const std::vector<double> intensities{5.0, -2.0};
  // The second reflection stays at 30.4, only 0.4° from the first, so their windows overlap and
  // the global rows hold sums over both, with intensities of opposite sign.
  const auto run = [&](double first, const ConstantWavelengthInstrument& instrument) {
    const std::vector<double> positions{first, 30.4};
    return *accumulate_cw_batch(grid, *CwReflectionBatchView::create(positions, intensities), instrument, 20.0);
  };
  const auto base = run(30.0, kInstrument);
  const std::size_t n = grid_values.size();
  ASSERT_EQ(base.local_parameter_count, 2u);
  ASSERT_TRUE(base.global_jacobian);
  EXPECT_EQ(base.global_jacobian->parameter_count, 5u);
  EXPECT_EQ(base.global_jacobian->sample_count, n);

  // Position of reflection 0: the local column against the change of the
  // whole pattern (reflection 1 does not move).
  const double h = 1e-6;
  const auto up = run(30.0 + h, kInstrument), down = run(30.0 - h, kInstrument);
  const std::size_t start = base.support_starts[0];
  // Local entries are stored sample by sample with two columns each, column 1 being the position.
  // Entry j of reflection 0 belongs to sample start + j, so j = 3 reads element 7. The second
  // offset is the end of this reflection's entries.
  for (std::size_t j = 0; j < base.support_offsets[1]; ++j) {
    const std::size_t sample = start + j;
    const double numeric = (up.values[sample] - down.values[sample]) / (2 * h);
    EXPECT_NEAR(base.local_jacobian[j * 2 + 1], numeric, 1e-5 * (1 + std::abs(numeric))) << sample;
  }
  for (int p = 0; p < 5; ++p) {
    const double step = 1e-7;
    const auto plus = run(30.0, with_coefficient(kInstrument, p, coefficient(kInstrument, p) + step));
    const auto minus = run(30.0, with_coefficient(kInstrument, p, coefficient(kInstrument, p) - step));
    // Samples 900 to 1145 lie between about 29° and 31.5° and so cover both peaks. Global rows
    // follow one another with n samples each: the V row at sample 900 is element n + 900.
    for (std::size_t sample = 900; sample < 1150; sample += 7) {
      const double numeric = (plus.values[sample] - minus.values[sample]) / (2 * step);
      EXPECT_NEAR(base.global_jacobian->values[p * n + sample], numeric, 1e-4 * (1 + std::abs(numeric)))
          << "coefficient " << p << " sample " << sample;
    }
  }
  // Samples outside every window stay 0 in values and all five global rows.
  for (std::size_t sample : {std::size_t{0}, n - 1}) {
    EXPECT_EQ(base.values[sample], 0.0);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(base.global_jacobian->values[p * n + sample], 0.0);
  }
}

TEST(CwAccumulation, ErrorsInOrder) {
  const auto grid_values = test_grid();
  const auto grid = *GridView::create(grid_values);
  // The last reflection lies far beyond the grid's end at 40°, yet its widths are still checked.
  const std::vector<double> positions{25.0, 30.0, 35.0, 170.0}, intensities{1.0, 1.0, 1.0, 1.0};
  const auto reflections = *CwReflectionBatchView::create(positions, intensities);
  auto broken = kInstrument;
  broken.x_width_deg = kNaN;
  // The support and the instrument are both bad, and the support is reported. Once it is valid,
  // the next call reaches the instrument error.
  auto result = accumulate_cw_batch(grid, reflections, broken, 0.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CwBatchError::profile(ProfileError::invalid_support()));
  EXPECT_EQ(result.error().message(), "support_fwhm must be positive and finite");
  result = accumulate_cw_batch(grid, reflections, broken, 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CwBatchError::instrument(CwError::non_finite_instrument_parameter("X")));
  EXPECT_EQ(result.error().message(), "invalid constant-wavelength instrument: instrument parameter X must be finite");
  auto shrinking = kInstrument;
  // At 35° the variance is still about +0.0005, but at 170° tan²θ is near 131 and it falls to
  // about −0.087. The first three reflections pass and index 3 is named.
  shrinking.u_deg2 = -0.0005;  // σ² < 0 at high angles only
  result = accumulate_cw_batch(grid, reflections, shrinking, 10.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CwBatchError::reflection(3, CwError::invalid_gaussian_variance()));
  EXPECT_EQ(result.error().message(),
            "constant-wavelength reflection 3 is invalid: derived Gaussian variance must be positive and finite");
}

}  // namespace
}  // namespace velkarinth::profiles
