// The inequality rows of a Pawley step, G·z >= h over the scaled step z,
// stored row by row with only the coefficients that are not zero (a NaN is
// kept), so a row on one coordinate costs one entry however many free
// variables there are. Also the frozen-column rows and the blocking test.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velkarinth::workflows {

class InequalitySystem {
 public:
  explicit InequalitySystem(std::size_t columns = 0) : columns_(columns) {}

  std::size_t rows() const { return values_.size(); }
  std::size_t columns() const { return columns_; }

  // Appends the row `coefficients` (one per column) >= value; exact zeros
  // (also -0) are not stored.
  void add_row(std::span<const double> coefficients, double value);
  // Appends a row given by its entries: ascending column indices below
  // columns() with their coefficients; exact zeros are not stored.
  void add_sparse_row(std::span<const std::size_t> indices, std::span<const double> coefficients, double value);
  // Appends row `row` of `other` (same column count).
  void add_row_of(const InequalitySystem& other, std::size_t row);

  // The stored entries of one row, in ascending column order.
  std::span<const std::size_t> indices(std::size_t row) const;
  std::span<const double> coefficients(std::size_t row) const;
  double value(std::size_t row) const { return values_[row]; }
  const std::vector<double>& values() const { return values_; }

  // G_row · z over the stored entries in column order (z has columns()
  // entries).
  double dot(std::size_t row, std::span<const double> z) const;
  // Euclidean norm of the row.
  double norm(std::size_t row) const;
  // The column of a coordinate row, a row with exactly one coefficient that
  // is not zero; nothing for any other row.
  std::optional<std::size_t> coordinate_column(std::size_t row) const;

  friend bool operator==(const InequalitySystem&, const InequalitySystem&) = default;

 private:
  std::size_t columns_;
  std::vector<std::size_t> row_starts_{0};
  std::vector<std::size_t> indices_;
  std::vector<double> coefficients_;
  std::vector<double> values_;
};

// The system followed, for each listed column j in list order, by the rows
// z_j >= 0 and -z_j >= 0 (value 0), which hold step j at zero. Every index
// must be below system.columns().
InequalitySystem freeze_columns(InequalitySystem system, std::span<const std::size_t> frozen);

// Row i blocks the direction d when its value is exactly 0 (a NaN is not),
// G_i · d < 0 and i is not in the active list.
bool is_blocking_row(const InequalitySystem& system, std::size_t row, std::span<const double> direction,
                     std::span<const std::size_t> active);

}  // namespace velkarinth::workflows
