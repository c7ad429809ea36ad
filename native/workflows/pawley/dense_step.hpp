// DenseStep: the damped Gauss-Newton model ½‖D·z + r‖² + ½μ‖z‖² of a step
// held as ½‖R·z - q‖², R and q from a Householder QR of the augmented design
// [D; √μ·I] with right-hand side [-r; 0]: the reference of BandedStep, the
// same model from a factorisation that keeps the intensities' band, which
// the solver takes on the dense design.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/step_model.hpp"
#include "workflows/pawley/tangent.hpp"

namespace velkarinth::workflows {

struct DenseFactor {
  Eigen::MatrixXd r_factor;  // n × n, upper triangular (zeros below)
  std::vector<double> qtb;   // the first n entries of Qᵀ[-r; 0]
};

// The QR of the (m + n) × n matrix whose first m rows are `design` (m
// samples × n free variables) and whose last n rows are √damping times the
// identity.
DenseFactor factor_dense_step(const Eigen::MatrixXd& design, std::span<const double> residual, double damping);

// An orthonormal basis (coupled × (coupled − rank) columns) of the
// directions of a face's coupled columns that keep its coupled rows at their
// values: modified Gram-Schmidt over the unit vectors of the coupled columns
// against the normals and the directions already accepted. Nothing when it
// falls short of that many directions.
std::optional<Eigen::MatrixXd> coupled_face_basis(const FaceAnalysis& analysis);

// Borrows R and q, which must outlive it.
class DenseStep {
 public:
  DenseStep(const Eigen::MatrixXd& r_factor, std::span<const double> qtb) : r_factor_(&r_factor), qtb_(qtb) {}

  std::size_t dimension() const { return qtb_.size(); }

  // Rᵀ(R·z - q); never fails.
  StepVector gradient(std::span<const double> z) const;
  // The minimiser of ½‖R·z - q‖² on the face: without rows R⁻¹q by back
  // substitution; otherwise the face point plus the least-squares solution
  // over an orthonormal basis of the face directions (the free coordinates,
  // and a modified Gram-Schmidt basis orthogonal to the normals of the
  // coupled rows). An exactly zero pivot of a triangular solve, or a face
  // that cannot be decomposed, is Numerical.
  StepVector candidate(const InequalitySystem& face) const;

 private:
  const Eigen::MatrixXd* r_factor_;
  std::span<const double> qtb_;
};

}  // namespace velkarinth::workflows
