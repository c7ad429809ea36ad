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
//
// Each computation reads its context's stop flag between pieces of bounded
// work (a panel of 32 columns of the bidiagonalisation, a sweep of the
// tridiagonal iteration, a row of the recurrence) and ends without values
// once it is set; with the flag clear every bit is that of the uninterrupted
// computation.
#pragma once

#include <Eigen/Dense>

#include <expected>
#include <vector>

#include "execution/execution_policy.hpp"
#include "workflows/pawley/envelope_triangle.hpp"

namespace velkarinth::workflows {

// Why a computation below gave no values: its matrix has none (NoValues), or
// the context's stop flag was set (Stopped).
enum class SpectrumFailure { NoValues, Stopped };

// R as a dense size() × size() upper-triangular matrix in the triangle's own
// column order (banded columns, then dense ones); a missing row is zero.
Eigen::MatrixXd dense_upper_triangle(const EnvelopeTriangle& r);

// The diagonal and superdiagonal of the upper bidiagonal of a square matrix
// B = Uᵀ·A·V: Eigen's blocked Householder reduction
// (internal::UpperBidiagonalization::compute), bit for bit, with its loop
// over panels written out so that the stop flag is read between panels.
struct Bidiagonal {
  Eigen::VectorXd diagonal;  // n
  Eigen::VectorXd upper;     // n − 1
};
std::expected<Bidiagonal, SpectrumFailure> bidiagonalize(Eigen::MatrixXd square,
                                                         const execution::ExecutionContext& context = {});

// The eigenvalues, increasing, of the symmetric tridiagonal with diagonal
// `diagonal` and subdiagonal `sub`: Eigen's implicit symmetric QR iteration
// without eigenvectors (SelfAdjointEigenSolver::computeFromTridiagonal), bit
// for bit, with the stop flag read before each of its QR sweeps. NoValues
// when the iteration does not converge.
std::expected<Eigen::VectorXd, SpectrumFailure> tridiagonal_eigenvalues(
    Eigen::VectorXd diagonal, Eigen::VectorXd sub, const execution::ExecutionContext& context = {});

// The singular values of a square matrix, decreasing; NoValues when the
// matrix is not finite or the eigenvalue iteration does not converge.
std::expected<Eigen::VectorXd, SpectrumFailure> singular_values(Eigen::MatrixXd square,
                                                                const execution::ExecutionContext& context = {});

// (RᵀR)⁻¹ in the triangle's column order, size() × size() and row-major,
// exactly symmetric; NoValues when a row of R is missing or has a zero
// diagonal entry (RᵀR is singular).
std::expected<std::vector<double>, SpectrumFailure> inverse_gram(const EnvelopeTriangle& r,
                                                                 const execution::ExecutionContext& context = {});

}  // namespace velkarinth::workflows
