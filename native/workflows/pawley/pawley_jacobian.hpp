// PawleyJacobian: the Jacobian of a CW Pawley evaluation by the free
// variables in product form J = C·D, C one column of sample values per model
// parameter over a contiguous window (a reflection's intensity column covers
// only its peak), D the non-zero entries of the constraint transform's
// derivative matrix. Products, column norms and diagonal Gram blocks cost
// one pass over that storage; the dense n × F form exists only on request.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "workflows/pawley/jacobian_operator.hpp"
#include "workflows/pawley/pawley_error.hpp"

namespace velkarinth::workflows {

// Value i belongs to sample start + i; a column without values is zero.
struct PawleyColumn {
  std::vector<double> values;
  std::size_t start = 0;

  // `count` empty columns starting at sample 0.
  static std::vector<PawleyColumn> from_elem(std::size_t count);
  // Adds `value` at `sample` of a full-length column (made n zeros first
  // when it has no values yet); `sample` must lie below n.
  static void add_global(PawleyColumn& column, double value, std::size_t sample, std::size_t n);

  friend bool operator==(const PawleyColumn&, const PawleyColumn&) = default;
};

// One structural non-zero of D: ∂(parameter `column`)/∂(free `free`).
struct PawleyJacobianEntry {
  std::size_t column = 0;
  std::size_t free = 0;
  double coefficient = 0.0;

  friend bool operator==(const PawleyJacobianEntry&, const PawleyJacobianEntry&) = default;
};

class PawleyJacobian {
 public:
  // No samples, no free variables.
  PawleyJacobian() = default;

  // `coefficients`: D as parameters × free_count values, row by row. Checks,
  // in order: columns × free_count overflows ("size overflow"); the
  // coefficient count, every window inside [0, n) with finite values, and
  // every coefficient finite ("invalid Pawley derivative storage").
  static std::expected<PawleyJacobian, PawleyError> create(std::size_t sample_count, std::size_t free_count,
                                                           std::vector<PawleyColumn> columns,
                                                           std::span<const double> coefficients);

  std::size_t sample_count() const { return sample_count_; }
  std::size_t free_count() const { return free_count_; }
  const std::vector<PawleyColumn>& columns() const { return columns_; }
  const std::vector<PawleyJacobianEntry>& entries() const { return entries_; }

  // J·tangent: "Pawley JVP requires a finite free-coordinate vector" for a
  // tangent of the wrong length or with a non-finite entry, "nonfinite
  // Pawley derivative product" when the product overflows.
  std::expected<std::vector<double>, PawleyError> jvp(std::span<const double> tangent) const;
  // Jᵀ·weights: "Pawley VJP requires a finite sample vector", or "nonfinite
  // Pawley derivative product".
  std::expected<std::vector<double>, PawleyError> vjp(std::span<const double> weights) const;
  // ‖W·J[:, f]‖ per free variable; "invalid Pawley row weights" unless there
  // is one finite, non-negative weight per sample (-0 passes).
  std::expected<std::vector<double>, PawleyError> column_norms(std::span<const double> row_weights) const;
  // The diagonal blocks of S⁻¹JᵀW²JS⁻¹ over `block_size` consecutive free
  // variables (the last one shorter), rows and columns of frozen variables
  // zero. block_size must be at least 1.
  std::vector<GramBlock> gram_blocks(std::span<const double> row_weights, std::span<const double> scales,
                                     std::span<const std::size_t> frozen, std::size_t block_size) const;
  // J as a dense samples × free matrix; "Pawley dense Jacobian element
  // limit exceeded" when n·F overflows or exceeds max_elements.
  std::expected<Eigen::MatrixXd, PawleyError> materialize(std::size_t max_elements) const;
  // The stored doubles: every column's values and every entry.
  std::size_t storage_elements() const;

  friend bool operator==(const PawleyJacobian&, const PawleyJacobian&) = default;

 private:
  PawleyJacobian(std::size_t sample_count, std::size_t free_count, std::vector<PawleyColumn> columns,
                 std::vector<PawleyJacobianEntry> entries)
      : sample_count_(sample_count), free_count_(free_count), columns_(std::move(columns)),
        entries_(std::move(entries)) {}

  std::size_t sample_count_ = 0;
  std::size_t free_count_ = 0;
  std::vector<PawleyColumn> columns_;
  std::vector<PawleyJacobianEntry> entries_;
};

static_assert(PawleyJacobianOperator<PawleyJacobian>);

// The values, or "nonfinite Pawley derivative product" when one is not
// finite.
std::expected<std::vector<double>, PawleyError> finite(std::vector<double> values);

}  // namespace velkarinth::workflows
