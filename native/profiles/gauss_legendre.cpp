/*
 * Looks up fixed quadrature tables by point count; a count without one yields an empty span.
 */
#include "profiles/gauss_legendre.hpp"

namespace velkarinth::profiles {

std::span<const GaussLegendreNode> find_gauss_legendre_rule(std::size_t points) {
  switch (points) {
    case 4: return kGaussLegendre4;
    case 8: return kGaussLegendre8;
    case 48: return kGaussLegendre48;
    default: return {};
  }
}

}  // namespace velkarinth::profiles
