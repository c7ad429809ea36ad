// Finger-Cox-Jephcoat axial asymmetry: a reflection's TCH peak spread over
// Gauss-Legendre nodes 2φ between 2φ_min and 2θ, weighted by the axial
// divergence density of the sample (S/L) and detector (H/L) ratios, prepared
// once per reflection and evaluated at samples with derivatives with respect
// to the position, both component widths and both ratios.
// Finger, Cox & Jephcoat, J. Appl. Cryst. 27 (1994) 892-900.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "profiles/fcj_error.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {

// "Position" is the reflection's 2θ (degrees); the larger and smaller ratio
// are max and min of S/L and H/L. Angle derivatives are in degrees per degree
// and degrees per unit ratio.
struct PreparedNode {
  double angle_deg;
  double weight;  // unnormalised
  double d_weight_d_position;
  double d_weight_d_larger_ratio;
  double d_weight_d_smaller_ratio;
  double d_angle_d_position;
  double d_angle_d_larger_ratio;
  double d_angle_d_smaller_ratio;
};

struct FcjProfilePoint {
  double value = 0.0;  // normalised profile, unit area
  double d_position = 0.0;
  double d_gaussian_fwhm = 0.0;
  double d_lorentzian_fwhm = 0.0;
  double d_sample_over_radius = 0.0;
  double d_detector_over_radius = 0.0;
};

// The most nodes a profile has: 48 points, twice over for unequal ratios.
inline constexpr std::size_t kMaximumFcjNodes = 96;

struct FcjProfile {
  std::vector<PreparedNode> nodes;
  TchShape tch;
  double sample_over_radius = 0.0;
  double detector_over_radius = 0.0;
  double position_deg = 0.0;
  double normalization = 0.0;
  double d_normalization_d_position = 0.0;
  double d_normalization_d_larger_ratio = 0.0;
  double d_normalization_d_smaller_ratio = 0.0;
  double minimum_angle_deg = 0.0;  // 2φ_min; 2θ when both ratios are 0

  // Validates position, ratios and widths, then chooses the quadrature:
  // 8 points when the axial extent is at most 0.2 FWHM (4 with `fast` and at
  // most 0.02 FWHM), 48 otherwise; twice as many nodes for unequal ratios.
  static std::expected<FcjProfile, FcjError> new_with_accuracy(bool fast, double position_deg,
                                                               double gaussian_fwhm, double lorentzian_fwhm,
                                                               double sample_over_radius,
                                                               double detector_over_radius);
  // new_with_accuracy with the TCH shape of the two widths already formed.
  static std::expected<FcjProfile, FcjError> with_tch_shape(bool fast, double position_deg, const TchShape& tch,
                                                            double sample_over_radius, double detector_over_radius);
  // with_tch_shape for callers that keep the nodes in storage of their own:
  // the nodes go to `nodes` and their count is returned; `profile` receives
  // every other field, its own list left empty.
  static std::expected<std::size_t, FcjError> with_tch_shape_into(bool fast, double position_deg,
                                                                  const TchShape& tch, double sample_over_radius,
                                                                  double detector_over_radius,
                                                                  std::span<PreparedNode, kMaximumFcjNodes> nodes,
                                                                  FcjProfile& profile);
  // The minimum_angle_deg of a profile at `position_deg` after the checks
  // of with_tch_shape_into that come before it, without the nodes: where a
  // caller places the profile's window.
  static std::expected<double, FcjError> minimum_angle(double position_deg, double sample_over_radius,
                                                       double detector_over_radius);
  // The node count of with_tch_shape_into for a profile of FWHM `fwhm_deg`
  // at `position_deg` whose minimum angle is `minimum_angle_deg`, for a
  // caller that estimates what preparing the profile costs without it.
  static std::size_t node_count(bool fast, double position_deg, double minimum_angle_deg, double fwhm_deg,
                                double sample_over_radius, double detector_over_radius);

  // Every node, every derivative.
  FcjProfilePoint evaluate(double x) const;
  // Only nodes with |x − 2φ| <= radius; with or without the ratio
  // derivatives (without them both are 0 and their sums are not formed).
  FcjProfilePoint evaluate_with_radius(double x, double radius) const;
  FcjProfilePoint evaluate_with_radius_without_ratios(double x, double radius) const;
  // Four samples at once; each point equals the one-sample evaluation.
  std::array<FcjProfilePoint, 4> evaluate_batch(const std::array<double, 4>& x, double radius) const;
  std::array<FcjProfilePoint, 4> evaluate_batch_without_ratios(const std::array<double, 4>& x, double radius) const;
};

}  // namespace velkarinth::profiles
