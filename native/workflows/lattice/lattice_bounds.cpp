/*
 * Builds and checks a box of lower and upper limits for the lattice variables. Limits given
 * directly go to create, while around derives them from the reference cell and hands them to
 * create as well, so both routes end in validate_for. That check asks contains about the reference
 * values and then sends every corner through the parameterisation's to_cell.
 */
#include "workflows/lattice/lattice_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

namespace velkarinth::workflows {
namespace {

constexpr double kSmallestPositive = 5e-324;
// The neighbouring double below 180; with the constant above it keeps a clamped angle strictly
// between 0 and 180 degrees.
constexpr double kLargestBelow180 = 179.99999999999997;

bool all_finite(const std::vector<double>& values) {
  return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

bool is_edge(std::string_view name) { return name.size() >= 9 && name.ends_with("_angstrom"); }

}  // namespace

std::expected<LatticeBounds, LatticeError> LatticeBounds::create(const LatticeParameterization& parameterization,
                                                                 std::vector<double> lower,
                                                                 std::vector<double> upper) try {
  const std::size_t p = parameterization.variable_count();
  if (lower.size() != p || upper.size() != p || !all_finite(lower) || !all_finite(upper)) {
    return std::unexpected(LatticeError::invalid_bounds());
  }
  for (std::size_t k = 0; k < p; ++k) {
    // Equal limits are refused too, so a variable cannot be frozen by giving it a box of zero
    // width.
    if (!(lower[k] < upper[k])) return std::unexpected(LatticeError::invalid_bounds());
  }
  LatticeBounds bounds(parameterization.names(), std::move(lower), std::move(upper));
  if (auto valid = bounds.validate_for(parameterization); !valid) return std::unexpected(valid.error());
  return bounds;
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

std::expected<LatticeBounds, LatticeError> LatticeBounds::around(const LatticeParameterization& parameterization,
                                                                 double relative_fraction,
                                                                 double angle_margin_deg) try {
  const double f = relative_fraction;
  const double m = angle_margin_deg;
  // A fraction below 1 keeps the lower limit of a positive edge above zero.
  if (!(std::isfinite(f) && f > 0.0 && f < 1.0 && std::isfinite(m) && m > 0.0)) {
    return std::unexpected(LatticeError::invalid_bounds());
  }
  const auto values = parameterization.values_from_cell(parameterization.reference_cell());
  if (!values) return std::unexpected(values.error());
  std::vector<double> lower;
  std::vector<double> upper;
  for (std::size_t k = 0; k < values->size(); ++k) {
    const double v = (*values)[k];
    // The variable's name alone decides its treatment. With f = 0.02 an edge of 5 gets 4.9 to 5.1;
    // with m = 5 an angle of 90 gets 85 to 95, and one of 178 has its upper limit clamped.
    if (is_edge(parameterization.names()[k])) {
      lower.push_back((1.0 - f) * v);
      upper.push_back(v * (1.0 + f));
    } else {
      lower.push_back(std::max(v - m, kSmallestPositive));
      upper.push_back(std::min(v + m, kLargestBelow180));
    }
  }
  // The clamps treat each angle by itself; whether the limits also work in combination is left to
  // the corner check in create.
  return create(parameterization, std::move(lower), std::move(upper));
} catch (const std::bad_alloc&) {
  return std::unexpected(LatticeError::allocation_failed());
}

bool LatticeBounds::contains(std::span<const double> values) const {
  if (values.size() != lower_.size() || values.size() != upper_.size()) return false;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!(lower_[k] <= values[k] && values[k] <= upper_[k])) return false;
  }
  return true;
}

std::expected<void, LatticeError> LatticeBounds::validate_for(const LatticeParameterization& parameterization) const {
  if (names_ != parameterization.names()) return std::unexpected(LatticeError::invalid_bounds());
  const auto values = parameterization.values_from_cell(parameterization.reference_cell());
  if (!values) return std::unexpected(values.error());
  if (!contains(*values)) return std::unexpected(LatticeError::invalid_bounds());
  for (const auto& corner : corner_values()) {
    if (const auto cell = parameterization.to_cell(corner); !cell) return std::unexpected(cell.error());
  }
  return {};
}

std::vector<std::vector<double>> LatticeBounds::corner_values() const {
  const std::size_t p = lower_.size();
  // The parameterisation has at most six variables, so there are at most 64 corners and the shift
  // stays in range.
  const std::size_t count = std::size_t{1} << p;
  std::vector<std::vector<double>> corners;
  corners.reserve(count);
  for (std::size_t m = 0; m < count; ++m) {
    std::vector<double>& corner = corners.emplace_back(p);
    // For p = 2, corner m = 2 has bit 0 clear and bit 1 set, giving {lower[0], upper[1]}.
    for (std::size_t k = 0; k < p; ++k) corner[k] = (m >> k) & 1U ? upper_[k] : lower_[k];
  }
  return corners;
}

}  // namespace velkarinth::workflows
