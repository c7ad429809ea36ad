// PreparedGeneralFreeLinearization: the weighted Jacobian A of a complete CW
// Rietveld objective over the free parameters of a constraint transform
// (A = diag(√w)·J·D), with the damped Gauss-Newton solve by a Cholesky
// factor of AᵀA + λI for up to 64 free parameters and the matrix-free
// products the conjugate-gradient kernel uses otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_general_objective_error.hpp"

namespace velkarinth::workflows {

namespace rietveld {

// Σ a[t]·b[t] over the shorter length, in index order: the dot product of
// the complete objective and its free linearization.
double dot(std::span<const double> a, std::span<const double> b);

}  // namespace rietveld

class PreparedGeneralFreeLinearization {
 public:
  // The most free parameters solve_damped factorises.
  static constexpr std::size_t kMaxDirectFreeCount = 64;

  // A linearization from its parts (the objective builds its own):
  // SampleWeightLength unless the Jacobian holds F columns of one value per
  // point scale.
  static std::expected<PreparedGeneralFreeLinearization, RietveldGeneralObjectiveError> create(
      std::shared_ptr<const RietveldCalculation> calculation, std::vector<double> jacobian,
      std::vector<double> point_scale, std::size_t free_count);

  // The objective's calculation at the linearization point (shared: both
  // are immutable).
  const RietveldCalculation& calculation() const { return *calculation_; }
  // F columns of n values, column j at j·n.
  const std::vector<double>& jacobian() const { return jacobian_; }
  // 0 where the mask excludes a point, 1/σ with uncertainty weights, else 1.
  const std::vector<double>& point_scale() const { return point_scale_; }
  std::size_t free_count() const { return free_count_; }
  std::size_t sample_count() const { return point_scale_.size(); }

  // The solution of (AᵀA + damping·I)·x = rhs, or nothing (the caller then
  // uses conjugate gradients): unless damping > 0 and finite, rhs has F
  // values and 1 <= F <= 64; when the factorisation fails or x is not
  // finite; or unless ‖(AᵀA + damping·I)x − rhs‖ <= tolerance·max(‖rhs‖, 1).
  // Memory running out is no want of a direct solution: it throws
  // std::bad_alloc, which the solver's entry reports as its allocation error.
  std::optional<std::vector<double>> solve_damped(std::span<const double> rhs, double damping, double tolerance) const;
  // (AᵀA + damping·I)·vector: InvalidDamping unless damping is finite and
  // not negative (−0 passes), Parameter unless vector has F values; zero
  // entries of vector are skipped.
  std::expected<std::vector<double>, RietveldGeneralObjectiveError> normal_product(std::span<const double> vector,
                                                                                  double damping) const;
  // The diagonal of AᵀA, without damping.
  std::vector<double> normal_diagonal() const;
  // Aᵀ(point_scale ⊙ (calculated − observed)); SampleWeightLength unless
  // observed has n values.
  std::expected<std::vector<double>, RietveldGeneralObjectiveError> gradient(std::span<const double> observed) const;

 private:
  friend class PreparedGeneralRietveldObjective;
  PreparedGeneralFreeLinearization(std::shared_ptr<const RietveldCalculation> calculation,
                                   std::vector<double> jacobian, std::vector<double> point_scale,
                                   std::size_t free_count)
      : calculation_(std::move(calculation)),
        jacobian_(std::move(jacobian)),
        point_scale_(std::move(point_scale)),
        free_count_(free_count) {}

  std::span<const double> column(std::size_t j) const;

  std::shared_ptr<const RietveldCalculation> calculation_;
  std::vector<double> jacobian_;
  std::vector<double> point_scale_;
  std::size_t free_count_ = 0;
};

}  // namespace velkarinth::workflows
