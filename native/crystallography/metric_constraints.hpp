// MetricConstraints: the exact restriction that a group's rotations put on the
// metric tensor G (Rᵀ·G·R = G), as integer equations on the six components and
// an integer basis of the metrics that satisfy them. Metric six-vectors are
// ordered G11, G22, G33, G23, G13, G12.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crystallography/symmetry_error.hpp"
#include "crystallography/symmetry_operation.hpp"

namespace velkarinth::crystallography {

using MetricVector = std::array<std::int64_t, 6>;

class MetricConstraints {
 public:
  // From the distinct rotations of a group; Overflow is the only failure.
  static std::expected<MetricConstraints, SymmetryError> from_rotations(std::span<const IntegerRotation> rotations);

  // Distinct, non-zero, normalised invariance equations, sorted ascending.
  const std::vector<MetricVector>& equations() const { return equations_; }
  // One integer vector per free column, in ascending order of that column; an
  // allowed metric is any real combination of them.
  const std::vector<MetricVector>& basis() const { return basis_; }
  std::size_t free_parameter_count() const { return free_parameter_count_; }

  friend bool operator==(const MetricConstraints&, const MetricConstraints&) = default;

 private:
  std::vector<MetricVector> equations_;
  std::vector<MetricVector> basis_;
  std::size_t free_parameter_count_ = 0;
};

// Divides the six coefficients by the gcd of their magnitudes and makes the
// first non-zero one positive; an all-zero equation stays as it is. When the
// sign change would negate the smallest 64-bit value the equation is left
// unchanged and Overflow returned.
std::expected<void, SymmetryError> normalize_integer_equation(MetricVector& equation);

}  // namespace velkarinth::crystallography
