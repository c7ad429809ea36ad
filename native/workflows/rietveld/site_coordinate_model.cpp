/*
 * Finds the directions in which a site can move without leaving its special position. Operations
 * that map the position onto itself, up to whole lattice steps, each contribute the rows of R − I,
 * and a shift v keeps the site in place under them when all these rows give zero on v. Elimination
 * brings the rows to a form from which the solutions can be read, one for each column without a
 * pivot. These become the normalised basis and its parameter names.
 */
#include "workflows/rietveld/site_coordinate_model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace velkarinth::workflows {
namespace {

// Entries up to this size count as rounding residue of the elimination. Taken as a pivot, such a
// residue would remove a direction that is really free.
constexpr double kPivotThreshold = 1e-12;
constexpr double kZeroEntry = 1e-14;

using Row = std::array<double, 3>;

bool fixes_site(const crystallography::SymmetryOperation& operation, const std::array<double, 3>& p,
                double tolerance) {
  const auto& r = operation.rotation();
  const auto& t = operation.translation();
  for (std::size_t k = 0; k < 3; ++k) {
    // For the inversion at (0.5, 0.5, 0.5) each image is −0.5 and d is −1, a whole lattice step,
    // so the operation fixes the site.
    const double image = static_cast<double>(r[k][0]) * p[0] + static_cast<double>(r[k][1]) * p[1] +
                         static_cast<double>(r[k][2]) * p[2];
    const double d = image + t[k].to_double() - p[k];
    // std::round rounds halves away from zero.
    if (!(std::abs(d - std::round(d)) <= tolerance)) return false;
  }
  return true;
}

// Gauss-Jordan elimination in row order, taking the first row whose entry
// exceeds the threshold as pivot so that the directions do not depend on a
// pivoting rule; the pivot columns in increasing order.
std::vector<std::size_t> reduce_to_echelon_form(std::vector<Row>& rows) {
  // On return, row l has 1 in column pivots[l] and the other rows have 0 there; create relies on
  // this to read the solutions directly.
  std::vector<std::size_t> pivots;
  std::size_t j = 0;
  for (std::size_t col = 0; col < 3 && j < rows.size(); ++col) {
    std::size_t found = j;
    while (found < rows.size() && !(std::abs(rows[found][col]) > kPivotThreshold)) ++found;
    // The row index stays put, so the next column searches from the same row.
    if (found == rows.size()) continue;
    std::swap(rows[found], rows[j]);
    const double pivot = rows[j][col];
    for (double& entry : rows[j]) entry /= pivot;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r == j) continue;
      // Saved first, because the inner loop overwrites this entry.
      const double factor = rows[r][col];
      for (std::size_t c = 0; c < 3; ++c) rows[r][c] -= factor * rows[j][c];
    }
    pivots.push_back(col);
    ++j;
  }
  return pivots;
}

}  // namespace

std::expected<SiteCoordinateModel, RietveldParameterError> SiteCoordinateModel::create(
    std::span<const crystallography::SymmetryOperation> operations, const std::array<double, 3>& position,
    double tolerance) {
  const bool finite = std::isfinite(position[0]) && std::isfinite(position[1]) && std::isfinite(position[2]);
  if (!finite || !std::isfinite(tolerance) || !(tolerance > 0.0)) {
    return std::unexpected(RietveldParameterError::of(RietveldParameterError::Kind::InvalidSiteCoordinateModel));
  }

  std::vector<Row> rows;
  // The identity adds three zero rows, which change nothing. With no rows at all there are no
  // pivots, and the site counts as general.
  for (const auto& operation : operations) {
    if (!fixes_site(operation, position, tolerance)) continue;
    const auto& r = operation.rotation();
    for (std::size_t i = 0; i < 3; ++i) {
      Row row{static_cast<double>(r[i][0]), static_cast<double>(r[i][1]), static_cast<double>(r[i][2])};
      row[i] -= 1.0;
      rows.push_back(row);
    }
  }
  const std::vector<std::size_t> pivots = reduce_to_echelon_form(rows);

  std::vector<std::size_t> free_columns;
  for (std::size_t col = 0, l = 0; col < 3; ++col) {
    if (l < pivots.size() && pivots[l] == col) {
      ++l;
    } else {
      free_columns.push_back(col);
    }
  }
  const std::size_t k = free_columns.size();
  if (k == 3) return SiteCoordinateModel({"x", "y", "z"}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, false);

  // With no free column, basis and names stay empty and the model is constrained: the site cannot
  // move.
  std::vector<double> basis(3 * k, 0.0);
  std::vector<std::string> names;
  names.reserve(k);
  for (std::size_t c = 0; c < k; ++c) {
    const std::size_t m = free_columns[c];
    std::array<double, 3> v{};
    v[m] = 1.0;
    // Solves the pivot components for one free component set to 1. An operation swapping x and y
    // leaves the row (1, −1, 0) with pivot column 0; free column 1 then gives (1, 1, 0),
    // normalised to (0.7071, 0.7071, 0), and free column 2 gives (0, 0, 1).
    for (std::size_t l = 0; l < pivots.size(); ++l) v[pivots[l]] = -rows[l][m];
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (std::size_t a = 0; a < 3; ++a) {
      const double entry = v[a] / length;
      basis[a * k + c] = std::abs(entry) < kZeroEntry ? 0.0 : entry;
    }
    names.push_back(fmt::format("q{}", c));
  }
  return SiteCoordinateModel(std::move(names), std::move(basis), true);
}

}  // namespace velkarinth::workflows
