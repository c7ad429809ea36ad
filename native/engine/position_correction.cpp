/*
 * Checks a position correction and turns one reflection's q² into its observed angle with the
 * derivatives a refinement needs. reflection_position divides by the goniometer radii without
 * testing them, so validate has to pass first. The angle starts from Bragg's law plus the zero
 * shift, and a displacement, if set, then shifts it and adjusts its slope.
 */
#include "engine/position_correction.hpp"

#include <cmath>

namespace velkarinth::engine {

std::expected<void, StructuralPatternError> PositionCorrection::validate() const {
  const auto invalid = [] {
    return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::InvalidPositionCorrections));
  };
  if (!std::isfinite(zero_shift_deg)) return invalid();
  // With both set, reflection_position would apply the two shifts together while
  // displacement_row_count counts the Bragg-Brentano row alone.
  if (bragg_brentano && debye_scherrer) return invalid();
  if (bragg_brentano) {
    const auto& bb = *bragg_brentano;
    if (!std::isfinite(bb.sample_displacement_mm) || !std::isfinite(bb.goniometer_radius_mm) ||
        !(bb.goniometer_radius_mm > 0.0)) {
      return invalid();
    }
  }
  if (debye_scherrer) {
    const auto& ds = *debye_scherrer;
    if (!std::isfinite(ds.displace_x_micrometre) || !std::isfinite(ds.displace_y_micrometre) ||
        !std::isfinite(ds.goniometer_radius_mm) || !(ds.goniometer_radius_mm > 0.0)) {
      return invalid();
    }
  }
  return {};
}

std::expected<ReflectionPosition, StructuralPatternError> reflection_position(double q_squared,
                                                                              double wavelength_angstrom,
                                                                              const PositionCorrection& correction) {
  const auto out_of_range = [] {
    return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionOutOfRange));
  };
  if (!std::isfinite(q_squared) || !(q_squared > 0.0)) return out_of_range();
  const double q = std::sqrt(q_squared);
  const double sin_theta = 0.5 * wavelength_angstrom * q;
  // The negated test also refuses a NaN from the wavelength. For λ = 1.5 and q² = 4/9, sin θ is
  // 0.5 and 2θ is 60°.
  if (!(sin_theta >= 0.0 && sin_theta < 1.0)) return out_of_range();
  const double theta = std::asin(sin_theta);
  ReflectionPosition position;
  position.cos_theta = std::cos(theta);
  position.two_theta_deg = 2.0 * theta * kDegreesPerRadian + correction.zero_shift_deg;
  position.d_observed_d_bragg = 1.0;
  if (correction.bragg_brentano) {
    const double s = correction.bragg_brentano->sample_displacement_mm;
    const double r = correction.bragg_brentano->goniometer_radius_mm;
    position.two_theta_deg -= (2.0 * s / r) * position.cos_theta * kDegreesPerRadian;
    // The derivative of −(2s/r)·cos θ by 2θ is (s/r)·sin θ, as θ moves half as fast as 2θ.
    position.d_observed_d_bragg = 1.0 + (s / r) * sin_theta;
    position.d_two_theta_d_sample_displacement = position.cos_theta * (-2.0 / r) * kDegreesPerRadian;
  }
  if (correction.debye_scherrer) {
    const double dx = correction.debye_scherrer->displace_x_micrometre;
    const double dy = correction.debye_scherrer->displace_y_micrometre;
    // Degrees per micrometre: 180/π times the 0.001 that takes micrometres to the radius's
    // millimetres.
    const double e = 0.18 / (kPi * correction.debye_scherrer->goniometer_radius_mm);
    const double cos_2theta = std::cos(2.0 * theta);
    const double sin_2theta = std::sin(2.0 * theta);
    position.two_theta_deg -= e * (dx * cos_2theta + dy * sin_2theta);
    // e is in degrees but sine and cosine differentiate in radians, hence the factor.
    position.d_observed_d_bragg += e * kRadiansPerDegree * (dx * sin_2theta - dy * cos_2theta);
    position.d_two_theta_d_displace_x = -e * cos_2theta;
    position.d_two_theta_d_displace_y = -e * sin_2theta;
  }
  return position;
}

}  // namespace velkarinth::engine
