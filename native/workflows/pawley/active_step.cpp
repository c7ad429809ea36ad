/*
 * Maintains the inequality rows, each of the form a·z ≥ value, that a point is currently held on,
 * and moves the point while keeping it feasible. clip and move_towards put rows into the set,
 * release takes one out, and finish makes the last feasibility correction. The ordered list
 * active_ and the flags in is_active_ describe the same set and must change together. face lists
 * the rows in the order of active_, and release relies on multipliers given in that same order.
 */
#include "workflows/pawley/active_step.hpp"

#include <algorithm>
#include <cmath>

#include "workflows/pawley/identity_step.hpp"
#include "workflows/pawley/tangent.hpp"
#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {

// Only a pointer to the system is kept, so the system must outlive this object. Row norms are
// computed once because the feasibility tests need them repeatedly.
ActiveSet::ActiveSet(const InequalitySystem& system) : system_(&system), is_active_(system.rows(), 0) {
  row_norms_.reserve(system.rows());
  for (std::size_t i = 0; i < system.rows(); ++i) row_norms_.push_back(system.norm(i));
}

void ActiveSet::set_active(std::vector<std::size_t> rows) {
  // Old flags are cleared before the new ones are set, so a row present in both lists ends up
  // flagged.
  for (const std::size_t row : active_) is_active_[row] = 0;
  active_ = std::move(rows);
  for (const std::size_t row : active_) is_active_[row] = 1;
}

InequalitySystem ActiveSet::face() const {
  InequalitySystem face(system_->columns());
  for (const std::size_t row : active_) face.add_row_of(*system_, row);
  return face;
}

bool ActiveSet::satisfies(std::size_t row, std::span<const double> point, double point_norm) const {
  const double value = system_->value(row);
  // The slack grows with the sizes of the row, the point and the value, so rounding in the dot
  // product does not count as a violation. A NaN product fails the comparison and counts as
  // unsatisfied.
  return system_->dot(row, point) >= value - kFeasibilityFactor * (row_norms_[row] * point_norm + std::abs(value));
}

bool ActiveSet::satisfies_all(std::span<const double> point) const {
  const double point_norm = step_norm(point);
  for (std::size_t i = 0; i < system_->rows(); ++i) {
    if (!satisfies(i, point, point_norm)) return false;
  }
  return true;
}

// A shortcut that activates several violated coordinate rows at once instead of one per step. On
// success it replaces the whole active set; on false, z and the set are unchanged.
bool ActiveSet::clip(std::span<const double> candidate, std::vector<double>& z) {
  std::vector<double> clipped(candidate.begin(), candidate.end());
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < system_->rows(); ++i) {
    const auto column = system_->coordinate_column(i);
    if (column && system_->dot(i, candidate) < system_->value(i)) {
      // Puts the coordinate on its boundary. For z ≤ 5 written as −z ≥ −5, a candidate of 7 gives
      // −7 < −5 and is clipped to −5 / −1 = 5.
      clipped[*column] = system_->value(i) / system_->coefficients(i)[0];
      rows.push_back(i);
    }
  }
  // A single violated coordinate row is left to the ratio test.
  if (rows.size() < 2) return false;

  std::vector<std::size_t> joined = rows;
  for (std::size_t i = 0; i < system_->rows(); ++i) {
    if (is_blocking_row(*system_, i, clipped, rows)) joined.push_back(i);
  }
  // When further rows block at the clipped point, the candidate is recomputed on the face of all
  // these rows together. If that fails, the plain clipped point is kept and the check below
  // decides.
  if (joined.size() > rows.size()) {
    InequalitySystem face(system_->columns());
    for (const std::size_t row : joined) face.add_row_of(*system_, row);
    auto projected = IdentityStep(std::vector<double>(candidate.begin(), candidate.end())).candidate(face);
    if (projected) {
      clipped = std::move(*projected);
      rows = std::move(joined);
    }
  }
  if (!satisfies_all(clipped)) return false;
  z = std::move(clipped);
  set_active(std::move(rows));
  return true;
}

// Solves Cᵀλ = gradient in the least-squares sense, with one λ for each row of the face.
// Non-finite input or a failed decomposition gives no result.
std::optional<std::vector<double>> ActiveSet::multipliers(const InequalitySystem& face,
                                                          std::span<const double> gradient) const {
  // Cᵀ is block diagonal over the columns: each column fixed by coordinate
  // rows alone is a block of its own, solved in closed form, and the
  // coupled rows form one block over the coupled columns.
  std::vector<double> lambda(face.rows(), 0.0);
  const FacePartition partition = partition_face(face);
  std::vector<double> column_sum_of_squares(face.columns(), 0.0);
  for (std::size_t i = 0; i < face.rows(); ++i) {
    const auto column = face.coordinate_column(i);
    if (!column || partition.is_coupled[*column]) continue;
    const double a = face.coefficients(i)[0];
    column_sum_of_squares[*column] += a * a;
  }
  for (std::size_t i = 0; i < face.rows(); ++i) {
    const auto column = face.coordinate_column(i);
    if (!column || partition.is_coupled[*column]) continue;
    const double sum_of_squares = column_sum_of_squares[*column];
    if (!std::isfinite(sum_of_squares) || !std::isfinite(gradient[*column])) return std::nullopt;
    // The one singular value of the column's rows is their norm.
    if (std::sqrt(sum_of_squares) > kMultiplierCut) {
      // Rows on the same column share its gradient in proportion to their coefficients.
      // Coefficients 1 and −2 with gradient 10 give 10/5 = 2 and −20/5 = −4, and 1·2 + (−2)·(−4) =
      // 10.
      lambda[i] = face.coefficients(i)[0] * gradient[*column] / sum_of_squares;
    }
  }
  if (partition.block_rows.empty()) return lambda;

  const Eigen::MatrixXd transposed = coupled_block(face, partition).transpose();
  Eigen::VectorXd target(static_cast<Eigen::Index>(partition.coupled.size()));
  for (std::size_t l = 0; l < partition.coupled.size(); ++l) {
    target[static_cast<Eigen::Index>(l)] = gradient[partition.coupled[l]];
  }
  if (!target.allFinite()) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(transposed, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd& sigma = svd.singularValues();
  // Singular values come in decreasing order, so counting can stop at the first one at or below
  // the cut. Dropping the rest avoids dividing by nearly zero when rows are dependent, and yields
  // the solution of smallest norm.
  Eigen::Index rank = 0;
  while (rank < sigma.size() && sigma[rank] > kMultiplierCut) ++rank;
  const Eigen::VectorXd block_lambda =
      svd.matrixV().leftCols(rank) *
      (svd.matrixU().leftCols(rank).transpose() * target).cwiseQuotient(sigma.head(rank));
  for (std::size_t r = 0; r < partition.block_rows.size(); ++r) {
    lambda[partition.block_rows[r]] = block_lambda[static_cast<Eigen::Index>(r)];
  }
  return lambda;
}

// Moves z towards the candidate as far as the inactive rows allow. Returns true when a row stopped
// the move and was activated, false when the full step was taken.
bool ActiveSet::move_towards(std::span<const double> candidate, std::vector<double>& z) {
  std::vector<double> direction(z.size());
  for (std::size_t j = 0; j < z.size(); ++j) direction[j] = candidate[j] - z[j];
  const double candidate_norm = step_norm(candidate);
  double fraction = 1.0;
  std::optional<std::size_t> blocking;
  for (std::size_t i = 0; i < system_->rows(); ++i) {
    if (is_active_[i]) continue;
    // A candidate that satisfies the row (a NaN excess does not) never
    // blocks, nor does a direction that does not decrease it.
    const double value = system_->value(i);
    const double excess = system_->dot(i, candidate) - value;
    if (excess >= -kFeasibilityFactor * (row_norms_[i] * candidate_norm + std::abs(value))) continue;
    const double slope = system_->dot(i, direction);
    if (!(slope < 0.0)) continue;
    // The fraction of the step at which the row is reached. With value 2, a product of 5 at z and
    // 1 at the candidate, the slope is −4 and tau is 3/4.
    double tau = (system_->dot(i, z) - system_->value(i)) / (-slope);
    // Rounding can leave z slightly beyond a row, making tau negative; it becomes 0, as does a
    // NaN, so z never moves backwards.
    if (!(tau > 0.0)) tau = 0.0;
    // The strict comparison lets the first of several tied rows win, so one call activates at most
    // one row.
    if (tau < fraction) {
      fraction = tau;
      blocking = i;
    }
  }
  for (std::size_t j = 0; j < z.size(); ++j) z[j] += fraction * direction[j];
  if (!blocking) return false;
  active_.push_back(*blocking);
  is_active_[*blocking] = 1;
  return true;
}

// Drops the row with the smallest multiplier below the threshold, the first one on a tie. Returns
// false when no row qualifies, leaving the set as it was.
bool ActiveSet::release(std::span<const double> multipliers) {
  std::optional<std::size_t> position;
  for (std::size_t p = 0; p < multipliers.size(); ++p) {
    if (multipliers[p] < kReleaseThreshold && (!position || multipliers[p] < multipliers[*position])) position = p;
  }
  if (!position) return false;
  is_active_[active_[*position]] = 0;
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(*position));
  return true;
}

// Coordinate rows that hold only within the tolerance are moved exactly onto their boundary. This
// can disturb rows coupling several coordinates, hence the second check; z may already have
// changed when that check returns false.
bool ActiveSet::finish(std::vector<double>& z) const {
  if (!satisfies_all(z)) return false;
  for (std::size_t i = 0; i < system_->rows(); ++i) {
    const auto column = system_->coordinate_column(i);
    if (column && system_->dot(i, z) < system_->value(i)) z[*column] = system_->value(i) / system_->coefficients(i)[0];
  }
  return satisfies_all(z);
}

}  // namespace velkarinth::workflows
