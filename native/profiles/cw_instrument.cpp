/*
 * Turns instrument coefficients and a 2θ angle into Gaussian and Lorentzian peak widths with their
 * analytic derivatives. from_instrument validates the instrument and passes on to
 * from_validated_instrument, which takes the widths from widths_from_validated_instrument and adds
 * the TCH shape. The first failing step ends the chain with a CwError, so no partly filled result
 * comes back.
 */
#include "profiles/cw_instrument.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velkarinth::profiles {

std::string CwError::message() const {
  switch (kind_) {
    case Kind::InvalidWavelength: return "wavelength must be positive and finite";
    case Kind::NonFiniteInstrumentParameter:
      return fmt::format("instrument parameter {} must be finite", parameter_name_);
    case Kind::InvalidTwoTheta: return "two_theta must be finite and within (0, 180) degrees";
    case Kind::InvalidGaussianVariance: return "derived Gaussian variance must be positive and finite";
    case Kind::InvalidLorentzianFwhm: return "derived Lorentzian FWHM must be non-negative and finite";
    case Kind::TchTransformFailed: return "derived widths fail the TCH transform";
  }
  return "unknown constant-wavelength error";
}

std::expected<void, CwError> ConstantWavelengthInstrument::validate() const {
  // The negated comparison also catches NaN, which a plain <= 0 test would let through; isfinite
  // then rejects infinity.
  if (!(wavelength_angstrom > 0.0) || !std::isfinite(wavelength_angstrom)) {
    return std::unexpected(CwError::invalid_wavelength());
  }
  const std::pair<double, std::string_view> coefficients[] = {
      {u_deg2, "U"}, {v_deg2, "V"}, {w_deg2, "W"}, {x_width_deg, "X"}, {y_width_deg, "Y"}};
  // Signs are not restricted here, because whether the coefficients give usable widths depends on
  // the angle and is checked per reflection.
  for (const auto& [value, name] : coefficients) {
    if (!std::isfinite(value)) return std::unexpected(CwError::non_finite_instrument_parameter(name));
  }
  return {};
}

bool is_valid_two_theta(double two_theta_deg) {
  return two_theta_deg > 0.0 && std::isfinite(two_theta_deg) && two_theta_deg < 180.0;
}

// Repeats the instrument check on each call; for many angles, validate once and call
// from_validated_instrument.
std::expected<CwProfileParameters, CwError> CwProfileParameters::from_instrument(
    const ConstantWavelengthInstrument& instrument, double two_theta_deg) {
  if (auto valid = instrument.validate(); !valid) return std::unexpected(valid.error());
  return from_validated_instrument(instrument, two_theta_deg);
}

std::expected<CwProfileParameters, CwError> CwProfileParameters::from_validated_instrument(
    const ConstantWavelengthInstrument& instrument, double two_theta_deg) {
  auto parameters = widths_from_validated_instrument(instrument, two_theta_deg);
  if (!parameters) return parameters;
  const auto tch = TchShape::from_component_fwhm(parameters->gaussian_fwhm_deg, parameters->lorentzian_fwhm_deg);
  if (!tch) return std::unexpected(CwError::tch_transform_failed());
  parameters->tch = *tch;
  return parameters;
}

std::expected<CwProfileParameters, CwError> CwProfileParameters::widths_from_validated_instrument(
    const ConstantWavelengthInstrument& instrument, double two_theta_deg) {
  // Must precede the trigonometry: at 180° θ reaches π/2, where tan and 1/cos diverge.
  if (!is_valid_two_theta(two_theta_deg)) return std::unexpected(CwError::invalid_two_theta());
  const double theta = two_theta_deg * kThetaRadiansPerTwoThetaDegree;
  const double t = std::tan(theta);
  const double s = 1.0 / std::cos(theta);
  const double t2 = t * t;
  const double variance = instrument.v_deg2 * t + instrument.u_deg2 * t2 + instrument.w_deg2;
  // Zero is refused because σ divides in k below. A negative V can push the sum to zero or under.
  // At 2θ = 90° t is 1, so U = 0.02, V = -0.03, W = 0.02 give 0.01 and σ = 0.1.
  if (!(variance > 0.0) || !std::isfinite(variance)) return std::unexpected(CwError::invalid_gaussian_variance());
  const double lorentzian = instrument.y_width_deg * t + instrument.x_width_deg * s;
  // Unlike the variance, a width of exactly 0 is accepted, as with X = Y = 0.
  if (!std::isfinite(lorentzian) || lorentzian < 0.0) return std::unexpected(CwError::invalid_lorentzian_fwhm());
  const double sigma = std::sqrt(variance);
  const double gaussian = kGaussianFwhmPerSigma * sigma;
  // The widths pass the TCH transform's checks here, and its FWHM is the
  // larger width times at most 11.7^(1/5) < 2: only widths beyond half the
  // largest double can make it overflow.
  if (std::max(gaussian, lorentzian) > std::numeric_limits<double>::max() / 2.0 &&
      !TchShape::from_component_fwhm(gaussian, lorentzian)) {
    return std::unexpected(CwError::tch_transform_failed());
  }

  CwProfileParameters parameters;
  parameters.gaussian_variance_deg2 = variance;
  parameters.gaussian_fwhm_deg = gaussian;
  parameters.lorentzian_fwhm_deg = lorentzian;
  const double k = kGaussianFwhmPerSigma / (2.0 * sigma);  // ∂H_G/∂σ²
  // Chain rule through σ², whose derivatives by U, V and W are t², t and 1; X and Y do not enter
  // it.
  parameters.d_gaussian_fwhm_d_parameters = {k * t2, k * t, k, 0.0, 0.0};
  parameters.d_lorentzian_fwhm_d_parameters = {0.0, 0.0, 0.0, s, t};
  const double q = kThetaRadiansPerTwoThetaDegree;
  const double s2 = s * s;
  // Since d tanθ/dθ = s2, the bracket times s2 is dσ²/dθ; q converts it to per degree of 2θ and k
  // carries it to the width. The example above gives 0.01·2·q·k, about 0.0021.
  parameters.d_gaussian_fwhm_d_position = (2.0 * instrument.u_deg2 * t + instrument.v_deg2) * s2 * q * k;
  // The X term uses d(1/cosθ)/dθ = s·t.
  parameters.d_lorentzian_fwhm_d_position = instrument.y_width_deg * s2 * q + instrument.x_width_deg * s * t * q;
  return parameters;
}

}  // namespace velkarinth::profiles
