/*
 * Supplies the matrix storage behind the backgrounds' derivatives: a checked zero-filled
 * allocation, the read-back of one column, and the product with the coefficients that gives a
 * linear model its values. Failures to size or allocate the matrix or the product come back as
 * BackgroundError values.
 */
#include "workflows/background/background_basis.hpp"

#include <limits>
#include <new>
#include <stdexcept>

namespace velkarinth::workflows {

std::optional<std::vector<double>> BackgroundBasis::column(std::size_t index) const {
  // Entries lie row by row, so an index past the last column would address a later row's entry.
  if (index >= columns) return std::nullopt;
  std::vector<double> out;
  out.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) out.push_back((*this)(r, index));
  return out;
}

namespace backgrounds {

std::expected<BackgroundBasis, BackgroundError> zeroed_basis(std::size_t rows, std::size_t columns) {
  // Dividing tests the size without forming a product that could wrap; zero columns skip the
  // division, and the product is then 0.
  if (columns != 0 && rows > std::numeric_limits<std::size_t>::max() / columns) {
    return std::unexpected(BackgroundError::matrix_size_overflow());
  }
  try {
    return BackgroundBasis{{std::vector<double>(rows * columns, 0.0), rows, columns}};
  } catch (const std::bad_alloc&) {
    // Shares its Kind with the overflow error; is_resource_failure() tells the two apart.
    return std::unexpected(BackgroundError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(BackgroundError::matrix_size_overflow());
  }
}

std::expected<std::vector<double>, BackgroundError> linear_values(const BackgroundBasis& basis,
                                                                  std::span<const double> coefficients) {
  // The product relies on these sizes agreeing: 2 rows and 3 columns need 6 entries and 3
  // coefficients.
  if (basis.columns != coefficients.size() || basis.columns == 0 ||
      basis.values.size() != basis.rows * basis.columns) {
    return std::unexpected(BackgroundError::inconsistent_state());
  }
  try {
    return row_major_product(basis.values, basis.columns, coefficients);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BackgroundError::out_of_memory());
  }
}

}  // namespace backgrounds
}  // namespace velkarinth::workflows
