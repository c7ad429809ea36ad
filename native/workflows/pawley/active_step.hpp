// The active-set step of the Pawley solver: the minimiser of a step model
// over the polyhedron G·z >= h by a primal active-set method started at
// z = 0 with no active row. Each pass asks the model for its minimiser on
// the face of the active rows, moves towards it as far as the other rows
// allow and makes the first blocking row active, or releases the active row
// of the most negative Lagrange multiplier (below -1e-10). When no row is
// active, a candidate that violates two or more coordinate rows is clipped
// onto all of them at once if that gives a feasible point.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/pawley_diagnostics.hpp"
#include "workflows/pawley/step_model.hpp"
#include "workflows/refinement/refinement_runtime.hpp"

namespace velkarinth::workflows {

// A row is satisfied by z when G_i·z >= h_i - 1e-13·(‖G_i‖·‖z‖ + |h_i|).
inline constexpr double kFeasibilityFactor = 1e-13;
// Singular values not above this (absolute) count as zero in the multipliers.
inline constexpr double kMultiplierCut = 1e-13;
// An active row is released only when its multiplier is below this.
inline constexpr double kReleaseThreshold = -1e-10;

// The state of one active-set step: the rows with their norms and the
// ordered active list.
class ActiveSet {
 public:
  explicit ActiveSet(const InequalitySystem& system);

  const std::vector<std::size_t>& active() const { return active_; }
  // The active rows and their values, in list order.
  InequalitySystem face() const;
  bool satisfies(std::size_t row, std::span<const double> point, double point_norm) const;
  bool satisfies_all(std::span<const double> point) const;

  // With no active row: clips the candidate onto every coordinate row it
  // violates (two at least), adds the rows with value 0 that the clipped
  // point violates by projecting the candidate onto all of them, and when
  // the result is feasible takes it as z with those rows active.
  bool clip(std::span<const double> candidate, std::vector<double>& z);
  // The Lagrange multipliers of the face: the minimum-norm least-squares
  // solution of Cᵀλ = gradient (singular values up to 1e-13 dropped), one
  // per active row in list order; nothing when the decomposition fails.
  std::optional<std::vector<double>> multipliers(const InequalitySystem& face,
                                                 std::span<const double> gradient) const;
  // The ratio test: moves z towards the candidate as far as the inactive
  // rows allow and makes the first blocking row (lowest index among equal
  // fractions) active. False when the full step was taken.
  bool move_towards(std::span<const double> candidate, std::vector<double>& z);
  // Releases the active row of the most negative multiplier below -1e-10
  // (the earliest among equal ones; never a NaN). False when none is.
  bool release(std::span<const double> multipliers);
  // Feasibility within tolerance, snapping of violated coordinate rows onto
  // their bound, feasibility again. False on a violation.
  bool finish(std::vector<double>& z) const;

 private:
  void set_active(std::vector<std::size_t> rows);

  const InequalitySystem* system_;
  std::vector<double> row_norms_;
  std::vector<std::size_t> active_;
  std::vector<char> is_active_;  // per row, mirrors the list
};

// The step z (model.dimension() entries), or Numerical (no pass allowed,
// a candidate that is not finite, a failed multiplier solve, the pass cap
// reached, or a converged point that violates a row), the model's own
// failure, or Runtime when the boundary check before a pass stops or fails.
// Adds to linear_iterations, face_seconds and multiplier_seconds.
template <StepModel Model>
StepVector active_step_model(Model& model, const InequalitySystem& system, std::uint64_t max_active_iterations,
                             RefinementRuntimeBase& runtime, PawleyDiagnostics& diagnostics) {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (max_active_iterations == 0) return std::unexpected(StepFailure::numerical());
  ActiveSet set(system);
  std::vector<double> z(model.dimension(), 0.0);
  for (std::uint64_t passes = 0;;) {
    if (auto boundary = runtime.check_boundary(); !boundary) {
      return std::unexpected(StepFailure::runtime(std::move(boundary.error())));
    }
    const InequalitySystem face = set.face();
    ++diagnostics.linear_iterations;
    const auto face_start = Clock::now();
    auto candidate = model.candidate(face);
    if (!candidate) return candidate;
    diagnostics.face_seconds += seconds_since(face_start);
    ++passes;
    for (const double value : *candidate) {
      if (!std::isfinite(value)) return std::unexpected(StepFailure::numerical());
    }

    const bool clipped = set.active().empty() && set.clip(*candidate, z);
    if (!clipped) {
      const auto multiplier_start = Clock::now();
      std::vector<double> multipliers;
      if (!set.active().empty()) {
        const auto gradient = model.gradient(*candidate);
        if (!gradient) return gradient;
        auto solved = set.multipliers(face, *gradient);
        if (!solved) return std::unexpected(StepFailure::numerical());
        multipliers = std::move(*solved);
      }
      diagnostics.multiplier_seconds += seconds_since(multiplier_start);
      // A blocking row ends the pass; after a full step a row with a negative
      // multiplier is released, and without one the step has converged.
      if (!set.move_towards(*candidate, z) && !set.release(multipliers)) {
        if (!set.finish(z)) return std::unexpected(StepFailure::numerical());
        return z;
      }
    }
    if (passes == max_active_iterations) return std::unexpected(StepFailure::numerical());
  }
}

}  // namespace velkarinth::workflows
