// What the Pawley solver asks of the product-form Jacobian J of a Pawley
// evaluation (samples × free variables): J·x, Jᵀ·v, the weighted column
// norms and the diagonal Gram blocks of the weighted, column-scaled design.
// Every evaluation kind offers it, so J is never materialised on the
// matrix-free path.
#pragma once

#include <Eigen/Dense>

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "workflows/pawley/pawley_error.hpp"

namespace velkarinth::workflows {

// One diagonal block of S⁻¹JᵀW²JS⁻¹: `matrix` (symmetric, m × m) covers the
// free variables start … start + m - 1.
struct GramBlock {
  std::size_t start = 0;
  Eigen::MatrixXd matrix;
};

// sample_count(), free_count(): the shape of J.
// jvp(x): J·x for x of free_count() finite entries, or "Pawley JVP requires
//   a finite free-coordinate vector" / "nonfinite Pawley derivative product".
// vjp(v): Jᵀ·v for v of sample_count() finite entries, or "Pawley VJP
//   requires a finite sample vector" / "nonfinite Pawley derivative product".
// column_norms(w): ‖W·J[:, j]‖ for every free variable, or "invalid Pawley
//   row weights" for weights of the wrong length, negative or not finite.
// gram_blocks(w, scales, frozen, size): the blocks of `size` consecutive
//   free variables (the last one shorter), rows and columns of frozen free
//   variables zero.
template <typename Operator>
concept PawleyJacobianOperator = requires(const Operator& op, std::span<const double> values,
                                          std::span<const std::size_t> frozen, std::size_t block_size) {
  { op.sample_count() } -> std::convertible_to<std::size_t>;
  { op.free_count() } -> std::convertible_to<std::size_t>;
  { op.jvp(values) } -> std::same_as<std::expected<std::vector<double>, PawleyError>>;
  { op.vjp(values) } -> std::same_as<std::expected<std::vector<double>, PawleyError>>;
  { op.column_norms(values) } -> std::same_as<std::expected<std::vector<double>, PawleyError>>;
  { op.gram_blocks(values, values, frozen, block_size) } -> std::same_as<std::vector<GramBlock>>;
};

}  // namespace velkarinth::workflows
