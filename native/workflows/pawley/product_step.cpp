/*
 * Builds the block-diagonal preconditioner of the projected conjugate gradients from Gram blocks
 * and applies it to a residual.
 */
#include "workflows/pawley/product_step.hpp"

#include <cmath>

namespace velkarinth::workflows {

std::vector<PreconditionerBlock> factor_gram_blocks(std::vector<GramBlock> blocks, double damping) {
  // The comparison is false for NaN, which is what selects the minimum; std::max(damping, minimum)
  // would return the NaN.
  const double shift = damping > kMinimumPreconditionerShift ? damping : kMinimumPreconditionerShift;
  std::vector<PreconditionerBlock> factored;
  factored.reserve(blocks.size());
  for (GramBlock& block : blocks) {
    block.matrix.diagonal().array() += shift;
    Eigen::LLT<Eigen::MatrixXd> factor(block.matrix);
    // A NaN pivot passes Eigen's test for a non-positive one, so success alone does not prove the
    // factor finite.
    if (factor.info() != Eigen::Success || !factor.matrixLLT().allFinite()) continue;
    factored.push_back({block.start, std::move(factor)});
  }
  return factored;
}

std::vector<double> apply_preconditioner(std::span<const PreconditionerBlock> blocks, std::span<const double> s,
                                         const Tangent& tangent) {
  std::vector<double> y(s.begin(), s.end());
  for (const PreconditionerBlock& block : blocks) {
    const Eigen::Index size = block.factor.matrixLLT().rows();
    const Eigen::Map<const Eigen::VectorXd> slice(s.data() + block.start, size);
    Eigen::Map<Eigen::VectorXd>(y.data() + block.start, size) = block.factor.solve(slice);
  }
  // The factors know nothing of the active rows, so the solves can leave the tangent.
  return tangent.project(y);
}

}  // namespace velkarinth::workflows
