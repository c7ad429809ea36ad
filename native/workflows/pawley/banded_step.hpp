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

// Borrows the factor, which must outlive it. One step's passes ask for the
// minimisers of faces that differ in a bound or two: the model keeps the
// last face's restricted triangle with snapshots of its rotation taken as it
// went, and a face that agrees with the last one (the same free columns, the
// same face point bit for bit and the same coupled basis) on every column
// the rows before a snapshot reach resumes the rotation from that snapshot.
// The rows before it would be rotated exactly as before, so the candidate is
// the one a rebuild gives, bit for bit.
class BandedStep {
 public:
  explicit BandedStep(const BandedFactor& factor);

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
  StepVector candidate(const InequalitySystem& face);
  // The rows of R rotated into the faces' triangles so far.
  std::size_t rotated_rows() const { return rotated_rows_; }

 private:
  // The restricted triangle's state before row `row` of R.
  struct Snapshot {
    std::size_t row;
    EnvelopeTriangle::Tail state;
  };

  // The first row of R to rotate for a face with these directions and this
  // point (in position order), keeping the snapshots up to it; 0 when
  // nothing of the last face can be kept (no last face, or another coupled
  // basis).
  std::size_t resume_row(const std::vector<std::size_t>& column, const std::vector<double>& point, bool same_basis);

  const BandedFactor* factor_;
  // Per row r of R (and r = n): the end of the banded positions the rows
  // before r reach.
  std::vector<std::size_t> reach_;
  std::size_t snapshot_interval_;

  // The last face that was rotated.
  bool held_ = false;
  std::vector<std::size_t> column_;  // position → direction, or none
  std::vector<double> point_;        // the face point in position order
  std::vector<std::size_t> coupled_;
  Eigen::MatrixXd basis_;
  std::vector<std::vector<double>> coupled_columns_;  // R·P·(basis column)
  std::vector<double> misfit_;                        // q − R·P·(face point)
  EnvelopeTriangle restricted_;
  std::vector<Snapshot> snapshots_;  // ascending rows
  std::size_t rotated_rows_ = 0;
};

}  // namespace velkarinth::workflows
