/*
 * Evaluates an incident spectrum and its time derivative at one time of flight. Creation checks
 * the range and coefficients once, so evaluation needs to check only the time and its own results.
 * Value and derivative are built side by side in the inverse time, then the derivative is
 * converted back to microseconds.
 */
#include "profiles/tof_incident_spectrum.hpp"

#include <cmath>

namespace velkarinth::profiles {

std::string_view message(TofIncidentSpectrumError error) {
  switch (error) {
    case TofIncidentSpectrumError::InvalidRange:
      return "TOF incident-spectrum range must be finite, positive, and increasing";
    case TofIncidentSpectrumError::NonFiniteCoefficients:
      return "TOF incident-spectrum coefficients must be finite";
    case TofIncidentSpectrumError::OutsideValidity:
      return "TOF lies outside the incident-spectrum validity interval";
    case TofIncidentSpectrumError::InvalidIntensity:
      return "TOF incident-spectrum intensity must be positive and finite";
  }
  return {};
}

// The range is checked before the coefficients, so when both are bad the range error is reported.
// The lower limit must be strictly positive because evaluate divides by the time.
std::expected<TofIncidentSpectrum, TofIncidentSpectrumError> TofIncidentSpectrum::create(
    const std::array<double, 12>& coefficients, double min_tof_us, double max_tof_us) {
  // Written so that NaN fails every comparison.
  if (!(std::isfinite(min_tof_us) && min_tof_us > 0.0 && std::isfinite(max_tof_us) && min_tof_us < max_tof_us)) {
    return std::unexpected(TofIncidentSpectrumError::InvalidRange);
  }
  for (const double c : coefficients) {
    if (!std::isfinite(c)) return std::unexpected(TofIncidentSpectrumError::NonFiniteCoefficients);
  }
  return TofIncidentSpectrum(coefficients, min_tof_us, max_tof_us);
}

std::expected<TofIncidentSpectrumValue, TofIncidentSpectrumError> TofIncidentSpectrum::evaluate(double tof_us) const {
  // NaN is refused here too, as OutsideValidity.
  if (!(std::isfinite(tof_us) && tof_us >= min_tof_us_ && tof_us <= max_tof_us_)) {
    return std::unexpected(TofIncidentSpectrumError::OutsideValidity);
  }
  const auto& c = coefficients_;
  const double t_ms = tof_us / 1000.0;
  // At 2000 µs, T = 2, u = 0.5 and v = 0; at 1000 µs, v = 1. Shorter times give v above 1, where
  // the recurrence below still holds because it is a polynomial identity.
  const double u = 1.0 / t_ms;
  const double v = 2.0 * u - 1.0;

  const double u2 = u * u;
  const double u5 = u2 * u2 * u;
  const double maxwellian = c[1] * u5 * std::exp(-c[2] * u2);
  // d/dT of the Maxwellian term, with du/dT = −u².
  const double d_maxwellian = maxwellian * (2.0 * c[2] * u2 * u - 5.0 * u);

  // Tₖ(v) and Tₖ'(v) by T₍ₖ₊₁₎ = 2v·Tₖ − T₍ₖ₋₁₎ and T'₍ₖ₊₁₎ = 2Tₖ + 2v·T'ₖ − T'₍ₖ₋₁₎.
  double t_prev = 1.0, t_cur = v;
  // Seeds for T₀ = 1 and T₁ = v, so the first pass adds c[3]·v.
  double dt_prev = 0.0, dt_cur = 1.0;
  double chebyshev = 0.0, d_chebyshev_dv = 0.0;
  for (int k = 1; k <= 9; ++k) {
    chebyshev += c[k + 2] * t_cur;
    d_chebyshev_dv += c[k + 2] * dt_cur;
    const double t_next = 2.0 * v * t_cur - t_prev;
    const double dt_next = 2.0 * t_cur + 2.0 * v * dt_cur - dt_prev;
    t_prev = t_cur;
    t_cur = t_next;
    dt_prev = dt_cur;
    dt_cur = dt_next;
  }

  const double intensity = c[0] + maxwellian + chebyshev;
  // Zero and negative sums are errors, not clamped, so a returned intensity is strictly positive.
  if (!(std::isfinite(intensity) && intensity > 0.0)) {
    return std::unexpected(TofIncidentSpectrumError::InvalidIntensity);
  }
  // dv/dT = 2·du/dT = −2u²; dT/dt = 1/1000.
  const double d_intensity_d_ms = d_maxwellian + d_chebyshev_dv * (-2.0 * u2);
  const double derivative = d_intensity_d_ms / 1000.0;
  if (!std::isfinite(derivative)) return std::unexpected(TofIncidentSpectrumError::InvalidIntensity);
  return TofIncidentSpectrumValue{intensity, derivative};
}

}  // namespace velkarinth::profiles
