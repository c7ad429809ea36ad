// ExpandedSites: every symmetry image of a list of asymmetric sites, with the
// index of its site and the rotation that produced it (SpaceGroup::expand_sites).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "crystallography/symmetry_operation.hpp"

namespace velkarinth::crystallography {

using FractionalPosition = std::array<double, 3>;

// Entry n of the three lists describes image n; images of site 0 come first,
// then those of site 1, and so on.
struct ExpandedSites {
  std::vector<FractionalPosition> positions;
  std::vector<std::size_t> site_indices;
  std::vector<IntegerRotation> rotations;

  friend bool operator==(const ExpandedSites&, const ExpandedSites&) = default;
};

}  // namespace velkarinth::crystallography
