/*
 * Keeps an upper-triangular least-squares system current as rows arrive, so the rows themselves
 * need not be stored. An incoming row is rotated against the banded rows from its first column on,
 * and what remains of it then passes through the dense rows in rotate_dense. Banded entries sit in
 * one vector per row, while dense entries of both row kinds share one flat array indexed by row
 * times p. The present_ flags decide whether a row takes an incoming row whole or is rotated with
 * it, and solve needs them all set. A tail copied earlier lets restore rewind the lower rows and
 * change the banded count.
 */
#include "workflows/pawley/envelope_triangle.hpp"

#include <algorithm>
#include <cmath>

namespace velkarinth::workflows {

namespace {

// The rotation [c s; −s c] that takes (a, x) to (r, 0).
struct Givens {
  double c;
  double s;
  double r;
};

// Both callers skip x == 0, so r is not zero here and the divisions are defined. For a = 3, x = 4
// this gives r = 5, c = 0.6, s = 0.8, and c·x − s·a = 2.4 − 2.4 = 0.
Givens givens(double a, double x) {
  const double r = std::hypot(a, x);
  return {a / r, x / r, r};
}

// (u, v) ← (c·u + s·v, c·v − s·u) over the common entries.
void rotate(const Givens& g, double* u, double* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double a = u[i];
    const double b = v[i];
    u[i] = g.c * a + g.s * b;
    v[i] = g.c * b - g.s * a;
  }
}

}  // namespace

EnvelopeTriangle::EnvelopeTriangle(std::size_t banded, std::size_t dense)
    : banded_(banded), present_(banded + dense, 0), dense_values_((banded + dense) * dense, 0.0),
      rhs_(banded + dense, 0.0), dense_count_(dense) {}

// Each banded row shrinks back to its diagonal entry, so fill from earlier rotations is gone and
// the envelope starts again at width one. Dense row t has its diagonal at column t of flat row k +
// t.
void EnvelopeTriangle::set_diagonal(double value) {
  const std::size_t p = dense_count_;
  for (auto& row : banded_) row.assign(1, value);
  std::fill(dense_values_.begin(), dense_values_.end(), 0.0);
  for (std::size_t t = 0; t < p; ++t) dense_values_[(banded_.size() + t) * p + t] = value;
  std::fill(rhs_.begin(), rhs_.end(), 0.0);
  std::fill(present_.begin(), present_.end(), 1);
}

void EnvelopeTriangle::add_row(std::span<double> work, std::size_t first, std::size_t end, std::span<double> dense,
                               double rhs) {
  const std::size_t p = dense_count_;
  for (std::size_t j = first; j < end; ++j) {
    const double x = work[j];
    if (x == 0.0) continue;
    std::vector<double>& row = banded_[j];
    double* row_dense = dense_values_.data() + j * p;
    if (!present_[j]) {
      row.assign(work.begin() + static_cast<std::ptrdiff_t>(j), work.begin() + static_cast<std::ptrdiff_t>(end));
      // Clearing work here keeps it reusable: a later call may widen its range past its own end
      // and would otherwise read these values as part of its row.
      std::fill(work.begin() + static_cast<std::ptrdiff_t>(j), work.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
      std::copy(dense.begin(), dense.end(), row_dense);
      rhs_[j] = rhs;
      present_[j] = 1;
      return;
    }
    // The row takes on row j's fill, and row j the row's.
    if (row.size() < end - j) row.resize(end - j, 0.0);
    end = j + row.size();
    const Givens g = givens(row[0], x);
    // The leading pair is written directly rather than rotated, so work[j] is exactly zero and not
    // a rounding remainder.
    row[0] = g.r;
    work[j] = 0.0;
    rotate(g, row.data() + 1, work.data() + j + 1, row.size() - 1);
    rotate(g, row_dense, dense.data(), p);
    rotate(g, &rhs_[j], &rhs, 1);
  }
  rotate_dense(dense, rhs);
}

// Continues the elimination once the banded part is zero. Entries of the incoming row before t are
// already zero, having been skipped or rotated away, so copying from t on keeps the block
// triangular. A right-hand side left after the last column belongs to no row and is discarded.
void EnvelopeTriangle::rotate_dense(std::span<double> dense, double& rhs) {
  const std::size_t p = dense_count_;
  const std::size_t k = banded_.size();
  for (std::size_t t = 0; t < p; ++t) {
    const double x = dense[t];
    if (x == 0.0) continue;
    double* row = dense_values_.data() + (k + t) * p;
    if (!present_[k + t]) {
      std::copy(dense.begin() + static_cast<std::ptrdiff_t>(t), dense.end(), row + t);
      rhs_[k + t] = rhs;
      present_[k + t] = 1;
      return;
    }
    const Givens g = givens(row[t], x);
    row[t] = g.r;
    dense[t] = 0.0;
    rotate(g, row + t + 1, dense.data() + t + 1, p - t - 1);
    rotate(g, &rhs_[k + t], &rhs, 1);
  }
}

EnvelopeTriangle::Tail EnvelopeTriangle::tail(std::size_t from, std::size_t to) const {
  const std::size_t k = banded_.size();
  const std::size_t p = dense_count_;
  Tail tail;
  tail.from = from;
  tail.banded.assign(banded_.begin() + static_cast<std::ptrdiff_t>(from),
                     banded_.begin() + static_cast<std::ptrdiff_t>(to));
  // Appends the same row range to all three arrays, so the banded rows come first and the p dense
  // rows follow; restore splits them again at the banded count.
  const auto rows_of = [&](std::size_t first, std::size_t end) {
    tail.dense_values.insert(tail.dense_values.end(), dense_values_.begin() + static_cast<std::ptrdiff_t>(first * p),
                             dense_values_.begin() + static_cast<std::ptrdiff_t>(end * p));
    tail.rhs.insert(tail.rhs.end(), rhs_.begin() + static_cast<std::ptrdiff_t>(first),
                    rhs_.begin() + static_cast<std::ptrdiff_t>(end));
    tail.present.insert(tail.present.end(), present_.begin() + static_cast<std::ptrdiff_t>(first),
                        present_.begin() + static_cast<std::ptrdiff_t>(end));
  };
  rows_of(from, to);
  rows_of(k, k + p);
  return tail;
}

// Rows before tail.from are not in the tail, so they must still be as they were when it was taken.
// With p = 2, from = 2, two held rows and banded = 6, dense_values_ is built as 4 kept, 4 held, 4
// zero and 4 dense-row values, 16 in all, which is (6 + 2)·2.
void EnvelopeTriangle::restore(const Tail& tail, std::size_t banded) {
  const std::size_t p = dense_count_;
  const std::size_t from = tail.from;
  const std::size_t held = tail.banded.size();
  banded_.resize(banded);
  for (std::size_t j = from; j < banded; ++j) {
    if (j - from < held) {
      banded_[j] = tail.banded[j - from];
    } else {
      banded_[j].clear();
    }
  }
  dense_values_.resize(from * p);
  dense_values_.insert(dense_values_.end(), tail.dense_values.begin(),
                       tail.dense_values.begin() + static_cast<std::ptrdiff_t>(held * p));
  // Pads the missing banded rows with zeros, so that the dense rows land at flat row `banded`,
  // where every other method looks for them.
  dense_values_.resize(banded * p, 0.0);
  dense_values_.insert(dense_values_.end(), tail.dense_values.begin() + static_cast<std::ptrdiff_t>(held * p),
                       tail.dense_values.end());
  const auto splice = [&]<typename T>(std::vector<T>& target, const std::vector<T>& source) {
    target.resize(from);
    target.insert(target.end(), source.begin(), source.begin() + static_cast<std::ptrdiff_t>(held));
    target.resize(banded, T{});
    target.insert(target.end(), source.begin() + static_cast<std::ptrdiff_t>(held), source.end());
  };
  splice(rhs_, tail.rhs);
  splice(present_, tail.present);
}

double EnvelopeTriangle::row_product(std::size_t row, std::span<const double> x) const {
  if (!present_[row]) return 0.0;
  const std::size_t k = banded_.size();
  const std::size_t p = dense_count_;
  double sum = 0.0;
  if (row < k) {
    const std::vector<double>& values = banded_[row];
    for (std::size_t c = 0; c < values.size(); ++c) sum += values[c] * x[row + c];
  }
  const double* row_dense = dense_values_.data() + row * p;
  for (std::size_t t = 0; t < p; ++t) sum += row_dense[t] * x[k + t];
  return sum;
}

std::vector<double> EnvelopeTriangle::multiply(std::span<const double> x) const {
  std::vector<double> out(size(), 0.0);
  for (std::size_t j = 0; j < size(); ++j) out[j] = row_product(j, x);
  return out;
}

// R is stored by rows, so each row is scattered into the result scaled by its y entry, instead of
// gathering columns.
std::vector<double> EnvelopeTriangle::transpose_multiply(std::span<const double> y) const {
  const std::size_t k = banded_.size();
  const std::size_t p = dense_count_;
  std::vector<double> out(size(), 0.0);
  for (std::size_t j = 0; j < size(); ++j) {
    if (!present_[j]) continue;
    const double value = y[j];
    if (j < k) {
      const std::vector<double>& row = banded_[j];
      for (std::size_t c = 0; c < row.size(); ++c) out[j + c] += row[c] * value;
    }
    const double* row_dense = dense_values_.data() + j * p;
    for (std::size_t t = 0; t < p; ++t) out[k + t] += row_dense[t] * value;
  }
  return out;
}

// Dense unknowns are solved first because banded rows refer to them. With k = p = 1, R = [2 1; 0
// 4] and q = (4, 8), the dense unknown is 8/4 = 2 and the banded one (4 − 1·2)/2 = 1.
std::optional<std::vector<double>> EnvelopeTriangle::solve() const {
  const std::size_t k = banded_.size();
  const std::size_t p = dense_count_;
  std::vector<double> x(size(), 0.0);
  for (std::size_t t = p; t-- > 0;) {
    if (!present_[k + t]) return std::nullopt;
    const double* row = dense_values_.data() + (k + t) * p;
    double sum = rhs_[k + t];
    for (std::size_t u = t + 1; u < p; ++u) sum -= row[u] * x[k + u];
    if (row[t] == 0.0) return std::nullopt;
    x[k + t] = sum / row[t];
  }
  for (std::size_t j = k; j-- > 0;) {
    // A present banded row holds at least its diagonal entry, so this test must come before row[0]
    // is read.
    if (!present_[j]) return std::nullopt;
    const std::vector<double>& row = banded_[j];
    const double* row_dense = dense_values_.data() + j * p;
    double sum = rhs_[j];
    for (std::size_t c = 1; c < row.size(); ++c) sum -= row[c] * x[j + c];
    for (std::size_t t = 0; t < p; ++t) sum -= row_dense[t] * x[k + t];
    if (row[0] == 0.0) return std::nullopt;
    x[j] = sum / row[0];
  }
  return x;
}

}  // namespace velkarinth::workflows
