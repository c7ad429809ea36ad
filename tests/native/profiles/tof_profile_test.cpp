/*
 * Checks the time-of-flight peak profile and the quadrature it integrates with against results
 * known by other means. The quadrature comes first: its rule on the unit interval, then the nodes
 * and exponential weights up to tail_log. Profiles are then compared with a closed form, with unit
 * area and with each other, and their derivatives with central differences. Values come either
 * from evaluate(), the full integral, or from evaluate_with_radius(), which keeps a window around
 * the point; the window's ends move with the parameters and so add to the derivatives.
 */
#include "profiles/tof_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "profiles/tof_quadrature.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TofProfile profile_of(double alpha, double beta, double gaussian, double lorentzian, double tail_log) {
  auto profile = TofProfile::create(alpha, beta, gaussian, lorentzian, tail_log);
  EXPECT_TRUE(profile) << (profile ? "" : profile.error().message());
  return *profile;
}

TEST(TofQuadrature, UnitIntervalRuleIsTheMappedLegendreRule) {
  const auto& rule = unit_interval_gauss_legendre48();
  double sum = 0.0, first_moment = 0.0, ninth_moment = 0.0;
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rule[i - 1].abscissa, rule[i].abscissa);
    }
    EXPECT_GT(rule[i].abscissa, 0.0);
    EXPECT_LT(rule[i].abscissa, 1.0);
    sum += rule[i].weight;
    first_moment += rule[i].weight * rule[i].abscissa;
    // The integral of x⁹ over (0, 1) is 1/10. A 48-point Gauss-Legendre rule is exact up to degree
    // 95, so only rounding is left for the tolerances to absorb.
    ninth_moment += rule[i].weight * std::pow(rule[i].abscissa, 9);
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  EXPECT_NEAR(first_moment, 0.5, 1e-15);
  EXPECT_NEAR(ninth_moment, 0.1, 1e-15);
}

TEST(TofQuadrature, NodesPanelByPanelAndNormalisedWeights) {
  const double tail_log = 12.0;
  const auto q = TofQuadrature::create(tail_log);
  ASSERT_TRUE(q);
  const auto& nodes = (*q)->nodes();
  const auto& weights = (*q)->weights();
  // 384 nodes are 8 panels of the 48-point rule.
  EXPECT_EQ(nodes.size(), 384u);
  for (std::size_t k = 1; k < nodes.size(); ++k) {
    EXPECT_LT(nodes[k - 1], nodes[k]);
  }
  EXPECT_GT(nodes.front(), 0.0);
  EXPECT_LT(nodes.back(), tail_log);
  EXPECT_NEAR(std::accumulate(weights.begin(), weights.end(), 0.0), 1.0, 1e-15);
  // The weights carry e^(−y): the mean of y under the truncated exponential.
  double mean = 0.0;
  for (std::size_t k = 0; k < nodes.size(); ++k) mean += weights[k] * nodes[k];
  // The mean of y under e^(−y) cut off at T is 1 − T·e^(−T)/(1 − e^(−T)); for T = 12 that is about
  // 0.999926.
  const double expected = 1.0 - tail_log * std::exp(-tail_log) / (1.0 - std::exp(-tail_log));
  EXPECT_NEAR(mean, expected, 1e-14);
  EXPECT_DOUBLE_EQ((*q)->tail_mass(), 1.0 - std::exp(-tail_log));
}

TEST(TofQuadrature, Failures) {
  for (const double bad : {0.0, -0.0, -1.0, kInf, kNaN}) {
    const auto q = TofQuadrature::create(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "tail_log must be positive and finite");
  }
  // A subnormal tail_log passes the first rule, but every raw weight
  // underflows; so does every e^(−y) for a tail_log too long.
  for (const double bad : {5e-324, 1e-322, 1e9, 1e300}) {
    const auto q = TofQuadrature::create(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().message(), "TOF quadrature normalization is invalid");
  }
  EXPECT_TRUE(TofQuadrature::create(1e-300));
}

TEST(TofProfile, CreationRulesInOrder) {
  struct Case {
    double alpha, beta, gaussian, lorentzian, tail_log;
    const char* message;
  };
  // Rows that break several rules fix the order of the checks: alpha, beta, tail_log, then the
  // widths. The first row breaks three and reports only alpha. In the sixth both widths are
  // finite, but combining them overflows.
  const Case cases[] = {
      {0.0, -1.0, 1.0, 1.0, -1.0, "TOF alpha must be positive and finite"},
      {kInf, 1.0, 1.0, 1.0, 10.0, "TOF alpha must be positive and finite"},
      {1.0, kNaN, 1.0, 1.0, -1.0, "TOF beta must be positive and finite"},
      {1.0, 1.0, 0.0, 0.0, 0.0, "tail_log must be positive and finite"},
      {1.0, 1.0, 0.0, 0.0, 10.0, "invalid TOF TCH widths: at least one component FWHM must be positive"},
      {1.0, 1.0, 1.5e308, 1.5e308, 10.0, "invalid TOF TCH widths: transformed TCH width is outside finite range"},
      {1.0, 1.0, kNaN, -1.0, 10.0, "invalid TOF TCH widths: Gaussian FWHM must be finite"},
  };
  for (const auto& c : cases) {
    const auto p = TofProfile::create(c.alpha, c.beta, c.gaussian, c.lorentzian, c.tail_log);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
}

// A back-to-back exponential convolved with a Gaussian of variance σ²
// (normalised as N·[e^u·erfc(y₁) + e^v·erfc(y₂)], N = αβ/(2(α+β))).
double closed_form(double delta, double alpha, double beta, double sigma2) {
  const double n = alpha * beta / (2.0 * (alpha + beta));
  const double s = std::sqrt(2.0 * sigma2);
  // The alpha term forms the rising side and the beta term the decaying one. An exponent can be
  // large where its erfc is tiny: at Δ = 200 in the test below u is 82.88 and y₁ about 25.3, and
  // both factors still fit in a double.
  const double u = alpha / 2.0 * (alpha * sigma2 + 2.0 * delta);
  const double v = beta / 2.0 * (beta * sigma2 - 2.0 * delta);
  const double y1 = (alpha * sigma2 + delta) / s;
  const double y2 = (beta * sigma2 - delta) / s;
  return n * (std::exp(u) * std::erfc(y1) + std::exp(v) * std::erfc(y2));
}

TEST(TofProfile, GaussianCaseMatchesTheClosedForm) {
  const double alpha = 0.4, beta = 0.07, sigma = 6.0, tail_log = 30.0;
  // 2.3548… is 2√(2 ln 2), which turns σ into the FWHM that create() takes: 6 becomes about 14.13.
  const auto profile = profile_of(alpha, beta, 2.3548200450309493 * sigma, 0.0, tail_log);
  EXPECT_EQ(profile.tch().eta, 0.0);
  const double peak = closed_form(0.0, alpha, beta, sigma * sigma);
  for (double delta = -60.0; delta <= 200.0; delta += 2.5) {
    const double exact = closed_form(delta, alpha, beta, sigma * sigma);
    // Truncating both tails at e^(−tail_log) and renormalising.
    EXPECT_NEAR(profile.evaluate(delta).value, exact, 1e-11 * peak + std::exp(-tail_log)) << delta;
  }
}

// ∫ P dΔ by the trapezoid rule on [from, to] with the given step.
double area(const TofProfile& profile, double radius, double from, double to, double step) {
  double sum = 0.0;
  // The conversion cuts off a fraction of a step, so the last point can fall short of `to` by less
  // than one step.
  const auto n = static_cast<int>((to - from) / step);
  for (int i = 0; i <= n; ++i) {
    const double x = from + i * step;
    const double w = (i == 0 || i == n) ? 0.5 : 1.0;
    sum += w * profile.evaluate_with_radius(x, radius).value;
  }
  return sum * step;
}

TEST(TofProfile, UnitArea) {
  const double tail_log = 25.0;
  // Pure Gaussian kernel: the area is 1 up to the discretisation.
  const auto gaussian = profile_of(0.3, 0.05, 12.0, 0.0, tail_log);
  // The rising tail ends at 25/0.3 ≈ 83 before the peak and the decaying one at 25/0.05 = 500
  // after it, so the range leaves about 67 and 150 for the Gaussian of FWHM 12.
  EXPECT_NEAR(area(gaussian, kInf, -150.0, 650.0, 0.5), 1.0, 1e-9);
  // With a Lorentzian part, the mass beyond ±50 Γ is about η/(50π).
  const auto mixed = profile_of(0.3, 0.05, 12.0, 5.0, tail_log);
  const double fwhm = mixed.tch().fwhm;
  // The range is widened by the length of each exponential tail, so that 50 Γ of the kernel remain
  // on both sides even at the farthest offset.
  const double a = area(mixed, kInf, -50 * fwhm - tail_log / 0.3, 50 * fwhm + tail_log / 0.05, fwhm / 20);
  EXPECT_GT(a, 1.0 - mixed.tch().eta / (50 * M_PI));
  EXPECT_LT(a, 1.0);
}

TEST(TofProfile, WindowedMatchesFull) {
  // Rates with βΓ and αΓ of a few units, where four panels resolve the
  // pseudo-Voigt as well as eight.
  const auto profile = profile_of(0.5, 0.2, 12.0, 2.0, 25.0);
  const double fwhm = profile.tch().fwhm;
  for (double delta = -60.0; delta <= 150.0; delta += 3.7) {
    const auto full = profile.evaluate(delta);
    // A radius that keeps every node: the same integral over fewer panels.
    const auto wide = profile.evaluate_with_radius(delta, 1e9 * fwhm);
    EXPECT_NEAR(wide.value, full.value, 1e-12) << delta;
    EXPECT_NEAR(wide.d_position, full.d_position, 1e-12) << delta;
    EXPECT_NEAR(wide.d_alpha, full.d_alpha, 1e-10) << delta;
    EXPECT_NEAR(wide.d_beta, full.d_beta, 1e-10) << delta;
    EXPECT_NEAR(wide.d_gaussian_fwhm, full.d_gaussian_fwhm, 1e-12) << delta;
    EXPECT_NEAR(wide.d_lorentzian_fwhm, full.d_lorentzian_fwhm, 1e-12) << delta;
    // A window of 40 Γ loses only the far Lorentzian wings.
    const auto window = profile.evaluate_with_radius(delta, 40 * fwhm);
    EXPECT_NEAR(window.value, full.value, 2e-3 * full.value + 1e-6) << delta;
  }
}

struct Widths {
  double alpha, beta, gaussian, lorentzian;
};

// Builds a new profile on every call, so a changed width also changes Γ and with it the window's
// radius.
TofProfileEvaluation evaluate_at(const Widths& w, double delta, double support) {
  const auto p = profile_of(w.alpha, w.beta, w.gaussian, w.lorentzian, 18.0);
  return support > 0 ? p.evaluate_with_radius(delta, support * p.tch().fwhm) : p.evaluate(delta);
}

// support ≤ 0 selects the full evaluation; else the window R = support·Γ,
// which moves with the widths as in the accumulator.
void expect_derivatives_match(const Widths& w, double delta, double support) {
  const auto e = evaluate_at(w, delta, support);
  // The added 1e-4 keeps the tolerances from shrinking to nothing where the profile is nearly 0.
  const double scale = std::abs(e.value) + 1e-4;
  const double hd = 1e-4;
  const double d_delta = (evaluate_at(w, delta + hd, support).value - evaluate_at(w, delta - hd, support).value) / (2 * hd);
  // Δ is measured from the peak position, so moving the peak up by h lowers Δ by h: hence the
  // minus sign.
  EXPECT_NEAR(e.d_position, -d_delta, 1e-6 * scale) << "position at " << delta;
  auto along = [&](double Widths::*field, double relative) {
    Widths plus = w, minus = w;
    // The step is a share of the width itself, so the width must not be 0. For alpha = 0.25 it is
    // 2.5e-7, and the difference is divided by 5e-7.
    const double h = relative * w.*field;
    plus.*field += h;
    minus.*field -= h;
    return (evaluate_at(plus, delta, support).value - evaluate_at(minus, delta, support).value) / (2 * h);
  };
  // dP/dα has the size of P/α, so the tolerance is divided by the rate.
  EXPECT_NEAR(e.d_alpha, along(&Widths::alpha, 1e-6), 1e-5 * scale / w.alpha) << "alpha at " << delta;
  EXPECT_NEAR(e.d_beta, along(&Widths::beta, 1e-6), 1e-5 * scale / w.beta) << "beta at " << delta;
  EXPECT_NEAR(e.d_gaussian_fwhm, along(&Widths::gaussian, 1e-6), 1e-6 * scale) << "H_G at " << delta;
  EXPECT_NEAR(e.d_lorentzian_fwhm, along(&Widths::lorentzian, 1e-6), 1e-6 * scale) << "gamma at " << delta;
}

TEST(TofProfile, FullDerivativesMatchCentralDifferences) {
  const Widths w{0.25, 0.06, 9.0, 3.0};
  for (const double delta : {-40.0, -9.0, 0.0, 4.0, 30.0, 120.0}) expect_derivatives_match(w, delta, 0.0);
}

TEST(TofProfile, WindowedDerivativesIncludeTheMovingEnds) {
  // Small windows, so that the ends of both sides lie inside (0, tail_log)
  // and the Leibniz terms matter.
  const Widths w{0.25, 0.06, 9.0, 3.0};
  for (const double support : {0.7, 2.0}) {
    for (const double delta : {-20.0, -6.0, 0.0, 3.0, 15.0, 60.0}) expect_derivatives_match(w, delta, support);
  }
}

TEST(TofProfile, SupportedBounds) {
  const auto profile = profile_of(0.5, 0.1, 6.0, 1.0, 10.0);
  // Rising side at Δ = −3, R = 4: [α(−R−Δ), α(R−Δ)] = [−0.5, 3.5]: the low
  // end is clamped to 0, the high end keeps its derivatives.
  auto rising = profile.supported_bounds(TofSide::Rising, -3.0, 4.0, 0.2, 0.3);
  EXPECT_EQ(rising.low.value, 0.0);
  EXPECT_EQ(rising.low.d_offset, 0.0);
  EXPECT_EQ(rising.low.d_alpha, 0.0);
  EXPECT_EQ(rising.low.d_gaussian_fwhm, 0.0);
  EXPECT_DOUBLE_EQ(rising.high.value, 3.5);
  // The end α(R − Δ) has the derivative −α = −0.5 with respect to Δ and R − Δ = 7 with respect to
  // alpha. The widths act only through R: with 0.2 as the radius's derivative by the Gaussian
  // width, the end moves by 0.5·0.2 = 0.1.
  EXPECT_DOUBLE_EQ(rising.high.d_offset, -0.5);
  EXPECT_DOUBLE_EQ(rising.high.d_alpha, 7.0);
  EXPECT_EQ(rising.high.d_beta, 0.0);
  EXPECT_DOUBLE_EQ(rising.high.d_gaussian_fwhm, 0.1);
  EXPECT_DOUBLE_EQ(rising.high.d_lorentzian_fwhm, 0.15);
  // Decaying side at Δ = 30, R = 4: [β(Δ−R), β(Δ+R)] = [2.6, 3.4].
  auto decaying = profile.supported_bounds(TofSide::Decaying, 30.0, 4.0, 0.2, 0.3);
  EXPECT_DOUBLE_EQ(decaying.low.value, 2.6);
  EXPECT_DOUBLE_EQ(decaying.low.d_offset, 0.1);
  EXPECT_DOUBLE_EQ(decaying.low.d_beta, 26.0);
  // A wider window moves the low end down, so its width derivatives are negative, here −0.1·0.2,
  // and those of the high end positive.
  EXPECT_DOUBLE_EQ(decaying.low.d_gaussian_fwhm, -0.02);
  EXPECT_DOUBLE_EQ(decaying.high.d_beta, 34.0);
  EXPECT_DOUBLE_EQ(decaying.high.d_lorentzian_fwhm, 0.03);
  // An end exactly at 0 or at tail_log is an edge: no derivatives.
  rising = profile.supported_bounds(TofSide::Rising, -4.0, 4.0, 0.2, 0.3);
  EXPECT_EQ(rising.low.value, 0.0);
  EXPECT_EQ(rising.low.d_offset, 0.0);
  decaying = profile.supported_bounds(TofSide::Decaying, 96.0, 4.0, 0.2, 0.3);
  EXPECT_EQ(decaying.high.value, 10.0);
  EXPECT_EQ(decaying.high.d_offset, 0.0);
  EXPECT_EQ(decaying.high.d_beta, 0.0);
  // Far before the peak both rising ends pass tail_log: an empty side.
  rising = profile.supported_bounds(TofSide::Rising, -100.0, 4.0, 0.2, 0.3);
  // The ends would be 0.5·96 = 48 and 0.5·104 = 52; both are clamped to 10, so the side has no
  // length.
  EXPECT_EQ(rising.low.value, 10.0);
  EXPECT_EQ(rising.high.value, 10.0);
}

TEST(TofProfile, FarFromThePeakTheWindowIsEmpty) {
  const auto profile = profile_of(0.5, 0.1, 6.0, 1.0, 10.0);
  // On the rising side both ends pass tail_log, on the decaying side both fall below 0, so nothing
  // is left to integrate and the zeros are exact.
  const auto e = profile.evaluate_with_radius(-1000.0, 20.0);
  EXPECT_EQ(e.value, 0.0);
  EXPECT_EQ(e.d_position, 0.0);
  EXPECT_EQ(e.d_gaussian_fwhm, 0.0);
}

TEST(TofProfile, NoRadiusSupportsNothing) {
  const auto profile = profile_of(0.5, 0.1, 6.0, 1.0, 10.0);
  // A NaN radius has to be caught as well, or it would spread into the value and the derivatives.
  // +∞ is not in the list: it keeps every node, which is how UnitArea uses it.
  for (const double radius : {0.0, -0.0, -3.0, -kInf, kNaN}) {
    for (const double delta : {-4.0, 0.0, 2.5, 30.0}) {
      const auto e = profile.evaluate_with_radius(delta, radius);
      EXPECT_EQ(e.value, 0.0) << radius;
      EXPECT_EQ(e.d_position, 0.0) << radius;
      EXPECT_EQ(e.d_alpha, 0.0) << radius;
      EXPECT_EQ(e.d_beta, 0.0) << radius;
      EXPECT_EQ(e.d_gaussian_fwhm, 0.0) << radius;
      EXPECT_EQ(e.d_lorentzian_fwhm, 0.0) << radius;
    }
  }
}

TEST(TofProfile, ProfilesShareOneQuadrature) {
  const auto q = TofQuadrature::create(20.0);
  ASSERT_TRUE(q);
  const auto shape = TchShape::from_component_fwhm(8.0, 2.0);
  ASSERT_TRUE(shape);
  const auto a = TofProfile::from_parts(*q, *shape, 0.3, 0.05);
  const auto b = TofProfile::from_parts(*q, *shape, 0.2, 0.04);
  EXPECT_EQ(a.quadrature().get(), b.quadrature().get());
  // q and the two profiles hold the one quadrature, and nothing else does.
  EXPECT_EQ(q->use_count(), 3);
  const auto own = profile_of(0.3, 0.05, 8.0, 2.0, 20.0);
  const auto x = a.evaluate(3.0), y = own.evaluate(3.0);
  // Sharing a quadrature must not change a result: a profile that create() built by itself agrees
  // exactly.
  EXPECT_EQ(x.value, y.value);
  EXPECT_EQ(x.d_beta, y.d_beta);
}

}  // namespace
}  // namespace velkarinth::profiles
