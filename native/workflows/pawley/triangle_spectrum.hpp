// The spectrum and the inverse Gram matrix of an envelope triangle R, the
// row-wise QR of a column-scaled design D (RᵀR = DᵀD): D's singular values
// from a Householder bidiagonalisation of R and the eigenvalues ±σ of the
// bidiagonal's Golub-Kahan tridiagonal, and (RᵀR)⁻¹ = (DᵀD)⁻¹ from the
// recurrence R·Σ = R⁻ᵀ over R's envelope, at about n² × (band + dense
// columns) rather than the n³ of a decomposition with singular vectors.
// Eigen 3.4's divide-and-conquer SVD is not used on a triangle: where many
// singular values coincide (an isolated reflection's scaled column is a unit
// vector orthogonal to the others, so each gives σ = 1) its deflation returns
// singular values and vectors wrong in the first digit.
#pragma once

#include <Eigen/Dense>

#include <optional>
#include <vector>

#include "workflows/pawley/envelope_triangle.hpp"

namespace velkarinth::workflows {

// R as a dense size() × size() upper-triangular matrix in the triangle's own
// column order (banded columns, then dense ones); a missing row is zero.
Eigen::MatrixXd dense_upper_triangle(const EnvelopeTriangle& r);

// The singular values of a square matrix, decreasing; nothing when the
// matrix is not finite or the eigenvalue iteration does not converge.
std::optional<Eigen::VectorXd> singular_values(const Eigen::MatrixXd& square);

// (RᵀR)⁻¹ in the triangle's column order, size() × size() and row-major,
// exactly symmetric; nothing when a row of R is missing or has a zero
// diagonal entry (RᵀR is singular).
std::optional<std::vector<double>> inverse_gram(const EnvelopeTriangle& r);

}  // namespace velkarinth::workflows
