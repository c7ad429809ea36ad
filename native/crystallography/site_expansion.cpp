/*
 * Expands sites into their symmetry images: each operation of the group is applied to a site, the
 * result is wrapped by whole cells, and images that fall together are merged. The survivors are
 * sorted by coordinate and appended to three parallel lists. Bad input and exhausted memory come
 * back as error values, with no partial result.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <new>

#include "crystallography/space_group.hpp"

namespace velkarinth::crystallography {

namespace {

// Rotation first, then translation, then the wrap: x = 0.25 under −x gives −0.25, which wraps to
// 0.75.
FractionalPosition image_of(const SymmetryOperation& op, const FractionalPosition& x) {
  FractionalPosition v{};
  for (int i = 0; i < 3; ++i) {
    const auto& row = op.rotation()[i];
    const double rotated = row[0] * x[0] + row[1] * x[1] + row[2] * x[2];
    v[i] = rotated + op.translation()[i].to_double();
    // fmod keeps the sign of v (so −2.0 gives −0.0), then negatives wrap.
    double f = std::fmod(v[i], 1.0);
    if (f < 0.0) f += 1.0;
    v[i] = f;
  }
  return v;
}

// Each axis is compared around the cell edge: 0.999 and 0.001 differ by 0.998, but min(0.998,
// 0.002) gives 0.002. One axis beyond the tolerance is enough to keep two images apart.
bool coincide(const FractionalPosition& a, const FractionalPosition& b, double tolerance) {
  for (int i = 0; i < 3; ++i) {
    const double delta = std::abs(a[i] - b[i]);
    if (std::min(delta, 1.0 - delta) > tolerance) return false;
  }
  return true;
}

bool is_finite(const FractionalPosition& x) {
  return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
}

}  // namespace

std::expected<ExpandedSites, SymmetryError> SpaceGroup::expand_sites(std::span<const FractionalPosition> sites,
                                                                      double coordinate_tolerance) const try {
  // The periodic distance on an axis is at most 0.5, so a tolerance of 0.5 or more would merge
  // every image of a site.
  if (!(std::isfinite(coordinate_tolerance) && coordinate_tolerance > 0.0 && coordinate_tolerance < 0.5))
    return std::unexpected(SymmetryError::InvalidTolerance);
  if (!std::all_of(sites.begin(), sites.end(), is_finite))
    return std::unexpected(SymmetryError::NonFiniteCoordinate);

  struct Image {
    FractionalPosition position;
    IntegerRotation rotation;
  };
  ExpandedSites expanded;
  std::vector<Image> accepted;
  accepted.reserve(operations_.size());
  for (std::size_t site = 0; site < sites.size(); ++site) {
    // Cleared for each site, so images of different sites are never merged, even at the same
    // position.
    accepted.clear();
    for (const SymmetryOperation& op : operations_) {
      const FractionalPosition v = image_of(op, sites[site]);
      const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const Image& image) {
        return coincide(image.position, v, coordinate_tolerance);
      });
      // The first image wins, so the order of operations_ decides which position and rotation
      // stand for a merged group.
      if (!duplicate) accepted.push_back({v, op.rotation()});
    }
    // IEEE total order per axis, so −0.0 sorts before +0.0.
    std::stable_sort(accepted.begin(), accepted.end(), [](const Image& a, const Image& b) {
      for (int i = 0; i < 3; ++i) {
        const auto order = std::strong_order(a.position[i], b.position[i]);
        if (order != 0) return order < 0;
      }
      return false;
    });
    for (const Image& image : accepted) {
      expanded.positions.push_back(image.position);
      expanded.site_indices.push_back(site);
      expanded.rotations.push_back(image.rotation);
    }
  }
  return expanded;
} catch (const std::bad_alloc&) {
  return std::unexpected(SymmetryError::AllocationFailed);
}

}  // namespace velkarinth::crystallography
