// A product-form Jacobian for the solver tests and benchmark, built the way a
// Pawley evaluation builds its operator: one column of sample values per
// model parameter over a contiguous window, mapped to the free variables by
// (column, free variable, coefficient) entries. `on_product` runs before
// every jvp and vjp, so a test can act in the middle of a linear solve.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "workflows/pawley/jacobian_operator.hpp"
#include "workflows/pawley/pawley_error.hpp"

namespace velkarinth::workflows::testing {

// Samples in [start, start + values.size()) hold the column; every other sample counts as zero.
// The constructor checks nothing and the products index directly, so whoever builds a column must
// keep start + values.size() within the sample count.
struct WindowColumn {
  std::size_t start = 0;
  std::vector<double> values;
};

// Entries add up: several may name the same column or the same free variable. Entries (0, 0, 2.0)
// and (1, 0, 1.0) make column 0 of J equal to 2 × window 0 + window 1. Both indices must be in
// range, as they are used unchecked.
struct WindowEntry {
  std::size_t column = 0;
  std::size_t free = 0;
  double coefficient = 1.0;
};

class WindowJacobian {
 public:
  WindowJacobian(std::size_t samples, std::size_t free, std::vector<WindowColumn> columns,
                 std::vector<WindowEntry> entries)
      : samples_(samples), free_(free), columns_(std::move(columns)), entries_(std::move(entries)) {}

  // Column j is free variable j with coefficient 1.
  static WindowJacobian identity(std::size_t samples, std::vector<WindowColumn> columns) {
    std::vector<WindowEntry> entries;
    for (std::size_t j = 0; j < columns.size(); ++j) entries.push_back({j, j, 1.0});
    // Read the count before the return statement moves columns away.
    const std::size_t free = columns.size();
    return WindowJacobian(samples, free, std::move(columns), std::move(entries));
  }

  std::size_t sample_count() const { return samples_; }
  std::size_t free_count() const { return free_; }
  // May stay empty, in which case it is skipped. It runs ahead of the argument checks, so it fires
  // even for a vector that is then rejected; column_norms and gram_blocks do not call it.
  std::function<void()> on_product;

  std::expected<std::vector<double>, PawleyError> jvp(std::span<const double> x) const {
    if (on_product) on_product();
    if (x.size() != free_ || !all_finite(x)) {
      return std::unexpected(PawleyError("Pawley JVP requires a finite free-coordinate vector"));
    }
    // Coefficients are first folded into one weight per column, so each window is scaled once
    // however many entries use it. Entries (0, 0, 2.0) and (0, 1, 3.0) with x = (1, 1) give column
    // 0 the weight 5.
    std::vector<double> weights(columns_.size(), 0.0);
    for (const WindowEntry& e : entries_) weights[e.column] += e.coefficient * x[e.free];
    std::vector<double> y(samples_, 0.0);
    for (std::size_t p = 0; p < columns_.size(); ++p) {
      // Besides saving work, the skip keeps a nonfinite sample in an unused column from turning y
      // into NaN through 0 × inf.
      if (weights[p] == 0.0) continue;
      for (std::size_t i = 0; i < columns_[p].values.size(); ++i) {
        y[columns_[p].start + i] += columns_[p].values[i] * weights[p];
      }
    }
    // Finite input can still overflow in the sums, so the result is tested as well.
    if (!all_finite(y)) return std::unexpected(PawleyError("nonfinite Pawley derivative product"));
    return y;
  }

  std::expected<std::vector<double>, PawleyError> vjp(std::span<const double> v) const {
    if (on_product) on_product();
    if (v.size() != samples_ || !all_finite(v)) {
      return std::unexpected(PawleyError("Pawley VJP requires a finite sample vector"));
    }
    std::vector<double> g(free_, 0.0);
    // The transpose of jvp: the same entries are read with column and free variable swapped. A
    // column named by two entries is dotted twice.
    for (const WindowEntry& e : entries_) g[e.free] += e.coefficient * column_dot(e.column, v);
    if (!all_finite(g)) return std::unexpected(PawleyError("nonfinite Pawley derivative product"));
    return g;
  }

  std::expected<std::vector<double>, PawleyError> column_norms(std::span<const double> weights) const {
    if (weights.size() != samples_) return std::unexpected(PawleyError("invalid Pawley row weights"));
    for (const double w : weights) {
      if (!std::isfinite(w) || w < 0.0) return std::unexpected(PawleyError("invalid Pawley row weights"));
    }
    // Column f of J over the samples its columns reach, one free variable
    // at a time, so J is never formed.
    std::vector<std::vector<const WindowEntry*>> by_free(free_);
    // The pointers refer into entries_, which this const method leaves unchanged.
    for (const WindowEntry& e : entries_) by_free[e.free].push_back(&e);
    // One buffer serves all free variables, so it must be all zero again whenever the next one
    // starts.
    std::vector<double> column(samples_, 0.0);
    std::vector<double> norms(free_);
    for (std::size_t f = 0; f < free_; ++f) {
      // Starting from an inverted range leaves the sum loop empty for a free variable without
      // samples, and its norm is 0.
      std::size_t first = samples_;
      std::size_t end = 0;
      for (const WindowEntry* e : by_free[f]) {
        const WindowColumn& c = columns_[e->column];
        // Windows are combined before squaring, so overlaps and cancellation count: coefficients 1
        // and -1 on the same column give norm 0.
        for (std::size_t i = 0; i < c.values.size(); ++i) column[c.start + i] += e->coefficient * c.values[i];
        if (!c.values.empty()) {
          first = std::min(first, c.start);
          end = std::max(end, c.start + c.values.size());
        }
      }
      double sum = 0.0;
      for (std::size_t k = first; k < end; ++k) {
        const double value = column[k] * weights[k];
        sum += value * value;
        // Restores the zeros for the next free variable. Gaps between windows inside [first, end)
        // were never written and add nothing.
        column[k] = 0.0;
      }
      norms[f] = std::sqrt(sum);
    }
    return norms;
  }

  // Diagonal blocks of JᵀW²J, with row i and column j divided by their scales. With 5 free
  // variables and block_size 2 the blocks start at 0, 2 and 4 with sizes 2, 2 and 1. block_size
  // must be positive or the loop cannot advance; weights needs one value per sample and scales one
  // nonzero value per free variable.
  std::vector<GramBlock> gram_blocks(std::span<const double> weights, std::span<const double> scales,
                                     std::span<const std::size_t> frozen, std::size_t block_size) const {
    std::vector<std::vector<std::pair<std::size_t, double>>> by_free(free_);
    for (const WindowEntry& e : entries_) by_free[e.free].push_back({e.column, e.coefficient});
    const auto is_frozen = [&](std::size_t f) {
      for (const std::size_t j : frozen) {
        if (j == f) return true;
      }
      return false;
    };
    std::vector<GramBlock> blocks;
    for (std::size_t start = 0; start < free_; start += block_size) {
      const std::size_t size = std::min(block_size, free_ - start);
      GramBlock block{start, Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(size), static_cast<Eigen::Index>(size))};
      for (std::size_t i = 0; i < size; ++i) {
        // A frozen variable keeps its place in the block, but its row and column stay zero,
        // diagonal included.
        if (is_frozen(start + i)) continue;
        for (std::size_t j = 0; j <= i; ++j) {
          if (is_frozen(start + j)) continue;
          double g = 0.0;
          for (const auto& [p, cp] : by_free[start + i]) {
            for (const auto& [q, cq] : by_free[start + j]) g += cq * cp * weighted_overlap(p, q, weights);
          }
          const double value = g / (scales[start + i] * scales[start + j]);
          // Only the lower triangle is computed; writing the same value to both places makes the
          // block exactly symmetric.
          block.matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = value;
          block.matrix(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = value;
        }
      }
      blocks.push_back(std::move(block));
    }
    return blocks;
  }

  // J itself, samples × free variables.
  Eigen::MatrixXd dense() const {
    Eigen::MatrixXd j = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(samples_), static_cast<Eigen::Index>(free_));
    for (const WindowEntry& e : entries_) {
      const WindowColumn& column = columns_[e.column];
      for (std::size_t i = 0; i < column.values.size(); ++i) {
        j(static_cast<Eigen::Index>(column.start + i), static_cast<Eigen::Index>(e.free)) +=
            column.values[i] * e.coefficient;
      }
    }
    return j;
  }

  // Stored doubles: the windows and the entries.
  std::size_t storage_elements() const {
    std::size_t total = entries_.size();
    for (const WindowColumn& column : columns_) total += column.values.size();
    return total;
  }

 private:
  static bool all_finite(std::span<const double> values) {
    for (const double value : values) {
      if (!std::isfinite(value)) return false;
    }
    return true;
  }

  double column_dot(std::size_t p, std::span<const double> v) const {
    // Negative zero is the start that changes no sum, not even the sign of a zero one; an empty
    // window returns -0.
    double sum = -0.0;
    for (std::size_t i = 0; i < columns_[p].values.size(); ++i) sum += columns_[p].values[i] * v[columns_[p].start + i];
    return sum;
  }

  double weighted_overlap(std::size_t p, std::size_t q, std::span<const double> weights) const {
    const WindowColumn& a = columns_[p];
    const WindowColumn& b = columns_[q];
    // Only shared samples contribute: windows [2, 5) and [4, 8) meet at sample 4 alone. For
    // disjoint windows first is not below end, and the loop does not run.
    const std::size_t first = std::max(a.start, b.start);
    const std::size_t end = std::min(a.start + a.values.size(), b.start + b.values.size());
    double sum = -0.0;
    for (std::size_t k = first; k < end; ++k) {
      sum += weights[k] * b.values[k - b.start] * a.values[k - a.start] * weights[k];
    }
    return sum;
  }

  std::size_t samples_;
  std::size_t free_;
  std::vector<WindowColumn> columns_;
  std::vector<WindowEntry> entries_;
};

// Breaks the build here, rather than inside a solver template, if the class stops satisfying the
// concept.
static_assert(PawleyJacobianOperator<WindowJacobian>);

}  // namespace velkarinth::workflows::testing
