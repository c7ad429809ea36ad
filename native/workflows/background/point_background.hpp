// PointBackground: values at 2θ knots joined by straight lines and held
// constant before the first knot and beyond the last.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "workflows/background/background_basis.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

class PointBackground {
 public:
  // InvalidId; then InvalidPointKnots unless there are at least two finite,
  // strictly increasing knots and one value per knot; then
  // NonFiniteCoefficients for a value that is not finite.
  static std::expected<PointBackground, BackgroundError> create(std::string background_id, std::vector<double> knot_x,
                                                                std::vector<double> values);

  const std::string& background_id() const { return background_id_; }
  const std::vector<double>& knot_x() const { return knot_x_; }
  const std::vector<double>& values() const { return values_; }
  std::size_t coefficient_count() const { return values_.size(); }

  // The knot values.
  const std::vector<double>& coefficients() const { return values_; }
  // "value_0", "value_1", ...
  std::vector<std::string> parameter_names() const;
  std::vector<ParameterBounds> parameter_bounds() const;
  bool basis_is_invariant() const { return true; }
  std::expected<PointBackground, BackgroundError> replace_coefficients(std::vector<double> values) const;
  // At most two non-zero entries per row: 1 − f and f at the knots around x.
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  friend bool operator==(const PointBackground&, const PointBackground&) = default;

 private:
  PointBackground(std::string background_id, std::vector<double> knot_x, std::vector<double> values)
      : background_id_(std::move(background_id)), knot_x_(std::move(knot_x)), values_(std::move(values)) {}

  std::string background_id_;
  std::vector<double> knot_x_;
  std::vector<double> values_;
};

}  // namespace velkarinth::workflows
