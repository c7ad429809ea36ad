/*
 * Evaluates a polynomial in a coordinate t rescaled to the grid passed in, so the same
 * coefficients describe another curve when the grid's end points change. basis writes the powers
 * of t row by row, and calculate combines them with the stored coefficients. replace_coefficients
 * ends in create, so new values meet the same checks as those of a fresh object.
 */
#include "workflows/background/polynomial_background.hpp"


#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {

std::expected<PolynomialBackground, BackgroundError> PolynomialBackground::create(std::string background_id,
                                                                                  std::vector<double> coefficients) {
  auto id = backgrounds::validate_id(std::move(background_id));
  if (!id) return std::unexpected(id.error());
  if (auto valid = backgrounds::validate_coefficients(coefficients); !valid) return std::unexpected(valid.error());
  return PolynomialBackground(std::move(*id), std::move(coefficients));
}

std::vector<std::string> PolynomialBackground::parameter_names() const {
  return backgrounds::indexed_names("coefficient", coefficients_.size());
}

std::vector<ParameterBounds> PolynomialBackground::parameter_bounds() const {
  return backgrounds::unbounded(coefficients_.size());
}

std::expected<PolynomialBackground, BackgroundError> PolynomialBackground::replace_coefficients(
    std::vector<double> values) const {
  if (auto valid = backgrounds::validate_replacement(values, coefficients_.size()); !valid) {
    return std::unexpected(valid.error());
  }
  return create(background_id_, std::move(values));
}

std::expected<BackgroundBasis, BackgroundError> PolynomialBackground::basis(std::span<const double> grid) const {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  const std::size_t m = coefficients_.size();
  auto basis = backgrounds::zeroed_basis(grid.size(), m);
  if (!basis) return basis;
  const std::size_t n = grid.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A grid of 10, 20, 40 gives t = -1, -1/3, 1. A single point would divide zero by zero, so it
    // takes t = 0, where the constant term alone contributes.
    const double t = n < 2 ? 0.0 : (grid[i] - grid[0]) * 2.0 / (grid[n - 1] - grid[0]) + -1.0;
    double power = 1.0;
    for (std::size_t j = 0; j < m; ++j) {
      // Starting at 1 makes column 0 the constant term even where t = 0; t = -1/3 gives 1, -1/3,
      // 1/9.
      basis->values[i * m + j] = power;
      power *= t;
    }
  }
  return basis;
}

std::expected<std::vector<double>, BackgroundError> PolynomialBackground::calculate(
    std::span<const double> grid) const {
  const auto basis = this->basis(grid);
  if (!basis) return std::unexpected(basis.error());
  return backgrounds::linear_values(*basis, coefficients_);
}

}  // namespace velkarinth::workflows
