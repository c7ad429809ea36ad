// The unit-area pseudo-Voigt peak with its derivatives, the pseudo-Voigt peak
// batch, and its accumulation onto a grid (local columns "intensity",
// "position", "fwhm", "eta").
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <expected>
#include <span>
#include <vector>

#include "profiles/accumulation.hpp"
#include "profiles/grid.hpp"
#include "profiles/lanes.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

inline constexpr double kGaussianPeakFactor = 0.9394372786996513;  // 2·√(ln 2/π)
inline constexpr double kFourLn2 = 2.772588722239781;
inline constexpr double kEightLn2 = 5.545177444479562;
inline constexpr std::size_t kPseudoVoigtParameterCount = 4;

// Per-peak factors of the unit-area profile P = (1 − η)·G + η·L of FWHM Γ,
// u = 1/Γ, written over g = exp(−4 ln2·c) and r = 1/(1 + 4c) with
// c = (d·u)² at offset d: G = K·u·g (K = 2·√(ln 2/π)) and L = (2u/π)·r, so that
//   P = gaussian_height·g + lorentzian_height·r,
//   ∂P/∂position = gaussian_slope·d·g + lorentzian_slope·d·r²,
//   ∂P/∂Γ = gaussian_width·(8 ln2·c·g − g) + lorentzian_width·(8·c·r² − r),
//   ∂P/∂η = L − G.
// The same combinations of node-weighted sums of g, r, c·g, c·r², d·g and
// d·r² give the FCJ profile, so both evaluate one formula.
struct PseudoVoigtFactors {
  double inverse_fwhm = 0.0;       // u
  double gaussian_unit = 0.0;      // K·u
  double lorentzian_unit = 0.0;    // 2u/π
  double gaussian_height = 0.0;    // (1 − η)·K·u
  double lorentzian_height = 0.0;  // η·2u/π
  double gaussian_slope = 0.0;     // (1 − η)·K·u·8 ln2·u²
  double lorentzian_slope = 0.0;   // η·2u/π·8·u²
  double gaussian_width = 0.0;     // (1 − η)·K·u·u
  double lorentzian_width = 0.0;   // η·2u/π·u

  static PseudoVoigtFactors of(double inverse_fwhm, double eta) {
    PseudoVoigtFactors f;
    const double u = inverse_fwhm;
    const double u2 = u * u;
    f.inverse_fwhm = u;
    f.gaussian_unit = kGaussianPeakFactor * u;
    f.lorentzian_unit = 2.0 * u / std::numbers::pi;
    f.gaussian_height = (1.0 - eta) * f.gaussian_unit;
    f.lorentzian_height = eta * f.lorentzian_unit;
    f.gaussian_slope = f.gaussian_height * (kEightLn2 * u2);
    f.lorentzian_slope = f.lorentzian_height * (8.0 * u2);
    f.gaussian_width = f.gaussian_height * u;
    f.lorentzian_width = f.lorentzian_height * u;
    return f;
  }

  // The combinations above, for one sample or lanes of samples (V) and for
  // the plain values or node-weighted sums of g, r, c·g, c·r², d·g, d·r².
  template <class V>
  [[gnu::always_inline]] V value(V g, V r) const {
    return gaussian_height * g + lorentzian_height * r;
  }
  template <class V>
  [[gnu::always_inline]] V d_position(V dg, V dr2) const {
    return gaussian_slope * dg + lorentzian_slope * dr2;
  }
  template <class V>
  [[gnu::always_inline]] V d_fwhm(V g, V r, V cg, V cr2) const {
    return gaussian_width * (kEightLn2 * cg - g) + lorentzian_width * (8.0 * cr2 - r);
  }
  template <class V>
  [[gnu::always_inline]] V d_eta(V g, V r) const {
    return lorentzian_unit * r - gaussian_unit * g;
  }
};

// One part of the basis at offsets d (lanes of samples): its value v and the
// two products its derivatives need, c·v·s and d·v·s. The Lorentzian part has
// v = r and s = r (so r, c·r², d·r²), the Gaussian part v = g and s = 1 (g,
// c·g, d·g).
template <std::size_t N>
struct BasisPart {
  lanes::Lanes<N> value, curvature, slope;
};

template <std::size_t N>
[[gnu::always_inline]] inline BasisPart<N> lorentzian_basis(const PseudoVoigtFactors& f, lanes::Lanes<N> d) {
  const lanes::Lanes<N> t = d * f.inverse_fwhm;
  const lanes::Lanes<N> c = t * t;
  const lanes::Lanes<N> r = 1.0 / (1.0 + 4.0 * c);
  const lanes::Lanes<N> r2 = r * r;
  return {r, c * r2, d * r2};
}

// The parts of two offsets evaluated together (see lorentzian_basis_pair).
template <std::size_t N>
struct BasisPair {
  BasisPart<N> first, second;
};

// The Lorentzian part at two offsets at once with one division:
// 1/q₁ = q₂/(q₁·q₂) and 1/q₂ = q₁/(q₁·q₂), within two units in the last
// place. The product is formed with q₁ scaled by 2^−1000 (exactly, as q >= 1),
// so that it overflows only when both q exceed 10^304. The two offsets stay in
// vectors of their own width: joined into one of twice the width, they would
// exceed a register of the AVX2 and SSE2 kernels, and GCC moves such vectors
// through memory in pieces that stall the loads reading them back.
//
// Moderate: the caller knows that no |d|·u exceeds kModerateOffset, so that
// every q is at most 2^503, q₁·q₂ at most 2^1006 and each scaled step stays
// in the normal range, where scaling by a power of two commutes with
// rounding. The same bits then come from q' = c + 1/4 = q/4 without any
// scaling: 1/q₁ = q₂'·(1/4)/(q₁'·q₂'), each rounded value a power of two
// times the one it stands for.
inline constexpr double kModerateOffset = 0x1p250;

template <std::size_t N, bool Moderate = false>
[[gnu::always_inline]] inline BasisPair<N> lorentzian_basis_pair(const PseudoVoigtFactors& f,
                                                                 lanes::Lanes<N> d_first, lanes::Lanes<N> d_second) {
  const lanes::Lanes<N> t_first = d_first * f.inverse_fwhm;
  const lanes::Lanes<N> t_second = d_second * f.inverse_fwhm;
  const lanes::Lanes<N> c_first = t_first * t_first;
  const lanes::Lanes<N> c_second = t_second * t_second;
  lanes::Lanes<N> r_first;
  lanes::Lanes<N> r_second;
  if constexpr (Moderate) {
    const lanes::Lanes<N> q_first = c_first + 0.25;
    const lanes::Lanes<N> q_second = c_second + 0.25;
    const lanes::Lanes<N> inverse = 0.25 / (q_first * q_second);
    r_first = q_second * inverse;
    r_second = q_first * inverse;
  } else {
    const lanes::Lanes<N> q_first = 1.0 + 4.0 * c_first;
    const lanes::Lanes<N> q_second = 1.0 + 4.0 * c_second;
    const lanes::Lanes<N> inverse = 1.0 / ((q_first * 0x1p-1000) * q_second);
    r_first = (q_second * inverse) * 0x1p-1000;
    r_second = (q_first * inverse) * 0x1p-1000;
  }
  const lanes::Lanes<N> r2_first = r_first * r_first;
  const lanes::Lanes<N> r2_second = r_second * r_second;
  return {{r_first, c_first * r2_first, d_first * r2_first}, {r_second, c_second * r2_second, d_second * r2_second}};
}

template <std::size_t N>
[[gnu::always_inline]] inline BasisPart<N> gaussian_basis(const PseudoVoigtFactors& f, lanes::Lanes<N> d) {
  const lanes::Lanes<N> t = d * f.inverse_fwhm;
  const lanes::Lanes<N> c = t * t;
  const lanes::Lanes<N> g = lanes::exp_nonpositive<N>(-kFourLn2 * c);
  return {g, c * g, d * g};
}

// The Gaussian part where the exponential is known to be +0: the same
// values, signs of zero included (c >= +0).
template <std::size_t N>
[[gnu::always_inline]] inline BasisPart<N> vanished_gaussian_basis(lanes::Lanes<N> d) {
  const lanes::Lanes<N> zero = lanes::splat<N>(0.0);
  return {zero, zero, d * 0.0};
}

// The least distance between samples in [x_low, x_high] and peak centres in
// [p_low, p_high] (negative when the two ranges overlap). Rounding is
// monotonic, so no sample's computed |x − p| is below it.
inline double nearest_distance(double p_low, double p_high, double x_low, double x_high) {
  return std::max(p_low - x_high, x_low - p_high);
}

// True when the exponential is +0 at every offset of at least `nearest`: the
// pair is more than 16.5 FWHM apart, so −4 ln2·c < −754 (and no lane's
// argument is larger, by the monotonic rounding of every step).
inline bool gaussian_vanishes(const PseudoVoigtFactors& f, double nearest) {
  return nearest * f.inverse_fwhm > 16.5;
}

// gaussian_vanishes for arithmetic under FlushToZero: at more than 16 FWHM
// the exponential exp(−4 ln2·c) = 2^−4c is at most 2^−1024, a quarter of the
// least normal double, and flushes to +0 (its products with it then being
// the zeros of vanished_gaussian_basis).
inline bool gaussian_flushes(const PseudoVoigtFactors& f, double nearest) {
  return nearest * f.inverse_fwhm > 16.0;
}

// The unit-area profile P = (1 − η)·G + η·L at offset d = x − position and its
// derivatives, for a peak of FWHM Γ given as u = 1/Γ.
struct PseudoVoigtTerms {
  double value;       // P
  double gaussian;    // G
  double lorentzian;  // L
  double d_position;  // ∂P/∂position = −∂P/∂d
  double d_fwhm;      // ∂P/∂Γ
  double d_eta;       // ∂P/∂η = L − G
};

inline PseudoVoigtTerms evaluate_pseudo_voigt(const PseudoVoigtFactors& f, double offset) {
  const auto d = lanes::splat<1>(offset);
  const auto l = lorentzian_basis<1>(f, d);
  const auto g = gaussian_vanishes(f, nearest_distance(0.0, 0.0, offset, offset)) ? vanished_gaussian_basis<1>(d)
                                                                                    : gaussian_basis<1>(f, d);
  PseudoVoigtTerms terms;
  terms.value = f.value(g.value, l.value)[0];
  terms.gaussian = (f.gaussian_unit * g.value)[0];
  terms.lorentzian = (f.lorentzian_unit * l.value)[0];
  terms.d_position = f.d_position(g.slope, l.slope)[0];
  terms.d_fwhm = f.d_fwhm(g.value, l.value, g.curvature, l.curvature)[0];
  terms.d_eta = f.d_eta(g.value, l.value)[0];
  return terms;
}

inline PseudoVoigtTerms evaluate_pseudo_voigt(double offset, double inverse_fwhm, double eta) {
  return evaluate_pseudo_voigt(PseudoVoigtFactors::of(inverse_fwhm, eta), offset);
}

// The value alone, bit for bit equal to evaluate_pseudo_voigt(...).value.
double evaluate_pseudo_voigt_value(double offset, double inverse_fwhm, double eta);

class PeakBatchView {
 public:
  // Equal lengths; per peak finite values, fwhm > 0 and 0 <= eta <= 1.
  static std::expected<PeakBatchView, ProfileError> create(std::span<const double> positions,
                                                           std::span<const double> intensities,
                                                           std::span<const double> fwhms,
                                                           std::span<const double> etas);

  std::size_t size() const { return positions_.size(); }
  std::span<const double> positions() const { return positions_; }
  std::span<const double> intensities() const { return intensities_; }
  std::span<const double> fwhms() const { return fwhms_; }
  std::span<const double> etas() const { return etas_; }

 private:
  PeakBatchView() = default;
  std::span<const double> positions_, intensities_, fwhms_, etas_;
};

// Fails with InvalidSupport unless support_fwhm is positive and finite.
std::expected<void, ProfileError> validate_support_fwhm(double support_fwhm);

// Windows of half-width support_fwhm·Γ around each peak; rows
// [P, I·∂P/∂position, I·∂P/∂Γ, I·∂P/∂η].
std::expected<Accumulation, ProfileError> accumulate_batch(const GridView& grid, const PeakBatchView& peaks,
                                                           double support_fwhm);
// The values of accumulate_batch without any Jacobian.
std::expected<std::vector<double>, ProfileError> accumulate_values_batch(const GridView& grid,
                                                                          const PeakBatchView& peaks,
                                                                          double support_fwhm);

}  // namespace velkarinth::profiles
