// PolynomialBackground: Σ_j c_j·t^j with t running from −1 at the first grid
// point to +1 at the last of the grid being evaluated.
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

class PolynomialBackground {
 public:
  // InvalidId, then EmptyCoefficients or NonFiniteCoefficients.
  static std::expected<PolynomialBackground, BackgroundError> create(std::string background_id,
                                                                     std::vector<double> coefficients);

  const std::string& background_id() const { return background_id_; }
  std::size_t coefficient_count() const { return coefficients_.size(); }

  const std::vector<double>& coefficients() const { return coefficients_; }
  // "coefficient_0", "coefficient_1", ...
  std::vector<std::string> parameter_names() const;
  // (−∞, +∞) for each.
  std::vector<ParameterBounds> parameter_bounds() const;
  bool basis_is_invariant() const { return true; }
  // CoefficientLengthMismatch, then NonFiniteCoefficients.
  std::expected<PolynomialBackground, BackgroundError> replace_coefficients(std::vector<double> values) const;
  // Row i: 1, t, t², ...; t = 0 on grids of fewer than two points.
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  friend bool operator==(const PolynomialBackground&, const PolynomialBackground&) = default;

 private:
  PolynomialBackground(std::string background_id, std::vector<double> coefficients)
      : background_id_(std::move(background_id)), coefficients_(std::move(coefficients)) {}

  std::string background_id_;
  std::vector<double> coefficients_;
};

}  // namespace velkarinth::workflows
