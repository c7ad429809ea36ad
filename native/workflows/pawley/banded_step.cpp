/*
 * Rotates the samples of a design one by one into a sparse triangle R, then minimises that
 * triangle's model over the faces the active-set loop asks about. Positions (the column order of
 * R) and free variables are two numberings, linked by `order` and `position`, and each vector
 * crosses between them on its way in and out. For a face with rows, `candidate` numbers the
 * remaining directions, lets `resume_row` compare them with the last face, and rotates only the
 * rows of R from there on. The held face, its misfit, its coupled columns and its snapshots
 * therefore have to change together.
 */
#include "workflows/pawley/banded_step.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

#include "workflows/pawley/dense_step.hpp"
#include "workflows/pawley/tangent.hpp"
#include "workflows/pawley/triangle_spectrum.hpp"

namespace velkarinth::workflows {

namespace {

using Eigen::Index;

// A column is banded when its non-zero samples span at most this share of
// the samples.
constexpr std::size_t kBandedSpanDivisor = 8;
// Marks a position without a direction of its own, whether its coordinate is fixed or moves
// through the coupled basis.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// The fewest rows of R between two snapshots of a face's rotation.
constexpr std::size_t kMinimumSnapshotInterval = 16;

// Stricter than ==: 0.0 and -0.0 differ, while NaNs of equal bits match. The size test keeps the
// null data pointer of an empty matrix out of memcmp.
bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

}  // namespace

// Needs one residual per design row. The damping rows are never rotated in; they enter as the
// triangle's starting diagonal.
BandedFactor factor_banded_step(const Eigen::MatrixXd& design, std::span<const double> residual, double damping) {
  const auto m = static_cast<std::size_t>(design.rows());
  const auto n = static_cast<std::size_t>(design.cols());

  // Each column's span [lo, hi) of samples from its first to its last
  // non-zero entry (a NaN counts), empty at 0.
  std::vector<std::size_t> lo(n, 0);
  std::vector<std::size_t> hi(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    const double* column = design.data() + c * m;
    std::size_t first = 0;
    while (first < m && column[first] == 0.0) ++first;
    // An all-zero column keeps the empty span, so it counts as banded and sorts to the front.
    // Skipping it here also matters for the backward scan below, which stops only at a non-zero
    // entry.
    if (first == m) continue;
    std::size_t last = m;
    while (column[last - 1] == 0.0) --last;
    lo[c] = first;
    hi[c] = last;
  }
  BandedFactor factor{EnvelopeTriangle(0, 0), {}, std::vector<std::size_t>(n, 0)};
  std::vector<std::size_t>& order = factor.order;
  for (std::size_t c = 0; c < n; ++c) {
    // With m = 800 a span of 100 samples is banded (100·8 = 800), one of 101 is not (808).
    if ((hi[c] - lo[c]) * kBandedSpanDivisor <= m) order.push_back(c);
  }
  // The column index as last key makes the order total, so the unstable sort gives the same order
  // on each run.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return std::tie(hi[a], lo[a], a) < std::tie(hi[b], lo[b], b); });
  const std::size_t k = order.size();
  // The exact complement of the test above, so each column lands in `order` once and `position`
  // can be its inverse.
  for (std::size_t c = 0; c < n; ++c) {
    if ((hi[c] - lo[c]) * kBandedSpanDivisor > m) order.push_back(c);
  }
  for (std::size_t pos = 0; pos < n; ++pos) factor.position[order[pos]] = pos;
  const std::size_t p = n - k;

  // Each sample's range of banded positions.
  std::vector<std::size_t> first(m, k);
  // A sample no banded column covers keeps first = k and end = 0; the min in the add_row call
  // turns that into the empty range [0, 0).
  std::vector<std::size_t> end(m, 0);
  for (std::size_t pos = 0; pos < k; ++pos) {
    const std::size_t c = order[pos];
    for (std::size_t i = lo[c]; i < hi[c]; ++i) {
      first[i] = std::min(first[i], pos);
      end[i] = std::max(end[i], pos + 1);
    }
  }

  factor.triangle = EnvelopeTriangle(k, p);
  factor.triangle.set_diagonal(std::sqrt(damping));
  std::vector<double> work(k, 0.0);
  std::vector<double> dense(p, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto row = static_cast<Index>(i);
    // Only [first, end) is rewritten, and values of earlier samples stay outside it, so add_row
    // must be given exactly this range.
    for (std::size_t pos = first[i]; pos < end[i]; ++pos) work[pos] = design(row, static_cast<Index>(order[pos]));
    for (std::size_t t = 0; t < p; ++t) dense[t] = design(row, static_cast<Index>(order[k + t]));
    factor.triangle.add_row(work, std::min(first[i], end[i]), end[i], dense, -residual[i]);
  }
  return factor;
}

// RᵀR already contains the damping, so this is the gradient of the whole damped model. z is taken
// to position order for the products and the result is brought back.
StepVector BandedStep::gradient(std::span<const double> z) const {
  const EnvelopeTriangle& r = factor_->triangle;
  const std::size_t n = dimension();
  std::vector<double> x(n);
  for (std::size_t pos = 0; pos < n; ++pos) x[pos] = z[factor_->order[pos]];
  std::vector<double> misfit = r.multiply(x);
  for (std::size_t pos = 0; pos < n; ++pos) misfit[pos] -= r.rhs()[pos];
  const std::vector<double> product = r.transpose_multiply(misfit);
  std::vector<double> result(n);
  for (std::size_t pos = 0; pos < n; ++pos) result[factor_->order[pos]] = product[pos];
  return result;
}

BandedStep::BandedStep(const BandedFactor& factor) : factor_(&factor), restricted_(0, 0) {
  const EnvelopeTriangle& r = factor.triangle;
  const std::size_t n = factor.order.size();
  // A running maximum, since a later row can end earlier: banded rows of sizes 3, 1 and 4 end at
  // 3, 2 and 6 and give reach_ = 0, 3, 3, 6. Rows past the banded part add nothing.
  reach_.assign(n + 1, 0);
  std::size_t widest = 0;
  for (std::size_t row = 0; row < n; ++row) {
    const std::size_t end = row < r.banded() ? row + r.banded_row(row).size() : 0;
    reach_[row + 1] = std::max(reach_[row], end);
    if (row < r.banded()) widest = std::max(widest, r.banded_row(row).size());
  }
  // A snapshot holds about the band's rows, so one per band of rows keeps
  // their storage near R's own.
  snapshot_interval_ = std::max(kMinimumSnapshotInterval, widest);
}

// Looks for the first banded position that changed and drops the snapshots whose earlier rows
// reach beyond it. If position 40 is the first change, a snapshot at row 32 with reach 44 goes,
// and one at row 16 with reach 30 stays and is the restart.
std::size_t BandedStep::resume_row(const std::vector<std::size_t>& column, const std::vector<double>& point,
                                   bool same_basis) {
  if (!same_basis) return 0;
  const std::size_t n = dimension();
  const std::size_t k = factor_->triangle.banded();
  // Only the presence of a direction is compared, not its number: numbers after a change shift,
  // while those before the first change are equal anyway.
  const auto differs = [&](std::size_t pos) {
    return (column[pos] == kNone) != (column_[pos] == kNone) ||
           std::bit_cast<std::uint64_t>(point[pos]) != std::bit_cast<std::uint64_t>(point_[pos]);
  };
  // Every row of R carries the dense columns, so a change in one of them invalidates the rotation
  // from row 0.
  for (std::size_t pos = k; pos < n; ++pos) {
    if (differs(pos)) return 0;
  }
  std::size_t changed = 0;
  while (changed < k && !differs(changed)) ++changed;
  while (!snapshots_.empty() && reach_[snapshots_.back().row] > changed) snapshots_.pop_back();
  // Snapshots are never taken at row 0, so 0 can only mean a full rebuild.
  return snapshots_.empty() ? 0 : snapshots_.back().row;
}

// A face without rows, one that fails to decompose or one that is a single point returns before
// the held state is touched, so the next call can still resume from the older face.
StepVector BandedStep::candidate(const InequalitySystem& face) {
  const EnvelopeTriangle& r = factor_->triangle;
  const std::vector<std::size_t>& order = factor_->order;
  const std::vector<std::size_t>& position = factor_->position;
  const std::size_t n = dimension();
  const std::size_t k = r.banded();
  const std::size_t p = r.dense();
  if (face.rows() == 0) {
    const auto solution = r.solve();
    if (!solution) return std::unexpected(StepFailure::numerical());
    std::vector<double> result(n);
    for (std::size_t pos = 0; pos < n; ++pos) result[order[pos]] = (*solution)[pos];
    return result;
  }

  const auto analysis = analyse_face(face);
  if (!analysis) return std::unexpected(StepFailure::numerical());
  const auto found = coupled_face_basis(*analysis);
  if (!found) return std::unexpected(StepFailure::numerical());
  const Eigen::MatrixXd& basis = *found;
  const auto wanted = static_cast<std::size_t>(basis.cols());
  const std::vector<std::size_t>& free = analysis->free;
  const std::vector<std::size_t>& coupled = analysis->coupled;
  if (free.size() + wanted == 0) return analysis->point;

  // The directions' columns: the free coordinates at banded positions in
  // position order, those at dense positions, then the coupled basis.
  std::vector<std::size_t> column(n, kNone);
  for (const std::size_t j : free) column[position[j]] = 0;
  // For k = 3, n = 5 and free positions 0, 2 and 4, `column` becomes 0, none, 1, none, 2, with
  // banded_free = 2, dense_free = 1 and `before` = 0, 1, 1, 2.
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (column[pos] != kNone) column[pos] = next++;
  }
  std::size_t banded_free = 0;
  for (std::size_t pos = 0; pos < k; ++pos) banded_free += column[pos] != kNone ? 1 : 0;
  const std::size_t dense_free = free.size() - banded_free;

  // The banded directions before each banded position.
  std::vector<std::size_t> before(k + 1, 0);
  for (std::size_t pos = 0; pos < k; ++pos) before[pos + 1] = before[pos] + (column[pos] != kNone ? 1 : 0);
  std::vector<double> x(n, 0.0);
  for (std::size_t pos = 0; pos < n; ++pos) x[pos] = analysis->point[order[pos]];
  const bool same_basis = held_ && coupled == coupled_ && same_bits(basis, basis_);
  // Has to run before column_ and point_ are overwritten below, as it compares against them.
  const std::size_t start = resume_row(column, x, same_basis);

  // R·P·(basis column) per coupled direction, and the misfit q − R·P·z₀
  // (the rows before `start` have not changed).
  if (!same_basis) {
    // These products depend only on the coupled coordinates and their basis, so they outlive
    // changes of the free set and of the face point.
    coupled_columns_.clear();
    std::vector<double> direction(n, 0.0);
    for (std::size_t l = 0; l < wanted; ++l) {
      std::fill(direction.begin(), direction.end(), 0.0);
      for (std::size_t e = 0; e < coupled.size(); ++e) {
        direction[position[coupled[e]]] = basis(static_cast<Index>(e), static_cast<Index>(l));
      }
      coupled_columns_.push_back(r.multiply(direction));
    }
  }
  misfit_.resize(n);
  for (std::size_t row = start; row < n; ++row) misfit_[row] = r.rhs()[row] - r.row_product(row, x);

  // The rows of R over the directions, rotated into their own triangle from
  // the snapshot before `start` on.
  if (start == 0) {
    // The coupled directions join the dense columns because they may have entries in any row.
    restricted_ = EnvelopeTriangle(banded_free, dense_free + wanted);
    snapshots_.clear();
  } else {
    // The current count is passed because the snapshot may stem from a face with another number of
    // banded directions.
    restricted_.restore(snapshots_.back().state, banded_free);
  }
  held_ = true;
  column_ = column;
  point_ = std::move(x);
  coupled_ = coupled;
  basis_ = basis;
  EnvelopeTriangle& restricted = restricted_;
  std::vector<double> work(banded_free, 0.0);
  std::vector<double> dense(dense_free + wanted, 0.0);
  for (std::size_t row = start; row < n; ++row) {
    // At `start` itself the snapshot is already held, or nothing has been rotated yet.
    if (row % snapshot_interval_ == 0 && row > start) {
      // Rows of R from `row` on have no banded entry before position `row`, so the triangle's rows
      // above before[row] are final; those from before[reach_[row]] on are still untouched by
      // banded entries. Only the stretch between needs saving: with row 16, reach 20 and only
      // position 5 fixed, that is 15 to 19.
      snapshots_.push_back({row, restricted.tail(before[std::min(row, k)], before[std::min(reach_[row], k)])});
    }
    std::size_t first = banded_free;
    std::size_t end = 0;
    if (row < k) {
      const std::span<const double> values = r.banded_row(row);
      for (std::size_t c = 0; c < values.size(); ++c) {
        const std::size_t target = column[row + c];
        // A fixed coordinate acts through misfit_ and a coupled one also through coupled_columns_.
        // The targets that remain are consecutive, so work[first, end) is fully rewritten.
        if (target == kNone) continue;
        work[target] = values[c];
        first = std::min(first, target);
        end = target + 1;
      }
    }
    const std::span<const double> values = r.dense_row(row);
    for (std::size_t t = 0; t < p; ++t) {
      const std::size_t target = column[k + t];
      if (target != kNone) dense[target - banded_free] = values[t];
    }
    for (std::size_t l = 0; l < wanted; ++l) dense[dense_free + l] = coupled_columns_[l][row];
    restricted.add_row(work, std::min(first, end), end, dense, misfit_[row]);
  }
  rotated_rows_ += n - start;
  const auto step = restricted.solve();
  if (!step) return std::unexpected(StepFailure::numerical());

  std::vector<double> result = analysis->point;
  for (const std::size_t j : free) result[j] += (*step)[column[position[j]]];
  if (wanted > 0) {
    Eigen::VectorXd tail(static_cast<Index>(wanted));
    // The solution lists the free directions first, banded then dense, and the coupled basis
    // coefficients after them.
    for (std::size_t l = 0; l < wanted; ++l) tail[static_cast<Index>(l)] = (*step)[free.size() + l];
    const Eigen::VectorXd coupled_step = basis * tail;
    for (std::size_t e = 0; e < coupled.size(); ++e) result[coupled[e]] += coupled_step[static_cast<Index>(e)];
  }
  return result;
}

}  // namespace velkarinth::workflows
