// The refinable background of a TOF histogram: a Chebyshev series in time of
// flight (µs) over a fixed domain, its basis matrix on a grid, its values,
// and its refit by weighted linear least squares against the observations
// less the fixed background and the phase profile.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"

namespace velkarinth::workflows {

struct TofLeBailInput;
struct TofLeBailOptions;

// Row i holds T_0 … T_{columns−1} at grid point i.
using TofChebyshevBasis = RowMajorMatrix;

// A plain value that may be built field by field; every operation validates
// it first.
struct TofChebyshevBackground {
  std::string background_id;
  std::vector<double> coefficients;   // coefficient k multiplies T_k
  std::array<double, 2> domain_us{};  // [lower, upper]

  // InvalidBackground unless there is at least one coefficient, every
  // coefficient and both ends are finite and lower < upper.
  static std::expected<TofChebyshevBackground, TofLeBailError> create(std::string background_id,
                                                                      std::vector<double> coefficients,
                                                                      std::array<double, 2> domain_us);
  std::expected<void, TofLeBailError> validate() const;

  // BackgroundCoefficientLength for another count, then the rules above.
  std::expected<TofChebyshevBackground, TofLeBailError> with_coefficients(std::vector<double> coefficients) const;

  // x = ((t − lower)·2)/(upper − lower) − 1, not clamped: a grid point may lie
  // up to max(|lower|, |upper|, 1)·2⁻⁴⁶ outside the domain.
  std::expected<TofChebyshevBasis, TofLeBailError> basis(std::span<const double> tof_us) const;
  // Σ_k basis(i, k)·c_k in increasing k.
  std::expected<std::vector<double>, TofLeBailError> calculate_from_basis(const TofChebyshevBasis& basis) const;
  std::expected<std::vector<double>, TofLeBailError> calculate(std::span<const double> tof_us) const;

  friend bool operator==(const TofChebyshevBackground&, const TofChebyshevBackground&) = default;
};

// The coefficients minimising Σ ((observed − fixed background − profile −
// Σ c_k T_k) / s)² over the included points, s = σ when the options weight by
// the uncertainty and the pattern has one, else 1; solved by a thin SVD with
// singular values at or below 1e-12 (absolute) dropped, which gives the
// minimum-norm solution of a rank-deficient design. The previous coefficients
// take no part. No background given: none returned, whatever the input.
std::expected<std::optional<TofChebyshevBackground>, TofLeBailError> refine_background(
    const TofLeBailInput& input, std::span<const double> profile_y,
    const std::optional<TofChebyshevBackground>& background, const TofLeBailOptions& options);

}  // namespace velkarinth::workflows
