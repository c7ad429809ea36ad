#include "profiles/fcj.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include <fmt/format.h>

#include "profiles/gauss_legendre.hpp"
#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

namespace {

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
  const double d_angle_d_slope_rad = -cos_two_theta * u / (r * sin_phi);
  terms.d_angle_d_slope_deg = d_angle_d_slope_rad * kDegreesPerRadian;
  const double cot_phi = cos_phi / sin_phi;
  terms.d_density_d_position = -terms.density * cot_phi * terms.d_angle_d_position * kRadiansPerDegree;
  terms.d_density_d_slope = terms.density * (-2.0 * u / one_plus_u2 - cot_phi * d_angle_d_slope_rad);
  return terms;
}

std::size_t base_node_count(bool fast, double relative_extent) {
  if (fast && relative_extent <= 0.02) return 4;
  if (relative_extent <= 0.2) return 8;
  return 48;
}

// The node sums of one sample; `larger` and `smaller` only with the ratio
// derivatives.
struct NodeSums {
  double value = 0.0, position = 0.0, gaussian = 0.0, lorentzian = 0.0, larger = 0.0, smaller = 0.0;
};

template <bool Ratios>
FcjProfilePoint normalized_point(const FcjProfile& profile, const NodeSums& s) {
  FcjProfilePoint point;
  const double n = profile.normalization;
  point.value = s.value / n;
  point.d_position = (s.position - point.value * profile.d_normalization_d_position) / n;
  point.d_gaussian_fwhm = s.gaussian / n;
  point.d_lorentzian_fwhm = s.lorentzian / n;
  if constexpr (Ratios) {
    const double d_larger = (s.larger - point.value * profile.d_normalization_d_larger_ratio) / n;
    const double d_smaller = (s.smaller - point.value * profile.d_normalization_d_smaller_ratio) / n;
    if (profile.sample_over_radius > profile.detector_over_radius) {
      point.d_sample_over_radius = d_larger;
      point.d_detector_over_radius = d_smaller;
    } else if (profile.sample_over_radius < profile.detector_over_radius) {
      point.d_sample_over_radius = d_smaller;
      point.d_detector_over_radius = d_larger;
    } else {
      point.d_sample_over_radius = (d_larger + d_smaller) / 2.0;
      point.d_detector_over_radius = point.d_sample_over_radius;
    }
  }
  return point;
}

template <bool Ratios>
FcjProfilePoint evaluate_one(const FcjProfile& profile, double x, double radius) {
  NodeSums s;
  const TchShape& tch = profile.tch;
  const double inverse_fwhm = 1.0 / tch.fwhm;
  for (const PreparedNode& node : profile.nodes) {
    const double d = x - node.angle_deg;
    if (!(std::abs(d) <= radius)) continue;
    const auto terms = evaluate_pseudo_voigt(d, inverse_fwhm, tch.eta);
    const double p = terms.value;
    const double dp_dd = -terms.d_position;
    const double a_gaussian = terms.d_eta * tch.d_eta_d_gaussian + terms.d_fwhm * tch.d_fwhm_d_gaussian;
    const double a_lorentzian = terms.d_eta * tch.d_eta_d_lorentzian + terms.d_fwhm * tch.d_fwhm_d_lorentzian;
    s.value += node.weight * p;
    s.position += node.d_weight_d_position * p - node.weight * dp_dd * node.d_angle_d_position;
    s.gaussian += node.weight * a_gaussian;
    s.lorentzian += node.weight * a_lorentzian;
    if constexpr (Ratios) {
      s.larger += node.d_weight_d_larger_ratio * p - node.weight * dp_dd * node.d_angle_d_larger_ratio;
      s.smaller += node.d_weight_d_smaller_ratio * p - node.weight * dp_dd * node.d_angle_d_smaller_ratio;
    }
  }
  return normalized_point<Ratios>(profile, s);
}

// Two samples side by side: GCC's vector extension maps a Pair onto one SSE2
// register, and each lane's add, subtract, multiply, divide and compare is the
// IEEE operation of the one-sample formula, so every lane keeps its bits.
using Pair = double __attribute__((vector_size(16)));
using PairMask = long long __attribute__((vector_size(16)));

// Nodes handled per pass of evaluate_four: at most 48 quadrature points with
// two nodes each, so one pass for every profile that preparation builds.
constexpr std::size_t kNodesPerPass = 96;
// exp(y) rounds to exactly 0 below y ≈ −745.13 (half the smallest subnormal),
// so the library call is skipped below −746 with the same result.
constexpr double kExpUnderflowArgument = -746.0;

Pair splat(double value) { return Pair{value, value}; }

Pair masked(Pair value, PairMask mask) { return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(value) & mask); }

// evaluate_one at four samples, in two lane pairs, with the same operations in
// the same order per lane. The per-peak factors of Γ and η are formed once, the
// exponentials of a pass of nodes first (so the library calls run in one loop
// and the sums stay in registers). A node out of reach of both samples of a
// pair is skipped; out of reach of one, it adds that lane's term masked to +0:
// a sum that starts at +0 is never −0 under rounding to nearest, so adding +0
// leaves it unchanged, exactly like skipping the node.
template <bool Ratios>
std::array<FcjProfilePoint, 4> evaluate_four(const FcjProfile& profile, const std::array<double, 4>& x,
                                             double radius) {
  const TchShape& tch = profile.tch;
  const double u = 1.0 / tch.fwhm;
  const double eta = tch.eta;
  const double gaussian_share = 1.0 - eta;
  const std::array<Pair, 2> xs{Pair{x[0], x[1]}, Pair{x[2], x[3]}};

  const Pair vu = splat(u);
  const Pair vu2 = splat(u * u);
  const Pair v_gaussian_factor = splat(kGaussianPeakFactor * u);
  const Pair v_two_u = splat(2.0 * u);
  const Pair v_pi = splat(std::numbers::pi);
  const Pair v_gaussian_share = splat(gaussian_share);
  const Pair v_eta = splat(eta);
  const Pair v_gaussian_position = splat(gaussian_share * kEightLn2);
  const Pair v_lorentzian_position = splat(eta * 8.0);
  const Pair v_gaussian_width = splat(gaussian_share * u);
  const Pair v_lorentzian_width = splat(eta * u);
  const Pair v_eight_ln2 = splat(kEightLn2);
  const Pair v_one = splat(1.0);
  const Pair v_four = splat(4.0);
  const Pair v_eight = splat(8.0);
  const Pair v_eta_g = splat(tch.d_eta_d_gaussian);
  const Pair v_fwhm_g = splat(tch.d_fwhm_d_gaussian);
  const Pair v_eta_l = splat(tch.d_eta_d_lorentzian);
  const Pair v_fwhm_l = splat(tch.d_fwhm_d_lorentzian);

  struct PairSums {
    Pair value, position, gaussian, lorentzian, larger, smaller;
  };
  std::array<PairSums, 2> sums;
  for (PairSums& s : sums) s = {splat(0.0), splat(0.0), splat(0.0), splat(0.0), splat(0.0), splat(0.0)};
  // Per node and lane pair: the exponentials, the lanes within the radius, and
  // whether none, some or both are.
  enum class Reach : unsigned char { None, Partial, Full };
  std::array<Pair, 2 * kNodesPerPass> exponentials;
  std::array<PairMask, 2 * kNodesPerPass> inside;
  std::array<Reach, 2 * kNodesPerPass> reach;

  const std::span<const PreparedNode> all(profile.nodes);
  for (std::size_t first = 0; first < all.size(); first += kNodesPerPass) {
    const auto nodes = all.subspan(first, std::min(kNodesPerPass, all.size() - first));
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      for (std::size_t p = 0; p < 2; ++p) {
        Pair e = splat(0.0);
        PairMask lanes = PairMask{0, 0};
        for (std::size_t l = 0; l < 2; ++l) {
          const double d = xs[p][l] - nodes[k].angle_deg;
          if (!(std::abs(d) <= radius)) continue;
          lanes[l] = -1;
          const double du = d * u;
          const double argument = -kFourLn2 * (du * du);
          e[l] = argument < kExpUnderflowArgument ? 0.0 : std::exp(argument);
        }
        exponentials[2 * k + p] = e;
        inside[2 * k + p] = lanes;
        reach[2 * k + p] = lanes[0] && lanes[1] ? Reach::Full : (lanes[0] || lanes[1] ? Reach::Partial : Reach::None);
      }
    }

    // One lane pair at a time over every node, so that only its six sums
    // stay live beside the per-peak factors.
    for (std::size_t p = 0; p < 2; ++p) {
      PairSums s = sums[p];  // a local copy, so that the sums stay in registers
      const auto add_node = [&]<bool Partial>(std::size_t k) {
        const auto term = [&](Pair value) {
          if constexpr (Partial) return masked(value, inside[2 * k + p]);
          return value;
        };
        const PreparedNode& node = nodes[k];
        const Pair weight = splat(node.weight);
        const Pair d = xs[p] - splat(node.angle_deg);
        const Pair du = d * vu;
        const Pair c = du * du;
        const Pair denominator = v_one + v_four * c;
        const Pair gaussian = v_gaussian_factor * exponentials[2 * k + p];
        const Pair lorentzian = v_two_u / (v_pi * denominator);
        const Pair value = v_gaussian_share * gaussian + v_eta * lorentzian;
        const Pair d_position =
            v_gaussian_position * d * vu2 * gaussian + v_lorentzian_position * d * vu2 * lorentzian / denominator;
        const Pair d_fwhm = v_gaussian_width * gaussian * (v_eight_ln2 * c - v_one) +
                            v_lorentzian_width * lorentzian * (v_eight * c / denominator - v_one);
        const Pair d_eta = lorentzian - gaussian;
        const Pair a_gaussian = d_eta * v_eta_g + d_fwhm * v_fwhm_g;
        const Pair a_lorentzian = d_eta * v_eta_l + d_fwhm * v_fwhm_l;
        const Pair weighted_slope = weight * -d_position;
        s.value += term(weight * value);
        s.position += term(splat(node.d_weight_d_position) * value - weighted_slope * splat(node.d_angle_d_position));
        s.gaussian += term(weight * a_gaussian);
        s.lorentzian += term(weight * a_lorentzian);
        if constexpr (Ratios) {
          s.larger +=
              term(splat(node.d_weight_d_larger_ratio) * value - weighted_slope * splat(node.d_angle_d_larger_ratio));
          s.smaller +=
              term(splat(node.d_weight_d_smaller_ratio) * value - weighted_slope * splat(node.d_angle_d_smaller_ratio));
        }
      };
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        switch (reach[2 * k + p]) {
          case Reach::None: break;
          case Reach::Partial: add_node.template operator()<true>(k); break;
          case Reach::Full: add_node.template operator()<false>(k); break;
        }
      }
      sums[p] = s;
    }
  }

  std::array<FcjProfilePoint, 4> points;
  for (std::size_t b = 0; b < 4; ++b) {
    const PairSums& pair = sums[b / 2];
    const std::size_t l = b % 2;
    const NodeSums lane{pair.value[l], pair.position[l], pair.gaussian[l], pair.lorentzian[l],
                        Ratios ? pair.larger[l] : 0.0, Ratios ? pair.smaller[l] : 0.0};
    points[b] = normalized_point<Ratios>(profile, lane);
  }
  return points;
}

}  // namespace

std::string FcjError::message() const {
  switch (kind_) {
    case Kind::InvalidPosition: return "FCJ position must be finite and within (0, 180) degrees";
    case Kind::InvalidAxialRatios: return "FCJ axial ratios must be non-negative and finite";
    case Kind::AxialGeometryOutsideDomain: return "FCJ axial geometry extends outside the angular domain";
    case Kind::InvalidTchWidths: return fmt::format("invalid TCH widths: {}", profiles::message(tch_));
    case Kind::InvalidNormalization: return "FCJ normalization is not positive and finite";
  }
  return "unknown FCJ error";
}

std::expected<FcjProfile, FcjError> FcjProfile::new_with_accuracy(bool fast, double position_deg,
                                                                  double gaussian_fwhm, double lorentzian_fwhm,
                                                                  double sample_over_radius,
                                                                  double detector_over_radius) {
  if (!(position_deg > 0.0) || !std::isfinite(position_deg) || !(position_deg < 180.0)) {
    return std::unexpected(FcjError::invalid_position());
  }
  for (double ratio : {sample_over_radius, detector_over_radius}) {
    if (!std::isfinite(ratio) || ratio < 0.0) return std::unexpected(FcjError::invalid_axial_ratios());
  }
  const auto tch = TchShape::from_component_fwhm(gaussian_fwhm, lorentzian_fwhm);
  if (!tch) return std::unexpected(FcjError::invalid_tch_widths(tch.error()));

  const double a = sample_over_radius + detector_over_radius;
  const double two_theta_rad = position_deg * kRadiansPerDegree;
  const double c = std::cos(two_theta_rad);
  const double extreme = c * std::sqrt(a * a + 1.0);
  if (!(std::abs(extreme) <= 1.0)) return std::unexpected(FcjError::axial_geometry_outside_domain());

  FcjProfile profile;
  profile.tch = *tch;
  profile.sample_over_radius = sample_over_radius;
  profile.detector_over_radius = detector_over_radius;
  profile.position_deg = position_deg;
  if (a == 0.0) {
    profile.nodes.push_back({position_deg, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0});
    profile.normalization = 1.0;
    profile.minimum_angle_deg = position_deg;
    return profile;
  }

  profile.minimum_angle_deg = std::acos(extreme) * kDegreesPerRadian;
  const double smaller = std::min(sample_over_radius, detector_over_radius);
  const double larger = std::max(sample_over_radius, detector_over_radius);
  const double delta = larger - smaller;
  const double relative_extent = std::abs(profile.minimum_angle_deg - position_deg) / tch->fwhm;
  const auto rule = find_gauss_legendre_rule(base_node_count(fast, relative_extent));
  const double q = std::sin(two_theta_rad);
  profile.nodes.reserve(delta != 0.0 ? 2 * rule.size() : rule.size());

  for (const GaussLegendreNode& gl : rule) {
    const double t = (1.0 + gl.abscissa) / 2.0;
    const double w = gl.weight / 2.0;
    if (delta != 0.0) {
      // Flat segment: u = Δ·t, density g(u).
      const auto s = slope_terms(delta * t, c, q);
      const double d_weight_d_larger = w * (delta * t * s.d_density_d_slope + s.density);
      profile.nodes.push_back({s.angle_deg, w * delta * s.density, w * delta * s.d_density_d_position,
                               d_weight_d_larger, -d_weight_d_larger, s.d_angle_d_position,
                               s.d_angle_d_slope_deg * t, s.d_angle_d_slope_deg * -t});
    }
    // Sloped segment: u = Δ + 2m·t, density g(u) falling linearly to 0 at u = a.
    const double two_m = 2.0 * smaller;
    const auto s = slope_terms(delta + two_m * t, c, q);
    const double one_minus_t = 1.0 - t;
    const double du_d_smaller = 2.0 * t - 1.0;
    profile.nodes.push_back({s.angle_deg, w * two_m * one_minus_t * s.density,
                             w * two_m * one_minus_t * s.d_density_d_position,
                             w * two_m * one_minus_t * s.d_density_d_slope,
                             w * one_minus_t * (two_m * du_d_smaller * s.d_density_d_slope + 2.0 * s.density),
                             s.d_angle_d_position, s.d_angle_d_slope_deg, s.d_angle_d_slope_deg * du_d_smaller});
  }
  for (const PreparedNode& node : profile.nodes) {
    profile.normalization += node.weight;
    profile.d_normalization_d_position += node.d_weight_d_position;
    profile.d_normalization_d_larger_ratio += node.d_weight_d_larger_ratio;
    profile.d_normalization_d_smaller_ratio += node.d_weight_d_smaller_ratio;
  }
  if (!(profile.normalization > 0.0) || !std::isfinite(profile.normalization)) {
    return std::unexpected(FcjError::invalid_normalization());
  }
  return profile;
}

FcjProfilePoint FcjProfile::evaluate(double x) const {
  return evaluate_one<true>(*this, x, std::numeric_limits<double>::infinity());
}

FcjProfilePoint FcjProfile::evaluate_with_radius(double x, double radius) const {
  return evaluate_one<true>(*this, x, radius);
}

FcjProfilePoint FcjProfile::evaluate_with_radius_without_ratios(double x, double radius) const {
  return evaluate_one<false>(*this, x, radius);
}

std::array<FcjProfilePoint, 4> FcjProfile::evaluate_batch(const std::array<double, 4>& x, double radius) const {
  return evaluate_four<true>(*this, x, radius);
}

std::array<FcjProfilePoint, 4> FcjProfile::evaluate_batch_without_ratios(const std::array<double, 4>& x,
                                                                          double radius) const {
  return evaluate_four<false>(*this, x, radius);
}

}  // namespace velkarinth::profiles
