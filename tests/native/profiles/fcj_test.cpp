/*
 * Tests a peak profile with axial divergence, built as a weighted sum of TCH peaks at node angles.
 * Preparation turns a position, two widths and two axial ratios into nodes and a normalization;
 * evaluation then returns the value and five derivatives at a sample. The profile is checked
 * against its area, its limiting cases and symmetries, and difference quotients of newly prepared
 * profiles. The remaining tests compare ways of evaluating the same profile: four samples at once
 * or one, with or without ratio derivatives, with or without negligible Gaussian terms. These must
 * agree exactly, so a change in the order of arithmetic on one path alone can fail them.
 */
#include "profiles/fcj.hpp"
#include "profiles/fcj_lanes.hpp"
#include "profiles/kernel_width.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message is read only after a failure, because a result that holds a profile has no error to
// ask for. `fast` selects the coarser node counts and is off unless a test asks for it.
FcjProfile prepare(double two_theta, double gaussian, double lorentzian, double sample, double detector,
                   bool fast = false) {
  auto profile = FcjProfile::new_with_accuracy(fast, two_theta, gaussian, lorentzian, sample, detector);
  EXPECT_TRUE(profile) << (profile ? "" : profile.error().message());
  return *profile;
}

struct Moments {
  double area;
  double mean;
};

// A plain sum of samples times step. It is accurate enough because the peak is smooth and the step
// is small against its width: 0.0005 against 0.08 gives 160 samples per FWHM. The mean is divided
// by the summed area at the end, so it needs no unit area.
Moments moments(const FcjProfile& profile, double from, double to, double step) {
  Moments m{0.0, 0.0};
  for (double x = from; x <= to; x += step) {
    const double v = profile.evaluate(x).value;
    m.area += v * step;
    m.mean += v * x * step;
  }
  m.mean /= m.area;
  return m;
}

TEST(FcjProfile, UnitAreaAndMassShiftTowardsNinetyDegrees) {
  // Mostly Gaussian so that the tails beyond the integration range are tiny.
  struct Case {
    // The cases lie on both sides of 90°, since the direction of the asymmetry turns over there.
    double two_theta, sample, detector;
  };
  for (const Case c : {Case{20.0, 0.02, 0.015}, Case{35.0, 0.01, 0.01}, Case{150.0, 0.03, 0.01}}) {
    const auto profile = prepare(c.two_theta, 0.08, 0.0, c.sample, c.detector);
    // Six degrees to either side are 75 widths of the 0.08° Gaussian, so what the sum cuts off
    // does not matter at the tolerance of 1e-7.
    const auto m = moments(profile, c.two_theta - 6.0, c.two_theta + 6.0, 0.0005);
    EXPECT_NEAR(m.area, 1.0, 1e-7) << c.two_theta;
    if (c.two_theta < 90.0) {
      // Axial divergence moves weight to lower angles below 90° and to higher angles above it. The
      // margin of 0.001° keeps rounding in the sum from passing as a shift.
      EXPECT_LT(m.mean, c.two_theta - 0.001);
      EXPECT_LT(profile.minimum_angle_deg, c.two_theta);
    } else {
      EXPECT_GT(m.mean, c.two_theta + 0.001);
      EXPECT_GT(profile.minimum_angle_deg, c.two_theta);
    }
  }
}

TEST(FcjProfile, ZeroRatiosGiveTheTchPeak) {
  // One ratio is −0.0, which must count as zero and not as a negative ratio.
  const auto profile = prepare(30.0, 0.05, 0.03, 0.0, -0.0);
  ASSERT_EQ(profile.nodes.size(), 1u);
  EXPECT_EQ(profile.normalization, 1.0);
  EXPECT_EQ(profile.minimum_angle_deg, 30.0);
  const auto tch = *TchShape::from_component_fwhm(0.05, 0.03);
  for (double x : {29.9, 29.97, 30.0, 30.02, 30.3}) {
    const auto point = profile.evaluate(x);
    const auto expected = tch.evaluate(x - 30.0);
    EXPECT_EQ(point.value, expected.value);
    // The shape is evaluated at the offset x − position, so moving the position up lowers the
    // offset and the derivative changes sign.
    EXPECT_EQ(point.d_position, -expected.d_offset);
    EXPECT_EQ(point.d_gaussian_fwhm, expected.d_gaussian_fwhm);
    EXPECT_EQ(point.d_lorentzian_fwhm, expected.d_lorentzian_fwhm);
    EXPECT_EQ(point.d_sample_over_radius, 0.0);
    EXPECT_EQ(point.d_detector_over_radius, 0.0);
  }
}

// Every derivative against central differences of the prepared profile.
TEST(FcjProfile, DerivativesMatchCentralDifferences) {
  struct Case {
    double two_theta, gaussian, lorentzian, sample, detector;
  };
  // The cases cover either ratio being the larger, a peak above 90° and equal ratios.
  const Case cases[] = {{25.0, 0.06, 0.04, 0.02, 0.012},  
                        {40.0, 0.1, 0.05, 0.004, 0.009},
                        {140.0, 0.1, 0.05, 0.02, 0.01},
                        {25.0, 0.06, 0.04, 0.015, 0.015}};
  for (const auto& c : cases) {
    const double base[5] = {c.two_theta, c.gaussian, c.lorentzian, c.sample, c.detector};
    // Each nudged parameter set is prepared anew, so the quotient includes the movement of the
    // nodes and the change of their weights and normalization, not just the change of the peak
    // shape.
    const auto at = [](const double (&p)[5]) { return prepare(p[0], p[1], p[2], p[3], p[4]); };
    const auto profile = at(base);
    for (int parameter = 0; parameter < 5; ++parameter) {
      if (parameter >= 3 && c.sample == c.detector) continue;  // not differentiable apart at equality
      // The angle takes a larger step than the widths and ratios. Its value is hundreds to
      // thousands of times larger, so a step of 1e-8 would lose more digits to rounding.
      const double h = parameter == 0 ? 1e-6 : 1e-8;
      double plus[5], minus[5];
      std::copy(base, base + 5, plus);
      std::copy(base, base + 5, minus);
      plus[parameter] += h;
      minus[parameter] -= h;
      const auto up = at(plus), down = at(minus);
      // The number of nodes depends on the parameters. If a nudge crossed one of the limits, the
      // quotient would measure a switch of the quadrature instead of a derivative.
      ASSERT_EQ(up.nodes.size(), profile.nodes.size());
      ASSERT_EQ(down.nodes.size(), profile.nodes.size());
      for (double x = profile.minimum_angle_deg - 0.3; x < c.two_theta + 0.3; x += 0.01) {
        const auto point = profile.evaluate(x);
        const double analytic[5] = {point.d_position, point.d_gaussian_fwhm, point.d_lorentzian_fwhm,
                                    point.d_sample_over_radius, point.d_detector_over_radius};
        const double numeric = (up.evaluate(x).value - down.evaluate(x).value) / (2 * h);
        // The tolerance is absolute for small slopes and relative for large ones: 2e-5 near zero,
        // 2e-3 where the slope is about 100.
        EXPECT_NEAR(analytic[parameter], numeric, 2e-5 * (1 + std::abs(numeric)))
            << "case 2θ=" << c.two_theta << " parameter " << parameter << " at " << x;
      }
    }
  }
}

TEST(FcjProfile, EqualAndSwappedRatios) {
  const auto equal = prepare(30.0, 0.05, 0.03, 0.01, 0.01);
  EXPECT_EQ(equal.nodes.size(), 48u);  // sloped segment only
  for (double x : {29.5, 29.8, 30.0}) {
    const auto point = equal.evaluate(x);
    // At equality neither ratio is the larger one, so the two derivatives must be identical, bit
    // differences included.
    EXPECT_EQ(point.d_sample_over_radius, point.d_detector_over_radius);
  }
  // The mean of the two one-sided derivatives: the derivative along S/L = H/L is their sum.
  const double h = 1e-8;
  // Both ratios move together, which keeps them equal and stays on the line where the profile is
  // differentiable. By the chain rule the slope along it is the sum of the two derivatives.
  const auto up = prepare(30.0, 0.05, 0.03, 0.01 + h, 0.01 + h), down = prepare(30.0, 0.05, 0.03, 0.01 - h, 0.01 - h);
  for (double x = 29.4; x < 30.2; x += 0.05) {
    const double numeric = (up.evaluate(x).value - down.evaluate(x).value) / (2 * h);
    const auto point = equal.evaluate(x);
    EXPECT_NEAR(point.d_sample_over_radius + point.d_detector_over_radius, numeric, 2e-5 * (1 + std::abs(numeric)));
  }

  // Exchanging the two ratios must leave the value unchanged and only exchange their derivatives.
  // Unequal ratios use two segments of 48 nodes, hence 96.
  const auto one = prepare(30.0, 0.05, 0.03, 0.02, 0.005);
  const auto other = prepare(30.0, 0.05, 0.03, 0.005, 0.02);
  EXPECT_EQ(one.nodes.size(), 96u);
  for (double x : {29.0, 29.6, 29.9, 30.05}) {
    const auto a = one.evaluate(x), b = other.evaluate(x);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.d_sample_over_radius, b.d_detector_over_radius);
    EXPECT_EQ(a.d_detector_over_radius, b.d_sample_over_radius);
  }
}

TEST(FcjProfile, NodeCountsFollowTheAxialExtent) {
  // At 90° every node sits at 90° to rounding.
  const auto right_angle = prepare(90.0, 0.05, 0.0, 0.02, 0.01);
  // Two segments with the smallest regular count of 8 nodes each make 16, and the fast setting
  // halves that to 4 each.
  EXPECT_EQ(right_angle.nodes.size(), 16u);
  EXPECT_NEAR(right_angle.minimum_angle_deg, 90.0, 1e-9);
  for (const auto& node : right_angle.nodes) EXPECT_NEAR(node.angle_deg, 90.0, 1e-9);
  EXPECT_EQ(prepare(90.0, 0.05, 0.0, 0.02, 0.01, true).nodes.size(), 8u);

  // With H_L = 0 the total width is H_G exactly, so H_G sets the extent.
  const double extent = std::abs(prepare(30.0, 1.0, 0.0, 0.01, 0.01).minimum_angle_deg - 30.0);
  const auto nodes = [&](double relative_extent, bool fast, double detector) {
    // Dividing the extent by the wanted relative extent gives the width that produces it: 0.0199
    // asks for a peak about 50 times as wide as the extent, 0.2000001 for one 5 times as wide. The
    // extent itself stays fixed because position and ratios do not change.
    return prepare(30.0, extent / relative_extent, 0.0, 0.01, detector, fast).nodes.size();
  };
  // With equal ratios there is one segment. Below a relative extent of 0.02 it has 4 nodes in fast
  // mode and 8 otherwise, from there up to 0.2 it has 8, and above 0.2 it has 48 in both modes.
  // The values lie close to each limit to pin where the count changes.
  EXPECT_EQ(nodes(0.0199, true, 0.01), 4u);
  EXPECT_EQ(nodes(0.0199, false, 0.01), 8u);
  EXPECT_EQ(nodes(0.0201, true, 0.01), 8u);
  EXPECT_EQ(nodes(0.02, false, 0.01), 8u);
  EXPECT_EQ(nodes(0.1999, false, 0.01), 8u);
  EXPECT_EQ(nodes(0.2000001, false, 0.01), 48u);
  EXPECT_EQ(nodes(0.2000001, true, 0.01), 48u);
}

TEST(FcjProfile, RadiusAndBatchEvaluation) {
  const auto single = prepare(30.0, 0.05, 0.03, 0.0, 0.0);
  // The single node lies at 30, exactly 0.5 from the sample. A node at the radius still counts,
  // and the next smaller double as radius drops it, leaving 0.
  EXPECT_GT(single.evaluate_with_radius(30.5, 0.5).value, 0.0);
  EXPECT_EQ(single.evaluate_with_radius(30.5, std::nextafter(0.5, 0.0)).value, 0.0);

  const auto profile = prepare(30.0, 0.05, 0.03, 0.02, 0.008);
  const std::array<double, 4> xs{29.3, 29.81, 29.95, 30.2};
  const double radius = 0.3;
  const auto with = profile.evaluate_batch(xs, radius);
  // Leaving out the ratio derivatives may not touch the value or the position derivative; the
  // ratio fields themselves come back as 0.
  const auto without = profile.evaluate_batch_without_ratios(xs, radius);
  for (std::size_t b = 0; b < 4; ++b) {
    const auto one = profile.evaluate_with_radius(xs[b], radius);
    const auto plain = profile.evaluate_with_radius_without_ratios(xs[b], radius);
    EXPECT_EQ(with[b].value, one.value);
    EXPECT_EQ(with[b].d_position, one.d_position);
    EXPECT_EQ(with[b].d_gaussian_fwhm, one.d_gaussian_fwhm);
    EXPECT_EQ(with[b].d_lorentzian_fwhm, one.d_lorentzian_fwhm);
    EXPECT_EQ(with[b].d_sample_over_radius, one.d_sample_over_radius);
    EXPECT_EQ(with[b].d_detector_over_radius, one.d_detector_over_radius);
    EXPECT_EQ(without[b].value, one.value);
    EXPECT_EQ(without[b].d_position, one.d_position);
    EXPECT_EQ(plain.value, one.value);
    EXPECT_EQ(plain.d_sample_over_radius, 0.0);
    EXPECT_EQ(without[b].d_detector_over_radius, 0.0);
  }
  // With an infinite radius the limited form is the full evaluation.
  EXPECT_EQ(profile.evaluate_with_radius(29.9, std::numeric_limits<double>::infinity()).value,
            profile.evaluate(29.9).value);
}

// The four-sample form must equal the one-sample form bit for bit across a
// whole window, with SSE2 pairs and with AVX2: samples that some nodes cannot
// reach, Gaussian tails whose exponential underflows to 0 (beyond about 16.4
// FWHM), samples exactly at the radius, and a hand-built profile with more
// nodes than preparation ever makes.
TEST(FcjProfile, BatchEqualsOneSampleAcrossWholeWindow) {
  const KernelWidth original = kernel_width();
  for (KernelWidth width : {KernelWidth::sse2, KernelWidth::avx2}) {
    // A width the processor cannot run is passed over, so the test still passes on a machine
    // without AVX2.
    if (!use_kernel_width(width)) continue;
    const auto expect_equal = [](const FcjProfile& profile, double from, double to, double step, double radius) {
      for (double x = from; x < to; x += 4 * step) {
        // Three neighbouring samples share the group with one placed at the radius from the first
        // node. There rounding decides whether the node counts, and both forms have to decide
        // alike. Mixing near and far samples also means that nodes can reach some lanes and not
        // others.
        const std::array<double, 4> xs{x, x + step, x + 2 * step, profile.nodes[0].angle_deg + radius};
        const auto with = profile.evaluate_batch(xs, radius);
        const auto without = profile.evaluate_batch_without_ratios(xs, radius);
        for (std::size_t b = 0; b < 4; ++b) {
          const auto one = profile.evaluate_with_radius(xs[b], radius);
          const auto plain = profile.evaluate_with_radius_without_ratios(xs[b], radius);
          ASSERT_EQ(with[b].value, one.value) << xs[b];
          ASSERT_EQ(with[b].d_position, one.d_position) << xs[b];
          ASSERT_EQ(with[b].d_gaussian_fwhm, one.d_gaussian_fwhm) << xs[b];
          ASSERT_EQ(with[b].d_lorentzian_fwhm, one.d_lorentzian_fwhm) << xs[b];
          ASSERT_EQ(with[b].d_sample_over_radius, one.d_sample_over_radius) << xs[b];
          ASSERT_EQ(with[b].d_detector_over_radius, one.d_detector_over_radius) << xs[b];
          // The form without ratio derivatives is compared with its own one-sample counterpart, so
          // this pair is tied together independently of the full evaluation.
          ASSERT_EQ(without[b].value, plain.value) << xs[b];
          ASSERT_EQ(without[b].d_position, plain.d_position) << xs[b];
          ASSERT_EQ(without[b].d_gaussian_fwhm, plain.d_gaussian_fwhm) << xs[b];
          ASSERT_EQ(without[b].d_lorentzian_fwhm, plain.d_lorentzian_fwhm) << xs[b];
        }
      }
    };
    struct Case {
      double two_theta, gaussian, lorentzian, sample, detector;
    };
    const Case cases[] = {
        {12.0, 0.05, 0.01, 0.0075, 0.0075},  // equal ratios: sloped nodes only, 48 points
        {20.0, 0.04, 0.0, 0.012, 0.004},     // pure Gaussian, unequal ratios: 96 nodes
        {150.0, 0.1, 0.05, 0.004, 0.002},    // above 90°: nodes above 2θ
        {45.0, 0.08, 0.03, 0.0, 0.0},        // one node
    };
    for (const Case& c : cases) {
      const auto profile = prepare(c.two_theta, c.gaussian, c.lorentzian, c.sample, c.detector);
      // A radius of 20 widths goes past the point near 16.4 where exp(−4·ln 2·r²) becomes 0 in
      // double precision.
      const double radius = 20.0 * profile.tch.fwhm;
      // Above 90° the minimum angle is the larger of the two, so min and max are needed to find
      // the ends. The extra 0.1° adds samples that no node reaches.
      const double low = std::min(profile.minimum_angle_deg, c.two_theta) - radius - 0.1;
      const double high = std::max(profile.minimum_angle_deg, c.two_theta) + radius + 0.1;
      expect_equal(profile, low, high, 0.0071, radius);
    }
    auto many = prepare(30.0, 0.05, 0.02, 0.01, 0.004);
    // The appended range comes from a separate copy, because inserting a vector's own elements
    // into itself is invalid once the storage moves.
    const std::vector<PreparedNode> nodes = many.nodes;
    while (many.nodes.size() <= 200) many.nodes.insert(many.nodes.end(), nodes.begin(), nodes.end());
    ASSERT_GT(many.nodes.size(), 200u);
    // The repeated nodes no longer match the stored normalization, so the profile has no unit
    // area. Only the agreement of the two forms counts here, and both use the same factor.
    expect_equal(many, 28.0, 31.0, 0.013, 1.0);
  }
  use_kernel_width(original);
}

// Far from the nodes, where the Gaussian terms are bounded below a quarter
// unit in the last place of the Lorentzian terms they join, the evaluation
// leaves them out; adding them anyway changes no bit of any output.
TEST(FcjProfile, SkippedGaussianTermsChangeNoBit) {
  struct Case {
    double two_theta, gaussian, lorentzian, sample, detector;
  };
  const Case cases[] = {{30.0, 0.05, 0.002, 0.0075, 0.0075},  // mostly Gaussian, equal ratios
                        {60.0, 0.05, 0.01, 0.012, 0.004},
                        {140.0, 0.1, 0.004, 0.004, 0.002}};
  // memcmp compares all four lanes at once by their bytes, so it also tells +0 from −0 and accepts
  // equal NaN patterns.
  const auto same = [](lanes::Lanes<4> a, lanes::Lanes<4> b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const Case& c : cases) {
    const auto profile = prepare(c.two_theta, c.gaussian, c.lorentzian, c.sample, c.detector);
    const auto f = PseudoVoigtFactors::of(1.0 / profile.tch.fwhm, profile.tch.eta);
    // The lane functions work on a converted node list. The weight totals and profile terms are
    // formed once per profile and reused for all sample groups.
    std::vector<fcj_lanes::NodeWeights> nodes;
    for (const PreparedNode& node : profile.nodes) nodes.push_back(fcj_lanes::node_weights(node));
    const auto totals = fcj_lanes::weight_totals(nodes);
    const auto terms = fcj_lanes::profile_terms(profile);
    // An infinite radius keeps a node from being dropped for its distance, so the only difference
    // between the two sums is the Gaussian part.
    const double radius = std::numeric_limits<double>::infinity();
    // With the ratio sums kept apart, or together for equal ratios: true when
    // the Gaussian terms were left out, after comparing with them added.
    const auto compare = [&]<fcj_lanes::RatioSums Sums>(lanes::Lanes<4> xs, double nearest) {
      fcj_lanes::NodeSums<4> lorentzian;
      // The Lorentzian sums come first because the decision to skip is made against their size.
      // The Gaussian terms are then added to a copy, so that both results start from identical
      // sums.
      fcj_lanes::add_nodes<4, Sums, false, false>(nodes, f, xs, radius, lorentzian);
      // Groups where the Gaussian part still matters are not compared and count as not skipped.
      if (!fcj_lanes::gaussian_negligible<4, Sums>(f, totals, nearest, lorentzian)) return false;
      auto both = lorentzian;
      fcj_lanes::add_nodes<4, Sums, false, true>(nodes, f, xs, radius, both);
      const auto a = fcj_lanes::combine<4, Sums>(terms, f, lorentzian);
      const auto b = fcj_lanes::combine<4, Sums>(terms, f, both);
      EXPECT_TRUE(same(a.value, b.value) && same(a.d_position, b.d_position) &&
                  same(a.d_gaussian_fwhm, b.d_gaussian_fwhm) && same(a.d_lorentzian_fwhm, b.d_lorentzian_fwhm) &&
                  same(a.d_sample_over_radius, b.d_sample_over_radius) &&
                  same(a.d_detector_over_radius, b.d_detector_over_radius))
          << "2θ " << c.two_theta << " at " << xs[0];
      return true;
    };
    std::size_t skipped = 0;
    const double reach = 40.0 * profile.tch.fwhm;
    for (double x = c.two_theta - reach; x < c.two_theta + reach; x += 0.0037) {
      const lanes::Lanes<4> xs{x, x + 0.001, x + 0.002, x + 0.003};
      // The distance is taken from the whole group, first to last sample, to the span of the
      // nodes, so one decision holds for all four lanes.
      const double nearest = nearest_distance(terms.lowest_angle, terms.highest_angle, x, x + 0.003);
      // Equal ratios use the joint sums and unequal ones the separate sums, so the cases between
      // them exercise both template forms. The returned bool adds 1 for each group that was
      // skipped and compared.
      skipped += c.sample == c.detector
                     ? compare.template operator()<fcj_lanes::RatioSums::together>(xs, nearest)
                     : compare.template operator()<fcj_lanes::RatioSums::apart>(xs, nearest);
    }
    // Without this count the test would pass even if the Gaussian terms were never judged
    // negligible and nothing had been compared.
    EXPECT_GT(skipped, 100u) << c.two_theta;
  }
}

TEST(FcjProfile, PreparationErrors) {
  struct Case {
    double two_theta, gaussian, sample, detector;
    FcjError error;
    const char* message;
  };
  // The first case also has a NaN ratio, so it fixes that the position is checked before the
  // ratios. The last three place a peak near either end of the angular range, where its axial
  // extent no longer fits. An empty message means that only the error value is compared.
  const Case cases[] = {
      {0.0, 0.05, kNaN, 0.0, FcjError::invalid_position(), "FCJ position must be finite and within (0, 180) degrees"},
      {180.0, 0.05, 0.01, 0.01, FcjError::invalid_position(), ""},
      {30.0, 0.05, -0.001, 0.01, FcjError::invalid_axial_ratios(), "FCJ axial ratios must be non-negative and finite"},
      {30.0, 0.05, 0.01, kNaN, FcjError::invalid_axial_ratios(), ""},
      {30.0, kNaN, 0.01, 0.01, FcjError::invalid_tch_widths(TchError::NonFiniteGaussianFwhm),
       "invalid TCH widths: Gaussian FWHM must be finite"},
      {2.0, 0.05, 0.1, 0.1, FcjError::axial_geometry_outside_domain(),
       "FCJ axial geometry extends outside the angular domain"},
      {2.0, 0.05, 0.05, 0.05, FcjError::axial_geometry_outside_domain(), ""},
      {178.0, 0.05, 0.05, 0.05, FcjError::axial_geometry_outside_domain(), ""},
  };
  for (const auto& c : cases) {
    const auto profile = FcjProfile::new_with_accuracy(false, c.two_theta, c.gaussian, 0.0, c.sample, c.detector);
    ASSERT_FALSE(profile) << c.two_theta;
    EXPECT_EQ(profile.error(), c.error);
    if (*c.message) {
      EXPECT_EQ(profile.error().message(), c.message);
    }
  }
  // None of the cases above leads to this error, so its text is checked on an error made directly.
  EXPECT_EQ(FcjError::invalid_normalization().message(), "FCJ normalization is not positive and finite");
}

}  // namespace
}  // namespace velkarinth::profiles
