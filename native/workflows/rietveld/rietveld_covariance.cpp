/*
 * Estimates how well the data determine the free parameters. covariance_diagnostics builds a
 * weighted Jacobian column by column from forward products, forms its normal matrix, and derives
 * the rank, the strongly correlated pairs and, if the matrix can be inverted, a covariance carried
 * over to the full parameter set. The report fills up in that order: a singular matrix or a
 * non-finite covariance ends the work with what was found so far, while a failing calculation or a
 * refused runtime charge returns an error.
 */
#include "workflows/rietveld/rietveld_covariance.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "workflows/refinement/svd.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {
namespace {

using Error = RietveldGeneralRefinementError;

std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error::of(kind)); }

// 2⁻⁵², the spacing of doubles at 1.
constexpr double kEpsilon = 2.220446049250313e-16;

std::expected<void, Error> charge(RefinementRuntimeBase& runtime, std::uint64_t products) {
  if (auto charged = reserve_products(runtime, products); !charged) {
    return std::unexpected(Error::runtime(std::move(charged.error())));
  }
  return {};
}

}  // namespace

// Reports only that some rule is broken; broken_rule tells which.
std::expected<void, RietveldGeneralRefinementError> RietveldCovarianceOptions::validate() const {
  if (broken_rule()) return fail(Error::Kind::InvalidCovarianceOptions);
  return {};
}

BrokenRule RietveldCovarianceOptions::broken_rule() const {
  return first_broken_rule({
      rule_at_least_one("max_covariance_parameters", max_parameters),
      rule_within_unit_interval("unresolved_correlation", unresolved_correlation),
  });
}

std::uint64_t matrix_rank(const RowMajorMatrix& matrix) {
  if (matrix.rows == 0 || matrix.columns == 0) return 0;
  // A NaN or infinite entry gives no meaningful singular value at all.
  if (!std::ranges::all_of(matrix.values, [](double v) { return std::isfinite(v); })) return 0;
  // Copied entry by entry because the source stores rows one after another, whereas Eigen's
  // default matrix stores columns.
  Eigen::MatrixXd m(static_cast<Eigen::Index>(matrix.rows), static_cast<Eigen::Index>(matrix.columns));
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    for (std::size_t c = 0; c < matrix.columns; ++c) {
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = matrix(r, c);
    }
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
  const auto& singular = svd.singularValues();
  double largest = 0.0;
  for (Eigen::Index i = 0; i < singular.size(); ++i) {
    if (singular(i) > largest) largest = singular(i);
  }
  // The cut-off scales with size and largest singular value. For a 3 × 3 matrix with singular
  // values 4, 1 and 1e-15 it is 3 · 2.2e-16 · 4 ≈ 2.7e-15, so the rank is 2. A zero matrix has
  // cut-off 0, and the strict comparison gives rank 0.
  const double tolerance = static_cast<double>(std::max(matrix.rows, matrix.columns)) * kEpsilon * largest;
  std::uint64_t rank = 0;
  for (Eigen::Index i = 0; i < singular.size(); ++i) rank += singular(i) > tolerance ? 1 : 0;
  return rank;
}

// The correlation of two parameters is the cosine between their columns of jw. Columns (3, 4) and
// (4, 3) have product 24 and norms 5 and 5, so c = 0.96, which a threshold of 0.95 reports.
std::vector<RietveldParameterCorrelation> unresolved_correlations(double threshold, std::span<const double> jw,
                                                                  std::size_t n,
                                                                  std::span<const ParameterKey> free_keys,
                                                                  std::size_t free_count) {
  // Fewer keys than columns limit the columns examined, but the row stride stays free_count, as jw
  // was laid out with it.
  const std::size_t f = std::min(free_count, free_keys.size());
  std::vector<double> norms(f, 0.0);
  for (std::size_t j = 0; j < f; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += jw[i * free_count + j] * jw[i * free_count + j];
    norms[j] = std::sqrt(sum);
  }
  std::vector<RietveldParameterCorrelation> pairs;
  for (std::size_t a = 0; a < f; ++a) {
    // A zero column means the parameter has no effect on the weighted pattern; dividing by its
    // norm would give 0/0.
    if (norms[a] == 0.0) continue;
    for (std::size_t b = a + 1; b < f; ++b) {
      if (norms[b] == 0.0) continue;
      double sum = 0.0;
      for (std::size_t k = 0; k < n; ++k) sum += jw[k * free_count + a] * jw[k * free_count + b];
      const double c = sum / (norms[b] * norms[a]);
      // Not a number: no correlation to report (stored ones stay finite).
      if (std::isnan(c)) continue;
      // Rounding can push the cosine of parallel columns slightly past 1.
      const double clamped = std::min(std::max(c, -1.0), 1.0);
      if (std::abs(clamped) >= threshold) pairs.push_back({free_keys[a], free_keys[b], clamped});
    }
  }
  return pairs;
}

std::expected<CovarianceDiagnostics, RietveldGeneralRefinementError> covariance_diagnostics(
    double reduced_chi_square, const RietveldInput& input, const RietveldParameterLayout& layout,
    const ConstraintTransform& transform, const RietveldCalculationOptions& options,
    const RietveldCovarianceOptions& covariance_options, RefinementRuntimeBase& runtime,
    const ScaleProfileBasis* basis) try {
  const std::size_t f = transform.free_count();
  // Nothing to estimate, switched off or too many parameters: an empty report, not an error.
  if (f == 0 || !covariance_options.enabled || f > covariance_options.max_parameters) {
    return CovarianceDiagnostics{};
  }
  auto objective = PreparedGeneralRietveldObjective::new_cached(
      input, options, layout, kRietveldMaxDenseElements, std::make_shared<engine::StructuralPreparationCache>(), basis);
  if (!objective) return std::unexpected(Error::objective(std::move(objective.error())));
  const bool dense = objective->dense_structural().has_value();
  if (!objective->from_scale_basis()) {
    if (auto charged = charge(runtime, dense ? 1 : 2); !charged) return std::unexpected(charged.error());
  }
  auto d = transform.derivative_matrix();
  if (!d) return std::unexpected(Error::constraint(std::move(d.error())));

  const std::size_t n = input.pattern.sample_count();
  std::size_t elements = 0;
  // The builtin returns true if n · f does not fit. A wrapped product would allocate too small a
  // buffer for the writes below.
  if (__builtin_mul_overflow(n, f, &elements)) return fail(Error::Kind::DiagnosticAllocation);
  const auto& mask = input.pattern.mask();
  const auto& sigma = input.pattern.uncertainty();
  const bool uncertainty_weights = options.use_uncertainty && sigma.has_value();
  std::vector<double> jw(elements, 0.0);  // n rows of F values
  std::vector<double> unit(f, 0.0);
  for (std::size_t j = 0; j < f; ++j) {
    if (!dense) {
      if (auto charged = charge(runtime, 1); !charged) return std::unexpected(charged.error());
    }
    unit.assign(f, 0.0);
    unit[j] = 1.0;
    // The matrix times a unit vector is its column j, the change of the full parameters per unit
    // of free parameter j; the forward product turns it into a change of the pattern.
    auto tangent = objective->jvp(forward_product(*d, unit));
    if (!tangent) return std::unexpected(Error::objective(std::move(tangent.error())));
    const auto& t = tangent->second;
    for (std::size_t i = 0; i < std::min(n, t.size()); ++i) {
      // A masked sample becomes a zero row and so drops out of the later sums.
      if (mask && (*mask)[i] == 0) {
        jw[i * f + j] = 0.0;
      } else {
        // Dividing by σ here puts 1/σ² into the normal matrix: t = 6 with σ = 2 is stored as 3 and
        // adds 9 = 36/4.
        jw[i * f + j] = uncertainty_weights ? t[i] / (*sigma)[i] : t[i];
      }
    }
  }

  RowMajorMatrix normal{std::vector<double>(f * f, 0.0), f, f};
  for (std::size_t a = 0; a < f; ++a) {
    for (std::size_t b = 0; b < f; ++b) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += jw[i * f + a] * jw[i * f + b];
      normal.values[a * f + b] = sum;
    }
  }
  CovarianceDiagnostics report;
  report.jacobian_rank = matrix_rank(normal);
  // Computed before the rank decides on an early return, so a rank-deficient fit can still name
  // the parameter pairs that move together.
  report.unresolved_correlations =
      unresolved_correlations(covariance_options.unresolved_correlation, jw, n, transform.free_keys(), f);
  if (*report.jacobian_rank < f) return report;

  Eigen::MatrixXd m(static_cast<Eigen::Index>(f), static_cast<Eigen::Index>(f));
  for (std::size_t a = 0; a < f; ++a) {
    for (std::size_t b = 0; b < f; ++b) m(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = normal(a, b);
  }
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(m);
  // The decomposition applies its own pivot threshold, so it can still refuse a matrix that passed
  // the rank test.
  if (!lu.isInvertible()) return report;
  Eigen::MatrixXd inverse = lu.inverse();
  // Without σ weights the noise level is unknown and the reduced χ² stands in for the variance: a
  // value of 4 doubles the standard errors. With σ weights the inverse already has the right
  // scale.
  if (std::isfinite(reduced_chi_square) && !uncertainty_weights) inverse *= reduced_chi_square;

  const std::size_t p = d->rows;
  std::size_t covariance_elements = 0;
  if (__builtin_mul_overflow(p, p, &covariance_elements)) return fail(Error::Kind::DiagnosticAllocation);
  // D·inverse (P × F), then its product with Dᵀ.
  std::vector<double> left(p * f, 0.0);
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t b = 0; b < f; ++b) {
      double sum = 0.0;
      for (std::size_t a = 0; a < f; ++a) {
        sum += (*d)(r, a) * inverse(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b));
      }
      left[r * f + b] = sum;
    }
  }
  // Completes D · inverse · Dᵀ. With one free parameter, D = (1, 2) and inverse 0.01, left is
  // (0.01, 0.02) and the result has rows (0.01, 0.02) and (0.02, 0.04): a dependent parameter gets
  // its variance from the free one.
  RowMajorMatrix covariance{std::vector<double>(covariance_elements, 0.0), p, p};
  for (std::size_t r = 0; r < p; ++r) {
    for (std::size_t c = 0; c < p; ++c) {
      double sum = 0.0;
      for (std::size_t b = 0; b < f; ++b) sum += left[r * f + b] * (*d)(c, b);
      covariance.values[r * p + c] = sum;
    }
  }
  // One non-finite entry withholds the whole matrix; rank and correlations are still returned.
  if (!std::ranges::all_of(covariance.values, [](double v) { return std::isfinite(v); })) return report;
  report.covariance = std::move(covariance);
  return report;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

}  // namespace velkarinth::workflows
