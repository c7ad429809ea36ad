// ReflectionFamily: the Miller indices that a group makes equivalent to one
// reflection (optionally with Friedel mates), with a stable key, multiplicity
// and representative (SpaceGroup::reflection_orbit / reflection_family).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkarinth::crystallography {

using Hkl = std::array<std::int32_t, 3>;

struct ReflectionFamily {
  // "hkl:{h},{k},{l}" of the representative.
  std::string key;
  // The orbit, ascending by (h, k, l) as signed integers.
  std::vector<Hkl> members;
  std::size_t multiplicity = 0;
  // Smallest and largest member after the Friedel mapping (a triple whose
  // first non-zero index is negative is negated; only when Friedel pairs are
  // merged).
  Hkl representative{};
  Hkl largest_member{};

  friend bool operator==(const ReflectionFamily&, const ReflectionFamily&) = default;
};

}  // namespace velkarinth::crystallography
