#include "workflows/pawley/dense_step.hpp"

#include <cmath>
#include <optional>

#include "workflows/pawley/tangent.hpp"

namespace velkarinth::workflows {

namespace {

// A direction of the face is accepted from modified Gram-Schmidt only when
// its norm after the subtractions exceeds this.
constexpr double kBasisNormCut = 1e-10;
// Below this norm the direction is orthogonalised once more ("twice is
// enough").
constexpr double kReorthogonalizeBelow = 0.5;

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Solves U·x = b for the leading d × d upper triangle of `upper`, from the
// last row up; an exactly zero diagonal element (a NaN is not) fails.
std::optional<VectorXd> back_substitute(const MatrixXd& upper, const VectorXd& b, Index d) {
  VectorXd x(d);
  for (Index i = d - 1; i >= 0; --i) {
    double sum = b[i];
    for (Index j = i + 1; j < d; ++j) sum -= upper(i, j) * x[j];
    if (upper(i, i) == 0.0) return std::nullopt;
    x[i] = sum / upper(i, i);
  }
  return x;
}

VectorXd to_vector(std::span<const double> values) {
  return Eigen::Map<const VectorXd>(values.data(), static_cast<Index>(values.size()));
}

std::vector<double> to_std(const VectorXd& values) { return {values.data(), values.data() + values.size()}; }

}  // namespace

std::optional<MatrixXd> coupled_face_basis(const FaceAnalysis& analysis) {
  const auto& normals = analysis.normals;
  const auto coupled_count = static_cast<Index>(analysis.coupled.size());
  const Index wanted = coupled_count - normals.rows();
  MatrixXd basis(coupled_count, wanted);
  Index accepted = 0;
  const auto orthogonalize = [&](VectorXd& p) {
    for (Index v = 0; v < normals.rows(); ++v) p -= normals.row(v).dot(p) * normals.row(v).transpose();
    for (Index b = 0; b < accepted; ++b) p -= basis.col(b).dot(p) * basis.col(b);
  };
  for (Index k = 0; k < coupled_count && accepted < wanted; ++k) {
    VectorXd p = VectorXd::Unit(coupled_count, k);
    orthogonalize(p);
    double norm = p.norm();
    if (norm <= kBasisNormCut) continue;
    // What is left of a unit vector nearly inside the span carries the
    // rounding of the subtractions magnified by 1/norm, which a step along
    // it turns into a violation of the face: a second pass removes it.
    if (norm < kReorthogonalizeBelow) {
      orthogonalize(p);
      norm = p.norm();
    }
    basis.col(accepted++) = p / norm;
  }
  if (accepted < wanted) return std::nullopt;
  return basis;
}

DenseFactor factor_dense_step(const MatrixXd& design, std::span<const double> residual, double damping) {
  const Index m = design.rows();
  const Index n = design.cols();
  MatrixXd augmented = MatrixXd::Zero(m + n, n);
  augmented.topRows(m) = design;
  const double root = std::sqrt(damping);
  for (Index j = 0; j < n; ++j) augmented(m + j, j) = root;
  VectorXd rhs = VectorXd::Zero(m + n);
  for (Index i = 0; i < m; ++i) rhs[i] = -residual[static_cast<std::size_t>(i)];

  const Eigen::HouseholderQR<MatrixXd> qr(std::move(augmented));
  DenseFactor factor;
  factor.r_factor = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
  const VectorXd rotated = qr.householderQ().adjoint() * rhs;
  factor.qtb = to_std(rotated.head(n));
  return factor;
}

StepVector DenseStep::gradient(std::span<const double> z) const {
  const auto& r = r_factor_->triangularView<Eigen::Upper>();
  const VectorXd misfit = r * to_vector(z) - to_vector(qtb_);
  return to_std(r.transpose() * misfit);
}

StepVector DenseStep::candidate(const InequalitySystem& face) const {
  const MatrixXd& r = *r_factor_;
  const Index n = r.rows();
  if (face.rows() == 0) {
    auto solution = back_substitute(r, to_vector(qtb_), n);
    if (!solution) return std::unexpected(StepFailure::numerical());
    return to_std(*solution);
  }

  const auto analysis = analyse_face(face);
  if (!analysis) return std::unexpected(StepFailure::numerical());

  // The face directions: the unit vector of every coordinate that no row
  // touches, then the basis of the coupled columns' directions.
  const auto& free = analysis->free;
  const auto& coupled = analysis->coupled;
  const auto coupled_count = static_cast<Index>(coupled.size());
  const auto found = coupled_face_basis(*analysis);
  if (!found) return std::unexpected(StepFailure::numerical());
  const MatrixXd& basis = *found;
  const Index wanted = basis.cols();
  const auto free_count = static_cast<Index>(free.size());
  const Index directions = free_count + wanted;
  if (directions == 0) return analysis->point;

  // M = R·Z: the columns of R at the free coordinates, then R on the coupled
  // columns times their basis.
  MatrixXd m(n, directions);
  for (Index l = 0; l < free_count; ++l) m.col(l) = r.col(static_cast<Index>(free[static_cast<std::size_t>(l)]));
  if (wanted > 0) {
    MatrixXd coupled_columns(n, coupled_count);
    for (Index l = 0; l < coupled_count; ++l) {
      coupled_columns.col(l) = r.col(static_cast<Index>(coupled[static_cast<std::size_t>(l)]));
    }
    m.rightCols(wanted) = coupled_columns * basis;
  }

  const VectorXd misfit = to_vector(qtb_) - r.triangularView<Eigen::Upper>() * to_vector(analysis->point);
  const Eigen::HouseholderQR<MatrixXd> qr(std::move(m));
  const VectorXd rotated = qr.householderQ().adjoint() * misfit;
  const auto step = back_substitute(qr.matrixQR(), rotated.head(directions), directions);
  if (!step) return std::unexpected(StepFailure::numerical());

  std::vector<double> result = analysis->point;
  for (Index l = 0; l < free_count; ++l) result[free[static_cast<std::size_t>(l)]] += (*step)[l];
  if (wanted > 0) {
    const VectorXd coupled_step = basis * step->tail(wanted);
    for (Index l = 0; l < coupled_count; ++l) result[coupled[static_cast<std::size_t>(l)]] += coupled_step[l];
  }
  return result;
}

}  // namespace velkarinth::workflows
