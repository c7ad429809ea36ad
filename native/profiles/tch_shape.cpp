/*
 * Converts two component widths into a total width and a mixing fraction, with their derivatives,
 * once per peak, so that evaluating a point needs only the pseudo-Voigt terms and a few products.
 * The evaluation relies on the fields having been filled together by the conversion.
 */
#include "profiles/tch_shape.hpp"

#include <algorithm>
#include <cmath>

#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

std::expected<void, TchError> TchShape::validate_component_fwhm(double gaussian_fwhm, double lorentzian_fwhm) {
  // Finiteness comes before sign, so minus infinity is reported as non-finite rather than
  // negative.
  if (!std::isfinite(gaussian_fwhm)) return std::unexpected(TchError::NonFiniteGaussianFwhm);
  if (!std::isfinite(lorentzian_fwhm)) return std::unexpected(TchError::NonFiniteLorentzianFwhm);
  if (gaussian_fwhm < 0.0) return std::unexpected(TchError::NegativeGaussianFwhm);
  if (lorentzian_fwhm < 0.0) return std::unexpected(TchError::NegativeLorentzianFwhm);
  if (gaussian_fwhm == 0.0 && lorentzian_fwhm == 0.0) return std::unexpected(TchError::ZeroComponentFwhms);
  return {};
}

// Thompson, Cox & Hastings, J. Appl. Cryst. 20 (1987) 79-83. The derivative
// coefficients are the published ones multiplied by their exponents.
std::expected<TchShape, TchError> TchShape::from_component_fwhm(double gaussian_fwhm, double lorentzian_fwhm) {
  if (auto valid = validate_component_fwhm(gaussian_fwhm, lorentzian_fwhm); !valid) {
    return std::unexpected(valid.error());
  }
  // Scaled by the larger width so that no fifth power overflows; p is
  // homogeneous of degree 5, so the scaled derivatives are the unscaled ones.
  const double m = std::max(gaussian_fwhm, lorentzian_fwhm);
  // The divisor is positive because two zero widths were rejected above. One ratio is now 1 and
  // the other lies in 0 to 1, so p is at least 1 and only the product m * a can overflow.
  const double g = gaussian_fwhm / m;
  const double l = lorentzian_fwhm / m;
  const double g2 = g * g, g3 = g2 * g, g4 = g3 * g, g5 = g4 * g;
  const double l2 = l * l, l3 = l2 * l, l4 = l3 * l, l5 = l4 * l;
  const double p = g5 + 2.69269 * g4 * l + 2.42843 * g3 * l2 + 4.47163 * g2 * l3 + 0.07842 * g * l4 + l5;
  const double a = std::pow(p, 0.2);
  const double fwhm = m * a;
  if (!std::isfinite(fwhm)) return std::unexpected(TchError::NonFiniteTotalFwhm);
  // The scale m cancels, so rho is the Lorentzian width over the total width. A pure Gaussian
  // gives rho 0 and eta 0; a pure Lorentzian gives rho 1 and eta 1.36603 - 0.47719 + 0.11116 = 1.
  const double rho = l / a;
  const double eta = 1.36603 * rho - 0.47719 * rho * rho + 0.11116 * rho * rho * rho;

  const double dp_dg = 5.0 * g4 + 10.77076 * g3 * l + 7.28529 * g2 * l2 + 8.94326 * g * l3 + 0.07842 * l4;
  const double dp_dl = 2.69269 * g4 + 4.85686 * g3 * l + 13.41489 * g2 * l2 + 0.31368 * g * l3 + 5.0 * l4;
  const double a4 = a * a * a * a;
  TchShape shape;
  shape.fwhm = fwhm;
  shape.eta = eta;
  // The total width is the fifth root of p, whose derivative is 1 / (5 * a^4).
  shape.d_fwhm_d_gaussian = dp_dg / (5.0 * a4);
  shape.d_fwhm_d_lorentzian = dp_dl / (5.0 * a4);
  const double deta_drho = 1.36603 - 0.95438 * rho + 0.33348 * rho * rho;
  // Quotient rule for rho: the Gaussian width acts only through the total width, while the
  // Lorentzian one also stands in the numerator, which gives the extra 1 below.
  const double drho_dg = -rho * shape.d_fwhm_d_gaussian / fwhm;
  const double drho_dl = (1.0 - rho * shape.d_fwhm_d_lorentzian) / fwhm;
  shape.d_eta_d_gaussian = deta_drho * drho_dg;
  shape.d_eta_d_lorentzian = deta_drho * drho_dl;
  return shape;
}

TchPoint TchShape::evaluate(double offset) const {
  const auto terms = evaluate_pseudo_voigt(offset, 1.0 / fwhm, eta);
  TchPoint point;
  point.value = terms.value;
  point.d_offset = -terms.d_position;
  // Each component width moves the profile along two paths, through eta and through the total
  // width, and the two are added.
  point.d_gaussian_fwhm = terms.d_eta * d_eta_d_gaussian + terms.d_fwhm * d_fwhm_d_gaussian;
  point.d_lorentzian_fwhm = terms.d_eta * d_eta_d_lorentzian + terms.d_fwhm * d_fwhm_d_lorentzian;
  return point;
}

}  // namespace velkarinth::profiles
