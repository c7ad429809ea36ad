/*
 * Computes the peak shape as two integrals over an exponential variable y, one for the rise and
 * one for the decay, each weighting a pseudo-Voigt. An infinite radius uses the stored quadrature
 * nodes; a finite one places fresh nodes on the part of each side inside the window. Both routes
 * gather node sums, turn them into per-side derivatives and blend the sides by their rates. The
 * profile is not modified by evaluation, and its quadrature is held by shared pointer.
 */
#include "profiles/tof_profile.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

namespace {

// The unit-area TCH pseudo-Voigt of the profile at argument u, with its
// derivatives with respect to u, Γ and η.
struct KernelValue {
  double value;
  double d_argument;
  double d_fwhm;
  double d_eta;
};

// Precomputes the factors that depend only on the shape, so each node costs one exponential and a
// few products. It divides by Γ, which must therefore be nonzero.
class PseudoVoigtKernel {
 public:
  explicit PseudoVoigtKernel(const TchShape& tch)
      : eta_(tch.eta),
        inverse_fwhm_(1.0 / tch.fwhm),
        inverse_fwhm2_(1.0 / (tch.fwhm * tch.fwhm)),
        gaussian_height_(kGaussianPeakFactor / tch.fwhm),
        lorentzian_height_(2.0 / (std::numbers::pi * tch.fwhm)) {}

  double value(double u) const {
    const double r = (u * inverse_fwhm_) * (u * inverse_fwhm_);
    const double g = gaussian_height_ * std::exp(-kFourLn2 * r);
    const double l = lorentzian_height_ / (1.0 + 4.0 * r);
    return (1.0 - eta_) * g + eta_ * l;
  }

  // Derivatives with respect to Γ and η treat the two as independent; side_sums later joins them
  // through the component widths. At u = Γ/2, r = 0.25 and the Lorentzian is at half its height.
  KernelValue evaluate(double u) const {
    const double r = (u * inverse_fwhm_) * (u * inverse_fwhm_);
    const double g = gaussian_height_ * std::exp(-kFourLn2 * r);
    const double inverse_denominator = 1.0 / (1.0 + 4.0 * r);
    const double l = lorentzian_height_ * inverse_denominator;
    const double gaussian_part = (1.0 - eta_) * g;
    const double lorentzian_part = eta_ * l;
    return {
        .value = gaussian_part + lorentzian_part,
        .d_argument = -(u * inverse_fwhm2_) * (kEightLn2 * gaussian_part + 8.0 * inverse_denominator * lorentzian_part),
        .d_fwhm = inverse_fwhm_ * (gaussian_part * (kEightLn2 * r - 1.0) +
                                   lorentzian_part * (8.0 * r * inverse_denominator - 1.0)),
        .d_eta = l - g,
    };
  }

 private:
  double eta_;
  double inverse_fwhm_;
  double inverse_fwhm2_;
  double gaussian_height_;
  double lorentzian_height_;
};

// Weighted sums over the nodes of one side: of pV, ∂pV/∂u, y·∂pV/∂u, ∂pV/∂Γ
// and ∂pV/∂η. The chain rule to the rates and widths is applied once per
// side, not per node.
struct NodeSums {
  double value = 0.0;
  double slope = 0.0;
  double slope_y = 0.0;
  double d_fwhm = 0.0;
  double d_eta = 0.0;
};

// The argument at y is Δ + sign·y/rate, sign +1 rising and −1 decaying.
inline void add_node(NodeSums& sums, const PseudoVoigtKernel& kernel, double offset, double sign,
                     double inverse_rate, double y, double weight) {
  // The slope is kept both plain and multiplied by y, because the offset shifts all nodes equally
  // while a change of rate moves a node in proportion to its y.
  const KernelValue k = kernel.evaluate(offset + sign * (y * inverse_rate));
  const double weighted_slope = weight * k.d_argument;
  sums.value += weight * k.value;
  sums.slope += weighted_slope;
  sums.slope_y += weighted_slope * y;
  sums.d_fwhm += weight * k.d_fwhm;
  sums.d_eta += weight * k.d_eta;
}

// One side's integral S and its derivatives with respect to Δ, the side's
// own rate (α or β) and the two component widths.
struct SideSums {
  double value = 0.0;
  double d_offset = 0.0;
  double d_rate = 0.0;
  double d_gaussian_fwhm = 0.0;
  double d_lorentzian_fwhm = 0.0;
};

// ∂(argument)/∂rate = −sign·y/rate².
SideSums side_sums(const NodeSums& nodes, const TchShape& tch, double sign, double inverse_rate) {
  // Both Γ and η depend on each component width, so each width derivative is a sum of two
  // products.
  return {
      .value = nodes.value,
      .d_offset = nodes.slope,
      .d_rate = -sign * inverse_rate * inverse_rate * nodes.slope_y,
      .d_gaussian_fwhm = nodes.d_fwhm * tch.d_fwhm_d_gaussian + nodes.d_eta * tch.d_eta_d_gaussian,
      .d_lorentzian_fwhm = nodes.d_fwhm * tch.d_fwhm_d_lorentzian + nodes.d_eta * tch.d_eta_d_lorentzian,
  };
}

// Each side is weighted by the other side's rate, since an exponential's area goes as 1/rate: α =
// 3 and β = 1 give the rise 0.25 and the decay 0.75. The shares depend on the rates too, which
// adds the terms in the difference of the two sides to the rate derivatives.
TofProfileEvaluation combine(const SideSums& rise, const SideSums& decay, double alpha, double beta) {
  const double s = alpha + beta;
  const double rise_share = beta / s;
  const double decay_share = alpha / s;
  const double difference = rise.value - decay.value;
  return {
      .value = rise_share * rise.value + decay_share * decay.value,
      .d_position = -(rise_share * rise.d_offset + decay_share * decay.d_offset),
      .d_alpha = rise_share * rise.d_rate - beta / (s * s) * difference,
      .d_beta = decay_share * decay.d_rate + alpha / (s * s) * difference,
      .d_gaussian_fwhm = rise_share * rise.d_gaussian_fwhm + decay_share * decay.d_gaussian_fwhm,
      .d_lorentzian_fwhm = rise_share * rise.d_lorentzian_fwhm + decay_share * decay.d_lorentzian_fwhm,
  };
}

// Strict at both ends: an end exactly at 0 or tail_log counts as fixed.
bool is_interior(double end, double tail_log) { return end > 0.0 && end < tail_log; }

// With tail_log = 30, an end at −4 becomes 0 and one at 40 becomes 30, both losing their
// derivatives, while 16 is returned unchanged.
TofBound clamped_or_kept(TofBound bound, double tail_log) {
  if (is_interior(bound.value, tail_log)) return bound;
  // NaN fails both comparisons and lands at 0, which leaves the side empty.
  return TofBound{.value = bound.value >= tail_log ? tail_log : 0.0};
}

}  // namespace

std::expected<TofProfile, TofError> TofProfile::create(double alpha_per_us, double beta_per_us,
                                                       double gaussian_fwhm_us, double lorentzian_fwhm_us,
                                                       double tail_log) {
  if (!(std::isfinite(alpha_per_us) && alpha_per_us > 0.0)) return std::unexpected(TofError::invalid_alpha());
  if (!(std::isfinite(beta_per_us) && beta_per_us > 0.0)) return std::unexpected(TofError::invalid_beta());
  auto quadrature = TofQuadrature::create(tail_log);
  if (!quadrature) return std::unexpected(quadrature.error());
  auto tch = TchShape::from_component_fwhm(gaussian_fwhm_us, lorentzian_fwhm_us);
  // Reported last, so a bad rate or tail_log hides a bad width.
  if (!tch) return std::unexpected(TofError::invalid_tch_widths(tch.error()));
  return TofProfile(std::move(*quadrature), *tch, alpha_per_us, beta_per_us);
}

// Nothing is checked here; a zero rate would reach the divisions 1/α and 1/β during evaluation.
TofProfile TofProfile::from_parts(std::shared_ptr<const TofQuadrature> quadrature, const TchShape& tch,
                                  double alpha_per_us, double beta_per_us) {
  return TofProfile(std::move(quadrature), tch, alpha_per_us, beta_per_us);
}

TofProfileEvaluation TofProfile::evaluate(double offset_us) const {
  return evaluate_full(offset_us, std::numeric_limits<double>::infinity());
}

// NaN and infinities take the full route. There +infinity admits every finite argument, while NaN
// and −infinity admit no node and give a zero result.
TofProfileEvaluation TofProfile::evaluate_with_radius(double offset_us, double radius_us) const {
  if (std::isfinite(radius_us)) return evaluate_windowed(offset_us, radius_us);
  return evaluate_full(offset_us, radius_us);
}

TofProfileEvaluation TofProfile::evaluate_full(double offset_us, double radius_us) const {
  const PseudoVoigtKernel kernel(tch_);
  const auto& nodes = quadrature_->nodes();
  const auto& weights = quadrature_->weights();
  const double inverse_alpha = 1.0 / alpha_, inverse_beta = 1.0 / beta_;
  NodeSums rise, decay;
  for (std::size_t k = 0; k < kTofQuadratureNodes; ++k) {
    // Written with the radius on the left of ≥ so that a NaN radius skips the node. The stored
    // weight is used as it is, with no exponential factor applied here, unlike in
    // evaluate_windowed.
    if (radius_us >= std::abs(offset_us + nodes[k] * inverse_alpha)) {
      add_node(rise, kernel, offset_us, 1.0, inverse_alpha, nodes[k], weights[k]);
    }
  }
  for (std::size_t k = 0; k < kTofQuadratureNodes; ++k) {
    if (radius_us >= std::abs(offset_us - nodes[k] * inverse_beta)) {
      add_node(decay, kernel, offset_us, -1.0, inverse_beta, nodes[k], weights[k]);
    }
  }
  return combine(side_sums(rise, tch_, 1.0, inverse_alpha), side_sums(decay, tch_, -1.0, inverse_beta), alpha_,
                 beta_);
}

// Solves |argument| ≤ R for y, then clamps to the tail. For α = 2, Δ = −3, R = 5 and tail_log =
// 30, the rising ends are −4 and 16, giving [0, 16]. For β = 0.5, Δ = 20 and R = 5, the decaying
// ends are 7.5 and 12.5, and both are kept.
TofSupportedBounds TofProfile::supported_bounds(TofSide side, double offset_us, double radius_us,
                                                double d_radius_d_gaussian_fwhm,
                                                double d_radius_d_lorentzian_fwhm) const {
  const double tail_log = quadrature_->tail_log();
  const double r = radius_us, delta = offset_us;
  TofBound low, high;
  if (side == TofSide::Rising) {
    const double a = alpha_;
    low = {.value = a * (-r - delta), .d_offset = -a, .d_alpha = -r - delta,
           .d_gaussian_fwhm = -a * d_radius_d_gaussian_fwhm, .d_lorentzian_fwhm = -a * d_radius_d_lorentzian_fwhm};
    high = {.value = a * (r - delta), .d_offset = -a, .d_alpha = r - delta,
            .d_gaussian_fwhm = a * d_radius_d_gaussian_fwhm, .d_lorentzian_fwhm = a * d_radius_d_lorentzian_fwhm};
  } else {
    const double b = beta_;
    low = {.value = b * (delta - r), .d_offset = b, .d_beta = delta - r,
           .d_gaussian_fwhm = -b * d_radius_d_gaussian_fwhm, .d_lorentzian_fwhm = -b * d_radius_d_lorentzian_fwhm};
    high = {.value = b * (delta + r), .d_offset = b, .d_beta = delta + r,
            .d_gaussian_fwhm = b * d_radius_d_gaussian_fwhm, .d_lorentzian_fwhm = b * d_radius_d_lorentzian_fwhm};
  }
  // Two ends beyond the same limit clamp to the same value, which the caller recognises as an
  // empty side.
  return {clamped_or_kept(low, tail_log), clamped_or_kept(high, tail_log)};
}

TofProfileEvaluation TofProfile::evaluate_windowed(double offset_us, double radius_us) const {
  const PseudoVoigtKernel kernel(tch_);
  const auto& rule = unit_interval_gauss_legendre48();
  const double tail_log = quadrature_->tail_log();
  const double mass = quadrature_->tail_mass();
  // R scales with Γ, so ∂R/∂width is (R/Γ)·∂Γ/∂width; R = 20 and Γ = 4 give a factor of 5.
  const double radius_per_fwhm = radius_us / tch_.fwhm;
  const double d_radius_d_gaussian = radius_per_fwhm * tch_.d_fwhm_d_gaussian;
  const double d_radius_d_lorentzian = radius_per_fwhm * tch_.d_fwhm_d_lorentzian;

  auto integrate = [&](TofSide side) {
    const bool rising = side == TofSide::Rising;
    const double sign = rising ? 1.0 : -1.0;
    const double inverse_rate = 1.0 / (rising ? alpha_ : beta_);
    const auto bounds = supported_bounds(side, offset_us, radius_us, d_radius_d_gaussian, d_radius_d_lorentzian);
    NodeSums nodes;
    const double low = bounds.low.value, high = bounds.high.value;
    if (low < high) {
      // Four equal panels cover the supported part: ends 2 and 10 give h = 2 and panels starting
      // at 2, 4, 6 and 8. Placing nodes between the actual ends lets the value vary smoothly as
      // the window moves, instead of jumping when a fixed node drops out.
      const double h = (high - low) / 4.0;
      // Combines the panel width with the normalisation by the tail mass, so dropping part of the
      // tail lowers the integral and does not rescale it.
      const double panel_mass = h / mass;
      for (int p = 0; p < 4; ++p) {
        const double panel_start = low + static_cast<double>(p) * h;
        for (const auto& node : rule) {
          const double y = panel_start + node.abscissa * h;
          add_node(nodes, kernel, offset_us, sign, inverse_rate, y, node.weight * panel_mass * std::exp(-y));
        }
      }
    }
    SideSums sums = side_sums(nodes, tch_, sign, inverse_rate);
    // Leibniz terms of the moving ends: + f(high)·∂high − f(low)·∂low.
    auto add_end = [&](const TofBound& end, double end_sign) {
      // A clamped end does not move, so it adds nothing and the kernel call is spared.
      if (!is_interior(end.value, tail_log)) return;
      const double f =
          end_sign * std::exp(-end.value) / mass * kernel.value(offset_us + sign * (end.value * inverse_rate));
      // The factor f is the integrand at the end, with the same exponential and mass as the nodes,
      // signed + for the high end and − for the low one.
      sums.d_offset += f * end.d_offset;
      sums.d_rate += f * (rising ? end.d_alpha : end.d_beta);
      sums.d_gaussian_fwhm += f * end.d_gaussian_fwhm;
      sums.d_lorentzian_fwhm += f * end.d_lorentzian_fwhm;
    };
    // An empty side (R ≤ 0, or both ends clamped together) has no moving
    // ends: with R = 0 the terms would cancel, and a negative radius
    // supports nothing at all.
    if (low < high) {
      // These terms change only the derivatives; the value is complete from the nodes.
      add_end(bounds.high, 1.0);
      add_end(bounds.low, -1.0);
    }
    return sums;
  };

  const SideSums rise = integrate(TofSide::Rising);
  const SideSums decay = integrate(TofSide::Decaying);
  return combine(rise, decay, alpha_, beta_);
}

}  // namespace velkarinth::profiles
