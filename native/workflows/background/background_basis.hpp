// BackgroundBasis: the derivative of a background on a grid, one row per grid
// point and one column per coefficient, row-major; the zero-filled allocation
// that every model fills and the value of a model linear in its coefficients.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/background/background_error.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

struct BackgroundBasis : RowMajorMatrix {
  // The entries of column `index` in row order; nothing when index >= columns.
  std::optional<std::vector<double>> column(std::size_t index) const;

  friend bool operator==(const BackgroundBasis&, const BackgroundBasis&) = default;
};

namespace backgrounds {

// rows × columns zeros; MatrixSizeOverflow when the count overflows or the
// memory cannot be had.
std::expected<BackgroundBasis, BackgroundError> zeroed_basis(std::size_t rows, std::size_t columns);

// Σ_j entry(i, j) · coefficient j per row; InconsistentState unless the basis
// has one column per coefficient.
std::expected<std::vector<double>, BackgroundError> linear_values(const BackgroundBasis& basis,
                                                                  std::span<const double> coefficients);

}  // namespace backgrounds
}  // namespace velkarinth::workflows
