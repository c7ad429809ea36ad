#include "crystallography/reflection_family.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "crystallography/space_group.hpp"

namespace velkarinth::crystallography {

namespace {

// h·R with h as a row vector: h′j = h·R1j + k·R2j + l·R3j, exact.
std::expected<Hkl, SymmetryError> image_of(const Hkl& h, const IntegerRotation& r) {
  Hkl image{};
  for (int j = 0; j < 3; ++j) {
    std::int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
      const std::int64_t term = static_cast<std::int64_t>(h[i]) * r[i][j];
      if (__builtin_add_overflow(sum, term, &sum)) return std::unexpected(SymmetryError::Overflow);
    }
    if (__builtin_add_overflow(sum, 0, &image[j])) return std::unexpected(SymmetryError::Overflow);
  }
  return image;
}

std::expected<Hkl, SymmetryError> negated(const Hkl& h) {
  Hkl out{};
  for (int i = 0; i < 3; ++i) {
    if (h[i] == std::numeric_limits<std::int32_t>::min()) return std::unexpected(SymmetryError::Overflow);
    out[i] = -h[i];
  }
  return out;
}

// Negates a triple whose first non-zero index is negative; members of an
// orbit that has been through `negated` cannot hold the smallest value.
Hkl friedel_mapped(const Hkl& h) {
  for (int i = 0; i < 3; ++i) {
    if (h[i] > 0) return h;
    if (h[i] < 0) return {-h[0], -h[1], -h[2]};
  }
  return h;
}

}  // namespace

std::expected<std::vector<Hkl>, SymmetryError> SpaceGroup::reflection_orbit(const Hkl& hkl, bool merge_friedel) const {
  std::vector<Hkl> orbit;
  orbit.reserve(merge_friedel ? 2 * rotations_.size() : rotations_.size());
  // Centring copies share a rotation and give the same image, so the
  // distinct rotations give exactly the images of all operations.
  for (const IntegerRotation& r : rotations_) {
    auto image = image_of(hkl, r);
    if (!image) return std::unexpected(image.error());
    orbit.push_back(*image);
    if (merge_friedel) {
      auto mate = negated(*image);
      if (!mate) return std::unexpected(mate.error());
      orbit.push_back(*mate);
    }
  }
  std::sort(orbit.begin(), orbit.end());
  orbit.erase(std::unique(orbit.begin(), orbit.end()), orbit.end());
  return orbit;
}

std::expected<ReflectionFamily, SymmetryError> SpaceGroup::reflection_family(const Hkl& hkl, bool merge_friedel) const
    try {
  auto orbit = reflection_orbit(hkl, merge_friedel);
  if (!orbit) return std::unexpected(orbit.error());
  ReflectionFamily family;
  family.members = std::move(*orbit);
  family.multiplicity = family.members.size();
  family.representative = merge_friedel ? friedel_mapped(family.members.front()) : family.members.front();
  family.largest_member = family.representative;
  for (const Hkl& member : family.members) {
    const Hkl mapped = merge_friedel ? friedel_mapped(member) : member;
    family.representative = std::min(family.representative, mapped);
    family.largest_member = std::max(family.largest_member, mapped);
  }
  family.key = fmt::format("hkl:{},{},{}", family.representative[0], family.representative[1],
                           family.representative[2]);
  return family;
} catch (const std::bad_alloc&) {
  return std::unexpected(SymmetryError::AllocationFailed);
}

}  // namespace velkarinth::crystallography
