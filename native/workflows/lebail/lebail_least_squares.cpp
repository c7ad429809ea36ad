/*
 * Turns windowed derivative columns into the weighted least-squares problem of the free
 * parameters, and holds the dense solvers for such problems. profile_normal_equations is the main
 * path: it obtains one column per parameter, combines them through the constraint derivative into
 * one column per free parameter, weights and masks them, and passes them with the weighted
 * residual to normal_equations. Windows are kept throughout, so the products skip grid points
 * where a column has no entries. lu_solve, svd_least_squares and matrix_rank stand apart from that
 * path and share no state.
 */
#include "workflows/lebail/lebail_least_squares.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {

namespace {

// Fewer free columns than this form the matrix on the calling thread: their
// rows are too short to pay for a task.
constexpr std::size_t kMinimumParallelColumns = 64;

// Σ a[i]·b[i] over the grid points both windows cover, from 0 in grid order.
double overlap_dot(const JacobianColumn& a, const JacobianColumn& b) {
  // The common range is the later start to the earlier end. Windows 10 to 14 and 13 to 18 give
  // first = 13 and end = 15, so two terms; disjoint windows give first >= end and the sum stays 0.
  const std::size_t first = std::max(a.start, b.start);
  const std::size_t end = std::min(a.start + a.values.size(), b.start + b.values.size());
  double sum = 0.0;
  for (std::size_t i = first; i < end; ++i) sum += a.values[i - a.start] * b.values[i - b.start];
  return sum;
}

// `dense` is indexed by grid point and must reach the end of the column's window; an empty column
// gives 0.
double dot_with(const JacobianColumn& a, std::span<const double> dense) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.values.size(); ++i) sum += a.values[i] * dense[a.start + i];
  return sum;
}

}  // namespace

std::expected<std::vector<JacobianColumn>, LeBailError> weighted_free_columns(
    std::span<const JacobianColumn> columns, const RowMajorMatrix& derivative, std::span<const double> row_weights,
    std::span<const std::uint8_t> included) {
  const std::size_t m = row_weights.size();
  if (derivative.rows != columns.size() || included.size() != m ||
      derivative.values.size() != derivative.rows * derivative.columns) {
    return lebail_failure(LeBailError::Kind::InconsistentState);
  }
  for (const JacobianColumn& column : columns) {
    // The start is tested first so that m - column.start cannot wrap, and subtracting avoids a
    // start + size that could overflow.
    if (column.start > m || column.values.size() > m - column.start) {
      return lebail_failure(LeBailError::Kind::InconsistentState);
    }
  }
  std::vector<JacobianColumn> out(derivative.columns);
  std::vector<std::size_t> sources;
  for (std::size_t f = 0; f < derivative.columns; ++f) {
    sources.clear();
    // These starting values are the empty range, so the first contributing column sets both ends.
    std::size_t first = m;
    std::size_t end = 0;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      // A NaN coefficient is kept, so that it reaches the result.
      if (derivative(j, f) == 0.0 || columns[j].values.empty()) continue;
      sources.push_back(j);
      first = std::min(first, columns[j].start);
      end = std::max(end, columns[j].start + columns[j].values.size());
    }
    // The column stays empty, and its row, column and gradient entry in the normal equations are
    // then zero.
    if (sources.empty()) continue;
    // The window is the hull of its sources, with zeros in any gap: windows 10 to 14 and 20 to 24
    // give 15 values from point 10, of which 15 to 19 remain zero.
    std::vector<double> values(end - first, 0.0);
    for (std::size_t j : sources) {
      const double coefficient = derivative(j, f);
      const JacobianColumn& column = columns[j];
      double* target = values.data() + (column.start - first);
      for (std::size_t i = 0; i < column.values.size(); ++i) target[i] += column.values[i] * coefficient;
    }
    // Excluded points are set to 0 instead of being multiplied by 0, so a NaN or infinite
    // derivative off the mask cannot reach the sums.
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = included[first + i] != 0 ? row_weights[first + i] * values[i] : 0.0;
    }
    out[f] = {first, std::move(values)};
  }
  return out;
}

NormalEquations normal_equations(std::span<const JacobianColumn> design, std::span<const double> rhs,
                                 const execution::ExecutionContext& context, std::size_t minimum_parallel_tasks) {
  const std::size_t n = design.size();
  // Row f holds the entries (f, g) for g >= f and the gradient entry f.
  const auto rows = context.map_ordered(n, std::max(minimum_parallel_tasks, kMinimumParallelColumns), [&](std::size_t f) {
    // The extra last place is for the gradient. With n = 4 and f = 1 the row has the entries for g
    // = 1, 2, 3 and then the gradient at index 3.
    std::vector<double> row(n - f + 1);
    for (std::size_t g = f; g < n; ++g) row[g - f] = overlap_dot(design[f], design[g]);
    row[n - f] = dot_with(design[f], rhs);
    return row;
  });
  NormalEquations out{Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)),
                      Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n))};
  for (std::size_t f = 0; f < n; ++f) {
    const auto i = static_cast<Eigen::Index>(f);
    // Both triangles are filled from the same number, so the matrix is exactly symmetric.
    for (std::size_t g = f; g < n; ++g) {
      const auto j = static_cast<Eigen::Index>(g);
      out.matrix(i, j) = rows[f][g - f];
      out.matrix(j, i) = rows[f][g - f];
    }
    out.gradient(i) = rows[f][n - f];
  }
  return out;
}

FitRows fit_rows(const model::PatternRecord& pattern, bool use_uncertainty) {
  const std::size_t m = pattern.sample_count();
  FitRows out{std::vector<std::uint8_t>(m, 1), std::vector<double>(m, 1.0), use_uncertainty && pattern.uncertainty()};
  if (const auto& mask = pattern.mask()) {
    // Points beyond the end of a shorter mask keep the initial 1 and stay included.
    for (std::size_t i = 0; i < std::min(m, mask->size()); ++i) out.included[i] = (*mask)[i] != 0 ? 1 : 0;
  }
  // `weighted` is true only when the pattern has σ, which is what allows the dereference below.
  if (out.weighted) {
    const std::vector<double>& sigma = *pattern.uncertainty();
    for (std::size_t i = 0; i < std::min(m, sigma.size()); ++i) out.weights[i] = 1.0 / sigma[i];
  }
  return out;
}

std::expected<NormalEquations, LeBailError> profile_normal_equations(const model::PatternRecord& pattern,
                                                                     const LeBailCalculation& calculation,
                                                                     const std::vector<LeBailPhase>& phases,
                                                                     double wavelength_angstrom,
                                                                     const BackgroundModel* background,
                                                                     const ConstraintTransform& transform,
                                                                     const LeBailOptions& options) {
  // The columns follow the order of the transform's own specifications, because row j of its
  // derivative matrix is combined with column j. Taking the specifications from another set could
  // pair them wrongly without a shape error.
  auto columns = parameter_column_windows(calculation, transform.parameters().specs(), phases, wavelength_angstrom,
                                          background, pattern.x_deg());
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto derivative = transform.derivative_matrix();
  if (!derivative) return std::unexpected(LeBailError::constraint(std::move(derivative.error())));
  if (!pattern.observed_y()) return lebail_failure(LeBailError::Kind::MissingObserved);
  const std::vector<double>& observed = *pattern.observed_y();
  const std::size_t m = calculation.calculated_y.size();
  if (observed.size() != m || pattern.sample_count() != m) return lebail_failure(LeBailError::Kind::InconsistentState);
  const FitRows rows = fit_rows(pattern, options.use_uncertainty);
  auto design = weighted_free_columns(*columns, *derivative, rows.weights, rows.included);
  if (!design) return std::unexpected(std::move(design.error()));
  // Excluded points keep 0 here as they do in the design, so their observed values are not read.
  // The sign, observed minus calculated, makes the solution a step to be added to the parameters.
  std::vector<double> rhs(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (rows.included[i] != 0) rhs[i] = rows.weights[i] * (observed[i] - calculation.calculated_y[i]);
  }
  return normal_equations(*design, rhs, options.execution.context(), options.execution.minimum_parallel_tasks());
}

std::optional<Eigen::MatrixXd> lu_solve(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  const auto pivots = lu.matrixLU().diagonal();
  for (Eigen::Index i = 0; i < pivots.size(); ++i) {
    // NaN != 0.0 is true, so the first test alone would let a NaN pivot through. The diagonal of
    // matrixLU is that of U, where the pivots stand.
    if (!(pivots(i) != 0.0) || std::isnan(pivots(i))) return std::nullopt;
  }
  Eigen::MatrixXd x = lu.solve(b);
  if (!x.allFinite()) return std::nullopt;
  return x;
}

std::optional<Eigen::VectorXd> svd_least_squares(const Eigen::MatrixXd& a, const Eigen::VectorXd& b, double cut) {
  // Non-finite input is refused before the decomposition is started.
  if (!a.allFinite() || !b.allFinite()) return std::nullopt;
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  Eigen::VectorXd projected = svd.matrixU().transpose() * b;
  // A direction at or below the cut is dropped instead of divided by a tiny number. With singular
  // values 4 and 1e-14 and a cut of 1e-10, the first component is divided by 4 and the second
  // becomes 0.
  for (Eigen::Index i = 0; i < s.size(); ++i) projected(i) = s(i) > cut ? projected(i) / s(i) : 0.0;
  Eigen::VectorXd x = svd.matrixV() * projected;
  if (!x.allFinite()) return std::nullopt;
  return x;
}

std::uint64_t matrix_rank(const Eigen::MatrixXd& matrix) {
  if (matrix.size() == 0) return 0;
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(matrix);
  const Eigen::VectorXd& s = svd.singularValues();
  double largest = 0.0;
  // A NaN fails the comparison and is passed over, here and in the count below.
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (s(i) > largest) largest = s(i);
  }
  // The cut grows with size and magnitude: a 200 × 3 matrix with largest singular value 10 gets
  // about 4.4e-13. A zero matrix gets tolerance 0, and the strict comparison below still gives
  // rank 0.
  const double tolerance = static_cast<double>(std::max(matrix.rows(), matrix.cols())) *
                           std::numeric_limits<double>::epsilon() * largest;
  std::uint64_t rank = 0;
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (s(i) > tolerance) ++rank;
  }
  return rank;
}

}  // namespace velkarinth::workflows
