// The points of a TCH peak (no asymmetry) that the CW contribution kernel
// evaluates in its sample loops: the whole peak, a peak without a Lorentzian
// width, and its far Gaussian tail, with the per-reflection constants they
// read (ReflectionTerms). Private to the kernel
// (cw_contribution_accumulation.cpp), which chooses among them per group.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/fcj_lanes.hpp"
#include "profiles/lanes.hpp"
#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles::cw_contributions::kernel {

template <std::size_t N>
using Lanes = lanes::Lanes<N>;

// The constants of one reflection that the sample loop reads, copied out of
// the prepared batch so that the compiler keeps them apart from the outputs.
struct ReflectionTerms {
  PseudoVoigtFactors f;
  fcj_lanes::ProfileTerms terms;
  fcj_lanes::WeightTotals totals;
  std::span<const fcj_lanes::NodeWeights> nodes;
  bool fcj = false;
  double position = 0.0;
  double half_width = 0.0;
  // η = +0 with finite positive Gaussian factors: where the exponential
  // flushes to +0 the peak reduces to its Lorentzian width derivatives (gaussian_tail_point).
  bool gaussian_only = false;
  double zero_by_gaussian_fwhm = 0.0;    // +0·∂Γ/∂H_G
  double zero_by_lorentzian_fwhm = 0.0;  // +0·∂Γ/∂H_L
};

inline bool is_positive_zero(double value) { return std::bit_cast<std::uint64_t>(value) == 0; }
inline bool is_positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

inline ReflectionTerms reflection_terms(const PreparedProfile& profile) {
  ReflectionTerms r{profile.factors, profile.terms,        profile.weight_totals, profile.node_weights,
                    profile.fcj,     profile.position_deg, profile.half_width};
  const PseudoVoigtFactors& f = r.f;
  r.gaussian_only = !r.fcj && is_positive_zero(f.lorentzian_height) && is_positive_zero(f.lorentzian_slope) &&
                    is_positive_zero(f.lorentzian_width) && is_positive_finite(f.gaussian_height) &&
                    is_positive_finite(f.gaussian_slope) && is_positive_finite(f.gaussian_width) &&
                    is_positive_finite(f.gaussian_unit) && is_positive_finite(f.lorentzian_unit) &&
                    is_positive_finite(f.inverse_fwhm);
  r.zero_by_gaussian_fwhm = 0.0 * r.terms.d_fwhm_d_gaussian;
  r.zero_by_lorentzian_fwhm = 0.0 * r.terms.d_fwhm_d_lorentzian;
  return r;
}

// The TCH peak without asymmetry at lanes x, in the form of an FCJ point.
template <std::size_t N>
[[gnu::always_inline]] inline fcj_lanes::Point<N> tch_point(const ReflectionTerms& r, Lanes<N> x, double x_low,
                                                           double x_high) {
  const PseudoVoigtFactors& f = r.f;
  const Lanes<N> d = x - r.position;
  const auto l = lorentzian_basis<N>(f, d);
  // The peak as one node of weight 1 for the bound of its Gaussian terms.
  fcj_lanes::NodeSums<N> sums;
  sums.lorentzian.value = l.value;
  sums.lorentzian.curvature = l.curvature;
  sums.lorentzian.slope = l.slope;
  const double nearest = nearest_distance(r.position, r.position, x_low, x_high);
  const bool negligible =
      gaussian_flushes(f, nearest) ||
      fcj_lanes::gaussian_negligible<N, fcj_lanes::RatioSums::none>(f, r.totals, nearest, sums);
  const auto g = negligible ? vanished_gaussian_basis<N>(d) : gaussian_basis<N>(f, d);
  const Lanes<N> d_eta = f.d_eta(g.value, l.value);
  const Lanes<N> d_fwhm = f.d_fwhm(g.value, l.value, g.curvature, l.curvature);
  fcj_lanes::Point<N> p;
  p.value = f.value(g.value, l.value);
  p.d_position = f.d_position(g.slope, l.slope);
  p.d_gaussian_fwhm = d_eta * r.terms.d_eta_d_gaussian + d_fwhm * r.terms.d_fwhm_d_gaussian;
  p.d_lorentzian_fwhm = d_eta * r.terms.d_eta_d_lorentzian + d_fwhm * r.terms.d_fwhm_d_lorentzian;
  p.d_sample_over_radius = p.d_detector_over_radius = lanes::splat<N>(0.0);
  return p;
}

// tch_point of a gaussian_only peak at M groups, for groups where c is finite
// at every lane and no group's exponential flushes (those between the peak's
// tail runs, gaussian_tail_groups), with a Gaussian width factor of at least
// kGaussianOnlyWidth. The Lorentzian factors are +0 and every Lorentzian
// basis term is finite, so their products are zeros that change nothing:
// - in the value, +0 added to a Gaussian term of at least +0;
// - in the position derivative, a zero with the sign of d, which the
//   Gaussian term has too (zero or not);
// - in ∂P/∂Γ, a zero added to a Gaussian term that is +0 or not zero: a
//   negative one is at least 2^−54 in size before the width factor scales
//   it, and stays normal.
// Of the Lorentzian part only r = 1/(1 + 4c) is left, for ∂P/∂η.
//
// Each step is taken for all M groups before the next. One group's chain of
// dependent operations (the division, then the exponential) is longer than
// the window the processor schedules from, so chains of several groups
// overlap only when their operations alternate in the code. Four groups at a
// time were measured fastest on AVX2 (three the same, two slower).
inline constexpr double kGaussianOnlyWidth = 0x1p-900;
inline constexpr std::size_t kGaussianOnlyGroups = 4;

template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline void gaussian_only_points(const ReflectionTerms& r, const double* x,
                                                        fcj_lanes::Point<N> (&p)[M]) {
  const PseudoVoigtFactors& f = r.f;
  Lanes<N> d[M], c[M], l[M];
  lanes::Several<N, M> y;
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    d[m] = lanes::load<N>(x + m * N) - r.position;
    const Lanes<N> t = d[m] * f.inverse_fwhm;
    c[m] = t * t;
    l[m] = 1.0 / (1.0 + 4.0 * c[m]);
    y.v[m] = -kFourLn2 * c[m];
  }
  const lanes::Several<N, M> g = lanes::exp_nonpositive_each<N, M>(y);
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    const Lanes<N> d_eta = f.d_eta(g.v[m], l[m]);
    const Lanes<N> d_fwhm = f.gaussian_width * (kEightLn2 * (c[m] * g.v[m]) - g.v[m]);
    p[m].value = f.gaussian_height * g.v[m];
    p[m].d_position = f.gaussian_slope * (d[m] * g.v[m]);
    p[m].d_gaussian_fwhm = d_eta * r.terms.d_eta_d_gaussian + d_fwhm * r.terms.d_fwhm_d_gaussian;
    p[m].d_lorentzian_fwhm = d_eta * r.terms.d_eta_d_lorentzian + d_fwhm * r.terms.d_fwhm_d_lorentzian;
    p[m].d_sample_over_radius = p[m].d_detector_over_radius = lanes::splat<N>(0.0);
  }
}

// True when c = (d/Γ)² is finite at every lane in [x_low, x_high] (by the
// farthest one, rounding being monotonic).
inline bool curvature_finite(const ReflectionTerms& r, double x_low, double x_high) {
  const double farthest = std::max(x_high - r.position, r.position - x_low) * r.f.inverse_fwhm;
  return std::isfinite(farthest * farthest);
}

// True when tch_point at lanes in [x_low, x_high] equals gaussian_tail_point:
// a peak of η = +0 (gaussian_only) whose exponential is +0 at every lane, with
// c finite at every lane, so that no product of the Lorentzian part is ∞·0.
inline bool in_gaussian_tail(const ReflectionTerms& r, double x_low, double x_high) {
  return r.gaussian_only && gaussian_flushes(r.f, nearest_distance(r.position, r.position, x_low, x_high)) &&
         curvature_finite(r, x_low, x_high);
}

// What a point in the far Gaussian tail evaluates (gaussian_tail_point).
template <std::size_t N>
struct TailOffset {
  Lanes<N> d;      // x − position
  Lanes<N> d_eta;  // ∂P/∂η = (2u/π)·r
};

template <std::size_t N>
[[gnu::always_inline]] inline TailOffset<N> tail_offset(const ReflectionTerms& r, Lanes<N> x) {
  const PseudoVoigtFactors& f = r.f;
  const Lanes<N> d = x - r.position;
  const Lanes<N> t = d * f.inverse_fwhm;
  const Lanes<N> c = t * t;
  return {d, f.lorentzian_unit * (1.0 / (1.0 + 4.0 * c))};
}

// tch_point where in_gaussian_tail holds. With g = +0 and the Lorentzian
// factors +0, and every other factor finite: the value is +0 + +0, the
// position derivative (±0)·(sign of d) twice, ∂P/∂Γ is +0 plus ±0, and
// ∂P/∂η = (2u/π)·r − (+0); so only r = 1/(1 + 4c) is left to evaluate, and
// the width derivatives keep their products with +0·∂Γ/∂H.
template <std::size_t N>
[[gnu::always_inline]] inline fcj_lanes::Point<N> gaussian_tail_point(const ReflectionTerms& r, Lanes<N> x) {
  const auto [d, d_eta] = tail_offset<N>(r, x);
  fcj_lanes::Point<N> p;
  p.value = lanes::splat<N>(0.0);
  p.d_position = d * 0.0;
  p.d_gaussian_fwhm = d_eta * r.terms.d_eta_d_gaussian + r.zero_by_gaussian_fwhm;
  p.d_lorentzian_fwhm = d_eta * r.terms.d_eta_d_lorentzian + r.zero_by_lorentzian_fwhm;
  p.d_sample_over_radius = p.d_detector_over_radius = lanes::splat<N>(0.0);
  return p;
}

}  // namespace velkarinth::profiles::cw_contributions::kernel
