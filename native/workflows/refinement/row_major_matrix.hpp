// A dense matrix of doubles stored row after row, and the row-major
// matrix-vector product shared by the constraint transform, the background
// bases and the solvers' dense matrices.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velkarinth::workflows {

struct RowMajorMatrix {
  std::vector<double> values;  // element (r, c) at r * columns + c
  std::size_t rows = 0;
  std::size_t columns = 0;

  double operator()(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
  std::span<const double> row(std::size_t r) const { return std::span(values).subspan(r * columns, columns); }

  friend bool operator==(const RowMajorMatrix&, const RowMajorMatrix&) = default;
};

// One result per complete row of `columns` values (a trailing partial row is
// ignored): the dot product with `vector` over the first
// min(columns, vector.size()) positions, summed left to right from -0.0.
// `columns` must be at least 1.
std::vector<double> row_major_product(std::span<const double> values, std::size_t columns,
                                      std::span<const double> vector);

}  // namespace velkarinth::workflows
