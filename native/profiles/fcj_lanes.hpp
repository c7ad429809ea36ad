// The FCJ profile at lanes of samples: node-weighted sums of the pseudo-Voigt
// basis of pseudo_voigt.hpp over the nodes within the radius, combined and
// normalised per lane in one order of operations, so that one sample, SSE2
// pairs and AVX2 quadruples give the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "profiles/fcj.hpp"
#include "profiles/lanes.hpp"
#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles::fcj_lanes {

template <std::size_t N>
using Lanes = lanes::Lanes<N>;

// What the evaluation needs of a profile besides its nodes: the range of node
// angles (degrees), the normalisation with its derivatives, which ratio is
// the larger, and the width derivatives of the TCH shape.
struct ProfileTerms {
  double lowest_angle = 0.0;
  double highest_angle = 0.0;
  double inverse_normalization = 0.0;
  double d_normalization_d_position = 0.0;
  double d_normalization_d_larger_ratio = 0.0;
  double d_normalization_d_smaller_ratio = 0.0;
  int sample_ratio_order = 0;  // sign of S/L − H/L
  double d_eta_d_gaussian = 0.0;
  double d_fwhm_d_gaussian = 0.0;
  double d_eta_d_lorentzian = 0.0;
  double d_fwhm_d_lorentzian = 0.0;
};

// `nodes` are the profile's nodes, in its own list or kept apart
// (FcjProfile::with_tch_shape_into).
inline ProfileTerms profile_terms(const FcjProfile& profile, std::span<const PreparedNode> nodes) {
  ProfileTerms t;
  t.lowest_angle = t.highest_angle = nodes.empty() ? profile.position_deg : nodes.front().angle_deg;
  for (const PreparedNode& node : nodes) {
    t.lowest_angle = std::min(t.lowest_angle, node.angle_deg);
    t.highest_angle = std::max(t.highest_angle, node.angle_deg);
  }
  t.inverse_normalization = 1.0 / profile.normalization;
  t.d_normalization_d_position = profile.d_normalization_d_position;
  t.d_normalization_d_larger_ratio = profile.d_normalization_d_larger_ratio;
  t.d_normalization_d_smaller_ratio = profile.d_normalization_d_smaller_ratio;
  t.sample_ratio_order = profile.sample_over_radius > profile.detector_over_radius   ? 1
                         : profile.sample_over_radius < profile.detector_over_radius ? -1
                                                                                     : 0;
  t.d_eta_d_gaussian = profile.tch.d_eta_d_gaussian;
  t.d_fwhm_d_gaussian = profile.tch.d_fwhm_d_gaussian;
  t.d_eta_d_lorentzian = profile.tch.d_eta_d_lorentzian;
  t.d_fwhm_d_lorentzian = profile.tch.d_fwhm_d_lorentzian;
  return t;
}

inline ProfileTerms profile_terms(const FcjProfile& profile) { return profile_terms(profile, profile.nodes); }

// A node's angle and the weights of its terms in the sums below.
struct NodeWeights {
  double angle_deg;
  double weight;           // W
  double position;         // dW/d(2θ)
  double slope;            // W·d(2φ)/d(2θ)
  double larger;           // dW/dM
  double larger_slope;     // W·d(2φ)/dM
  double smaller;          // dW/dm
  double smaller_slope;    // W·d(2φ)/dm
  double both;             // dW/dM + dW/dm, for equal ratios
  double both_slope;       // W·d(2φ)/dM + W·d(2φ)/dm
};

inline NodeWeights node_weights(const PreparedNode& node) {
  return {node.angle_deg,
          node.weight,
          node.d_weight_d_position,
          node.weight * node.d_angle_d_position,
          node.d_weight_d_larger_ratio,
          node.weight * node.d_angle_d_larger_ratio,
          node.d_weight_d_smaller_ratio,
          node.weight * node.d_angle_d_smaller_ratio,
          node.d_weight_d_larger_ratio + node.d_weight_d_smaller_ratio,
          node.weight * node.d_angle_d_larger_ratio + node.weight * node.d_angle_d_smaller_ratio};
}

// NodeWeights with every field repeated over N lanes. A kernel that
// evaluates many groups of samples against one profile repeats its nodes
// once, so that each product of a node sum reads its weight as a vector
// operand instead of broadcasting it for every group; the lanes hold the same
// numbers, so the sums keep their bits.
template <std::size_t N>
struct LaneNodeWeights {
  Lanes<N> angle_deg, weight, position, slope, larger, larger_slope, smaller, smaller_slope, both, both_slope;
};

template <std::size_t N>
[[gnu::always_inline]] inline void repeat_nodes(std::span<const NodeWeights> nodes, LaneNodeWeights<N>* to) {
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const NodeWeights& n = nodes[k];
    to[k] = {lanes::splat<N>(n.angle_deg), lanes::splat<N>(n.weight),       lanes::splat<N>(n.position),
             lanes::splat<N>(n.slope),     lanes::splat<N>(n.larger),       lanes::splat<N>(n.larger_slope),
             lanes::splat<N>(n.smaller),   lanes::splat<N>(n.smaller_slope), lanes::splat<N>(n.both),
             lanes::splat<N>(n.both_slope)};
  }
}

// Σ over the nodes of the magnitude of each weight of NodeWeights.
struct WeightTotals {
  double weight = 0.0, position = 0.0, slope = 0.0;
  double larger = 0.0, larger_slope = 0.0, smaller = 0.0, smaller_slope = 0.0, both = 0.0, both_slope = 0.0;
};

inline WeightTotals weight_totals(std::span<const NodeWeights> nodes) {
  WeightTotals w;
  for (const NodeWeights& node : nodes) {
    w.weight += std::abs(node.weight);
    w.position += std::abs(node.position);
    w.slope += std::abs(node.slope);
    w.larger += std::abs(node.larger);
    w.larger_slope += std::abs(node.larger_slope);
    w.smaller += std::abs(node.smaller);
    w.smaller_slope += std::abs(node.smaller_slope);
    w.both += std::abs(node.both);
    w.both_slope += std::abs(node.both_slope);
  }
  return w;
}

// The least and the greatest lane.
template <std::size_t N>
[[gnu::always_inline]] inline std::pair<double, double> lane_range(Lanes<N> x) {
  double low = x[0];
  double high = x[0];
  for (std::size_t i = 1; i < N; ++i) {
    low = std::min(low, x[i]);
    high = std::max(high, x[i]);
  }
  return {low, high};
}

template <std::size_t N>
struct Point {
  Lanes<N> value, d_position, d_gaussian_fwhm, d_lorentzian_fwhm, d_sample_over_radius, d_detector_over_radius;
};

// The axial-ratio sums a kernel forms: none; the larger and the smaller
// ratio apart; or, for equal ratios, whose derivatives are both the mean of
// the two, their sum with the two weights added per node (half the work).
enum class RatioSums { none, apart, together };

// Σ over the nodes of one basis part (BasisPart) weighted by W (value,
// curvature), by dW/d(2θ) (position), and of its slope product weighted by
// W·d(2φ)/d(2θ) (slope); with the ratio derivatives the same two sums for the
// larger and the smaller ratio (together: those of both in larger_*).
template <std::size_t N>
struct PartSums {
  Lanes<N> value{}, curvature{}, position{}, slope{};
  Lanes<N> larger{}, larger_slope{}, smaller{}, smaller_slope{};
};

template <std::size_t N>
struct NodeSums {
  PartSums<N> lorentzian, gaussian;
};

// Every sum starts at +0 and so is never −0 under rounding to nearest: a
// term of ±0 (a node out of reach, an exponential that underflows) leaves it
// unchanged, exactly as skipping the term does. The Lorentzian and the
// Gaussian sums are formed in two passes over the nodes, each in node order;
// each pass evaluates two nodes at a time, the Lorentzian pass with one
// division for both (lorentzian_basis_pair), and a run of kBasisRun nodes
// has every basis part formed before any is summed, so that the divisions
// and exponentials of its pairs overlap instead of waiting, pair by pair,
// on the chains of the sums. The nodes are NodeWeights or LaneNodeWeights:
// a weight times a lane is the same product either way.
inline constexpr std::size_t kBasisRun = 16;

template <std::size_t N, RatioSums Ratios, class Node>
[[gnu::always_inline]] inline void add_terms(const Node& node, const BasisPart<N>& b, PartSums<N>& s) {
  s.value += node.weight * b.value;
  s.curvature += node.weight * b.curvature;
  s.position += node.position * b.value;
  s.slope += node.slope * b.slope;
  if constexpr (Ratios == RatioSums::apart) {
    s.larger += node.larger * b.value;
    s.larger_slope += node.larger_slope * b.slope;
    s.smaller += node.smaller * b.value;
    s.smaller_slope += node.smaller_slope * b.slope;
  } else if constexpr (Ratios == RatioSums::together) {
    s.larger += node.both * b.value;
    s.larger_slope += node.both_slope * b.slope;
  }
}

template <std::size_t N>
[[gnu::always_inline]] inline BasisPart<N> masked(BasisPart<N> b, Lanes<N> d, double radius) {
  const lanes::Mask<N> inside = lanes::compare<N, lanes::Compare::at_most>(lanes::absolute<N>(d), radius);
  return {lanes::keep<N>(b.value, inside), lanes::keep<N>(b.curvature, inside), lanes::keep<N>(b.slope, inside)};
}

template <std::size_t N, bool Gaussian, bool Moderate>
[[gnu::always_inline]] inline BasisPair<N> pair_basis_of(const PseudoVoigtFactors& f, Lanes<N> d_first,
                                                         Lanes<N> d_second) {
  if constexpr (Gaussian) {
    return {gaussian_basis<N>(f, d_first), gaussian_basis<N>(f, d_second)};
  } else {
    return lorentzian_basis_pair<N, Moderate>(f, d_first, d_second);
  }
}

template <std::size_t N, bool Gaussian>
[[gnu::always_inline]] inline auto basis_of(const PseudoVoigtFactors& f, Lanes<N> d) {
  if constexpr (Gaussian) {
    return gaussian_basis<N>(f, d);
  } else {
    return lorentzian_basis<N>(f, d);
  }
}

// Lorentzian (Gaussian false) or Gaussian sums over the nodes; Moderate as
// for lorentzian_basis_pair.
template <std::size_t N, RatioSums Ratios, bool Masked, bool Gaussian, bool Moderate, class Node>
[[gnu::always_inline]] inline void add_node_list(std::span<const Node> nodes, const PseudoVoigtFactors& f, Lanes<N> x,
                                                 double radius, NodeSums<N>& sums) {
  static_assert(kBasisRun % 2 == 0, "runs hold whole pairs, so the nodes pair up as without runs");
  PartSums<N>& s = Gaussian ? sums.gaussian : sums.lorentzian;
  for (std::size_t run = 0; run < nodes.size(); run += kBasisRun) {
    const std::size_t count = std::min(kBasisRun, nodes.size() - run);
    const Node* node = nodes.data() + run;
    BasisPart<N> parts[kBasisRun];
    std::size_t k = 0;
    for (; k + 1 < count; k += 2) {
      const Lanes<N> d_first = x - node[k].angle_deg;
      const Lanes<N> d_second = x - node[k + 1].angle_deg;
      auto [first, second] = pair_basis_of<N, Gaussian, Moderate>(f, d_first, d_second);
      if constexpr (Masked) {
        first = masked<N>(first, d_first, radius);
        second = masked<N>(second, d_second, radius);
      }
      parts[k] = first;
      parts[k + 1] = second;
    }
    if (k < count) {
      const Lanes<N> d = x - node[k].angle_deg;
      parts[k] = basis_of<N, Gaussian>(f, d);
      if constexpr (Masked) parts[k] = masked<N>(parts[k], d, radius);
    }
    for (k = 0; k < count; ++k) add_terms<N, Ratios>(node[k], parts[k], s);
  }
}

template <std::size_t N, RatioSums Ratios, bool Masked, bool Gaussian, bool Moderate = false>
[[gnu::always_inline]] inline void add_nodes(std::span<const NodeWeights> nodes, const PseudoVoigtFactors& f,
                                             Lanes<N> x, double radius, NodeSums<N>& sums) {
  add_node_list<N, Ratios, Masked, Gaussian, Moderate>(nodes, f, x, radius, sums);
}

template <std::size_t N, RatioSums Ratios, bool Masked, bool Gaussian, bool Moderate = false>
[[gnu::always_inline]] inline void add_nodes(std::span<const LaneNodeWeights<N>> nodes, const PseudoVoigtFactors& f,
                                             Lanes<N> x, double radius, NodeSums<N>& sums) {
  add_node_list<N, Ratios, Masked, Gaussian, Moderate>(nodes, f, x, radius, sums);
}

// True when every lane of `lorentzian` exceeds 2^55 times `gaussian`.
template <std::size_t N>
[[gnu::always_inline]] inline bool outweighs(Lanes<N> lorentzian, double gaussian) {
  const double limit = gaussian * 0x1p55;
  return lanes::all<N>(lanes::compare<N, lanes::Compare::at_least>(lanes::absolute<N>(lorentzian), limit));
}

// True when adding the Gaussian sums could not change any output of the
// lanes whose Lorentzian sums `s` holds, at least `nearest` (degrees) from
// every node: each Gaussian term that joins a Lorentzian one in an output,
// bounded through `w` and the largest exponential at that distance, stays
// below a quarter unit in the last place of it (|A|·2^−55), so the rounded
// sum is the Lorentzian term itself, bit for bit. A quarter, not a half: below
// a power of two the spacing halves. A Lorentzian term of 0 (η = 0) never
// passes.
template <std::size_t N, RatioSums Ratios>
[[gnu::always_inline]] inline bool gaussian_negligible(const PseudoVoigtFactors& f, const WeightTotals& w,
                                                       double nearest, const NodeSums<N>& s) {
  // At three FWHM c·g and |d|·g fall with the distance, so the nearest
  // distance bounds them too.
  const double t = nearest * f.inverse_fwhm;
  if (!(t > 3.0) || !(f.lorentzian_height > 0.0)) return false;
  const double c = t * t;
  // The exponential of every lane, like this one, is within an ulp of
  // e^(−4 ln2·c) at its own c >= this c, and the margin covers that, the
  // rounding of c, and the rounded sums and products.
  const double margin = 1.0 + 0x1p-30;
  const double g = lanes::exp_nonpositive<1>(lanes::splat<1>(-kFourLn2 * c))[0] * margin;
  bool negligible = outweighs<N>(f.lorentzian_height * s.lorentzian.value, f.gaussian_height * w.weight * g) &&
                    outweighs<N>(f.lorentzian_unit * s.lorentzian.value, f.gaussian_unit * w.weight * g) &&
                    outweighs<N>(f.lorentzian_width * (8.0 * s.lorentzian.curvature - s.lorentzian.value),
                          f.gaussian_width * w.weight * g * (kEightLn2 * c + 1.0) * margin) &&
                    outweighs<N>(f.lorentzian_slope * s.lorentzian.slope, f.gaussian_slope * w.slope * nearest * g) &&
                    outweighs<N>(f.lorentzian_height * s.lorentzian.position, f.gaussian_height * w.position * g);
  if constexpr (Ratios == RatioSums::together) {
    negligible = negligible &&
                 outweighs<N>(f.lorentzian_slope * s.lorentzian.larger_slope,
                              f.gaussian_slope * w.both_slope * nearest * g) &&
                 outweighs<N>(f.lorentzian_height * s.lorentzian.larger, f.gaussian_height * w.both * g);
  } else if constexpr (Ratios == RatioSums::apart) {
    negligible = negligible &&
                 outweighs<N>(f.lorentzian_slope * s.lorentzian.larger_slope,
                              f.gaussian_slope * w.larger_slope * nearest * g) &&
                 outweighs<N>(f.lorentzian_height * s.lorentzian.larger, f.gaussian_height * w.larger * g) &&
                 outweighs<N>(f.lorentzian_slope * s.lorentzian.smaller_slope,
                              f.gaussian_slope * w.smaller_slope * nearest * g) &&
                 outweighs<N>(f.lorentzian_height * s.lorentzian.smaller, f.gaussian_height * w.smaller * g);
  }
  return negligible;
}

template <std::size_t N, RatioSums Ratios>
[[gnu::always_inline]] inline Point<N> combine(const ProfileTerms& t, const PseudoVoigtFactors& f,
                                               const NodeSums<N>& s);

template <std::size_t N, RatioSums Ratios, class Node>
[[gnu::always_inline]] inline Point<N> evaluate_with(const ProfileTerms& t, std::span<const Node> nodes,
                                                     const WeightTotals& w, const PseudoVoigtFactors& f, Lanes<N> x,
                                                     double x_low, double x_high, double radius) {
  // Every node is within the radius of every lane when the farthest pair is,
  // and every offset moderate when that pair's is: rounding is monotonic, so
  // no lane's |x − 2φ| exceeds these two.
  const double farthest = std::max(x_high - t.lowest_angle, t.highest_angle - x_low);
  const bool reached = farthest <= radius;
  const bool moderate = farthest * f.inverse_fwhm <= kModerateOffset;
  NodeSums<N> s;
  if (reached && moderate) {
    add_nodes<N, Ratios, false, false, true>(nodes, f, x, radius, s);
  } else if (reached) {
    add_nodes<N, Ratios, false, false>(nodes, f, x, radius, s);
  } else if (moderate) {
    add_nodes<N, Ratios, true, false, true>(nodes, f, x, radius, s);
  } else {
    add_nodes<N, Ratios, true, false>(nodes, f, x, radius, s);
  }
  const double nearest = nearest_distance(t.lowest_angle, t.highest_angle, x_low, x_high);
  if (!gaussian_vanishes(f, nearest) && !gaussian_negligible<N, Ratios>(f, w, nearest, s)) {
    if (reached) {
      add_nodes<N, Ratios, false, true>(nodes, f, x, radius, s);
    } else {
      add_nodes<N, Ratios, true, true>(nodes, f, x, radius, s);
    }
  }
  return combine<N, Ratios>(t, f, s);
}

// The profile at x (lanes, none below x_low or above x_high) with nodes
// beyond `radius` skipped; `nodes` are the node_weights of the profile's
// nodes (or those repeated over the lanes, LaneNodeWeights), `w` their
// weight_totals and `t` the profile_terms. Without ratio derivatives the two
// ratio lanes are 0.
template <std::size_t N, bool Ratios, class Node>
[[gnu::always_inline]] inline Point<N> evaluate(const ProfileTerms& t, std::span<const Node> nodes,
                                                const WeightTotals& w, const PseudoVoigtFactors& f, Lanes<N> x,
                                                double x_low, double x_high, double radius) {
  if constexpr (!Ratios) {
    return evaluate_with<N, RatioSums::none>(t, nodes, w, f, x, x_low, x_high, radius);
  } else if (t.sample_ratio_order == 0) {
    return evaluate_with<N, RatioSums::together>(t, nodes, w, f, x, x_low, x_high, radius);
  } else {
    return evaluate_with<N, RatioSums::apart>(t, nodes, w, f, x, x_low, x_high, radius);
  }
}

// The profile point of the node sums `s`: the combinations of
// PseudoVoigtFactors, normalised, the ratio derivatives mapped to S/L and H/L.
template <std::size_t N, RatioSums Ratios>
[[gnu::always_inline]] inline Point<N> combine(const ProfileTerms& t, const PseudoVoigtFactors& f,
                                               const NodeSums<N>& s) {
  const double n = t.inverse_normalization;
  const PartSums<N>& l = s.lorentzian;
  const PartSums<N>& g = s.gaussian;
  Point<N> p;
  p.value = f.value(g.value, l.value) * n;
  p.d_position =
      (f.d_position(g.slope, l.slope) + f.value(g.position, l.position) - p.value * t.d_normalization_d_position) * n;
  const Lanes<N> d_eta = f.d_eta(g.value, l.value);
  const Lanes<N> d_fwhm = f.d_fwhm(g.value, l.value, g.curvature, l.curvature);
  p.d_gaussian_fwhm = (d_eta * t.d_eta_d_gaussian + d_fwhm * t.d_fwhm_d_gaussian) * n;
  p.d_lorentzian_fwhm = (d_eta * t.d_eta_d_lorentzian + d_fwhm * t.d_fwhm_d_lorentzian) * n;
  p.d_sample_over_radius = p.d_detector_over_radius = lanes::splat<N>(0.0);
  if constexpr (Ratios == RatioSums::together) {
    // (D_M + D_m)/2 from the sums of both.
    p.d_sample_over_radius = ((f.d_position(g.larger_slope, l.larger_slope) + f.value(g.larger, l.larger) -
                               p.value * (t.d_normalization_d_larger_ratio + t.d_normalization_d_smaller_ratio)) *
                              n) /
                             2.0;
    p.d_detector_over_radius = p.d_sample_over_radius;
  } else if constexpr (Ratios == RatioSums::apart) {
    const Lanes<N> d_larger = (f.d_position(g.larger_slope, l.larger_slope) + f.value(g.larger, l.larger) -
                               p.value * t.d_normalization_d_larger_ratio) *
                              n;
    const Lanes<N> d_smaller = (f.d_position(g.smaller_slope, l.smaller_slope) + f.value(g.smaller, l.smaller) -
                                p.value * t.d_normalization_d_smaller_ratio) *
                               n;
    if (t.sample_ratio_order > 0) {
      p.d_sample_over_radius = d_larger;
      p.d_detector_over_radius = d_smaller;
    } else if (t.sample_ratio_order < 0) {
      p.d_sample_over_radius = d_smaller;
      p.d_detector_over_radius = d_larger;
    } else {
      p.d_sample_over_radius = (d_larger + d_smaller) / 2.0;
      p.d_detector_over_radius = p.d_sample_over_radius;
    }
  }
  return p;
}

}  // namespace velkarinth::profiles::fcj_lanes
