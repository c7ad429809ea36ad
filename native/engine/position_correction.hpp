// Observed constant-wavelength peak positions: Bragg's law for 2θ, the zero
// shift, and the Bragg-Brentano sample displacement or the Debye-Scherrer
// x/y displacement, with the derivatives of the observed position.
#pragma once

#include <expected>
#include <optional>

#include "engine/structural_pattern_error.hpp"

namespace velkarinth::engine {

struct BraggBrentanoDisplacement {
  double sample_displacement_mm = 0.0;  // may be negative
  double goniometer_radius_mm = 0.0;
  friend bool operator==(const BraggBrentanoDisplacement&, const BraggBrentanoDisplacement&) = default;
};

struct DebyeScherrerDisplacement {
  double displace_x_micrometre = 0.0;
  double displace_y_micrometre = 0.0;
  double goniometer_radius_mm = 0.0;
  friend bool operator==(const DebyeScherrerDisplacement&, const DebyeScherrerDisplacement&) = default;
};

struct PositionCorrection {
  double zero_shift_deg = 0.0;
  std::optional<BraggBrentanoDisplacement> bragg_brentano;
  std::optional<DebyeScherrerDisplacement> debye_scherrer;

  // Finite values, positive finite radii, at most one displacement:
  // InvalidPositionCorrections otherwise.
  std::expected<void, StructuralPatternError> validate() const;

  // Number of global rows after the zero shift: 1, 2 or 0.
  std::size_t displacement_row_count() const {
    return bragg_brentano ? 1 : (debye_scherrer ? 2 : 0);
  }

  friend bool operator==(const PositionCorrection&, const PositionCorrection&) = default;
};

// One reflection's observed position P (degrees 2θ) and D = ∂P/∂(2θ).
struct ReflectionPosition {
  double two_theta_deg = 0.0;
  double d_observed_d_bragg = 1.0;       // D
  double cos_theta = 1.0;
  double d_two_theta_d_sample_displacement = 0.0;
  double d_two_theta_d_displace_x = 0.0;
  double d_two_theta_d_displace_y = 0.0;
};

// For q² = 1/d² (Å⁻²) at wavelength λ; ReflectionOutOfRange unless q² is
// positive and finite and sin θ = λ·|q|/2 lies in [0, 1). The correction is
// assumed valid.
std::expected<ReflectionPosition, StructuralPatternError> reflection_position(
    double q_squared, double wavelength_angstrom, const PositionCorrection& correction);

inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kRadiansPerDegree = 0.017453292519943295;
inline constexpr double kPi = 3.141592653589793;

}  // namespace velkarinth::engine
