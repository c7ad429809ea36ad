// BandedStep: the damped Gauss-Newton model ½‖D·z + r‖² + ½μ‖z‖² of a step
// held as ½‖R·P·z − q‖², the same model DenseStep holds, with R and q from a
// row-wise QR (Givens rotations) of the augmented design [D; √μ·I] and
// right-hand side [−r; 0] in a column order P that keeps R sparse: the
// columns whose non-zero samples span at most an eighth of the grid (a
// Pawley intensity column covers one peak's window) first, in order of the
// end and then the start of that span, the others after them. The rows of a
// peak-ordered design then touch a few neighbouring intensity columns, and R
// keeps the band of the intensities' normal matrix: factoring costs about
// samples × window × (window + dense columns) and each face's minimiser
// about (free variables) × band² instead of the dense QR's cubes.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <span>
#include <vector>

#include "workflows/pawley/envelope_triangle.hpp"
#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/step_model.hpp"

namespace velkarinth::workflows {

struct BandedFactor {
  EnvelopeTriangle triangle;          // R (in the order P) and q
  std::vector<std::size_t> order;     // position → free variable
  std::vector<std::size_t> position;  // free variable → position
};

// The factor of the (m + n) × n matrix whose first m rows are `design` (m
// samples × n free variables, rows with a right-hand side of −residual) and
// whose last n rows are √damping times the identity.
BandedFactor factor_banded_step(const Eigen::MatrixXd& design, std::span<const double> residual, double damping);

// R·P as a dense free × free matrix in the free variables' order: RᵀR is
// the factored matrix's Gram matrix, so the two share their singular values
// and right singular vectors.
Eigen::MatrixXd dense_triangle(const BandedFactor& factor);

// Borrows the factor, which must outlive it.
class BandedStep {
 public:
  explicit BandedStep(const BandedFactor& factor) : factor_(&factor) {}

  std::size_t dimension() const { return factor_->order.size(); }

  // (RP)ᵀ(RP·z − q); never fails.
  StepVector gradient(std::span<const double> z) const;
  // The minimiser of ½‖RP·z − q‖² on the face: without rows by back
  // substitution; otherwise the face point plus the least-squares solution
  // over the face directions of DenseStep (the free coordinates and the
  // coupled columns' basis), the rows of R restricted to those directions
  // rotated into a triangle of their own. A row of that triangle missing or
  // with an exactly zero pivot, or a face that cannot be decomposed, is
  // Numerical.
  StepVector candidate(const InequalitySystem& face) const;

 private:
  const BandedFactor* factor_;
};

}  // namespace velkarinth::workflows
