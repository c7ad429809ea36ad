/*
 * Computes singular values and the inverse Gram matrix of a triangular factor, with a stop check
 * between bounded pieces of work. For the spectrum, singular_values passes a square matrix, such
 * as the one from dense_upper_triangle, through bidiagonalize, interleaves the two diagonals into
 * a symmetric tridiagonal of twice the size, and hands that to tridiagonal_eigenvalues.
 * inverse_gram takes a separate path and works on the envelope directly, without the dense copy.
 * Failures travel up unchanged as SpectrumFailure, so a caller can tell a stopped run from a
 * matrix without values.
 */
#include "workflows/pawley/triangle_spectrum.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace velkarinth::workflows {

using Eigen::Index;

Eigen::MatrixXd dense_upper_triangle(const EnvelopeTriangle& r) {
  const std::size_t k = r.banded();
  const auto n = static_cast<Index>(r.size());
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t row = 0; row < r.size(); ++row) {
    if (!r.present(row)) continue;
    const auto i = static_cast<Index>(row);
    // A banded row starts at its diagonal, so entry c belongs to column row + c.
    if (row < k) {
      const std::span<const double> values = r.banded_row(row);
      for (std::size_t c = 0; c < values.size(); ++c) dense(i, static_cast<Index>(row + c)) = values[c];
    }
    // Dense columns follow the k banded ones. For row i >= k the slots t < i - k fall below the
    // diagonal, so the result is upper triangular only if they hold zero.
    const std::span<const double> values = r.dense_row(row);
    for (std::size_t t = 0; t < r.dense(); ++t) dense(i, static_cast<Index>(k + t)) = values[t];
  }
  return dense;
}

std::expected<Bidiagonal, SpectrumFailure> bidiagonalize(Eigen::MatrixXd square,
                                                         const execution::ExecutionContext& context) {
  // Eigen's upperbidiagonalization_inplace_blocked with its block size and
  // work space: each panel reduces 32 columns and rows and updates the
  // trailing block; the last one, or a trailing block narrower than 48
  // columns, is reduced unblocked.
  using Panel = Eigen::Block<Eigen::MatrixXd, Eigen::Dynamic, Eigen::Dynamic>;
  constexpr Index kPanelColumns = 32;
  constexpr Index kUnblockedBelow = 48;
  const Index rows = square.rows();
  const Index cols = square.cols();
  const Index size = std::min(rows, cols);
  // The superdiagonal is allocated one entry too long and trimmed at the end.
  Bidiagonal bidiagonal{Eigen::VectorXd::Zero(cols), Eigen::VectorXd::Zero(cols)};
  Eigen::MatrixXd x(rows, kPanelColumns);
  Eigen::MatrixXd y(cols, kPanelColumns);
  const Index block = std::min(kPanelColumns, size);
  for (Index k = 0; k < size; k += block) {
    if (context.stop_requested()) return std::unexpected(SpectrumFailure::Stopped);
    const Index bs = std::min(size - k, block);
    const Index brows = rows - k;
    const Index bcols = cols - k;
    // A view, not a copy: reducing a panel updates the trailing block inside square, which the
    // next panel then reads.
    Panel b = square.block(k, k, brows, bcols);
    double* diagonal = bidiagonal.diagonal.data() + k;
    double* upper = bidiagonal.upper.data() + k;
    // With 100 columns, panels at 0 and 32 are reduced blocked; at 64 only 36 columns remain,
    // below 48, so the rest is finished here in one unblocked call. x serves there as scratch
    // space.
    if (k + bs == cols || bcols < kUnblockedBelow) {
      Eigen::internal::upperbidiagonalization_inplace_unblocked(b, diagonal, upper, x.data());
      break;
    }
    Eigen::internal::upperbidiagonalization_blocked_helper<Panel>(b, diagonal, upper, bs, x.topLeftCorner(brows, bs),
                                                                  y.topLeftCorner(bcols, bs));
  }
  bidiagonal.upper.conservativeResize(std::max<Index>(cols - 1, 0));
  return bidiagonal;
}

std::expected<Eigen::VectorXd, SpectrumFailure> tridiagonal_eigenvalues(Eigen::VectorXd diagonal, Eigen::VectorXd sub,
                                                                        const execution::ExecutionContext& context) {
  // Eigen's computeFromTridiagonal_impl without eigenvectors, its limit of
  // 30·n sweeps and its selection sort.
  constexpr Index kMaxIterations = 30;
  const Index n = diagonal.size();
  Index end = n - 1;
  Index start = 0;
  Index iter = 0;
  const double consider_as_zero = std::numeric_limits<double>::min();
  const double precision_inv = 1.0 / std::numeric_limits<double>::epsilon();
  while (end > 0) {
    for (Index i = start; i < end; ++i) {
      // Entries below the smallest normal double are dropped before the scaled test.
      if (std::abs(sub[i]) < consider_as_zero) {
        sub[i] = 0.0;
      } else {
        const double scaled_sub = precision_inv * sub[i];
        // Drops the entry when |sub| <= ε·√(|dᵢ| + |dᵢ₊₁|); between two diagonal entries of 1 that
        // is about 3.1e-16. Each zero splits the matrix into independent parts.
        if (scaled_sub * scaled_sub <= (std::abs(diagonal[i]) + std::abs(diagonal[i + 1]))) sub[i] = 0.0;
      }
    }
    while (end > 0 && sub[end - 1] == 0.0) end--;
    if (end <= 0) break;
    iter++;
    // The limit covers the whole matrix, not each eigenvalue: n = 4 allows 120 sweeps. The same
    // test after the loop tells this exit from convergence.
    if (iter > kMaxIterations * n) break;
    // Walks back to the start of the unreduced block that ends at end. With sub = (0.5, 0, 0.3,
    // 0.2) and end = 4, it stops at start = 2, and the sweep leaves rows 0 and 1 alone.
    start = end - 1;
    while (start > 0 && sub[start - 1] != 0.0) start--;
    if (context.stop_requested()) return std::unexpected(SpectrumFailure::Stopped);
    Eigen::internal::tridiagonal_qr_step<Eigen::ColMajor>(diagonal.data(), sub.data(), start, end,
                                                          static_cast<double*>(nullptr), n);
  }
  if (iter > kMaxIterations * n) return std::unexpected(SpectrumFailure::NoValues);
  for (Index i = 0; i + 1 < n; ++i) {
    Index k = 0;
    // minCoeff counts from the start of the segment, hence k + i in the swap.
    diagonal.segment(i, n - i).minCoeff(&k);
    if (k > 0) std::swap(diagonal[i], diagonal[k + i]);
  }
  return diagonal;
}

std::expected<Eigen::VectorXd, SpectrumFailure> singular_values(Eigen::MatrixXd square,
                                                                const execution::ExecutionContext& context) {
  const Index n = square.cols();
  if (n == 0) return Eigen::VectorXd();
  auto bidiagonal = bidiagonalize(std::move(square), context);
  if (!bidiagonal) return std::unexpected(bidiagonal.error());
  // The Golub-Kahan tridiagonal: zero diagonal, off-diagonal d₁, e₁, d₂, …, dₙ.
  Eigen::VectorXd off(2 * n - 1);
  for (Index i = 0; i < n; ++i) {
    off[2 * i] = bidiagonal->diagonal[i];
    if (i + 1 < n) off[2 * i + 1] = bidiagonal->upper[i];
  }
  // A NaN never compares as negligible, so the iteration could not split it off; it is rejected
  // before any sweep.
  if (!off.allFinite()) return std::unexpected(SpectrumFailure::NoValues);
  auto values = tridiagonal_eigenvalues(Eigen::VectorXd::Zero(2 * n), std::move(off), context);
  if (!values) return std::unexpected(values.error());
  // Increasing ±σ: the last n are the singular values (a zero one may come
  // out as a rounding's −0 or tiny negative).
  Eigen::VectorXd sigma(n);
  // Reading from the top end turns increasing eigenvalues into decreasing singular values. For σ =
  // 4 and 3 the eigenvalues are -4, -3, 3, 4, and indices 3 and 2 give 4, 3.
  for (Index i = 0; i < n; ++i) sigma[i] = std::abs((*values)[2 * n - 1 - i]);
  return sigma;
}

// For R = [[2, 1], [0, 4]], the last row gives Σ₁₁ = (1/4)/4 = 0.0625. Row 0 then gives Σ₀₁ =
// -(1·0.0625)/2 = -0.03125 and Σ₀₀ = (0.5 + 0.03125)/2 = 0.265625.
std::expected<std::vector<double>, SpectrumFailure> inverse_gram(const EnvelopeTriangle& r,
                                                                 const execution::ExecutionContext& context) {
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
    if (context.stop_requested()) return std::unexpected(SpectrumFailure::Stopped);
    if (!r.present(i)) return std::unexpected(SpectrumFailure::NoValues);
    const std::span<const double> dense = r.dense_row(i);
    const std::span<const double> banded = i < k ? r.banded_row(i) : std::span<const double>();
    // The diagonal entry comes first in a banded row, but sits at slot i - k in a row of the dense
    // part.
    const double pivot = i < k ? banded[0] : dense[i - k];
    if (pivot == 0.0) return std::unexpected(SpectrumFailure::NoValues);
    std::fill(sum.begin() + static_cast<std::ptrdiff_t>(i), sum.end(), 0.0);
    // Adds r_il times row l of Σ. Skipping a zero coefficient saves a pass over the row.
    const auto accumulate = [&](std::size_t l, double value) {
      if (value == 0.0) return;
      const double* row = sigma.data() + l * n;
      for (std::size_t j = i + 1; j < n; ++j) sum[j] += value * row[j];
    };
    for (std::size_t c = 1; c < banded.size(); ++c) accumulate(i + c, banded[c]);
    // For i >= k the start at i - k + 1 skips the pivot and the slots left of it.
    for (std::size_t t = i < k ? 0 : i - k + 1; t < p; ++t) accumulate(k + t, dense[t]);
    double* row = sigma.data() + i * n;
    double diagonal = 1.0 / pivot;
    for (std::size_t j = i + 1; j < n; ++j) {
      row[j] = -sum[j] / pivot;
      // The mirrored entry completes the lower rows, which is why accumulate can read row l as one
      // contiguous run; it also makes the symmetry exact.
      sigma[j * n + i] = row[j];
    }
    // Must follow the loop above, since it reads the off-diagonal entries of row i just written.
    for (std::size_t c = 1; c < banded.size(); ++c) diagonal -= banded[c] * row[i + c];
    for (std::size_t t = i < k ? 0 : i - k + 1; t < p; ++t) diagonal -= dense[t] * row[k + t];
    row[i] = diagonal / pivot;
  }
  return sigma;
}

}  // namespace velkarinth::workflows
