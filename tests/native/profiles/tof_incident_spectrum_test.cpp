/*
 * Tests an incident-spectrum model that gives an intensity and its derivative by time of flight
 * from twelve coefficients: a constant, a Maxwellian pair and nine Chebyshev terms. The groups are
 * switched on separately and compared with closed forms, then all at once with a central
 * difference. Creation checks the interval and the coefficients, while evaluation checks the
 * requested time and the resulting intensity.
 */
#include "profiles/tof_incident_spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default lower limit of 1000 µs is T = 1 ms, where v = 2/T − 1 reaches 1, the upper end of
// the Chebyshev interval.
TofIncidentSpectrum spectrum_of(const std::array<double, 12>& c, double min_tof = 1000.0, double max_tof = 1e6) {
  auto s = TofIncidentSpectrum::create(c, min_tof, max_tof);
  EXPECT_TRUE(s) << (s ? "" : message(s.error()));
  return *s;
}

double fd(const TofIncidentSpectrum& s, double t) {
  // The step is relative to t. At 1200 µs it is 0.12 µs, so both points stay inside the default
  // interval.
  const double h = 1e-4 * t;
  return (s.evaluate(t + h)->intensity - s.evaluate(t - h)->intensity) / (2 * h);
}

// v = 2/T − 1 with T in ms; at v = cos x the term c₍ₖ₊₂₎·Tₖ(v) is cos kx.
TEST(TofIncidentSpectrum, ChebyshevTermsAreCosines) {
  for (int k = 1; k <= 9; ++k) {
    std::array<double, 12> c{};
    // A cosine falls as low as −1, and an intensity that is not positive is an error. The constant
    // 2 keeps the sum at 1 or more.
    c[0] = 2.0;
    c[k + 2] = 1.0;
    const auto s = spectrum_of(c);
    for (const double x : {0.3, 1.1, 1.9, 2.6}) {
      const double v = std::cos(x);
      // This inverts v = 2/T − 1. For x = 1.1, v ≈ 0.4536 and T ≈ 1.376 ms, or about 1376 µs.
      const double t_us = 1000.0 * 2.0 / (v + 1.0);
      const auto value = s.evaluate(t_us);
      ASSERT_TRUE(value);
      EXPECT_NEAR(value->intensity, 2.0 + std::cos(k * x), 1e-12) << "k " << k << " x " << x;
      // dTₖ/dv = k·sin kx / sin x, dv/dt = −2/(1000·T²).
      const double t_ms = t_us / 1000.0;
      const double expected = k * std::sin(k * x) / std::sin(x) * (-2.0 / (t_ms * t_ms)) / 1000.0;
      EXPECT_NEAR(value->d_intensity_d_tof, expected, 1e-9 * (1 + std::abs(expected))) << "k " << k;
    }
  }
}

TEST(TofIncidentSpectrum, MaxwellianAndFullDerivative) {
  std::array<double, 12> c{};
  c[1] = 1.0;
  // The term is c₁·u⁵·e^(−c₂·u²) with u = 1/T, so entry 1 is the amplitude and entry 2 the decay.
  c[2] = 2.0;
  const auto maxwellian = spectrum_of(c);
  // t = 2000 µs: T = 2 ms, u = 0.5: u⁵·e^(−2u²) = e^(−1/2)/32.
  EXPECT_NEAR(maxwellian.evaluate(2000.0)->intensity, std::exp(-0.5) / 32.0, 1e-16);

  const auto full = spectrum_of({0.8, 3.5, 1.7, 0.4, -0.2, 0.1, 0.05, -0.03, 0.02, 0.01, -0.01, 0.005});
  for (const double t : {1200.0, 3000.0, 8000.0, 20000.0}) {
    const auto value = full.evaluate(t);
    ASSERT_TRUE(value) << t;
    EXPECT_NEAR(value->d_intensity_d_tof, fd(full, t), 1e-7 * std::abs(value->d_intensity_d_tof) + 1e-14) << t;
  }
}

TEST(TofIncidentSpectrum, ValidityInterval) {
  std::array<double, 12> c{};
  c[0] = 1.0;
  const auto s = spectrum_of(c, 1500.0, 30000.0);
  EXPECT_TRUE(s.evaluate(1500.0));
  EXPECT_TRUE(s.evaluate(30000.0));
  // Both limits belong to the interval, and one representable step beyond either is already
  // rejected.
  for (const double t : {std::nextafter(1500.0, 0.0), std::nextafter(30000.0, kInf), kNaN, kInf}) {
    const auto value = s.evaluate(t);
    ASSERT_FALSE(value) << t;
    EXPECT_EQ(message(value.error()), "TOF lies outside the incident-spectrum validity interval");
  }
}

TEST(TofIncidentSpectrum, ConstructionRules) {
  std::array<double, 12> c{};
  c[0] = 1.0;
  auto with_nan = c;
  with_nan[5] = kNaN;
  struct Case {
    std::array<double, 12> coefficients;
    double min_tof, max_tof;
    TofIncidentSpectrumError error;
  };
  // The first row has a NaN coefficient and equal limits. It reports the range, so the interval is
  // checked first and must have a length above zero.
  const Case cases[] = {
      {with_nan, 1000.0, 1000.0, TofIncidentSpectrumError::InvalidRange},
      {c, 0.0, 1000.0, TofIncidentSpectrumError::InvalidRange},
      {c, kNaN, 1000.0, TofIncidentSpectrumError::InvalidRange},
      {c, 1000.0, kInf, TofIncidentSpectrumError::InvalidRange},
      {c, 2000.0, 1000.0, TofIncidentSpectrumError::InvalidRange},
      {with_nan, 1000.0, 2000.0, TofIncidentSpectrumError::NonFiniteCoefficients},
  };
  for (const auto& k : cases) {
    const auto s = TofIncidentSpectrum::create(k.coefficients, k.min_tof, k.max_tof);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), k.error);
  }
  EXPECT_EQ(message(TofIncidentSpectrumError::InvalidRange),
            "TOF incident-spectrum range must be finite, positive, and increasing");
  EXPECT_EQ(message(TofIncidentSpectrumError::NonFiniteCoefficients), "TOF incident-spectrum coefficients must be finite");
}

TEST(TofIncidentSpectrum, IntensityMustBePositive) {
  std::array<double, 12> c{};
  // With all other coefficients zero the intensity is c₀ everywhere. Creation accepts such a
  // spectrum, and the failure appears only when it is evaluated.
  for (const double c0 : {0.0, -1.0}) {
    c[0] = c0;
    const auto value = spectrum_of(c).evaluate(5000.0);
    ASSERT_FALSE(value);
    EXPECT_EQ(message(value.error()), "TOF incident-spectrum intensity must be positive and finite");
  }
}

}  // namespace
}  // namespace velkarinth::profiles
