/*
 * Holds the weighted Jacobian column by column and answers questions about its normal matrix. The
 * direct solve assembles that matrix, factorises it and then tests the result through
 * normal_product, which works from the columns alone. The normal product, the diagonal and the
 * gradient all reduce to dot products with the same columns, whose entries already carry the point
 * scale.
 */
#include "workflows/rietveld/rietveld_free_linearization.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <new>

namespace velkarinth::workflows {

double rietveld::dot(std::span<const double> a, std::span<const double> b) {
  const std::size_t count = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t t = 0; t < count; ++t) sum += a[t] * b[t];
  return sum;
}

namespace {

using Error = RietveldGeneralObjectiveError;
using rietveld::dot;

double norm(std::span<const double> v) { return std::sqrt(dot(v, v)); }

}  // namespace

std::expected<PreparedGeneralFreeLinearization, RietveldGeneralObjectiveError> PreparedGeneralFreeLinearization::create(
    std::shared_ptr<const RietveldCalculation> calculation, std::vector<double> jacobian,
    std::vector<double> point_scale, std::size_t free_count) {
  std::size_t elements = 0;
  // Three point scales and F = 2 require exactly 6 Jacobian values. This equality is what lets
  // column() slice without a check of its own for j below F.
  if (!calculation || __builtin_mul_overflow(free_count, point_scale.size(), &elements) ||
      jacobian.size() != elements) {
    return std::unexpected(Error::of(Error::Kind::SampleWeightLength));
  }
  return PreparedGeneralFreeLinearization(std::move(calculation), std::move(jacobian), std::move(point_scale),
                                          free_count);
}

std::span<const double> PreparedGeneralFreeLinearization::column(std::size_t j) const {
  const std::size_t n = sample_count();
  return std::span<const double>(jacobian_).subspan(j * n, n);
}

std::optional<std::vector<double>> PreparedGeneralFreeLinearization::solve_damped(std::span<const double> rhs,
                                                                                 double damping,
                                                                                 double tolerance) const {
  const std::size_t f = free_count_;
  // Writing !(damping > 0.0) refuses zero as well as negatives. AᵀA alone may be singular, for
  // example with two parallel columns, and a positive shift of the diagonal makes it positive
  // definite in exact arithmetic, as Cholesky requires.
  if (!std::isfinite(damping) || !(damping > 0.0) || rhs.size() != f || f == 0 || f > kMaxDirectFreeCount) {
    return std::nullopt;
  }
  const auto size = static_cast<Eigen::Index>(f);
  Eigen::MatrixXd normal(size, size);
  for (std::size_t i = 0; i < f; ++i) {
    // The matrix is symmetric, so only the lower triangle is computed and then mirrored: F = 3
    // takes 6 dot products, not 9. Damping is added once per row, after the diagonal entry has
    // been written.
    for (std::size_t j = 0; j <= i; ++j) {
      const double entry = dot(column(i), column(j));
      normal(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = entry;
      normal(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = entry;
    }
    normal(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) += damping;
  }
  const Eigen::LLT<Eigen::MatrixXd> factor(normal);
  if (factor.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd solved = factor.solve(Eigen::Map<const Eigen::VectorXd>(rhs.data(), size));
  std::vector<double> x(solved.data(), solved.data() + size);
  if (!std::ranges::all_of(x, [](double v) { return std::isfinite(v); })) return std::nullopt;

  // The product is rebuilt from the columns and not from the assembled matrix, so an x spoiled by
  // rounding in the factorisation shows up as a misfit.
  const auto check = normal_product(x, damping);
  if (!check && check.error().is_resource_failure()) throw std::bad_alloc();
  if (!check) return std::nullopt;
  const std::size_t count = std::min(check->size(), rhs.size());
  double misfit = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double d = (*check)[i] - rhs[i];
    misfit += d * d;
  }
  // The negated comparison also rejects a NaN misfit. The floor of 1 keeps the limit from
  // vanishing: with tolerance 1e-8 and ‖rhs‖ = 0.01 it stays 1e-8.
  if (!(std::sqrt(misfit) <= tolerance * std::max(norm(rhs), 1.0))) return std::nullopt;
  return x;
}

std::expected<std::vector<double>, RietveldGeneralObjectiveError> PreparedGeneralFreeLinearization::normal_product(
    std::span<const double> vector, double damping) const try {
  if (!std::isfinite(damping) || damping < 0.0) return std::unexpected(Error::of(Error::Kind::InvalidDamping));
  if (vector.size() != free_count_) {
    return std::unexpected(Error::parameter(RietveldGeneralParameterError::Kind::CompleteLengthMismatch));
  }
  const std::size_t n = sample_count();
  std::vector<double> t(n, 0.0);
  for (std::size_t j = 0; j < free_count_; ++j) {
    const double step = vector[j];
    if (step == 0.0) continue;  // NaN is not skipped
    const auto a = column(j);
    for (std::size_t i = 0; i < n; ++i) t[i] += a[i] * step;
  }
  std::vector<double> g(free_count_);
  // t now holds A·vector, so each entry needs one more pass over its column and the F × F matrix
  // is never formed.
  for (std::size_t j = 0; j < free_count_; ++j) g[j] = dot(column(j), t) + damping * vector[j];
  return g;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::dense_out_of_memory());
}

std::vector<double> PreparedGeneralFreeLinearization::normal_diagonal() const {
  std::vector<double> diagonal(free_count_);
  for (std::size_t j = 0; j < free_count_; ++j) diagonal[j] = dot(column(j), column(j));
  return diagonal;
}

std::expected<std::vector<double>, RietveldGeneralObjectiveError> PreparedGeneralFreeLinearization::gradient(
    std::span<const double> observed) const try {
  const std::size_t n = sample_count();
  const auto& calculated = calculation_->calculated_y;
  if (observed.size() != n || calculated.size() < n) {
    return std::unexpected(Error::of(Error::Kind::SampleWeightLength));
  }
  std::vector<double> r(n);
  // The residual takes one factor of the point scale and the column brings the other, so with σ =
  // 2 a point counts 0.5·0.5 = 1/σ².
  for (std::size_t i = 0; i < n; ++i) r[i] = (calculated[i] - observed[i]) * point_scale_[i];
  std::vector<double> g(free_count_);
  for (std::size_t j = 0; j < free_count_; ++j) g[j] = dot(column(j), r);
  return g;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::dense_out_of_memory());
}

}  // namespace velkarinth::workflows
