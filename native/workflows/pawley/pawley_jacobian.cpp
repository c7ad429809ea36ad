/*
 * Applies a Jacobian stored as windowed parameter columns times a sparse coefficient list, and
 * builds the full matrix only in materialize. create checks counts, windows and finiteness once,
 * and the other methods index the storage relying on that. jvp goes through the coefficients first
 * and the columns second, and vjp takes the same two stages in reverse. column_norms and
 * gram_blocks first regroup the coefficients by free variable. Results of jvp, vjp and
 * column_norms pass through finite, so an overflow becomes an error instead of an infinite value.
 */
#include "workflows/pawley/pawley_jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace velkarinth::workflows {

namespace {

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

PawleyError invalid_storage() { return PawleyError("invalid Pawley derivative storage"); }
PawleyError nonfinite_product() { return PawleyError("nonfinite Pawley derivative product"); }

// Σ w[k]·b[k]·a[k]·w[k] over the samples both windows cover, from -0.
double weighted_overlap(const PawleyColumn& a, const PawleyColumn& b, std::span<const double> weights) {
  // A window starting at 2 with 4 values and one starting at 4 with 5 values share samples 4 and
  // 5. Disjoint windows give first >= end, and the loop does not run.
  const std::size_t first = std::max(a.start, b.start);
  const std::size_t end = std::min(a.start + a.values.size(), b.start + b.values.size());
  // -0 is the exact neutral element of addition: -0 + x keeps x unchanged, even when x is itself
  // -0.
  double sum = -0.0;
  for (std::size_t k = first; k < end; ++k) {
    sum += weights[k] * b.values[k - b.start] * a.values[k - a.start] * weights[k];
  }
  return sum;
}

}  // namespace

std::vector<PawleyColumn> PawleyColumn::from_elem(std::size_t count) { return std::vector<PawleyColumn>(count); }

void PawleyColumn::add_global(PawleyColumn& column, double value, std::size_t sample, std::size_t n) {
  if (column.values.empty()) column.values.assign(n, 0.0);
  // The sample indexes the values directly, without subtracting start, so the column must begin at
  // sample 0.
  column.values[sample] += value;
}

std::expected<std::vector<double>, PawleyError> finite(std::vector<double> values) {
  if (!all_finite(values)) return std::unexpected(nonfinite_product());
  return values;
}

std::expected<PawleyJacobian, PawleyError> PawleyJacobian::create(std::size_t sample_count, std::size_t free_count,
                                                                  std::vector<PawleyColumn> columns,
                                                                  std::span<const double> coefficients) try {
  std::size_t dense_count = 0;
  // A wrapped product could match the coefficient count by accident, so overflow is ruled out
  // before the sizes are compared.
  if (__builtin_mul_overflow(columns.size(), free_count, &dense_count)) {
    return std::unexpected(PawleyError("size overflow"));
  }
  if (coefficients.size() != dense_count) return std::unexpected(invalid_storage());
  for (const PawleyColumn& column : columns) {
    std::size_t end = 0;
    // Without the overflow test, a start near the largest size_t could wrap to a small end and
    // pass. A window may end exactly at sample_count, and a column without values still needs a
    // start no greater than that.
    if (__builtin_add_overflow(column.start, column.values.size(), &end) || end > sample_count ||
        !all_finite(column.values)) {
      return std::unexpected(invalid_storage());
    }
  }
  if (!all_finite(coefficients)) return std::unexpected(invalid_storage());
  std::vector<PawleyJacobianEntry> entries;
  for (std::size_t k = 0; k < coefficients.size(); ++k) {
    // The flat index is split back into parameter and free variable: with free_count 3, k = 7
    // gives parameter 2 and free variable 1. With free_count 0 the count check has already forced
    // an empty list, so the division is never reached.
    if (coefficients[k] != 0.0) entries.push_back({k / free_count, k % free_count, coefficients[k]});
  }
  return PawleyJacobian(sample_count, free_count, std::move(columns), std::move(entries));
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::expected<std::vector<double>, PawleyError> PawleyJacobian::jvp(std::span<const double> tangent) const try {
  if (tangent.size() != free_count_ || !all_finite(tangent)) {
    return std::unexpected(PawleyError("Pawley JVP requires a finite free-coordinate vector"));
  }
  // First stage: the coefficients turn the tangent into one weight per parameter column, so each
  // column is then added at most once however many free variables feed it.
  std::vector<double> weights(columns_.size(), 0.0);
  for (const PawleyJacobianEntry& entry : entries_) weights[entry.column] += entry.coefficient * tangent[entry.free];
  std::vector<double> y(sample_count_, 0.0);
  for (std::size_t p = 0; p < columns_.size(); ++p) {
    const double w = weights[p];
    // Skipping loses nothing, because create admits only finite column values and zero times a
    // finite value adds nothing.
    if (w == 0.0) continue;
    const PawleyColumn& column = columns_[p];
    double* out = y.data() + column.start;
    for (std::size_t i = 0; i < column.values.size(); ++i) out[i] += column.values[i] * w;
  }
  return finite(std::move(y));
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::expected<std::vector<double>, PawleyError> PawleyJacobian::vjp(std::span<const double> weights) const try {
  if (weights.size() != sample_count_ || !all_finite(weights)) {
    return std::unexpected(PawleyError("Pawley VJP requires a finite sample vector"));
  }
  // Each column's dot product over its window is taken once and then shared by all the free
  // variables that use that parameter.
  std::vector<double> dots(columns_.size());
  for (std::size_t p = 0; p < columns_.size(); ++p) {
    const PawleyColumn& column = columns_[p];
    const double* v = weights.data() + column.start;
    double sum = -0.0;
    for (std::size_t i = 0; i < column.values.size(); ++i) sum += column.values[i] * v[i];
    dots[p] = sum;
  }
  std::vector<double> g(free_count_, 0.0);
  for (const PawleyJacobianEntry& entry : entries_) g[entry.free] += entry.coefficient * dots[entry.column];
  return finite(std::move(g));
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::expected<std::vector<double>, PawleyError> PawleyJacobian::column_norms(
    std::span<const double> row_weights) const try {
  if (row_weights.size() != sample_count_ ||
      !std::all_of(row_weights.begin(), row_weights.end(),
                   [](double w) { return std::isfinite(w) && w >= 0.0; })) {
    return std::unexpected(PawleyError("invalid Pawley row weights"));
  }
  std::vector<std::vector<const PawleyJacobianEntry*>> by_free(free_count_);
  for (const PawleyJacobianEntry& entry : entries_) by_free[entry.free].push_back(&entry);
  // Column f is formed over the samples its parameter columns reach only;
  // the zeros outside would add nothing to the norm.
  std::vector<double> column(sample_count_, 0.0);
  std::vector<double> norms(free_count_, 0.0);
  for (std::size_t f = 0; f < free_count_; ++f) {
    // Starts as an inverted range, so a free variable without entries skips the summing loop and
    // gets norm 0.
    std::size_t first = sample_count_;
    std::size_t end = 0;
    for (const PawleyJacobianEntry* entry : by_free[f]) {
      const PawleyColumn& c = columns_[entry->column];
      if (c.values.empty()) continue;
      // Contributions are added before squaring because windows can overlap and cancel: 3 and -3
      // at one sample give 0, while squaring them separately would give 18.
      for (std::size_t i = 0; i < c.values.size(); ++i) column[c.start + i] += entry->coefficient * c.values[i];
      first = std::min(first, c.start);
      end = std::max(end, c.start + c.values.size());
    }
    double sum = 0.0;
    for (std::size_t k = first; k < end; ++k) {
      const double value = column[k] * row_weights[k];
      sum += value * value;
      // The buffer is shared by all free variables and must be zero again before the next one.
      // Clearing from first to end is enough, since nothing outside that range was written.
      column[k] = 0.0;
    }
    norms[f] = std::sqrt(sum);
  }
  return finite(std::move(norms));
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

// Needs one row weight per sample and one non-zero scale per free variable, as the arguments are
// used without checks. Unlike the other products it reports no error value, and a failed
// allocation leaves as an exception.
std::vector<GramBlock> PawleyJacobian::gram_blocks(std::span<const double> row_weights, std::span<const double> scales,
                                                   std::span<const std::size_t> frozen,
                                                   std::size_t block_size) const {
  std::vector<std::vector<std::pair<std::size_t, double>>> by_free(free_count_);
  for (const PawleyJacobianEntry& entry : entries_) by_free[entry.free].push_back({entry.column, entry.coefficient});
  const auto is_frozen = [&](std::size_t f) { return std::find(frozen.begin(), frozen.end(), f) != frozen.end(); };
  std::vector<GramBlock> blocks;
  // With a block size of zero the loop below would never advance.
  if (block_size == 0) return blocks;
  for (std::size_t start = 0; start < free_count_; start += block_size) {
    // With 10 free variables and a block size of 4 the blocks start at 0, 4 and 8, and the last
    // holds 2 variables.
    const std::size_t size = std::min(block_size, free_count_ - start);
    const auto m = static_cast<Eigen::Index>(size);
    GramBlock block{start, Eigen::MatrixXd::Zero(m, m)};
    std::vector<char> held(size);
    // The frozen list is searched linearly, so the answer is stored once per variable instead of
    // being looked up for each pair.
    for (std::size_t i = 0; i < size; ++i) held[i] = is_frozen(start + i) ? 1 : 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (held[i]) continue;
      // Only the lower triangle is computed. Each value is written to both halves, which makes the
      // block exactly symmetric.
      for (std::size_t j = 0; j <= i; ++j) {
        if (held[j]) continue;
        double g = 0.0;
        // Expands the element over all pairs of parameter columns that feed the two free
        // variables; pairs with disjoint windows contribute nothing.
        for (const auto& [p, cp] : by_free[start + i]) {
          for (const auto& [q, cq] : by_free[start + j]) {
            g += cq * cp * weighted_overlap(columns_[p], columns_[q], row_weights);
          }
        }
        const double value = g / (scales[start + i] * scales[start + j]);
        block.matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = value;
        block.matrix(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = value;
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::expected<Eigen::MatrixXd, PawleyError> PawleyJacobian::materialize(std::size_t max_elements) const try {
  std::size_t elements = 0;
  // Tested before allocating, so an oversized request costs no memory.
  if (__builtin_mul_overflow(sample_count_, free_count_, &elements) || elements > max_elements) {
    return std::unexpected(PawleyError("Pawley dense Jacobian element limit exceeded"));
  }
  Eigen::MatrixXd dense =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(sample_count_), static_cast<Eigen::Index>(free_count_));
  for (const PawleyJacobianEntry& entry : entries_) {
    const PawleyColumn& column = columns_[entry.column];
    // Eigen's MatrixXd is column-major by default, so a column's samples are contiguous and the
    // window offset is plain pointer arithmetic. Values are added, since several parameters may
    // feed one free variable.
    double* out = dense.col(static_cast<Eigen::Index>(entry.free)).data() + column.start;
    for (std::size_t i = 0; i < column.values.size(); ++i) out[i] += column.values[i] * entry.coefficient;
  }
  return dense;
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::size_t PawleyJacobian::storage_elements() const {
  // An entry counts as one element for its coefficient; its two indices are not counted.
  std::size_t total = entries_.size();
  for (const PawleyColumn& column : columns_) total += column.values.size();
  return total;
}

}  // namespace velkarinth::workflows
