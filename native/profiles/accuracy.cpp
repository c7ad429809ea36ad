/*
 * Range check for the optional tail-area tolerance; an absent one is valid.
 */
#include "profiles/accuracy.hpp"

#include <cmath>

namespace velkarinth::profiles {

std::expected<void, ProfileError> ProfileAccuracy::validate() const {
  if (!tail_area_tolerance) return {};
  const double tolerance = *tail_area_tolerance;
  // NaN needs the finiteness test, since both comparisons are false for it.
  if (!std::isfinite(tolerance) || tolerance < kMinimumTailAreaTolerance || tolerance > kMaximumTailAreaTolerance) {
    return std::unexpected(ProfileError::invalid_tail_area_tolerance());
  }
  return {};
}

}  // namespace velkarinth::profiles
