// ProductStep: the damped Gauss-Newton model ½‖D·z + r‖² + ½μ‖z‖² of a step
// in product form. It touches D only through LinearDesign::apply and
// transpose, never forms DᵀD, and finds its minimiser on a face by
// conjugate gradients projected onto the face, preconditioned by Cholesky
// factors of the diagonal blocks of DᵀD (blocks of 32 free variables).
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/linear_design.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/pawley/step_model.hpp"
#include "workflows/pawley/tangent.hpp"
#include "workflows/refinement/refinement_runtime.hpp"

namespace velkarinth::workflows {

inline constexpr std::size_t kPreconditionerBlockSize = 32;
// The least shift added to the diagonal of a Gram block before its
// factorisation (the damping when larger).
inline constexpr double kMinimumPreconditionerShift = 0.01;

// The Cholesky factor of one shifted Gram block over the free variables
// start … start + size - 1.
struct PreconditionerBlock {
  std::size_t start = 0;
  Eigen::LLT<Eigen::MatrixXd> factor;
};

// Adds max(damping, 0.01) to the diagonal of every block (0.01 for a NaN
// damping) and factors it; a block that is not positive definite, or whose
// factor is not finite, is left out, so its coordinates are not
// preconditioned.
std::vector<PreconditionerBlock> factor_gram_blocks(std::vector<GramBlock> blocks, double damping);

// The blocks of the design's Gram matrix (weighted, column-scaled, frozen
// columns zero) at `damping`. Never fails.
template <PawleyJacobianOperator Operator>
std::vector<PreconditionerBlock> preconditioner(const LinearDesign<Operator>& design, double damping) {
  return factor_gram_blocks(design.jacobian_operator().gram_blocks(design.row_weights(), design.column_scales(),
                                                                   design.frozen_columns(), kPreconditionerBlockSize),
                            damping);
}

// P(M⁻¹s): every block's slice of s solved with its factor (coordinates of
// no block keep their value), then projected onto the tangent.
std::vector<double> apply_preconditioner(std::span<const PreconditionerBlock> blocks, std::span<const double> s,
                                         const Tangent& tangent);

// Borrows the design, the residual, the options and the runtime, which must
// outlive it; built fresh for every active-set step.
template <PawleyJacobianOperator Operator>
class ProductStep {
 public:
  ProductStep(std::vector<PreconditionerBlock> blocks, const LinearDesign<Operator>& design,
              std::span<const double> residual, const PawleyOptions& options, RefinementRuntimeBase& runtime,
              double damping)
      : blocks_(std::move(blocks)), design_(&design), residual_(residual), options_(&options), runtime_(&runtime),
        damping_(damping) {}

  std::size_t dimension() const { return design_->free_count(); }
  const std::vector<PreconditionerBlock>& blocks() const { return blocks_; }
  double damping() const { return damping_; }
  // Conjugate-gradient iterations made by this model.
  std::uint64_t krylov_iterations() const { return krylov_iterations_; }

  // A failed design product is Numerical; memory running out in one is let
  // through to the solver's entry as std::bad_alloc, since it says nothing
  // about the step.
  static StepFailure product_failure(const PawleyError& error) {
    if (error.is_resource_failure()) throw std::bad_alloc();
    return StepFailure::numerical();
  }

  // (DᵀD + μI)·v.
  StepVector hessian(std::span<const double> v) const {
    const auto product = design_->apply(v);
    if (!product) return std::unexpected(product_failure(product.error()));
    auto result = design_->transpose(*product);
    if (!result) return std::unexpected(product_failure(result.error()));
    for (std::size_t j = 0; j < result->size(); ++j) (*result)[j] += damping_ * v[j];
    return std::move(*result);
  }

  std::vector<double> precondition(std::span<const double> s, const Tangent& tangent) const {
    return apply_preconditioner(blocks_, s, tangent);
  }

  // (DᵀD + μI)·z + Dᵀr.
  StepVector gradient(std::span<const double> z) {
    auto result = hessian(z);
    if (!result) return result;
    if (!residual_gradient_) {
      auto product = design_->transpose(residual_);
      if (!product) return std::unexpected(product_failure(product.error()));
      residual_gradient_ = std::move(*product);
    }
    for (std::size_t j = 0; j < result->size(); ++j) (*result)[j] += (*residual_gradient_)[j];
    return result;
  }

  // Preconditioned conjugate gradients on the face from its point z₀, every
  // direction projected onto its tangent, until the projected residual s
  // has ‖s‖ <= linear_tolerance·(‖s₀‖ + 1), confirmed against the model's
  // own gradient. The runtime's boundary check runs before every iteration.
  // Numerical on a face that cannot be decomposed, a curvature that is not
  // finite and positive, or max_linear_iterations reached.
  StepVector candidate(const InequalitySystem& face) {
    auto space = tangent_space(face);
    if (!space) return std::unexpected(StepFailure::numerical());
    const Tangent& tangent = space->tangent;
    std::vector<double> z = std::move(space->point);

    auto projected_residual = [&]() -> StepVector {
      auto g = gradient(z);
      if (!g) return g;
      std::vector<double> s = tangent.project(*g);
      for (double& value : s) value = -value;
      return s;
    };
    auto s = projected_residual();
    if (!s) return s;
    const double stop = options_->linear_tolerance * (step_norm(*s) + 1.0);
    std::vector<double> y = precondition(*s, tangent);
    std::vector<double> p = y;
    double rho = step_dot(*s, y);
    const std::uint64_t cap = options_->max_linear_iterations;
    if (cap == 0) return std::unexpected(StepFailure::numerical());

    for (std::uint64_t t = 0;;) {
      if (auto boundary = runtime_->check_boundary(); !boundary) {
        return std::unexpected(StepFailure::runtime(std::move(boundary.error())));
      }
      if (step_norm(*s) <= stop) return z;
      ++krylov_iterations_;
      auto curvature_product = hessian(p);
      if (!curvature_product) return curvature_product;
      const std::vector<double> w = tangent.project(*curvature_product);
      const double kappa = step_dot(p, w);
      if (!(std::isfinite(kappa) && kappa > 0.0)) return std::unexpected(StepFailure::numerical());
      const double alpha = rho / kappa;
      for (std::size_t j = 0; j < z.size(); ++j) {
        z[j] += alpha * p[j];
        (*s)[j] -= alpha * w[j];
      }
      y = precondition(*s, tangent);
      const double rho_next = step_dot(*s, y);
      if (step_norm(*s) <= stop) {
        // The recursive residual has met the level: confirm it with the true
        // one, and restart from there when it has drifted.
        s = projected_residual();
        if (!s) return s;
        if (step_norm(*s) <= stop) return z;
        y = precondition(*s, tangent);
        p = y;
        rho = step_dot(*s, y);
      } else {
        const double beta = rho_next / rho;
        for (std::size_t j = 0; j < p.size(); ++j) p[j] = y[j] + beta * p[j];
        rho = rho_next;
      }
      if (++t == cap) return std::unexpected(StepFailure::numerical());
    }
  }

 private:
  std::vector<PreconditionerBlock> blocks_;
  const LinearDesign<Operator>* design_;
  std::span<const double> residual_;
  const PawleyOptions* options_;
  RefinementRuntimeBase* runtime_;
  std::uint64_t krylov_iterations_ = 0;
  double damping_;
  std::optional<std::vector<double>> residual_gradient_;  // Dᵀr, formed once
};

}  // namespace velkarinth::workflows
