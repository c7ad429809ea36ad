/*
 * Stores inequality rows in compressed form and answers questions about single rows. Entries of
 * all rows lie end to end in two parallel arrays, and row_starts_ marks where each row begins and
 * ends. The appending methods must extend these together with values_, or later lookups would read
 * the wrong entries.
 */
#include "workflows/pawley/inequality_system.hpp"

#include <algorithm>
#include <cmath>

namespace velkarinth::workflows {

void InequalitySystem::add_row(std::span<const double> coefficients, double value) {
  for (std::size_t j = 0; j < coefficients.size(); ++j) {
    if (coefficients[j] != 0.0) {
      indices_.push_back(j);
      coefficients_.push_back(coefficients[j]);
    }
  }
  // Pushed even when the row has no stored entry, so row_starts_ stays one longer than values_.
  // Rows with 2 and 1 entries give starts 0, 2, 3.
  row_starts_.push_back(indices_.size());
  values_.push_back(value);
}

void InequalitySystem::add_sparse_row(std::span<const std::size_t> indices, std::span<const double> coefficients,
                                      double value) {
  for (std::size_t e = 0; e < indices.size(); ++e) {
    if (coefficients[e] != 0.0) {
      indices_.push_back(indices[e]);
      coefficients_.push_back(coefficients[e]);
    }
  }
  row_starts_.push_back(indices_.size());
  values_.push_back(value);
}

// The spans point into the storage of `other`, so it must be a different system: appending may
// reallocate the arrays they view.
void InequalitySystem::add_row_of(const InequalitySystem& other, std::size_t row) {
  add_sparse_row(other.indices(row), other.coefficients(row), other.value(row));
}

std::span<const std::size_t> InequalitySystem::indices(std::size_t row) const {
  return std::span(indices_).subspan(row_starts_[row], row_starts_[row + 1] - row_starts_[row]);
}

std::span<const double> InequalitySystem::coefficients(std::size_t row) const {
  return std::span(coefficients_).subspan(row_starts_[row], row_starts_[row + 1] - row_starts_[row]);
}

double InequalitySystem::dot(std::size_t row, std::span<const double> z) const {
  double sum = 0.0;
  for (std::size_t e = row_starts_[row]; e < row_starts_[row + 1]; ++e) sum += coefficients_[e] * z[indices_[e]];
  return sum;
}

double InequalitySystem::norm(std::size_t row) const {
  double sum = 0.0;
  for (std::size_t e = row_starts_[row]; e < row_starts_[row + 1]; ++e) sum += coefficients_[e] * coefficients_[e];
  return std::sqrt(sum);
}

// Relies on exact zeros having been dropped on entry: (0, 0, −3) holds one entry and yields column
// 2.
std::optional<std::size_t> InequalitySystem::coordinate_column(std::size_t row) const {
  if (row_starts_[row + 1] - row_starts_[row] != 1) return std::nullopt;
  return indices_[row_starts_[row]];
}

// Works on its own copy. Freezing column 2 adds z_2 >= 0 and −z_2 >= 0, which together leave only
// z_2 = 0.
InequalitySystem freeze_columns(InequalitySystem system, std::span<const std::size_t> frozen) {
  for (const std::size_t column : frozen) {
    const double plus = 1.0;
    const double minus = -1.0;
    system.add_sparse_row(std::span(&column, 1), std::span(&plus, 1), 0.0);
    system.add_sparse_row(std::span(&column, 1), std::span(&minus, 1), 0.0);
  }
  return system;
}

// A row with value 0 is at its limit at z = 0, so a negative slope means any positive step along
// the direction violates it.
bool is_blocking_row(const InequalitySystem& system, std::size_t row, std::span<const double> direction,
                     std::span<const std::size_t> active) {
  return system.value(row) == 0.0 && system.dot(row, direction) < 0.0 &&
         std::find(active.begin(), active.end(), row) == active.end();
}

}  // namespace velkarinth::workflows
