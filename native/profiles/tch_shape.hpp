// The Thompson-Cox-Hastings shape: total FWHM Γ and Lorentzian fraction η of
// a pseudo-Voigt from a Gaussian and a Lorentzian component FWHM, with the
// four derivatives that carry width derivatives through the chain rule, and
// the evaluation of the unit-area shape at an offset.
#pragma once

#include <expected>

#include "profiles/tch_error.hpp"

namespace velkarinth::profiles {

// 2·√(2·ln 2): the FWHM of a Gaussian of unit standard deviation, which turns
// the standard deviation of an instrument's Gaussian width into the Gaussian
// component FWHM the shape takes.
inline constexpr double kGaussianFwhmPerSigma = 2.3548200450309493;

// The unit-area profile at an offset d = x − position.
struct TchPoint {
  double value;              // P(d)
  double d_offset;           // ∂P/∂d (the position derivative is its negative)
  double d_gaussian_fwhm;    // ∂P/∂H_G
  double d_lorentzian_fwhm;  // ∂P/∂H_L
};

struct TchShape {
  double fwhm = 0.0;
  double eta = 0.0;
  double d_fwhm_d_gaussian = 0.0;
  double d_fwhm_d_lorentzian = 0.0;
  double d_eta_d_gaussian = 0.0;
  double d_eta_d_lorentzian = 0.0;

  // Validation: finiteness (Gaussian, then Lorentzian), signs (same order),
  // then at least one positive width; the total width must stay finite.
  static std::expected<TchShape, TchError> from_component_fwhm(double gaussian_fwhm, double lorentzian_fwhm);
  // Rules 1 to 5 of from_component_fwhm: everything except the total width.
  static std::expected<void, TchError> validate_component_fwhm(double gaussian_fwhm, double lorentzian_fwhm);

  TchPoint evaluate(double offset) const;

  friend bool operator==(const TchShape&, const TchShape&) = default;
};

}  // namespace velkarinth::profiles
