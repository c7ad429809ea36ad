// EnvelopeTriangle: an upper-triangular least-squares factor [R₁₁ R₁₂; 0 R₂₂]
// with right-hand side q over k banded columns followed by p dense ones,
// built by Givens rotations of one row at a time (row-wise QR). Row j of R₁₁
// holds the banded columns j … end_j − 1 (grown as rotations fill it in) and
// every row holds its p dense entries. Rows whose banded entries lie in a
// short range of columns (a Pawley intensity column is non-zero only inside
// one peak's window, so each sample touches a few neighbouring reflections)
// cost that range times the fill rather than the whole width.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velkarinth::workflows {

class EnvelopeTriangle {
 public:
  // k banded and p dense columns, no row yet.
  EnvelopeTriangle(std::size_t banded, std::size_t dense);

  std::size_t banded() const { return banded_.size(); }
  std::size_t dense() const { return dense_count_; }
  std::size_t size() const { return banded_.size() + dense_count_; }

  // Makes every row `value`·e_j with right-hand side 0 (the damping rows
  // √μ·I of a damped model), replacing what was there.
  void set_diagonal(double value);

  // Rotates the row [b | d] with right-hand side `rhs` into the factor, the
  // banded values in work[first … end) (work has k entries; all of them are
  // zero on return) and the dense values in `dense` (p entries, overwritten).
  // The row's leading entry at column j goes into row j: a row not yet there
  // takes the rest of the row as it stands when that entry is not zero;
  // otherwise a Givens rotation zeroes it, the row taking on row j's fill.
  // What is left once every column is zero (the row's share of the least-
  // squares residual) is dropped.
  void add_row(std::span<double> work, std::size_t first, std::size_t end, std::span<double> dense, double rhs);

  // Row j's banded values from column j on, and its dense values.
  std::span<const double> banded_row(std::size_t row) const { return banded_[row]; }
  std::span<const double> dense_row(std::size_t row) const {
    return {dense_values_.data() + row * dense_count_, dense_count_};
  }
  const std::vector<double>& rhs() const { return rhs_; }
  // Whether row j has been set (a missing row reads as zero).
  bool present(std::size_t row) const { return present_[row] != 0; }

  // The state of the rows from banded row `from` on: the banded rows from …
  // to − 1 (every later banded row must be missing) and the dense rows.
  struct Tail {
    std::size_t from = 0;
    std::vector<std::vector<double>> banded;
    std::vector<double> dense_values;  // (to − from + p) × p, row-major
    std::vector<double> rhs;
    std::vector<char> present;
  };
  Tail tail(std::size_t from, std::size_t to) const;
  // Keeps the rows before tail.from, sets `banded` banded columns (at least
  // tail.from plus the tail's banded rows) and takes the tail's rows from
  // tail.from on; the banded rows after them are missing. The dense count
  // stays.
  void restore(const Tail& tail, std::size_t banded);

  // Row j of R·x (x has size() entries; a missing row reads as zero), and
  // R·x and Rᵀ·y (size() entries each).
  double row_product(std::size_t row, std::span<const double> x) const;
  std::vector<double> multiply(std::span<const double> x) const;
  std::vector<double> transpose_multiply(std::span<const double> y) const;
  // The solution of R·x = q by back substitution from the last row; nothing
  // when a row is missing or its diagonal entry is exactly zero (a NaN is
  // not).
  std::optional<std::vector<double>> solve() const;

 private:
  void rotate_dense(std::span<double> dense, double& rhs);

  std::vector<std::vector<double>> banded_;  // row j: columns j … j + size − 1
  std::vector<char> present_;                // per row, banded then dense
  std::vector<double> dense_values_;         // size() × p, row-major
  std::vector<double> rhs_;
  std::size_t dense_count_;
};

}  // namespace velkarinth::workflows
