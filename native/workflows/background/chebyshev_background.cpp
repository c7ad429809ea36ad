/*
 * Evaluates a Chebyshev series on a grid by building the matrix of polynomial values and
 * multiplying it by the coefficients. Construction validates identifier, coefficients and domain,
 * and the evaluation relies on those guarantees. Replacing coefficients goes back through the same
 * construction and keeps identifier and domain.
 */
#include "workflows/background/chebyshev_background.hpp"

#include <algorithm>
#include <cmath>

#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {
namespace {

constexpr double kDomainTolerance = 1.4210854715202004e-14;  // 2⁻⁴⁶

}  // namespace

std::expected<ChebyshevBackground, BackgroundError> ChebyshevBackground::create(std::string background_id,
                                                                                std::vector<double> coefficients,
                                                                                std::array<double, 2> domain_deg) {
  auto id = backgrounds::validate_id(std::move(background_id));
  if (!id) return std::unexpected(id.error());
  if (auto valid = backgrounds::validate_coefficients(coefficients); !valid) return std::unexpected(valid.error());
  const auto [lower, upper] = domain_deg;
  // The width upper - lower is the divisor in basis, so equal or reversed ends must not get
  // through.
  if (!(std::isfinite(lower) && std::isfinite(upper) && lower < upper)) {
    return std::unexpected(BackgroundError::invalid_domain());
  }
  return ChebyshevBackground(std::move(*id), std::move(coefficients), domain_deg);
}

std::vector<std::string> ChebyshevBackground::parameter_names() const {
  return backgrounds::indexed_names("coefficient", coefficients_.size());
}

std::vector<ParameterBounds> ChebyshevBackground::parameter_bounds() const {
  return backgrounds::unbounded(coefficients_.size());
}

std::expected<ChebyshevBackground, BackgroundError> ChebyshevBackground::replace_coefficients(
    std::vector<double> values) const {
  // create accepts any non-empty length, so the unchanged coefficient count has to be enforced
  // here.
  if (auto valid = backgrounds::validate_replacement(values, coefficients_.size()); !valid) {
    return std::unexpected(valid.error());
  }
  return create(background_id_, std::move(values), domain_deg_);
}

std::expected<BackgroundBasis, BackgroundError> ChebyshevBackground::basis(std::span<const double> grid) const {
  // Must precede the domain test: a NaN makes both comparisons there false and would slip through.
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  const auto [lower, upper] = domain_deg_;
  // For the domain 10 to 90 this is 90 · 2⁻⁴⁶, about 1.3e-12 degrees. The floor of 1 keeps the
  // margin from shrinking away when both ends are near zero.
  const double tolerance = std::max(std::max(std::abs(lower), std::abs(upper)), 1.0) * kDomainTolerance;
  for (double x : grid) {
    if (x < lower - tolerance || x > upper + tolerance) return std::unexpected(BackgroundError::grid_outside_domain());
  }
  const std::size_t m = coefficients_.size();
  auto basis = backgrounds::zeroed_basis(grid.size(), m);
  if (!basis) return basis;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Maps lower to -1 and upper to 1: in the domain 10 to 90 the point 30 gives 20 · 2 / 80 - 1 =
    // -0.5.
    const double t = (grid[i] - lower) * 2.0 / (upper - lower) - 1.0;
    double* row = basis->values.data() + i * m;
    // create refuses empty coefficients, so column 0 exists; column 1 may not.
    row[0] = 1.0;
    if (m >= 2) row[1] = t;
    const double two_t = 2.0 * t;
    // Recurrence T_k = 2t·T_(k-1) - T_(k-2), which needs the two columns before it. At t = -0.5
    // the row runs 1, -0.5, -0.5, 1.
    for (std::size_t k = 2; k < m; ++k) row[k] = two_t * row[k - 1] - row[k - 2];
  }
  return basis;
}

std::expected<std::vector<double>, BackgroundError> ChebyshevBackground::calculate(
    std::span<const double> grid) const {
  const auto basis = this->basis(grid);
  if (!basis) return std::unexpected(basis.error());
  return backgrounds::linear_values(*basis, coefficients_);
}

}  // namespace velkarinth::workflows
