// The inequality system G·z >= h of a Pawley step in the scaled free
// coordinates of the current linear design (z_j = c_j·Δx_j), rebuilt at the
// current point: a bound row for each finite bound of every parameter that
// the free variables move (set order, lower before upper), then the input
// kind's own rows (CW: the width rows). Every row is stored divided by its
// Euclidean norm.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// The non-zero entries (a NaN is kept) of one row of a derivative matrix.
struct SparseRow {
  std::vector<std::size_t> columns;
  std::vector<double> values;
};

SparseRow sparse_row(const RowMajorMatrix& matrix, std::size_t row);

// Per parameter k in set order: a = D[k]/s; no row when Σa² is exactly 0
// (a NaN sum is not); else a/‖a‖ >= (lower − v_k)/‖a‖ for a finite lower
// bound, then −a/‖a‖ >= −(upper − v_k)/‖a‖ for a finite upper one.
void append_bound_rows(const ParameterSet& parameters, const ParameterValues& values,
                       const RowMajorMatrix& derivatives, std::span<const double> column_scales,
                       InequalitySystem& rows);

// The linearised condition value + g·z >= 0 of a quantity whose full row
// over the parameters has the entries (parameter index, coefficient):
// g_j = Σ coefficient·D[index][j] / s_j, stored as g/‖g‖ >= −value/‖g‖ when
// Σg² > 0 (nothing otherwise, also for a NaN sum).
void append_linearized_row(std::span<const std::pair<std::size_t, double>> entries, double value,
                           std::span<const SparseRow> derivative_rows, std::span<const double> column_scales,
                           InequalitySystem& rows);

// The system at `free` (the transform's expanded values, not clamped, and
// its derivative matrix); the transform's error or the kind's.
template <PawleyProblem Input>
std::expected<InequalitySystem, PawleyError> inequalities(const Input& input, const ConstraintTransform& transform,
                                                          std::span<const double> free,
                                                          std::span<const double> column_scales,
                                                          std::span<const double> positions) {
  const auto values = transform.unpack(free, false);
  if (!values) return std::unexpected(PawleyError::from(values.error()));
  const auto derivatives = transform.derivative_matrix();
  if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
  InequalitySystem rows(free.size());
  append_bound_rows(transform.parameters(), *values, *derivatives, column_scales, rows);
  auto widths =
      PawleyProblemTraits<Input>::append_width_rows(input, *values, *derivatives, column_scales, positions, rows);
  if (!widths) return std::unexpected(std::move(widths.error()));
  return rows;
}

}  // namespace velkarinth::workflows
