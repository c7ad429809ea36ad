#include "profiles/tof_profile.hpp"

#include <cmath>
#include <limits>
#include <new>

namespace velkarinth::profiles {

namespace {

constexpr double kGaussianNorm = 0.9394372786996513;  // 2√(ln 2/π)
constexpr double kFourLn2 = 2.772588722239781;
constexpr double kEightLn2 = 5.545177444479562;
constexpr double kPi = 3.141592653589793;

struct KernelValue {
  double value;
  double d_argument;
  double d_gaussian_fwhm;
  double d_lorentzian_fwhm;
};

// The unit-area TCH pseudo-Voigt of the profile at argument u, with its
// derivatives with respect to u and the two component widths.
class PseudoVoigtKernel {
 public:
  explicit PseudoVoigtKernel(const TchShape& tch)
      : fwhm_(tch.fwhm),
        eta_(tch.eta),
        inverse_fwhm_(1.0 / tch.fwhm),
        inverse_fwhm2_(1.0 / (tch.fwhm * tch.fwhm)),
        gaussian_height_(kGaussianNorm / tch.fwhm),
        lorentzian_height_(2.0 / (kPi * tch.fwhm)),
        tch_(tch) {}

  double value(double u) const {
    const double r = (u * inverse_fwhm_) * (u * inverse_fwhm_);
    const double g = gaussian_height_ * std::exp(-kFourLn2 * r);
    const double l = lorentzian_height_ / (1.0 + 4.0 * r);
    return (1.0 - eta_) * g + eta_ * l;
  }

  KernelValue evaluate(double u) const {
    const double r = (u * inverse_fwhm_) * (u * inverse_fwhm_);
    const double g = gaussian_height_ * std::exp(-kFourLn2 * r);
    const double denominator = 1.0 + 4.0 * r;
    const double l = lorentzian_height_ / denominator;
    const double value = (1.0 - eta_) * g + eta_ * l;
    const double d_argument =
        (1.0 - eta_) * (-kEightLn2 * u * inverse_fwhm2_) * g - eta_ * (8.0 * u * inverse_fwhm2_ / denominator) * l;
    const double d_fwhm =
        (1.0 - eta_) * (g / fwhm_) * (kEightLn2 * r - 1.0) + eta_ * (l / fwhm_) * (8.0 * r / denominator - 1.0);
    const double d_eta = l - g;
    return {value, d_argument, d_fwhm * tch_.d_fwhm_d_gaussian + d_eta * tch_.d_eta_d_gaussian,
            d_fwhm * tch_.d_fwhm_d_lorentzian + d_eta * tch_.d_eta_d_lorentzian};
  }

 private:
  double fwhm_;
  double eta_;
  double inverse_fwhm_;
  double inverse_fwhm2_;
  double gaussian_height_;
  double lorentzian_height_;
  TchShape tch_;
};

// One side's integral S and its derivatives with respect to Δ, the side's
// own rate (α or β) and the two widths.
struct SideSums {
  double value = 0.0;
  double d_offset = 0.0;
  double d_rate = 0.0;
  double d_gaussian_fwhm = 0.0;
  double d_lorentzian_fwhm = 0.0;
};

// The argument at y is Δ + sign·y/rate, sign +1 rising and −1 decaying; its
// derivative with respect to the rate is −sign·y/rate².
inline void add_node(SideSums& sums, const PseudoVoigtKernel& kernel, double offset, double sign, double rate,
                     double y, double weight) {
  const double argument = offset + sign * (y / rate);
  const KernelValue k = kernel.evaluate(argument);
  const double weighted_slope = weight * k.d_argument;
  sums.value += weight * k.value;
  sums.d_offset += weighted_slope;
  sums.d_rate += weighted_slope * (-sign * y / (rate * rate));
  sums.d_gaussian_fwhm += weight * k.d_gaussian_fwhm;
  sums.d_lorentzian_fwhm += weight * k.d_lorentzian_fwhm;
}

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

bool is_interior(double end, double tail_log) { return end > 0.0 && end < tail_log; }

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
  if (!tch) return std::unexpected(TofError::invalid_tch_widths(tch.error()));
  return TofProfile(std::move(*quadrature), *tch, alpha_per_us, beta_per_us);
}

TofProfile TofProfile::from_parts(std::shared_ptr<const TofQuadrature> quadrature, const TchShape& tch,
                                  double alpha_per_us, double beta_per_us) {
  return TofProfile(std::move(quadrature), tch, alpha_per_us, beta_per_us);
}

TofProfileEvaluation TofProfile::evaluate(double offset_us) const {
  return evaluate_full(offset_us, std::numeric_limits<double>::infinity());
}

TofProfileEvaluation TofProfile::evaluate_with_radius(double offset_us, double radius_us) const {
  if (std::isfinite(radius_us)) return evaluate_windowed(offset_us, radius_us);
  return evaluate_full(offset_us, radius_us);
}

TofProfileEvaluation TofProfile::evaluate_full(double offset_us, double radius_us) const {
  const PseudoVoigtKernel kernel(tch_);
  const auto& nodes = quadrature_->nodes();
  const auto& weights = quadrature_->weights();
  SideSums rise, decay;
  for (std::size_t k = 0; k < kTofQuadratureNodes; ++k) {
    if (radius_us >= std::abs(offset_us + nodes[k] / alpha_)) {
      add_node(rise, kernel, offset_us, 1.0, alpha_, nodes[k], weights[k]);
    }
  }
  for (std::size_t k = 0; k < kTofQuadratureNodes; ++k) {
    if (radius_us >= std::abs(offset_us - nodes[k] / beta_)) {
      add_node(decay, kernel, offset_us, -1.0, beta_, nodes[k], weights[k]);
    }
  }
  return combine(rise, decay, alpha_, beta_);
}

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
  return {clamped_or_kept(low, tail_log), clamped_or_kept(high, tail_log)};
}

TofProfileEvaluation TofProfile::evaluate_windowed(double offset_us, double radius_us) const {
  const PseudoVoigtKernel kernel(tch_);
  const auto& rule = unit_interval_gauss_legendre48();
  const double tail_log = quadrature_->tail_log();
  const double mass = quadrature_->tail_mass();
  const double radius_per_fwhm = radius_us / tch_.fwhm;
  const double d_radius_d_gaussian = radius_per_fwhm * tch_.d_fwhm_d_gaussian;
  const double d_radius_d_lorentzian = radius_per_fwhm * tch_.d_fwhm_d_lorentzian;

  auto integrate = [&](TofSide side) {
    const bool rising = side == TofSide::Rising;
    const double sign = rising ? 1.0 : -1.0;
    const double rate = rising ? alpha_ : beta_;
    const auto bounds = supported_bounds(side, offset_us, radius_us, d_radius_d_gaussian, d_radius_d_lorentzian);
    SideSums sums;
    const double low = bounds.low.value, high = bounds.high.value;
    if (low < high) {
      const double h = (high - low) / 4.0;
      for (int p = 0; p < 4; ++p) {
        for (const auto& node : rule) {
          const double y = low + static_cast<double>(p) * h + node.abscissa * h;
          add_node(sums, kernel, offset_us, sign, rate, y, node.weight * h * std::exp(-y) / mass);
        }
      }
    }
    // Leibniz terms of the moving ends: + f(high)·∂high − f(low)·∂low.
    auto add_end = [&](const TofBound& end, double end_sign) {
      if (!is_interior(end.value, tail_log)) return;
      const double f = end_sign * std::exp(-end.value) / mass * kernel.value(offset_us + sign * (end.value / rate));
      sums.d_offset += f * end.d_offset;
      sums.d_rate += f * (rising ? end.d_alpha : end.d_beta);
      sums.d_gaussian_fwhm += f * end.d_gaussian_fwhm;
      sums.d_lorentzian_fwhm += f * end.d_lorentzian_fwhm;
    };
    add_end(bounds.high, 1.0);
    add_end(bounds.low, -1.0);
    return sums;
  };

  const SideSums rise = integrate(TofSide::Rising);
  const SideSums decay = integrate(TofSide::Decaying);
  return combine(rise, decay, alpha_, beta_);
}

}  // namespace velkarinth::profiles
