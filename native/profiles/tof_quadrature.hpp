// TofQuadrature: the fixed rule for the exponential tails of a TOF peak,
// ∫₀^L e^(−y) f(y) dy over eight panels of the 48-point Gauss-Legendre rule,
// with the factor e^(−y) folded into weights that sum to 1.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>

#include "profiles/gauss_legendre.hpp"
#include "profiles/tof_error.hpp"

namespace velkarinth::profiles {

inline constexpr std::size_t kTofQuadraturePanels = 8;
inline constexpr std::size_t kTofQuadratureNodes = kTofQuadraturePanels * 48;

// The 48-point Gauss-Legendre rule mapped to [0, 1]: x ↦ (x + 1)/2, w ↦ w/2,
// nodes ascending, weights summing to 1. Built once, on first use.
const std::array<GaussLegendreNode, 48>& unit_interval_gauss_legendre48();

class TofQuadrature {
 public:
  // tail_log L > 0 and finite: node 48p + i sits at y = (xᵢ·0.125 + p·0.125)·L
  // with raw weight wᵢ·0.125·L·e^(−y); the raw weights are divided by their
  // sum, which must be positive and finite. Profiles share the result.
  static std::expected<std::shared_ptr<const TofQuadrature>, TofError> create(double tail_log);

  const std::array<double, kTofQuadratureNodes>& nodes() const { return nodes_; }
  const std::array<double, kTofQuadratureNodes>& weights() const { return weights_; }
  double tail_log() const { return tail_log_; }
  // 1 − e^(−L): the mass of the truncated exponential, the normaliser of the
  // windowed integration.
  double tail_mass() const { return tail_mass_; }

 private:
  TofQuadrature() = default;

  std::array<double, kTofQuadratureNodes> nodes_{};
  std::array<double, kTofQuadratureNodes> weights_{};
  double tail_log_ = 0.0;
  double tail_mass_ = 0.0;
};

}  // namespace velkarinth::profiles
