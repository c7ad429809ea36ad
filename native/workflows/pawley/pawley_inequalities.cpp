/*
 * Turns parameter bounds and linearised conditions into unit-length rows of an inequality system
 * over the scaled free coordinates. Both builders work from sparse derivative rows, divide each
 * entry by its column's scale, and then divide coefficients and right-hand side by the same norm,
 * so the half-space stays the same. append_bound_rows extracts its rows itself through sparse_row,
 * while append_linearized_row expects them ready, indexed by parameter. Both append to the
 * caller's system, so the order of calls fixes the order of rows.
 */
#include "workflows/pawley/pawley_inequalities.hpp"

#include <cmath>

namespace velkarinth::workflows {

SparseRow sparse_row(const RowMajorMatrix& matrix, std::size_t row) {
  SparseRow out;
  const auto entries = matrix.row(row);
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (entries[j] != 0.0) {
      out.columns.push_back(j);
      out.values.push_back(entries[j]);
    }
  }
  return out;
}

void append_bound_rows(const ParameterSet& parameters, const ParameterValues& values,
                       const RowMajorMatrix& derivatives, std::span<const double> column_scales,
                       InequalitySystem& rows) {
  std::vector<double> negated;
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    SparseRow a = sparse_row(derivatives, k);
    double sum = 0.0;
    for (std::size_t e = 0; e < a.columns.size(); ++e) {
      a.values[e] /= column_scales[a.columns[e]];
      sum += a.values[e] * a.values[e];
    }
    // A parameter that no free variable moves has an empty row; leaving here also avoids dividing
    // by a zero norm.
    if (sum == 0.0) continue;
    const double norm = std::sqrt(sum);
    for (double& entry : a.values) entry /= norm;
    const ParameterSpec& spec = parameters.specs()[k];
    const double value = values.at(spec.key());
    if (std::isfinite(spec.lower())) rows.add_sparse_row(a.columns, a.values, (spec.lower() - value) / norm);
    // The upper bound becomes a >= row by negating both sides: a = (3, 4), value 2 and upper 7
    // give norm 5 and the row (-0.6, -0.8) >= -1.
    if (std::isfinite(spec.upper())) {
      negated.resize(a.values.size());
      for (std::size_t e = 0; e < a.values.size(); ++e) negated[e] = -a.values[e];
      rows.add_sparse_row(a.columns, negated, -(spec.upper() - value) / norm);
    }
  }
}

void append_linearized_row(std::span<const std::pair<std::size_t, double>> entries, double value,
                           std::span<const SparseRow> derivative_rows, std::span<const double> column_scales,
                           InequalitySystem& rows) {
  const std::size_t n = rows.columns();
  std::vector<double> g(n, 0.0);
  // Marks the columns some derivative row reaches, so a sum that cancels to zero is still stored
  // as an explicit entry.
  std::vector<char> touched(n, 0);
  for (const auto& [parameter, coefficient] : entries) {
    const SparseRow& row = derivative_rows[parameter];
    for (std::size_t e = 0; e < row.columns.size(); ++e) {
      g[row.columns[e]] += coefficient * row.values[e];
      touched[row.columns[e]] = 1;
    }
  }
  std::vector<std::size_t> columns;
  std::vector<double> coefficients;
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!touched[j]) continue;
    const double scaled = g[j] / column_scales[j];
    columns.push_back(j);
    coefficients.push_back(scaled);
    sum += scaled * scaled;
  }
  if (!(sum > 0.0)) return;
  const double norm = std::sqrt(sum);
  for (double& coefficient : coefficients) coefficient /= norm;
  rows.add_sparse_row(columns, coefficients, -value / norm);
}

}  // namespace velkarinth::workflows
