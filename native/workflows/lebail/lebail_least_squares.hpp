// The linear algebra of CW Le Bail refinement: the weighted Jacobian of the
// free parameters kept as windowed columns, its normal matrix formed only
// over overlapping windows, LU solves that report an exactly zero pivot,
// least squares through an SVD with an absolute cut, and the numerical rank.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "execution/execution_policy.hpp"
#include "model/pattern_record.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// Column f of A = W·J·D: at every grid point of its window
// (Σ_j J_j[i]·D(j, f), j in set order) × row_weights[i] where included[i],
// else 0. `derivative` is the transform's parameters × free matrix; a
// column that no parameter reaches is empty. InconsistentState when the
// shapes disagree.
std::expected<std::vector<JacobianColumn>, LeBailError> weighted_free_columns(
    std::span<const JacobianColumn> columns, const RowMajorMatrix& derivative, std::span<const double> row_weights,
    std::span<const std::uint8_t> included);

struct NormalEquations {
  Eigen::MatrixXd matrix;    // AᵀA
  Eigen::VectorXd gradient;  // Aᵀb
};

// AᵀA and Aᵀb (b one value per grid point, zeros off the mask), each entry a
// sum over the grid points both windows cover, in grid order; from 64 columns
// on, the rows of the matrix are tasks of `context`, each entry summed by one
// task, so the result does not depend on the worker count.
NormalEquations normal_equations(std::span<const JacobianColumn> design, std::span<const double> rhs,
                                 const execution::ExecutionContext& context, std::size_t minimum_parallel_tasks);

// The rows of a fit: the mask (all points without one) and the weight
// 1/σ_i when `use_uncertainty` is set and the pattern has σ, else 1.
struct FitRows {
  std::vector<std::uint8_t> included;
  std::vector<double> weights;
  bool weighted = false;  // by the pattern's σ
};
FitRows fit_rows(const model::PatternRecord& pattern, bool use_uncertainty);

// The normal equations of the free parameters of `transform` at
// `calculation` (of `phases`, `background` and this wavelength): A = W·J·D
// over the included points, b = W·(observed − calculated).
std::expected<NormalEquations, LeBailError> profile_normal_equations(const model::PatternRecord& pattern,
                                                                     const LeBailCalculation& calculation,
                                                                     const std::vector<LeBailPhase>& phases,
                                                                     double wavelength_angstrom,
                                                                     const BackgroundModel* background,
                                                                     const ConstraintTransform& transform,
                                                                     const LeBailOptions& options);

// The LU solve with partial pivoting of a·x = b, or nothing when a pivot is
// exactly zero (or NaN) or the solution is not finite.
std::optional<Eigen::MatrixXd> lu_solve(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

// x = V·S⁺·Uᵀ·b, singular values up to `cut` (absolute) counting as zero;
// nothing when x is not finite.
std::optional<Eigen::VectorXd> svd_least_squares(const Eigen::MatrixXd& a, const Eigen::VectorXd& b, double cut);

// The count of singular values above max(rows, columns)·ε·s_max, ε the
// double-precision machine epsilon and s_max the largest singular value
// (NaN ignored); 0 for a matrix without singular values.
std::uint64_t matrix_rank(const Eigen::MatrixXd& matrix);

}  // namespace velkarinth::workflows
