/*
 * Translates solver kinds to and from their stored text and checks the numeric controls through a
 * list of rules that yields at most one broken rule.
 */
#include "workflows/pawley/pawley_options.hpp"

#include <utility>

namespace velkarinth::workflows {

std::string_view name(PawleySolverKind kind) {
  switch (kind) {
    case PawleySolverKind::Dense:
      return "dense";
    case PawleySolverKind::MatrixFree:
      return "matrix_free";
  }
  // Reached only when the value is not one of the enumerators, for instance after a cast from a
  // raw integer.
  return "dense";
}

std::optional<PawleySolverKind> find_pawley_solver_kind(std::string_view text) {
  // The lookup compares against name(), so the spellings live in one place; a new enumerator must
  // be added to this list or its text yields nullopt.
  for (const PawleySolverKind kind : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    if (name(kind) == text) return kind;
  }
  return std::nullopt;
}

std::expected<void, PawleyError> PawleyOptions::validate() const {
  if (auto rule = broken_rule()) return std::unexpected(PawleyError::invalid_controls(std::move(*rule)));
  return {};
}

BrokenRule PawleyOptions::broken_rule() const {
  // List order decides which rule is reported: with tolerance = 1 and max_elements = 0, the error
  // names tolerance.
  return first_broken_rule({
      rule_finite_positive("support_fwhm", support_fwhm),
      rule_finite_positive("rank_tolerance", rank_tolerance),
      rule_finite_positive("tolerance", tolerance),
      rule_finite_positive("damping", damping),
      rule_finite_positive("linear_tolerance", linear_tolerance),
      rule_below_one("rank_tolerance", rank_tolerance),
      rule_below_one("tolerance", tolerance),
      rule_at_least_one("max_elements", max_elements),
      rule_at_least_one("max_active_iterations", max_active_iterations),
      rule_below_one("linear_tolerance", linear_tolerance),
      rule_at_least_one("max_linear_iterations", max_linear_iterations),
  });
}

}  // namespace velkarinth::workflows
