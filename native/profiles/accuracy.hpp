// ProfileAccuracy: the accuracy setting that selects the fast FCJ quadrature
// and the tail-area rule for the windows of constant-wavelength peaks.
#pragma once

#include <expected>
#include <optional>

#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

struct ProfileAccuracy {
  // Allows the 4-node FCJ quadrature for peaks whose axial extent is at most
  // 0.02 FWHM.
  bool fast_fcj = false;
  // When present, window half-widths follow from this tolerance on the tail
  // area instead of a fixed multiple of the FWHM; finite, within [1e-8, 0.1].
  std::optional<double> tail_area_tolerance;

  std::expected<void, ProfileError> validate() const;

  friend bool operator==(const ProfileAccuracy&, const ProfileAccuracy&) = default;
};

inline constexpr double kMinimumTailAreaTolerance = 1e-8;
inline constexpr double kMaximumTailAreaTolerance = 0.1;

}  // namespace velkarinth::profiles
