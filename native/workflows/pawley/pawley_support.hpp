// Support guards of the CW Pawley model. A reflection contributes on the
// grid samples of its closed window [c − r, c + r], r = support_fwhm·FWHM(c);
// when U … Y move, a window can take in or drop a sample and the objective
// jumps. While no lattice variable moves (and without axial asymmetry or
// several wavelength lines) the guards keep those jumps out of a step: the
// window list of a point, the guards of the windows whose edge sits on an
// included sample, their inequality rows and the retraction of a trial point
// onto the guarded radii.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_evaluation.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/pawley/pawley_problem.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

struct SupportGuard {
  std::vector<double> gradient;  // ∂r/∂(free variables) at creation
  double center_deg = 0.0;       // reflections at bit-identical positions share one guard
  double radius_deg = 0.0;       // r0 = support_fwhm·FWHM(c) at creation
  double support_fwhm = 0.0;
  double margin_deg = 0.0;       // largest ||x − c| − r0| of the boundary samples
  bool keep_outside = false;     // the radius must not grow
  bool keep_inside = false;      // the radius must not shrink

  friend bool operator==(const SupportGuard&, const SupportGuard&) = default;
};

// Non-empty, in increasing position, each with a flag set and a gradient
// that is not all zero.
struct SupportGuards {
  std::vector<SupportGuard> guards;

  // `rows` followed, per guard, by −s/‖s‖ (keep_outside) then +s/‖s‖
  // (keep_inside) with value 0, s = gradient ./ column_scales.
  InequalitySystem constrain(InequalitySystem rows, std::span<const double> column_scales) const;
  // Moves `free` until every guarded radius is on its permitted side (up to
  // 12 minimum-norm corrections through the violated guards' gradients);
  // "support-boundary retraction failed" when the 12th correction was
  // needed. `free` keeps the corrections made.
  std::expected<void, PawleyError> retract(const PawleyInput& input, const ConstraintTransform& transform,
                                           std::vector<double>& free) const;

  friend bool operator==(const SupportGuards&, const SupportGuards&) = default;
};

// The (first, end) sample window of every position at the current U … Y;
// nothing when guards do not apply (axial asymmetry, several wavelength
// lines, or a lattice variable that moves with the free variables).
std::expected<std::optional<SupportWindows>, PawleyError> support_membership(const PawleyInput& input,
                                                                            const ConstraintTransform& transform,
                                                                            std::span<const double> free,
                                                                            std::span<const double> positions,
                                                                            double support_fwhm);

// The guards of the current state, or nothing (guards do not apply, no
// window edge on an included sample, a sample on two edges, a negative
// objective change among several guards, or none left after pruning).
std::expected<std::optional<SupportGuards>, PawleyError> support_guard(const PawleyInput& input,
                                                                      const ConstraintTransform& transform,
                                                                      std::span<const double> free,
                                                                      const PawleyEvaluation& evaluation,
                                                                      double support_fwhm, bool use_uncertainty);

// The support radius at `center_deg` and its gradient by the free variables
// ("missing profile coefficient" when a profile key is not in the table).
std::expected<std::pair<double, std::vector<double>>, PawleyError> radius_gradient(
    double center_deg, double support_fwhm, const PawleyInput& input, const ConstraintTransform& transform,
    std::span<const double> free);

}  // namespace velkarinth::workflows
