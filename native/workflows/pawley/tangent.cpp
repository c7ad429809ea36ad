/*
 * Turns a set of active rows into a point that fits them and a projector onto the directions that
 * leave them unchanged. tangent_space drives the work through analyse_face, which has
 * partition_face separate the columns tied together by general rows, solves those by SVD of the
 * matrix from coupled_block, and settles the remaining coordinate rows by division. The result is
 * packed into the simplest Tangent form that describes it, and Tangent::project then works from
 * that form without the rows.
 */
#include "workflows/pawley/tangent.hpp"

#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {

namespace {

// Needs orthonormal rows in normals. The second pass removes the normal part that rounding leaves
// after the first, which matters when v is nearly normal to the face. With the single normal
// (1/√2, 1/√2), v = (1, 0) becomes (0.5, -0.5).
Eigen::VectorXd remove_normal_components(const Eigen::MatrixXd& normals, const Eigen::VectorXd& v) {
  const Eigen::VectorXd once = v - normals.transpose() * (normals * v);
  return once - normals.transpose() * (normals * once);
}

}  // namespace

std::vector<double> Tangent::project(std::span<const double> v) const {
  if (std::holds_alternative<Whole>(form_)) return {v.begin(), v.end()};
  // Starting from zero is what holds the fixed coordinates still: the branches below write only
  // those that may move.
  std::vector<double> result(v.size(), 0.0);
  if (const auto* coordinates = std::get_if<Coordinates>(&form_)) {
    for (const std::size_t j : coordinates->indices) result[j] = v[j];
    return result;
  }
  const auto& normals = std::get<Normals>(form_);
  for (const std::size_t j : normals.free) result[j] = v[j];
  // Gathers the coupled entries into a short vector, so the cost depends on the coupled columns
  // and not on the length of v.
  Eigen::VectorXd coupled(static_cast<Eigen::Index>(normals.columns.size()));
  for (std::size_t l = 0; l < normals.columns.size(); ++l) coupled[static_cast<Eigen::Index>(l)] = v[normals.columns[l]];
  const Eigen::VectorXd projected = remove_normal_components(normals.normals, coupled);
  for (std::size_t l = 0; l < normals.columns.size(); ++l) {
    result[normals.columns[l]] = projected[static_cast<Eigen::Index>(l)];
  }
  return result;
}

// Takes two passes over the rows, because a coordinate row may come before the row that couples
// its column. With row 0 on column 2 alone and row 1 on columns 1 and 2, column 2 is known to be
// coupled only after row 1; the result is coupled = {1, 2}, coupled_position[2] = 1 and block_rows
// = {0, 1}.
FacePartition partition_face(const InequalitySystem& active) {
  const std::size_t n = active.columns();
  FacePartition partition;
  partition.is_coupled.assign(n, 0);
  partition.coupled_position.assign(n, 0);
  for (std::size_t i = 0; i < active.rows(); ++i) {
    if (active.coordinate_column(i)) continue;
    partition.coordinate_rows_only = false;
    for (const std::size_t j : active.indices(i)) partition.is_coupled[j] = 1;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!partition.is_coupled[j]) continue;
    // Uncoupled columns keep position 0, the same as the first coupled one, so check is_coupled
    // before using a position.
    partition.coupled_position[j] = partition.coupled.size();
    partition.coupled.push_back(j);
  }
  for (std::size_t i = 0; i < active.rows(); ++i) {
    const auto column = active.coordinate_column(i);
    if (!column || partition.is_coupled[*column]) partition.block_rows.push_back(i);
  }
  return partition;
}

Eigen::MatrixXd coupled_block(const InequalitySystem& active, const FacePartition& partition) {
  Eigen::MatrixXd block = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(partition.block_rows.size()),
                                                static_cast<Eigen::Index>(partition.coupled.size()));
  for (std::size_t r = 0; r < partition.block_rows.size(); ++r) {
    const std::size_t i = partition.block_rows[r];
    const auto indices = active.indices(i);
    const auto coefficients = active.coefficients(i);
    for (std::size_t e = 0; e < indices.size(); ++e) {
      // The lookup is valid because a general row marks its columns as coupled and a coordinate
      // row enters the block only on a coupled column. An index repeated within a row would keep
      // its last coefficient, not the sum.
      block(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(partition.coupled_position[indices[e]])) =
          coefficients[e];
    }
  }
  return block;
}

std::optional<FaceAnalysis> analyse_face(const InequalitySystem& active) {
  const std::size_t n = active.columns();
  FacePartition partition = partition_face(active);
  FaceAnalysis analysis;
  analysis.point.assign(n, 0.0);
  analysis.coordinate_rows_only = partition.coordinate_rows_only;

  // Coordinate rows outside the coupled columns fix their coordinate; a
  // later row of the same column overwrites an earlier one.
  std::vector<char> fixed(n, 0);
  for (std::size_t i = 0; i < active.rows(); ++i) {
    const auto column = active.coordinate_column(i);
    if (!column || partition.is_coupled[*column]) continue;
    // The row 2·z₃ = 1 sets point[3] to 0.5.
    analysis.point[*column] = active.value(i) / active.coefficients(i)[0];
    fixed[*column] = 1;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!partition.is_coupled[j] && !fixed[j]) analysis.free.push_back(j);
  }
  const auto columns = static_cast<Eigen::Index>(partition.coupled.size());
  analysis.normals.resize(0, columns);
  // Without coupled columns there is nothing to decompose, and normals stays 0 × 0.
  if (partition.coupled.empty()) {
    analysis.coupled = std::move(partition.coupled);
    return analysis;
  }

  // The minimum-norm least-squares solution of the block rows and the
  // normals of their row space, by a singular value decomposition.
  const Eigen::MatrixXd block = coupled_block(active, partition);
  Eigen::VectorXd values(block.rows());
  for (std::size_t r = 0; r < partition.block_rows.size(); ++r) {
    values[static_cast<Eigen::Index>(r)] = active.value(partition.block_rows[r]);
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(block, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd& sigma = svd.singularValues();
  // The cut scales with the largest singular value, so scaling the whole block does not change the
  // rank. For an all-zero block the cut is 0 and the strict comparison below gives rank 0.
  const double cut = sigma.size() > 0 ? kFaceSingularValueCut * sigma[0] : 0.0;
  Eigen::Index rank = 0;
  while (rank < sigma.size() && sigma[rank] > cut) ++rank;

  // Applies the pseudo-inverse V·Σ⁻¹·Uᵀ over the kept singular values only, so no division by a
  // negligible one occurs. The single row z₀ + z₁ = 1 has σ = √2 and gives the point (0.5, 0.5).
  const Eigen::VectorXd coefficients =
      (svd.matrixU().leftCols(rank).transpose() * values).cwiseQuotient(sigma.head(rank));
  const Eigen::VectorXd coupled_point = svd.matrixV().leftCols(rank) * coefficients;
  for (Eigen::Index l = 0; l < columns; ++l) {
    analysis.point[partition.coupled[static_cast<std::size_t>(l)]] = coupled_point[l];
  }
  analysis.normals = svd.matrixV().leftCols(rank).transpose();
  analysis.coupled = std::move(partition.coupled);
  return analysis;
}

std::optional<Face> tangent_space(const InequalitySystem& active) {
  auto analysis = analyse_face(active);
  if (!analysis) return std::nullopt;
  // One form chosen at run time (see the constructors of Tangent).
  Tangent::Form form;
  // Must be read before the moves below empty the analysis. Full rank means the normals span all
  // coupled columns, so none of those can move and the free list alone describes the tangent.
  const bool full_rank = analysis->normals.rows() == static_cast<Eigen::Index>(analysis->coupled.size());
  // Tested first because coordinate_rows_only also holds without rows.
  if (active.rows() == 0) {
    form = Tangent::Whole{};
  } else if (analysis->coordinate_rows_only || full_rank) {
    form = Tangent::Coordinates{std::move(analysis->free)};
  } else {
    form = Tangent::Normals{std::move(analysis->free), std::move(analysis->coupled), std::move(analysis->normals)};
  }
  return Face{std::move(analysis->point), Tangent(std::move(form))};
}

}  // namespace velkarinth::workflows
