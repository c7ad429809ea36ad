/*
 * Prepares the quadrature nodes of an axially spread peak and evaluates the finished profile at
 * one or four samples. Preparation checks the position and ratios, finds the extreme angle, picks
 * a Gauss-Legendre rule from the extent relative to the width, and turns each rule point into one
 * or two nodes whose weights and weight derivatives are summed into the normalization. Evaluation
 * converts those nodes to kernel weights on each call and hands them to fcj_lanes::evaluate, at a
 * vector width chosen at run time. The evaluating methods read profile.nodes, so they need a
 * profile from with_tch_shape or new_with_accuracy, not one filled by with_tch_shape_into alone.
 */
#include "profiles/fcj.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "profiles/fcj_lanes.hpp"
#include "profiles/gauss_legendre.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

namespace {

// The interface works in degrees and the trigonometry in radians, so derivatives need these
// factors too.
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;

// Everything about the axial slope u that a node needs: 2φ(u), the density
// g(u) = 1/((1 + u²)·sin 2φ) and their derivatives.
struct SlopeTerms {
  double angle_deg;
  double d_angle_d_position;  // d(2φ)/d(2θ)
  double d_angle_d_slope_deg;  // d(2φ)/du in degrees
  double density;              // g
  double d_density_d_position; // dg/d(2θ) per degree
  double d_density_d_slope;    // dg/du
};

// Solves cos 2φ = cos 2θ·√(1 + u²) and differentiates it implicitly. At 2θ = 60° and u = 0.06 the
// cosine grows from 0.5 to about 0.5009, so 2φ is about 59.94°. The caller must keep the product
// strictly inside (−1, 1): beyond it acos gives NaN, and at ±1 sin 2φ vanishes or nearly so and
// the divisions blow up.
SlopeTerms slope_terms(double u, double cos_two_theta, double sin_two_theta) {
  const double one_plus_u2 = 1.0 + u * u;
  const double r = std::sqrt(one_plus_u2);
  const double cos_phi = cos_two_theta * r;
  const double phi = std::acos(cos_phi);
  const double sin_phi = std::sin(phi);
  SlopeTerms terms;
  terms.angle_deg = phi * kDegreesPerRadian;
  terms.density = 1.0 / (one_plus_u2 * sin_phi);
  terms.d_angle_d_position = sin_two_theta * r / sin_phi;
  // Kept in radians because the density derivative below needs it so; only the stored angle
  // derivative is converted.
  const double d_angle_d_slope_rad = -cos_two_theta * u / (r * sin_phi);
  terms.d_angle_d_slope_deg = d_angle_d_slope_rad * kDegreesPerRadian;
  const double cot_phi = cos_phi / sin_phi;
  // The angle derivative is a pure ratio, the same in degrees and radians, so one factor is needed
  // to make this one per degree.
  terms.d_density_d_position = -terms.density * cot_phi * terms.d_angle_d_position * kRadiansPerDegree;
  terms.d_density_d_slope = terms.density * (-2.0 * u / one_plus_u2 - cot_phi * d_angle_d_slope_rad);
  return terms;
}

// Shared by node_count and with_tch_shape_into so that the estimate matches the preparation. An
// extent of 0.0595° is 0.119 of a 0.5° width and takes 8 points, but 0.595 of a 0.1° width and
// takes 48. A NaN extent fails both comparisons and also takes 48.
std::size_t base_node_count(bool fast, double relative_extent) {
  if (fast && relative_extent <= 0.02) return 4;
  if (relative_extent <= 0.2) return 8;
  return 48;
}

// The node weights of a profile, on the stack when they fit (every profile
// that preparation builds does).
class NodeWeightBuffer {
 public:
  explicit NodeWeightBuffer(const FcjProfile& profile) : count_(profile.nodes.size()) {
    if (count_ > kStackNodes) heap_.resize(count_);
    fcj_lanes::NodeWeights* to = count_ > kStackNodes ? heap_.data() : stack_.data();
    for (std::size_t k = 0; k < count_; ++k) to[k] = fcj_lanes::node_weights(profile.nodes[k]);
  }
  // The span points into this object, so the buffer must outlive its use. The storage is selected
  // from the count on each call, so no pointer is kept that a copy of the buffer would leave aimed
  // at the source.
  std::span<const fcj_lanes::NodeWeights> nodes() const {
    return {count_ > kStackNodes ? heap_.data() : stack_.data(), count_};
  }

 private:
  static constexpr std::size_t kStackNodes = 96;
  std::size_t count_;
  std::array<fcj_lanes::NodeWeights, kStackNodes> stack_;
  std::vector<fcj_lanes::NodeWeights> heap_;
};

// Runs the vector kernel with a single lane, whose sample range is x to x. The factors and node
// weights are rebuilt on each call, which the four-sample form does once for all its samples.
template <bool Ratios>
FcjProfilePoint evaluate_one(const FcjProfile& profile, double x, double radius) {
  const auto f = PseudoVoigtFactors::of(1.0 / profile.tch.fwhm, profile.tch.eta);
  const NodeWeightBuffer weights(profile);
  const auto p = fcj_lanes::evaluate<1, Ratios>(fcj_lanes::profile_terms(profile), weights.nodes(),
                                                fcj_lanes::weight_totals(weights.nodes()), f, lanes::splat<1>(x), x,
                                                x, radius);
  return {p.value[0], p.d_position[0], p.d_gaussian_fwhm[0], p.d_lorentzian_fwhm[0], p.d_sample_over_radius[0],
          p.d_detector_over_radius[0]};
}

// N must divide 4: two passes for N = 2, one for N = 4. Forced inlining puts the body inside its
// caller, so that it is compiled for that caller's instruction set.
template <std::size_t N, bool Ratios>
[[gnu::always_inline]] inline std::array<FcjProfilePoint, 4> evaluate_four(const FcjProfile& profile,
                                                                            const std::array<double, 4>& x,
                                                                            double radius) {
  const auto f = PseudoVoigtFactors::of(1.0 / profile.tch.fwhm, profile.tch.eta);
  const auto terms = fcj_lanes::profile_terms(profile);
  const NodeWeightBuffer weights(profile);
  const auto totals = fcj_lanes::weight_totals(weights.nodes());
  std::array<FcjProfilePoint, 4> points;
  for (std::size_t first = 0; first < 4; first += N) {
    const auto lanes_x = lanes::load<N>(x.data() + first);
    // The range covers just the lanes of this pass, so with N = 2 each pair of samples has its own
    // bounds.
    const auto [low, high] = fcj_lanes::lane_range<N>(lanes_x);
    const auto p = fcj_lanes::evaluate<N, Ratios>(terms, weights.nodes(), totals, f, lanes_x, low, high, radius);
    // Turns the kernel's one vector per quantity into one point per sample.
    for (std::size_t l = 0; l < N; ++l) {
      points[first + l] = {p.value[l],           p.d_position[l],           p.d_gaussian_fwhm[l],
                           p.d_lorentzian_fwhm[l], p.d_sample_over_radius[l], p.d_detector_over_radius[l]};
    }
  }
  return points;
}

template <bool Ratios>
std::array<FcjProfilePoint, 4> evaluate_four_sse2(const FcjProfile& profile, const std::array<double, 4>& x,
                                                  double radius) {
  return evaluate_four<2, Ratios>(profile, x, radius);
}

// May run only on a processor with AVX2; evaluate_four_at_width is the gate.
template <bool Ratios>
__attribute__((target("avx2"))) std::array<FcjProfilePoint, 4> evaluate_four_avx2(
    const FcjProfile& profile, const std::array<double, 4>& x, double radius) {
  return evaluate_four<4, Ratios>(profile, x, radius);
}

template <bool Ratios>
std::array<FcjProfilePoint, 4> evaluate_four_at_width(const FcjProfile& profile, const std::array<double, 4>& x,
                                                      double radius) {
  // Four samples fill one AVX2 vector, also where AVX-512 is chosen.
  return kernel_width() == KernelWidth::sse2 ? evaluate_four_sse2<Ratios>(profile, x, radius)
                                             : evaluate_four_avx2<Ratios>(profile, x, radius);
}

std::expected<void, FcjError> validate_position_and_ratios(double position_deg, double sample_over_radius,
                                                          double detector_over_radius) {
  // The negated comparisons also reject NaN, which would slip through a plain position_deg <= 0.0
  // test.
  if (!(position_deg > 0.0) || !std::isfinite(position_deg) || !(position_deg < 180.0)) {
    return std::unexpected(FcjError::invalid_position());
  }
  for (double ratio : {sample_over_radius, detector_over_radius}) {
    if (!std::isfinite(ratio) || ratio < 0.0) return std::unexpected(FcjError::invalid_axial_ratios());
  }
  return {};
}

// cos 2θ and 2φ_min of a profile at the position, after its checks.
struct AxialExtent {
  double cos_two_theta;
  double minimum_angle_deg;
};

std::expected<AxialExtent, FcjError> axial_extent(double position_deg, double sample_over_radius,
                                                  double detector_over_radius) {
  if (auto valid = validate_position_and_ratios(position_deg, sample_over_radius, detector_over_radius); !valid) {
    return std::unexpected(valid.error());
  }
  // The axial slope runs from 0 to a, and its far end gives the angle furthest from 2θ.
  const double a = sample_over_radius + detector_over_radius;
  const double c = std::cos(position_deg * kRadiansPerDegree);
  const double extreme = c * std::sqrt(a * a + 1.0);
  // Written as a negation so that NaN is rejected, as is a sum so large that a·a overflows. Since
  // the rule points lie strictly inside the interval, their slopes stay below a and their cosines
  // within this limit.
  if (!(std::abs(extreme) <= 1.0)) return std::unexpected(FcjError::axial_geometry_outside_domain());
  // With no divergence the position is returned as given, without the rounding of a trip through
  // cos and acos.
  return AxialExtent{c, a == 0.0 ? position_deg : std::acos(extreme) * kDegreesPerRadian};
}

}  // namespace

std::expected<double, FcjError> FcjProfile::minimum_angle(double position_deg, double sample_over_radius,
                                                          double detector_over_radius) {
  const auto extent = axial_extent(position_deg, sample_over_radius, detector_over_radius);
  if (!extent) return std::unexpected(extent.error());
  return extent->minimum_angle_deg;
}

std::size_t FcjProfile::node_count(bool fast, double position_deg, double minimum_angle_deg, double fwhm_deg,
                                  double sample_over_radius, double detector_over_radius) {
  if (sample_over_radius + detector_over_radius == 0.0) return 1;
  // The absolute value matters because above 90° the cosine is negative and the nodes lie above
  // the position, not below it.
  const std::size_t points = base_node_count(fast, std::abs(minimum_angle_deg - position_deg) / fwhm_deg);
  // Unequal ratios add a flat segment of as many nodes as the sloped one.
  return sample_over_radius == detector_over_radius ? points : 2 * points;
}

std::string FcjError::message() const {
  switch (kind_) {
    case Kind::InvalidPosition: return "FCJ position must be finite and within (0, 180) degrees";
    case Kind::InvalidAxialRatios: return "FCJ axial ratios must be non-negative and finite";
    case Kind::AxialGeometryOutsideDomain: return "FCJ axial geometry extends outside the angular domain";
    // The qualifier is needed because the member message() hides the free function of that name.
    case Kind::InvalidTchWidths: return fmt::format("invalid TCH widths: {}", profiles::message(tch_));
    case Kind::InvalidNormalization: return "FCJ normalization is not positive and finite";
  }
  return "unknown FCJ error";
}

std::expected<FcjProfile, FcjError> FcjProfile::new_with_accuracy(bool fast, double position_deg,
                                                                  double gaussian_fwhm, double lorentzian_fwhm,
                                                                  double sample_over_radius,
                                                                  double detector_over_radius) {
  // Checked ahead of the widths so that a bad position or ratio is the error reported when both
  // are wrong. The angular domain is checked only after the widths, in with_tch_shape_into.
  if (auto valid = validate_position_and_ratios(position_deg, sample_over_radius, detector_over_radius); !valid) {
    return std::unexpected(valid.error());
  }
  const auto tch = TchShape::from_component_fwhm(gaussian_fwhm, lorentzian_fwhm);
  if (!tch) return std::unexpected(FcjError::invalid_tch_widths(tch.error()));
  return with_tch_shape(fast, position_deg, *tch, sample_over_radius, detector_over_radius);
}

std::expected<FcjProfile, FcjError> FcjProfile::with_tch_shape(bool fast, double position_deg, const TchShape& tch,
                                                               double sample_over_radius,
                                                               double detector_over_radius) {
  // Sized for the largest rule, so the vector is allocated once at the exact count.
  std::array<PreparedNode, kMaximumFcjNodes> nodes;
  FcjProfile profile;
  const auto count =
      with_tch_shape_into(fast, position_deg, tch, sample_over_radius, detector_over_radius, nodes, profile);
  if (!count) return std::unexpected(count.error());
  profile.nodes.assign(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(*count));
  return profile;
}

std::expected<std::size_t, FcjError> FcjProfile::with_tch_shape_into(bool fast, double position_deg,
                                                                     const TchShape& tch, double sample_over_radius,
                                                                     double detector_over_radius,
                                                                     std::span<PreparedNode, kMaximumFcjNodes> nodes,
                                                                     FcjProfile& profile) {
  const auto extent = axial_extent(position_deg, sample_over_radius, detector_over_radius);
  if (!extent) return std::unexpected(extent.error());
  const double a = sample_over_radius + detector_over_radius;
  const double two_theta_rad = position_deg * kRadiansPerDegree;
  const double c = extent->cos_two_theta;

  // Clears the sums that are accumulated with += below, and the node list. Errors returned before
  // this line leave the profile untouched; a normalization error leaves it and the nodes partly
  // filled. `tch` must not refer to profile.tch, which is reset here before it is read.
  profile = {};
  profile.tch = tch;
  profile.sample_over_radius = sample_over_radius;
  profile.detector_over_radius = detector_over_radius;
  profile.position_deg = position_deg;
  if (a == 0.0) {
    // One node of weight 1 that moves one for one with the position; its other derivatives are
    // zero.
    nodes[0] = {position_deg, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    profile.normalization = 1.0;
    profile.minimum_angle_deg = position_deg;
    return 1;
  }

  profile.minimum_angle_deg = extent->minimum_angle_deg;
  const double smaller = std::min(sample_over_radius, detector_over_radius);
  const double larger = std::max(sample_over_radius, detector_over_radius);
  const double delta = larger - smaller;
  const double relative_extent = std::abs(profile.minimum_angle_deg - position_deg) / tch.fwhm;
  const auto rule = find_gauss_legendre_rule(base_node_count(fast, relative_extent));
  const double q = std::sin(two_theta_rad);
  std::size_t count = 0;

  for (const GaussLegendreNode& gl : rule) {
    // Maps the rule from [−1, 1] to [0, 1]: abscissa 0.5 becomes t = 0.75, and the weights halve
    // with the interval.
    const double t = (1.0 + gl.abscissa) / 2.0;
    const double w = gl.weight / 2.0;
    if (delta != 0.0) {
      // Flat segment: u = Δ·t, density g(u).
      const auto s = slope_terms(delta * t, c, q);
      // Product rule on w·Δ·g(Δ·t). Δ is larger minus smaller, hence the opposite sign for the
      // smaller ratio.
      const double d_weight_d_larger = w * (delta * t * s.d_density_d_slope + s.density);
      nodes[count++] = {s.angle_deg, w * delta * s.density, w * delta * s.d_density_d_position,
                        d_weight_d_larger, -d_weight_d_larger, s.d_angle_d_position,
                        s.d_angle_d_slope_deg * t, s.d_angle_d_slope_deg * -t};
    }
    // Sloped segment: u = Δ + 2m·t, density g(u) falling linearly to 0 at u = a.
    const double two_m = 2.0 * smaller;
    // Ratios 0.04 and 0.01 give Δ = 0.03 and 2m = 0.02, so this segment covers u from 0.03 to 0.05
    // and the flat one 0 to 0.03.
    const auto s = slope_terms(delta + two_m * t, c, q);
    const double one_minus_t = 1.0 - t;
    // Raising the smaller ratio lowers Δ by one and raises 2m by two, so u changes by 2t − 1: −0.5
    // at t = 0.25.
    const double du_d_smaller = 2.0 * t - 1.0;
    // When the smaller ratio is 0 these nodes weigh nothing, yet they are kept because their
    // derivative with respect to that ratio, 2·w·(1 − t)·g, is not zero.
    nodes[count++] = {s.angle_deg, w * two_m * one_minus_t * s.density,
                      w * two_m * one_minus_t * s.d_density_d_position,
                      w * two_m * one_minus_t * s.d_density_d_slope,
                      w * one_minus_t * (two_m * du_d_smaller * s.d_density_d_slope + 2.0 * s.density),
                      s.d_angle_d_position, s.d_angle_d_slope_deg, s.d_angle_d_slope_deg * du_d_smaller};
  }
  for (const PreparedNode& node : nodes.first(count)) {
    profile.normalization += node.weight;
    profile.d_normalization_d_position += node.d_weight_d_position;
    profile.d_normalization_d_larger_ratio += node.d_weight_d_larger_ratio;
    profile.d_normalization_d_smaller_ratio += node.d_weight_d_smaller_ratio;
  }
  // Negated so that a NaN sum is refused as well as a zero or negative one.
  if (!(profile.normalization > 0.0) || !std::isfinite(profile.normalization)) {
    return std::unexpected(FcjError::invalid_normalization());
  }
  return count;
}

FcjProfilePoint FcjProfile::evaluate(double x) const {
  // An infinite radius excludes no node.
  return evaluate_one<true>(*this, x, std::numeric_limits<double>::infinity());
}

FcjProfilePoint FcjProfile::evaluate_with_radius(double x, double radius) const {
  return evaluate_one<true>(*this, x, radius);
}

FcjProfilePoint FcjProfile::evaluate_with_radius_without_ratios(double x, double radius) const {
  return evaluate_one<false>(*this, x, radius);
}

std::array<FcjProfilePoint, 4> FcjProfile::evaluate_batch(const std::array<double, 4>& x, double radius) const {
  return evaluate_four_at_width<true>(*this, x, radius);
}

std::array<FcjProfilePoint, 4> FcjProfile::evaluate_batch_without_ratios(const std::array<double, 4>& x,
                                                                          double radius) const {
  return evaluate_four_at_width<false>(*this, x, radius);
}

}  // namespace velkarinth::profiles
