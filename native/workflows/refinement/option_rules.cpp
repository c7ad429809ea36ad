/*
 * Checks single option numbers and turns each failed check into a text that carries the option's
 * name and value. The rule functions share one result shape, nothing for a pass and a formatted
 * sentence for a failure, so their results can sit side by side in one list. A scan over that list
 * returns the first failure, which makes the caller's listing order the order of reporting.
 */
#include "workflows/refinement/option_rules.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velkarinth::workflows {

BrokenRule rule_at_least_one(std::string_view name, std::uint64_t value) {
  if (value >= 1) return std::nullopt;
  return fmt::format("{} ({}) must be at least 1", name, value);
}

BrokenRule rule_not_above(std::string_view name, std::uint64_t value, std::string_view limit_name,
                          std::uint64_t limit) {
  if (value <= limit) return std::nullopt;
  return fmt::format("{} ({}) exceeds {} ({})", name, value, limit_name, limit);
}

BrokenRule rule_finite_positive(std::string_view name, double value) {
  if (std::isfinite(value) && value > 0.0) return std::nullopt;
  return fmt::format("{} ({}) must be finite and positive", name, value);
}

BrokenRule rule_above_one(std::string_view name, double value) {
  // NaN fails this comparison and is reported, but positive infinity passes, so an option that
  // must also be finite needs rule_finite_positive listed before this rule.
  if (value > 1.0) return std::nullopt;
  return fmt::format("{} ({}) must exceed 1", name, value);
}

BrokenRule rule_below_one(std::string_view name, double value) {
  // Zero, negative numbers and minus infinity pass; a lower limit has to come from another rule.
  if (value < 1.0) return std::nullopt;
  return fmt::format("{} ({}) must be below 1", name, value);
}

BrokenRule rule_finite_not_negative(std::string_view name, double value) {
  if (std::isfinite(value) && value >= 0.0) return std::nullopt;
  return fmt::format("{} ({}) must be finite and not negative", name, value);
}

BrokenRule rule_positive_at_most_one(std::string_view name, double value) {
  if (value > 0.0 && value <= 1.0) return std::nullopt;
  return fmt::format("{} ({}) must be in (0, 1]", name, value);
}

BrokenRule rule_within_unit_interval(std::string_view name, double value) {
  // Both comparisons are false for NaN and an infinity fails one of them, so no separate
  // finiteness test is needed.
  if (value >= 0.0 && value <= 1.0) return std::nullopt;
  return fmt::format("{} ({}) must be in [0, 1]", name, value);
}

BrokenRule first_broken_rule(std::initializer_list<BrokenRule> rules) {
  // The braced list is complete before the scan starts, so a later rule has already run even when
  // an earlier one is broken and must not rely on it having passed.
  for (const BrokenRule& rule : rules) {
    if (rule) return rule;
  }
  return std::nullopt;
}

BrokenRule broken_damped_solver_rule(const DampedSolverNumbers& numbers) {
  // max_iterations needs no at-least-one rule: a minimum of 1 or more that does not exceed it
  // already implies that. A damping_increase of 1 passes the finite check and is then reported as
  // "damping_increase (1) must exceed 1".
  return first_broken_rule({
      rule_at_least_one("min_iterations", numbers.min_iterations),
      rule_not_above("min_iterations", numbers.min_iterations, "max_iterations", numbers.max_iterations),
      rule_finite_positive("objective_tolerance", numbers.objective_tolerance),
      rule_finite_positive("parameter_tolerance", numbers.parameter_tolerance),
      rule_finite_positive("initial_damping", numbers.initial_damping),
      rule_finite_positive("damping_increase", numbers.damping_increase),
      rule_finite_positive("damping_decrease", numbers.damping_decrease),
      rule_above_one("damping_increase", numbers.damping_increase),
      rule_below_one("damping_decrease", numbers.damping_decrease),
  });
}

}  // namespace velkarinth::workflows
