/*
 * Multiplies a row-major matrix, given as a flat span, by a vector.
 */
#include "workflows/refinement/row_major_matrix.hpp"

#include <algorithm>

namespace velkarinth::workflows {

std::vector<double> row_major_product(std::span<const double> values, std::size_t columns,
                                      std::span<const double> vector) {
  const std::size_t rows = values.size() / columns;
  const std::size_t used = std::min(columns, vector.size());
  std::vector<double> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = values.data() + r * columns;
    // Starting from -0.0 preserves the sign when every product is -0.0; a +0.0 start would turn
    // that sum into +0.0.
    double sum = -0.0;
    for (std::size_t c = 0; c < used; ++c) sum += row[c] * vector[c];
    out[r] = sum;
  }
  return out;
}

}  // namespace velkarinth::workflows
