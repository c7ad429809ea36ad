// The constant-wavelength instrument (Caglioti Gaussian widths, X/cosθ + Y·tanθ
// Lorentzian widths) and the per-reflection peak parameters it gives at 2θ,
// with their derivatives with respect to U, V, W, X, Y and to 2θ.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "profiles/cw_instrument_error.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {

// dθ/d(2θ) in radians per degree: π/360.
inline constexpr double kThetaRadiansPerTwoThetaDegree = 0.008726646259971648;
inline constexpr std::size_t kCwProfileCoefficientCount = 5;  // U, V, W, X, Y

struct ConstantWavelengthInstrument {
  double wavelength_angstrom = 0.0;
  double u_deg2 = 0.0;
  double v_deg2 = 0.0;
  double w_deg2 = 0.0;
  double x_width_deg = 0.0;
  double y_width_deg = 0.0;

  // The wavelength (positive and finite), then U, V, W, X, Y finite in order.
  std::expected<void, CwError> validate() const;
};

struct CwProfileParameters {
  TchShape tch;
  double gaussian_variance_deg2 = 0.0;  // σ² = U·tan²θ + V·tanθ + W
  double gaussian_fwhm_deg = 0.0;       // H_G = 2√(2 ln 2)·σ
  double lorentzian_fwhm_deg = 0.0;     // H_L = X/cosθ + Y·tanθ
  std::array<double, kCwProfileCoefficientCount> d_gaussian_fwhm_d_parameters{};    // U, V, W, X, Y
  std::array<double, kCwProfileCoefficientCount> d_lorentzian_fwhm_d_parameters{};  // U, V, W, X, Y
  double d_gaussian_fwhm_d_position = 0.0;    // per degree of 2θ
  double d_lorentzian_fwhm_d_position = 0.0;  // per degree of 2θ

  static std::expected<CwProfileParameters, CwError> from_instrument(const ConstantWavelengthInstrument& instrument,
                                                                     double two_theta_deg);
  // The same for an instrument the caller has already validated.
  static std::expected<CwProfileParameters, CwError> from_validated_instrument(
      const ConstantWavelengthInstrument& instrument, double two_theta_deg);
  // from_validated_instrument, with the same errors, but `tch` left unformed:
  // for callers that form the shape of other widths.
  static std::expected<CwProfileParameters, CwError> widths_from_validated_instrument(
      const ConstantWavelengthInstrument& instrument, double two_theta_deg);
};

// 0 < 2θ < 180 and finite.
bool is_valid_two_theta(double two_theta_deg);

}  // namespace velkarinth::profiles
