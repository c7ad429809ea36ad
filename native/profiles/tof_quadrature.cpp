/*
 * Builds a composite rule for integrals weighted by e^(−y) over [0, L]: a 48-point rule is mapped
 * once to the unit interval, then repeated on eight equal panels and stretched by L. The raw
 * weights are summed while they are filled in and normalised afterwards, and the result is handed
 * out as shared and const.
 */
#include "profiles/tof_quadrature.hpp"

#include <cmath>
#include <new>

namespace velkarinth::profiles {

const std::array<GaussLegendreNode, 48>& unit_interval_gauss_legendre48() {
  // The language guarantees that a local static is initialised by one thread while others wait, so
  // concurrent first calls need no lock.
  static const std::array<GaussLegendreNode, 48> rule = [] {
    std::array<GaussLegendreNode, 48> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = {(kGaussLegendre48[i].abscissa + 1.0) / 2.0, kGaussLegendre48[i].weight / 2.0};
    }
    return out;
  }();
  return rule;
}

std::expected<std::shared_ptr<const TofQuadrature>, TofError> TofQuadrature::create(double tail_log) {
  if (!(std::isfinite(tail_log) && tail_log > 0.0)) return std::unexpected(TofError::invalid_tail_log());
  std::shared_ptr<TofQuadrature> quadrature;
  try {
    // The constructor is private, which std::make_shared could not call, hence the plain new
    // inside the try.
    quadrature.reset(new TofQuadrature());
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofError::out_of_memory());
  }
  const auto& rule = unit_interval_gauss_legendre48();
  const double panel = 0.125 * tail_log;
  double sum = 0.0;
  for (std::size_t p = 0; p < kTofQuadraturePanels; ++p) {
    for (std::size_t i = 0; i < rule.size(); ++i) {
      // With L = 8, panel p = 2 and a mapped abscissa of 0.5, y is (0.0625 + 0.25)·8 = 2.5. Panels
      // run upwards and so do the abscissas within one, so the nodes ascend over the whole rule.
      const double y = (rule[i].abscissa * 0.125 + static_cast<double>(p) * 0.125) * tail_log;
      const double raw = rule[i].weight * panel * std::exp(-y);
      quadrature->nodes_[48 * p + i] = y;
      quadrature->weights_[48 * p + i] = raw;
      sum += raw;
    }
  }
  if (!(std::isfinite(sum) && sum > 0.0)) return std::unexpected(TofError::invalid_quadrature_normalization());
  for (double& weight : quadrature->weights_) weight /= sum;
  quadrature->tail_log_ = tail_log;
  // expm1 keeps the digits that 1 − exp(−L) would lose to cancellation when L is small. The mass
  // is stored separately because normalising the weights has removed it from them.
  quadrature->tail_mass_ = -std::expm1(-tail_log);
  return std::shared_ptr<const TofQuadrature>(std::move(quadrature));
}

}  // namespace velkarinth::profiles
