/*
 * Tests the time-of-flight instrument, a set of fifteen coefficients, and the step that combines
 * it with one d-spacing to give a peak's position, two exponential rates and Gaussian and
 * Lorentzian widths. The instrument itself checks what holds for any reflection, that is finite
 * coefficients and a positive difC. Rules that depend on d are applied in the second step. Values
 * are compared with worked formulas, derivatives with central differences, and a table of single
 * changes shows which rule answers.
 */
#include "profiles/tof_instrument.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "profiles/tof_profile_parameters.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using P = TofInstrumentParameter;

// A bank with every coefficient non-zero, so that each column of the
// derivative matrix is exercised.
TofInstrument::Coefficients busy_coefficients() {
  // Tests below change entries by index: 1 is difC, 4 sets alpha, 5 adds to beta, 8 to the
  // variance and 14 to the Lorentzian width.
  return {3.5, 22000.0, -1.8, 0.7, 0.25, 0.09, 0.017, 0.004, 2.0, 10.0, 200.0, 1.5, 10.6, 0.8, 0.3};
}

TofInstrument instrument_of(const TofInstrument::Coefficients& values) {
  auto instrument = TofInstrument::from_values(values);
  EXPECT_TRUE(instrument) << (instrument ? "" : instrument.error().message());
  return *instrument;
}

TEST(TofInstrument, ParameterOrderNamesTheCoefficients) {
  EXPECT_EQ(TOF_GLOBAL_PARAMETER_ORDER.size(), 15u);
  // The enum value serves as the index into the names as well as the coefficients, so enum, names
  // and coefficient array must keep the same order.
  EXPECT_EQ(TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(P::Difc)], "difc");
  EXPECT_EQ(TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(P::Sigmaq)], "sigmaq");
  EXPECT_EQ(TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(P::Z)], "z");
  EXPECT_EQ(TOF_LOCAL_PARAMETER_ORDER[1], "d_spacing");
}

TEST(TofInstrument, ValidationReportsFinitenessBeforeDifc) {
  auto values = busy_coefficients();
  // Two faults are set at once, and the NaN must be reported although difC comes earlier in the
  // array.
  values[7] = kNaN;
  values[1] = -1.0;
  auto bad = TofInstrument::from_values(values);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "TOF coefficients must be finite");

  // −0.0 is not greater than zero, so it is rejected like 0.0.
  for (const double difc : {0.0, -0.0, -5.0}) {
    values = busy_coefficients();
    values[1] = difc;
    bad = TofInstrument::from_values(values);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "difC must be positive");
  }
  values = busy_coefficients();
  values[0] = kInf;
  EXPECT_EQ(TofInstrument::from_values(values).error().kind(), TofError::Kind::NonFiniteCoefficients);
  // Negative widths and rates are only caught per reflection.
  values = busy_coefficients();
  values[4] = -0.2;
  values[8] = -1.0;
  EXPECT_TRUE(TofInstrument::from_values(values));
}

// POWGEN bank 2 of the LaB6 calibration (GSAS profile type 3): ICONS gives
// DIFC, DIFA, ZERO; PRCF1 gives alpha, beta-0, beta-1, sig-0, sig-1, sig-2,
// gam-0, gam-1, gam-2.
TEST(TofProfileParameters, HandDerivedValuesOfARealBank) {
  const auto bank = instrument_of(
      {4.41, 22581.63, 0.0, 0.0, 0.257460, 0.091563, 0.017334, 0.0, 0.0, 10.0, 203.581, 0.0, 10.651, 0.0, 0.0});
  // Powers of 2 are exact in binary: d² = 4 and d⁴ = 16 add no rounding of their own to the
  // expected values.
  const double d = 2.0;
  const auto p = TofProfileParameters::from_instrument(bank, d);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_DOUBLE_EQ(p->position_us, 4.41 + 22581.63 * 2.0);
  // Alpha falls as 1/d: 0.257460 / 2 = 0.12873.
  EXPECT_DOUBLE_EQ(p->alpha_per_us, 0.12873);
  EXPECT_DOUBLE_EQ(p->beta_per_us, 0.091563 + 0.017334 / 16.0);
  // The variance here is 10·d² + 203.581·d⁴ = 40 + 3257.296 = 3297.296. Its root times 2√(2 ln 2)
  // gives a Gaussian FWHM of about 135.2 µs.
  EXPECT_DOUBLE_EQ(p->gaussian_variance_us2, 40.0 + 203.581 * 16.0);
  EXPECT_DOUBLE_EQ(p->gaussian_fwhm_us, 2.3548200450309493 * std::sqrt(40.0 + 203.581 * 16.0));
  EXPECT_DOUBLE_EQ(p->lorentzian_fwhm_us, 21.302);
  const auto tch = TchShape::from_component_fwhm(p->gaussian_fwhm_us, p->lorentzian_fwhm_us);
  ASSERT_TRUE(tch);
  EXPECT_EQ(p->tch, *tch);
  EXPECT_DOUBLE_EQ(p->d_spacing_derivatives[0], 22581.63);
  EXPECT_DOUBLE_EQ(p->d_spacing_derivatives[1], -0.257460 / 4.0);
  // The derivative of 0.017334/d⁴ is −4 · 0.017334/d⁵, and 2⁵ = 32. Entry 3, the Gaussian width,
  // is left to the central differences below.
  EXPECT_DOUBLE_EQ(p->d_spacing_derivatives[2], -4.0 * 0.017334 / 32.0);
  EXPECT_DOUBLE_EQ(p->d_spacing_derivatives[4], 10.651);
}

// Each of t₀, α, β, H_G, γ as a function of the instrument and d.
double quantity(const TofInstrument::Coefficients& values, double d, std::size_t row) {
  const auto p = TofProfileParameters::from_instrument(instrument_of(values), d);
  EXPECT_TRUE(p);
  // The order must follow TofPeakQuantity, because the caller casts the same row number to that
  // enum.
  const double out[] = {p->position_us, p->alpha_per_us, p->beta_per_us, p->gaussian_fwhm_us, p->lorentzian_fwhm_us};
  return out[row];
}

TEST(TofProfileParameters, DerivativesMatchCentralDifferences) {
  const auto values = busy_coefficients();
  for (const double d : {0.6, 1.3, 3.7}) {
    const auto p = TofProfileParameters::from_instrument(instrument_of(values), d);
    ASSERT_TRUE(p);
    for (std::size_t row = 0; row < kTofPeakQuantityCount; ++row) {
      // The step follows d so that its relative size is the same for 0.6 and 3.7.
      const double h = 1e-6 * d;
      const double numeric = (quantity(values, d + h, row) - quantity(values, d - h, row)) / (2 * h);
      EXPECT_NEAR(p->d_spacing_derivatives[row], numeric, 1e-6 * (1 + std::abs(numeric))) << "row " << row;
      for (std::size_t c = 0; c < kTofCoefficientCount; ++c) {
        auto plus = values, minus = values;
        // t₀, α, β and γ are linear in the coefficients: a long step only
        // reduces rounding.
        const double step = 1e-3 * std::max(1.0, std::abs(values[c]));
        plus[c] += step;
        minus[c] -= step;
        const double fd = (quantity(plus, d, row) - quantity(minus, d, row)) / (2 * step);
        const double analytic = p->parameter_derivative(static_cast<TofPeakQuantity>(row), c);
        EXPECT_NEAR(analytic, fd, 1e-6 * (1 + std::abs(fd))) << "row " << row << " coefficient " << c;
        // Entries outside each row's own coefficients are exactly zero.
        if (fd == 0.0) {
          // The difference is exactly zero when moving the coefficient leaves the quantity
          // unchanged to the last bit, so the analytic entry must be exactly zero too.
          EXPECT_EQ(analytic, 0.0);
        }
      }
    }
  }
}

TEST(TofProfileParameters, RulesInOrder) {
  struct Case {
    const char* name;
    std::size_t coefficient;
    double value;
    double d;
    const char* message;
  };
  // Each row replaces one entry of a valid set, so the rules before the expected one pass. The
  // position overflows through 1e308 · (1e10)². At d = 1 the Lorentzian width becomes 10.6 + 0.8 −
  // 100 = −88.6. The row with a NaN d also has a negative alpha and shows that d is checked first.
  const Case cases[] = {
      {"d zero", 0, 3.5, 0.0, "d-spacing must be positive and finite"},
      {"d infinite", 0, 3.5, kInf, "d-spacing must be positive and finite"},
      {"d NaN before bad alpha", 4, -1.0, kNaN, "d-spacing must be positive and finite"},
      {"position overflows", 2, 1e308, 1e10, "derived TOF position must be finite"},
      {"alpha zero", 4, 0.0, 1.0, "TOF alpha must be positive and finite"},
      {"alpha negative", 4, -0.25, 1.0, "TOF alpha must be positive and finite"},
      {"beta non-positive", 5, -1.0, 1.0, "TOF beta must be positive and finite"},
      {"variance negative", 8, -1e6, 1.0, "derived TOF Gaussian variance must be positive and finite"},
      {"Lorentzian negative", 14, -100.0, 1.0, "derived TOF Lorentzian FWHM must be non-negative and finite"},
  };
  for (const auto& c : cases) {
    auto values = busy_coefficients();
    values[c.coefficient] = c.value;
    const auto p = TofProfileParameters::from_instrument(instrument_of(values), c.d);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
  }
}

TEST(TofProfileParameters, AcceptedEdges) {
  auto values = busy_coefficients();
  // Pure Gaussian kernel, with γ = 0 and with γ = −0.
  values[12] = values[13] = 0.0;
  // The other two Lorentzian terms are zero, so this entry alone decides the width, and neither
  // sign of zero may count as negative.
  for (const double z : {0.0, -0.0}) {
    values[14] = z;
    const auto p = TofProfileParameters::from_instrument(instrument_of(values), 1.5);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->tch.eta, 0.0);
    // With no Lorentzian part the total width must be the Gaussian width itself, without a
    // rounding error from the fifth root.
    EXPECT_EQ(p->tch.fwhm, p->gaussian_fwhm_us);
  }
  // A position at or below zero is accepted.
  values = busy_coefficients();
  // At d = 1 the position is about 22000 − 1e6 ≈ −978000 µs. The position rule asks only for a
  // finite number.
  values[0] = -1e6;
  EXPECT_LT(TofProfileParameters::from_instrument(instrument_of(values), 1.0)->position_us, 0.0);
}

}  // namespace
}  // namespace velkarinth::profiles
