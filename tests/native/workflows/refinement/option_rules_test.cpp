/*
 * Checks the option rules, each of which yields nothing when it holds and a full message when it
 * is broken. A table pairs each call with its expected outcome and one loop compares them, so a
 * new boundary needs only a new row. A second test covers first_broken_rule, which reduces a list
 * of such outcomes to the earliest message.
 */
#include "workflows/refinement/option_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

// Named apart from the kInf and kNaN of the suite's other sources, with which
// this one compiles as one unit.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Ordered comparisons with NaN are false, so a rule that only tested for the bad side would let it
// through.
constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double: the nearest neighbours of zero are this value and its negative.
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
// Shows that counts are printed as integers: 2^64 - 1 has no exact double and would come out
// changed.
constexpr std::uint64_t kLargestCount = std::numeric_limits<std::uint64_t>::max();

struct RuleCase {
  // Filled by calling the rule while the table is built; std::nullopt means that it holds.
  BrokenRule rule;
  BrokenRule expected;
};

// Every rule at and beside its boundaries: a rule that holds names nothing,
// a broken one quotes the value as the shortest text that reads back the same.
TEST(OptionRules, EachRuleHoldsOrNamesItselfAtItsBoundaries) {
  // 1.0000000000000002 and 0.9999999999999999 are the doubles next to 1, so they test strict
  // against inclusive limits. Negative zero is not positive, so damping rejects it and prints -0,
  // while the rules that admit zero accept it.
  const std::vector<RuleCase> cases = {
      {rule_at_least_one("cycles", 1), std::nullopt},
      {rule_at_least_one("cycles", 0), "cycles (0) must be at least 1"},
      {rule_not_above("min_iterations", 3, "max_iterations", 3), std::nullopt},
      {rule_not_above("min_iterations", kLargestCount, "max_iterations", 3),
       "min_iterations (18446744073709551615) exceeds max_iterations (3)"},
      {rule_finite_positive("damping", kDenormMin), std::nullopt},
      {rule_finite_positive("damping", -0.0), "damping (-0) must be finite and positive"},
      {rule_finite_positive("damping", kInfinity), "damping (inf) must be finite and positive"},
      {rule_above_one("damping_increase", 1.0000000000000002), std::nullopt},
      {rule_above_one("damping_increase", 1.0), "damping_increase (1) must exceed 1"},
      {rule_below_one("tolerance", 0.9999999999999999), std::nullopt},
      {rule_below_one("tolerance", kQuietNaN), "tolerance (nan) must be below 1"},
      {rule_finite_not_negative("geometry_damping", 0.0), std::nullopt},
      {rule_finite_not_negative("geometry_damping", -0.0), std::nullopt},
      {rule_finite_not_negative("geometry_damping", 1e300), std::nullopt},
      {rule_finite_not_negative("geometry_damping", -kDenormMin),
       "geometry_damping (-5e-324) must be finite and not negative"},
      {rule_finite_not_negative("geometry_damping", kInfinity), "geometry_damping (inf) must be finite and not negative"},
      {rule_finite_not_negative("geometry_damping", kQuietNaN), "geometry_damping (nan) must be finite and not negative"},
      {rule_positive_at_most_one("redistribution_damping", 1.0), std::nullopt},
      {rule_positive_at_most_one("redistribution_damping", kDenormMin), std::nullopt},
      {rule_positive_at_most_one("redistribution_damping", 0.0), "redistribution_damping (0) must be in (0, 1]"},
      {rule_positive_at_most_one("redistribution_damping", 1.0000000000000002),
       "redistribution_damping (1.0000000000000002) must be in (0, 1]"},
      {rule_positive_at_most_one("redistribution_damping", -kInfinity), "redistribution_damping (-inf) must be in (0, 1]"},
      {rule_positive_at_most_one("redistribution_damping", kQuietNaN), "redistribution_damping (nan) must be in (0, 1]"},
      {rule_within_unit_interval("unresolved_correlation", 0.0), std::nullopt},
      {rule_within_unit_interval("unresolved_correlation", -0.0), std::nullopt},
      {rule_within_unit_interval("unresolved_correlation", 1.0), std::nullopt},
      {rule_within_unit_interval("unresolved_correlation", -kDenormMin),
       "unresolved_correlation (-5e-324) must be in [0, 1]"},
      {rule_within_unit_interval("unresolved_correlation", 1.5), "unresolved_correlation (1.5) must be in [0, 1]"},
      {rule_within_unit_interval("unresolved_correlation", kInfinity), "unresolved_correlation (inf) must be in [0, 1]"},
      {rule_within_unit_interval("unresolved_correlation", kQuietNaN), "unresolved_correlation (nan) must be in [0, 1]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index identifies the failing row, since all rows share this one check.
    EXPECT_EQ(cases[i].rule, cases[i].expected) << "case " << i;
  }
}

TEST(OptionRules, TheFirstBrokenRuleOfAListIsReported) {
  // An empty list breaks no rule, the same outcome as a list in which every rule holds.
  EXPECT_EQ(first_broken_rule({}), std::nullopt);
  EXPECT_EQ(first_broken_rule({std::nullopt, std::nullopt}), std::nullopt);
  // Both b and c are broken, but only b is reported: list order decides, and messages are not
  // joined.
  EXPECT_EQ(first_broken_rule({std::nullopt, rule_within_unit_interval("b", 2.0), rule_at_least_one("c", 0)}),
            "b (2) must be in [0, 1]");
}

}  // namespace
}  // namespace velkarinth::workflows
