#include "workflows/pawley/triangle_spectrum.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <cmath>
#include <cstddef>

namespace velkarinth::workflows {

using Eigen::Index;

Eigen::MatrixXd dense_upper_triangle(const EnvelopeTriangle& r) {
  const std::size_t k = r.banded();
  const auto n = static_cast<Index>(r.size());
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t row = 0; row < r.size(); ++row) {
    if (!r.present(row)) continue;
    const auto i = static_cast<Index>(row);
    if (row < k) {
      const std::span<const double> values = r.banded_row(row);
      for (std::size_t c = 0; c < values.size(); ++c) dense(i, static_cast<Index>(row + c)) = values[c];
    }
    const std::span<const double> values = r.dense_row(row);
    for (std::size_t t = 0; t < r.dense(); ++t) dense(i, static_cast<Index>(k + t)) = values[t];
  }
  return dense;
}

std::optional<Eigen::VectorXd> singular_values(const Eigen::MatrixXd& square) {
  const Index n = square.cols();
  if (n == 0) return Eigen::VectorXd();
  const Eigen::internal::UpperBidiagonalization<Eigen::MatrixXd> reduction(square);
  auto bidiagonal = reduction.bidiagonal();
  // The Golub-Kahan tridiagonal: zero diagonal, off-diagonal d₁, e₁, d₂, …, dₙ.
  const Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(2 * n);
  Eigen::VectorXd off(2 * n - 1);
  for (Index i = 0; i < n; ++i) {
    off[2 * i] = bidiagonal.diagonal()[i];
    if (i + 1 < n) off[2 * i + 1] = bidiagonal.diagonal<1>()[i];
  }
  if (!off.allFinite()) return std::nullopt;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver;
  solver.computeFromTridiagonal(diagonal, off, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success) return std::nullopt;
  // Increasing ±σ: the last n are the singular values (a zero one may come
  // out as a rounding's −0 or tiny negative).
  const Eigen::VectorXd& values = solver.eigenvalues();
  Eigen::VectorXd sigma(n);
  for (Index i = 0; i < n; ++i) sigma[i] = std::abs(values[2 * n - 1 - i]);
  return sigma;
}

std::optional<std::vector<double>> inverse_gram(const EnvelopeTriangle& r) {
  // RΣ = R⁻ᵀ is lower triangular with diagonal 1/r_ii, so for j >= i
  // r_ii·Σ_ij = δ_ij/r_ii − Σ_{l>i} r_il·Σ_lj. Rows from the last up: row i
  // needs the rows below it (held in full, Σ being symmetric) and, for its
  // diagonal entry, its own entries right of the diagonal.
  const std::size_t n = r.size();
  const std::size_t k = r.banded();
  const std::size_t p = r.dense();
  std::vector<double> sigma(n * n, 0.0);
  std::vector<double> sum(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (!r.present(i)) return std::nullopt;
    const std::span<const double> dense = r.dense_row(i);
    const std::span<const double> banded = i < k ? r.banded_row(i) : std::span<const double>();
    const double pivot = i < k ? banded[0] : dense[i - k];
    if (pivot == 0.0) return std::nullopt;
    std::fill(sum.begin() + static_cast<std::ptrdiff_t>(i), sum.end(), 0.0);
    const auto accumulate = [&](std::size_t l, double value) {
      if (value == 0.0) return;
      const double* row = sigma.data() + l * n;
      for (std::size_t j = i + 1; j < n; ++j) sum[j] += value * row[j];
    };
    for (std::size_t c = 1; c < banded.size(); ++c) accumulate(i + c, banded[c]);
    for (std::size_t t = i < k ? 0 : i - k + 1; t < p; ++t) accumulate(k + t, dense[t]);
    double* row = sigma.data() + i * n;
    double diagonal = 1.0 / pivot;
    for (std::size_t j = i + 1; j < n; ++j) {
      row[j] = -sum[j] / pivot;
      sigma[j * n + i] = row[j];
    }
    for (std::size_t c = 1; c < banded.size(); ++c) diagonal -= banded[c] * row[i + c];
    for (std::size_t t = i < k ? 0 : i - k + 1; t < p; ++t) diagonal -= dense[t] * row[k + t];
    row[i] = diagonal / pivot;
  }
  return sigma;
}

}  // namespace velkarinth::workflows
