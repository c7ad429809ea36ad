// The rules that solver options obey, each naming itself when broken: the
// note beside a fixed "options are invalid" message says which rule failed
// ("min_iterations (5) exceeds max_iterations (3)").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velkarinth::workflows {

// A broken rule's text; nothing when the rule holds. Doubles read as the
// shortest text that reads back as the same value ("0.5", "1e-300", "nan").
using BrokenRule = std::optional<std::string>;

// "{name} ({value}) must be at least 1".
BrokenRule rule_at_least_one(std::string_view name, std::uint64_t value);
// "{name} ({value}) exceeds {limit_name} ({limit})".
BrokenRule rule_not_above(std::string_view name, std::uint64_t value, std::string_view limit_name,
                          std::uint64_t limit);
// "{name} ({value}) must be finite and positive".
BrokenRule rule_finite_positive(std::string_view name, double value);
// "{name} ({value}) must exceed 1".
BrokenRule rule_above_one(std::string_view name, double value);
// "{name} ({value}) must be below 1".
BrokenRule rule_below_one(std::string_view name, double value);
// "{name} ({value}) must be finite and not negative".
BrokenRule rule_finite_not_negative(std::string_view name, double value);
// "{name} ({value}) must be in (0, 1]".
BrokenRule rule_positive_at_most_one(std::string_view name, double value);
// "{name} ({value}) must be in [0, 1]".
BrokenRule rule_within_unit_interval(std::string_view name, double value);

// The first rule of the list that is broken, in the list's order.
BrokenRule first_broken_rule(std::initializer_list<BrokenRule> rules);

// The options that the damped Gauss-Newton solvers share, under their
// Python names.
struct DampedSolverNumbers {
  std::uint64_t min_iterations = 0;
  std::uint64_t max_iterations = 0;
  double objective_tolerance = 0.0;
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;
  double damping_decrease = 0.0;
};

// In order: min_iterations at least 1 and not above max_iterations; the two
// tolerances and the three damping numbers finite and positive;
// damping_increase above 1; damping_decrease below 1.
BrokenRule broken_damped_solver_rule(const DampedSolverNumbers& numbers);

}  // namespace velkarinth::workflows
