// ChebyshevBackground: Σ_j c_j·T_j(t), Chebyshev polynomials of the first kind
// with the explicit 2θ domain (lower, upper) mapped onto t ∈ [−1, 1].
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "workflows/background/background_basis.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

class ChebyshevBackground {
 public:
  // InvalidId, then the coefficients, then InvalidDomain unless both ends
  // are finite and lower < upper.
  static std::expected<ChebyshevBackground, BackgroundError> create(std::string background_id,
                                                                    std::vector<double> coefficients,
                                                                    std::array<double, 2> domain_deg);

  const std::string& background_id() const { return background_id_; }
  const std::array<double, 2>& domain_deg() const { return domain_deg_; }
  std::size_t coefficient_count() const { return coefficients_.size(); }

  const std::vector<double>& coefficients() const { return coefficients_; }
  // "coefficient_0", "coefficient_1", ...
  std::vector<std::string> parameter_names() const;
  std::vector<ParameterBounds> parameter_bounds() const;
  bool basis_is_invariant() const { return true; }
  std::expected<ChebyshevBackground, BackgroundError> replace_coefficients(std::vector<double> values) const;
  // GridOutsideDomain for a point beyond the domain by more than
  // max(|lower|, |upper|, 1)·2⁻⁴⁶; points within that tolerance give |t|
  // slightly above 1, unclamped.
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  friend bool operator==(const ChebyshevBackground&, const ChebyshevBackground&) = default;

 private:
  ChebyshevBackground(std::string background_id, std::vector<double> coefficients, std::array<double, 2> domain_deg)
      : background_id_(std::move(background_id)), coefficients_(std::move(coefficients)), domain_deg_(domain_deg) {}

  std::string background_id_;
  std::vector<double> coefficients_;
  std::array<double, 2> domain_deg_;
};

}  // namespace velkarinth::workflows
