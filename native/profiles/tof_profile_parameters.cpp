/*
 * Evaluates the position, rates and widths of one reflection from the instrument coefficients and
 * the d-spacing, then fills in their closed-form derivatives. Values are computed and checked one
 * after the other, and the first failed check decides the error, so a caller gets either a
 * complete record or none. The derivatives come last because those of the Gaussian width divide by
 * the square root of a variance that must already be known to be positive.
 */
#include "profiles/tof_profile_parameters.hpp"

#include <cmath>

namespace velkarinth::profiles {

std::expected<TofProfileParameters, TofError> TofProfileParameters::from_instrument(const TofInstrument& instrument,
                                                                                     double d) {
  // The instrument is checked before d, so a call with both wrong reports the instrument.
  if (auto valid = instrument.validate(); !valid) return std::unexpected(valid.error());
  if (!(std::isfinite(d) && d > 0.0)) return std::unexpected(TofError::invalid_d_spacing());

  using P = TofInstrumentParameter;
  const double zero = instrument[P::Zero], difc = instrument[P::Difc], difa = instrument[P::Difa],
               difb = instrument[P::Difb];
  const double alpha = instrument[P::Alpha];
  const double beta0 = instrument[P::Beta0], beta1 = instrument[P::Beta1], betaq = instrument[P::Betaq];
  const double sigma0 = instrument[P::Sigma0], sigma1 = instrument[P::Sigma1], sigma2 = instrument[P::Sigma2],
               sigmaq = instrument[P::Sigmaq];
  const double x = instrument[P::X], y = instrument[P::Y], z = instrument[P::Z];

  const double d2 = d * d;
  const double d3 = d2 * d;
  const double d4 = d2 * d2;
  const double d5 = d4 * d;

  // With d = 2, zero = 5, difc = 1000, difa = 3 and difb = 4 this is 5 + 2000 + 12 + 2 = 2019.
  const double position = zero + difc * d + difa * d2 + difb / d;
  if (!std::isfinite(position)) return std::unexpected(TofError::non_finite_position());
  const double rise = alpha / d;
  // As d is positive here, the sign test is really one on alpha; the finiteness test catches a
  // quotient that overflows at a very small d.
  if (!(std::isfinite(rise) && rise > 0.0)) return std::unexpected(TofError::invalid_alpha());
  // Only the sum is tested here, so the same coefficients can pass at one d and fail at another:
  // beta0 = 0.5, beta1 = −4 and betaq = 0 give 0.5 − 4/16 = 0.25 at d = 2, but −3.5 at d = 1.
  const double decay = beta0 + beta1 / d4 + betaq / d2;
  if (!(std::isfinite(decay) && decay > 0.0)) return std::unexpected(TofError::invalid_beta());
  const double variance = sigma0 + sigma1 * d2 + sigma2 * d4 + sigmaq * d;
  // Zero is refused too, unlike for the Lorentzian width, because the factor k below divides by
  // √v.
  if (!(std::isfinite(variance) && variance > 0.0)) return std::unexpected(TofError::invalid_gaussian_variance());
  const double lorentzian = z + x * d + y * d2;
  // −0 passes: it compares equal to 0.
  if (!(std::isfinite(lorentzian) && lorentzian >= 0.0)) return std::unexpected(TofError::invalid_lorentzian_fwhm());

  const double gaussian = kGaussianFwhmPerSigma * std::sqrt(variance);
  auto tch = TchShape::from_component_fwhm(gaussian, lorentzian);
  if (!tch) return std::unexpected(TofError::invalid_tch_widths(tch.error()));

  TofProfileParameters out{.tch = *tch,
                           .position_us = position,
                           .alpha_per_us = rise,
                           .beta_per_us = decay,
                           .gaussian_variance_us2 = variance,
                           .gaussian_fwhm_us = gaussian,
                           .lorentzian_fwhm_us = lorentzian};

  // dH_G/dv = k with k = 2√(2 ln 2)/(2√v).
  const double k = kGaussianFwhmPerSigma / (2.0 * std::sqrt(variance));
  // The entries follow the order of TofPeakQuantity. The Gaussian one is a chain rule, k times
  // dv/dd, since that width depends on d only through the variance. With d = 2, difc = 1000, difa
  // = 3 and difb = 4 the position entry is 1000 + 12 − 1 = 1011.
  out.d_spacing_derivatives = {
      difc + 2.0 * difa * d - difb / d2,
      -alpha / d2,
      -4.0 * beta1 / d5 - 2.0 * betaq / d3,
      k * (sigmaq + 2.0 * sigma1 * d + 4.0 * sigma2 * d3),
      x + 2.0 * y * d,
  };

  // Writes one cell of the row-major table; with 15 columns, the Alpha row starts at index 15.
  // Cells that are not set keep the zero of their initialiser, which is the right derivative for a
  // coefficient that does not enter that quantity's formula.
  auto set = [&out](TofPeakQuantity row, P column, double value) {
    out.parameter_derivatives[static_cast<std::size_t>(row) * kTofCoefficientCount +
                              static_cast<std::size_t>(column)] = value;
  };
  set(TofPeakQuantity::Position, P::Zero, 1.0);
  set(TofPeakQuantity::Position, P::Difc, d);
  set(TofPeakQuantity::Position, P::Difa, d2);
  set(TofPeakQuantity::Position, P::Difb, 1.0 / d);
  set(TofPeakQuantity::Alpha, P::Alpha, 1.0 / d);
  set(TofPeakQuantity::Beta, P::Beta0, 1.0);
  set(TofPeakQuantity::Beta, P::Beta1, 1.0 / d4);
  set(TofPeakQuantity::Beta, P::Betaq, 1.0 / d2);
  set(TofPeakQuantity::GaussianFwhm, P::Sigma0, k);
  set(TofPeakQuantity::GaussianFwhm, P::Sigma1, k * d2);
  set(TofPeakQuantity::GaussianFwhm, P::Sigma2, k * d4);
  set(TofPeakQuantity::GaussianFwhm, P::Sigmaq, k * d);
  set(TofPeakQuantity::LorentzianFwhm, P::X, d);
  set(TofPeakQuantity::LorentzianFwhm, P::Y, d2);
  set(TofPeakQuantity::LorentzianFwhm, P::Z, 1.0);
  return out;
}

}  // namespace velkarinth::profiles
