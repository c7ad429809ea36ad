// SiteCoordinateModel: the coordinate freedom of one asymmetric site under the
// operations that leave its position in place: the unit directions in
// fractional space along which it may move while a special position stays
// special, and the names of the coordinate parameters that move it.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crystallography/symmetry_operation.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"

namespace velkarinth::workflows {

class SiteCoordinateModel {
 public:
  // The site's stabiliser: the operations with |d − round(d)| <= tolerance on
  // every axis for d = R·p + t − p (halves rounded away from zero, so lattice
  // translations are ignored). Their rows of R − I are reduced in the given
  // order (first pivot above 1e-12, not the largest); each free column gives
  // one unit direction. Three free columns give the general position x, y, z
  // with the identity basis, fewer give "q0", "q1", ... along the directions.
  // InvalidSiteCoordinateModel unless the coordinates are finite and the
  // tolerance is finite and positive. Running out of memory throws
  // std::bad_alloc, which the structural layout maps to its allocation
  // overflow.
  static std::expected<SiteCoordinateModel, RietveldParameterError> create(
      std::span<const crystallography::SymmetryOperation> operations, const std::array<double, 3>& position,
      double tolerance);

  // One name per free direction, in direction order.
  const std::vector<std::string>& names() const { return names_; }
  // Axis-major: component a (0 = x, 1 = y, 2 = z) of direction c at
  // a·k + c for k = free_count(); entries below 1e-14 in magnitude are 0.
  const std::vector<double>& basis() const { return basis_; }
  double component(std::size_t axis, std::size_t direction) const { return basis_[axis * names_.size() + direction]; }
  std::size_t free_count() const { return names_.size(); }
  // Whether the site is on a special position (fewer than three directions).
  bool constrained() const { return constrained_; }

  friend bool operator==(const SiteCoordinateModel&, const SiteCoordinateModel&) = default;

 private:
  SiteCoordinateModel(std::vector<std::string> names, std::vector<double> basis, bool constrained)
      : names_(std::move(names)), basis_(std::move(basis)), constrained_(constrained) {}

  std::vector<std::string> names_;
  std::vector<double> basis_;
  bool constrained_ = false;
};

}  // namespace velkarinth::workflows
