// IdentityStep: the model ½‖z - v‖² around a target v, whose candidate is the
// Euclidean projection of v onto a face. The solver's projected-gradient test
// takes v = -Dᵀr; the active-set step's bound clipping projects its own
// candidate with it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/step_model.hpp"

namespace velkarinth::workflows {

class IdentityStep {
 public:
  explicit IdentityStep(std::vector<double> target) : target_(std::move(target)) {}

  const std::vector<double>& target() const { return target_; }
  std::size_t dimension() const { return target_.size(); }

  // z - v.
  StepVector gradient(std::span<const double> z) const;
  // z₀ + P(v - z₀) for the face point z₀ and tangent projection P; fails
  // (Numerical) only when the face cannot be decomposed.
  StepVector candidate(const InequalitySystem& face) const;

 private:
  std::vector<double> target_;
};

}  // namespace velkarinth::workflows
