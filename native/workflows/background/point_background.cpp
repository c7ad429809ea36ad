/*
 * Evaluates a background that is linear between knots and flat outside them. create checks the
 * input, and replace_coefficients goes back through it, so knots and values keep equal lengths.
 * basis turns a grid into one row of weights per point, and calculate combines those rows with the
 * stored values. The weights depend on the grid and the knots, not on the values.
 */
#include "workflows/background/point_background.hpp"

#include <algorithm>

#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {

std::expected<PointBackground, BackgroundError> PointBackground::create(std::string background_id,
                                                                        std::vector<double> knot_x,
                                                                        std::vector<double> values) {
  auto id = backgrounds::validate_id(std::move(background_id));
  if (!id) return std::unexpected(id.error());
  // The knots go through the same check as an evaluation grid, and strict increase keeps the
  // divisor in basis positive.
  if (knot_x.size() < 2 || values.size() != knot_x.size() || !backgrounds::validate_grid(knot_x)) {
    return std::unexpected(BackgroundError::invalid_point_knots());
  }
  if (auto finite = backgrounds::validate_finite(values); !finite) return std::unexpected(finite.error());
  return PointBackground(std::move(*id), std::move(knot_x), std::move(values));
}

std::vector<std::string> PointBackground::parameter_names() const {
  return backgrounds::indexed_names("value", values_.size());
}

std::vector<ParameterBounds> PointBackground::parameter_bounds() const {
  return backgrounds::unbounded(values_.size());
}

std::expected<PointBackground, BackgroundError> PointBackground::replace_coefficients(
    std::vector<double> values) const {
  if (auto valid = backgrounds::validate_replacement(values, values_.size()); !valid) {
    return std::unexpected(valid.error());
  }
  return create(background_id_, knot_x_, std::move(values));
}

std::expected<BackgroundBasis, BackgroundError> PointBackground::basis(std::span<const double> grid) const {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  const std::size_t m = knot_x_.size();
  auto basis = backgrounds::zeroed_basis(grid.size(), m);
  if (!basis) return basis;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double x = grid[i];
    // j: the number of knots at or below x.
    const auto j = static_cast<std::size_t>(std::ranges::upper_bound(knot_x_, x) - knot_x_.begin());
    // Rows are m entries apart and start zeroed, so a row needs just its one or two weights
    // written.
    double* row = basis->values.data() + i * m;
    if (j == 0) {
      row[0] = 1.0;
    } else if (j == m) {
      row[m - 1] = 1.0;
    } else {
      // Knots 10 and 20 with x = 12.5 give f = 0.25 and weights 0.75 and 0.25. An x on the last
      // knot has j == m and took the branch above, so knot_x_[j] stays in range.
      const double f = (x - knot_x_[j - 1]) / (knot_x_[j] - knot_x_[j - 1]);
      row[j - 1] = 1.0 - f;
      row[j] = f;
    }
  }
  return basis;
}

std::expected<std::vector<double>, BackgroundError> PointBackground::calculate(std::span<const double> grid) const {
  const auto basis = this->basis(grid);
  if (!basis) return std::unexpected(basis.error());
  return backgrounds::linear_values(*basis, values_);
}

}  // namespace velkarinth::workflows
