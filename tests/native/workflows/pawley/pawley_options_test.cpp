/*
 * Pins the rules for solver controls, for resuming from a checkpoint, and for two decisions read
 * from derivative matrices: which free columns are nonlinear and which parameters sit at a bound.
 * The option tests alter a valid set and read the verdict from validate() and the first broken
 * rule from broken_rule(). The checkpoint tests make a fresh checkpoint, fill its chi-square
 * history and match it against an input and options. The matrices are written by hand, with one
 * row for each parameter and one column for each free variable.
 */
#include "workflows/pawley/pawley_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "workflows/pawley/active_bounds.hpp"
#include "workflows/pawley/pawley_checkpoint.hpp"

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double, used to show that the damping rule is strictly "greater than zero"
// with no lower limit of its own.
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

PawleyOptions valid_options() {
  // Every rule holds here, so each case below fails only through its own change.
  return PawleyOptions{.solver = PawleySolverKind::MatrixFree,
                       .linear_tolerance = 1e-8,
                       .max_linear_iterations = 200,
                       .support_fwhm = 8.0,
                       .use_uncertainty = true,
                       .max_elements = 1'000'000,
                       .rank_tolerance = 1e-10,
                       .tolerance = 1e-8,
                       .damping = 1e-3,
                       .max_active_iterations = 100};
}

struct OptionsCase {
  std::string label;
  std::function<void(PawleyOptions&)> change;
  bool valid;
};

TEST(PawleyOptions, ValidationFollowsEveryRule) {
  // The three tolerances must lie strictly between 0 and 1, so 0.999 passes and 1 does not.
  // Damping and support_fwhm only have to be finite and positive, which is why a damping of 1e300
  // is accepted. The counts start at 1.
  const std::vector<OptionsCase> cases = {
      {"unchanged", [](PawleyOptions&) {}, true},
      {"tolerance 1", [](PawleyOptions& o) { o.tolerance = 1.0; }, false},
      {"tolerance 0.999", [](PawleyOptions& o) { o.tolerance = 0.999; }, true},
      {"rank tolerance 1", [](PawleyOptions& o) { o.rank_tolerance = 1.0; }, false},
      {"rank tolerance 0.999", [](PawleyOptions& o) { o.rank_tolerance = 0.999; }, true},
      {"linear tolerance 1", [](PawleyOptions& o) { o.linear_tolerance = 1.0; }, false},
      {"linear tolerance 0", [](PawleyOptions& o) { o.linear_tolerance = 0.0; }, false},
      {"damping subnormal", [](PawleyOptions& o) { o.damping = kSubnormal; }, true},
      {"damping 0", [](PawleyOptions& o) { o.damping = 0.0; }, false},
      {"damping -0", [](PawleyOptions& o) { o.damping = -0.0; }, false},
      {"damping inf", [](PawleyOptions& o) { o.damping = kInf; }, false},
      {"damping large", [](PawleyOptions& o) { o.damping = 1e300; }, true},
      {"support fwhm NaN", [](PawleyOptions& o) { o.support_fwhm = kNaN; }, false},
      {"support fwhm negative", [](PawleyOptions& o) { o.support_fwhm = -1.0; }, false},
      {"tolerance NaN", [](PawleyOptions& o) { o.tolerance = kNaN; }, false},
      {"max elements 0", [](PawleyOptions& o) { o.max_elements = 0; }, false},
      {"max active iterations 0", [](PawleyOptions& o) { o.max_active_iterations = 0; }, false},
      {"max linear iterations 0 with the dense solver",
       [](PawleyOptions& o) {
         // The limit on linear iterations is checked whichever solver is chosen, so a dense setup
         // cannot leave it at 0.
         o.solver = PawleySolverKind::Dense;
         o.max_linear_iterations = 0;
       },
       false},
      {"counts 1", [](PawleyOptions& o) { o.max_elements = o.max_active_iterations = o.max_linear_iterations = 1; },
       true},
  };
  for (const OptionsCase& c : cases) {
    PawleyOptions options = valid_options();
    c.change(options);
    const auto checked = options.validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.label;
    if (!checked) {
      // The message is the same for every broken rule; the detail travels in the note, which the
      // next test checks.
      EXPECT_EQ(checked.error().message(), "invalid Pawley controls") << c.label;
    }
  }
}

struct BrokenRuleCase {
  std::function<void(PawleyOptions&)> change;
  const char* note;
};

// The message stays "invalid Pawley controls"; the note names the first
// broken rule, positivity before the bounds below 1 before the counts.
TEST(PawleyOptions, InvalidControlsNameTheFirstBrokenRule) {
  // No value means that no rule is broken.
  EXPECT_EQ(valid_options().broken_rule(), std::nullopt);
  const std::vector<BrokenRuleCase> cases = {
      {[](PawleyOptions& o) { o.support_fwhm = kNaN; }, "support_fwhm (nan) must be finite and positive"},
      {[](PawleyOptions& o) {
         // Two rules are broken, and the positivity of linear_tolerance wins over the upper bound
         // of tolerance. The note prints the offending value with its sign, so -0 can be told from
         // 0.
         o.tolerance = 1.0;
         o.linear_tolerance = -0.0;
       },
       "linear_tolerance (-0) must be finite and positive"},
      {[](PawleyOptions& o) {
         // A count is broken as well, but counts are checked after the bounds below 1, so the note
         // names rank_tolerance.
         o.max_elements = 0;
         o.rank_tolerance = 1.0;
       },
       "rank_tolerance (1) must be below 1"},
      {[](PawleyOptions& o) {
         // Between two broken counts, max_active_iterations is reported ahead of
         // max_linear_iterations.
         o.max_linear_iterations = 0;
         o.max_active_iterations = 0;
       },
       "max_active_iterations (0) must be at least 1"},
      {[](PawleyOptions& o) { o.damping = kInf; }, "damping (inf) must be finite and positive"},
      {[](PawleyOptions& o) { o.linear_tolerance = 1.0; }, "linear_tolerance (1) must be below 1"},
  };
  for (const BrokenRuleCase& c : cases) {
    PawleyOptions options = valid_options();
    c.change(options);
    const auto checked = options.validate();
    // An assertion and not an expectation, because the lines below read the error, which exists
    // only on failure.
    ASSERT_FALSE(checked) << c.note;
    EXPECT_EQ(checked.error().message(), "invalid Pawley controls");
    EXPECT_EQ(checked.error().note(), c.note);
    // Asking the options directly must give the same text as the note attached by validate().
    EXPECT_EQ(options.broken_rule(), c.note);
  }
}

TEST(PawleyOptions, EqualityComparesEveryFieldByValue) {
  const PawleyOptions base = valid_options();
  EXPECT_EQ(base, valid_options());
  PawleyOptions changed = base;
  changed.rank_tolerance = 1e-11;
  EXPECT_NE(base, changed);
  changed = base;
  changed.use_uncertainty = false;
  EXPECT_NE(base, changed);
  changed = base;
  changed.solver = PawleySolverKind::Dense;
  EXPECT_NE(base, changed);
  PawleyOptions zero = base;
  zero.damping = 0.0;
  PawleyOptions negative_zero = base;
  negative_zero.damping = -0.0;
  // Both sets would fail validation, yet they can be compared, and the two zeros count as equal.
  EXPECT_EQ(zero, negative_zero);
  PawleyOptions nan = base;
  nan.tolerance = kNaN;
  // A NaN field makes the options unequal to themselves, following the usual rule for doubles.
  EXPECT_NE(nan, nan);
}

TEST(PawleyOptions, SolverNamesRoundTrip) {
  EXPECT_EQ(name(PawleySolverKind::Dense), "dense");
  EXPECT_EQ(name(PawleySolverKind::MatrixFree), "matrix_free");
  EXPECT_EQ(find_pawley_solver_kind("matrix_free"), PawleySolverKind::MatrixFree);
  EXPECT_EQ(find_pawley_solver_kind("dense"), PawleySolverKind::Dense);
  // The lookup is case-sensitive, and an unknown name gives an empty result.
  EXPECT_FALSE(find_pawley_solver_kind("Dense"));
}

// A stand-in input kind: the checkpoint rules only compare inputs.
struct Request {
  // Equality is defaulted and so compares the samples one by one, which is all that matching a
  // checkpoint asks of an input here.
  std::vector<double> observed;
  friend bool operator==(const Request&, const Request&) = default;
};

struct HistoryCase {
  std::vector<double> history;
  bool accepted;
};

TEST(PawleyCheckpoint, MatchFollowsTheRulesInOrder) {
  const Request request{{1.0, 2.0, 3.0}};
  const PawleyOptions options = valid_options();
  // Starts from a checkpoint made for the same request and options and replaces only the history,
  // so a refusal in the table below comes from the history alone.
  const auto checkpoint_with = [&](std::vector<double> history) {
    PawleyCheckpoint<Request> checkpoint = fresh_checkpoint(request, options, {0.5}, true);
    checkpoint.chi_square_history = std::move(history);
    return checkpoint;
  };
  // An acceptable history is non-empty, finite, not negative and strictly decreasing. 5, 4, 3
  // passes; 5, 5 fails because equal steps are no decrease; 2, 1, 1.5 fails on its last step. A
  // single -0.0 passes because it is not less than zero.
  const std::vector<HistoryCase> cases = {
      {{5.0, 4.0, 3.0}, true}, {{5.0, 5.0}, false}, {{}, false},           {{-0.0}, true},
      {{3.0, kNaN}, false},    {{kInf}, false},     {{1.0, -1.0}, false}, {{2.0, 1.0, 1.5}, false},
  };
  for (const HistoryCase& c : cases) {
    const auto matched = match_checkpoint(checkpoint_with(c.history), request, options);
    EXPECT_EQ(matched.has_value(), c.accepted) << ::testing::PrintToString(c.history);
    if (!matched) {
      EXPECT_EQ(matched.error().message(), "stale or corrupt Pawley checkpoint");
    }
  }

  PawleyOptions finer = options;
  // Options must be equal, so even a tighter tolerance makes the checkpoint stale.
  finer.tolerance = 1e-9;
  EXPECT_FALSE(match_checkpoint(checkpoint_with({5.0}), request, finer));
  EXPECT_FALSE(match_checkpoint(checkpoint_with({5.0}), Request{{1.0, 2.0, 3.5}}, options));
  for (const double damping : {0.0, -1.0, kNaN, kInf}) {
    // The history {5.0} was valid with the original damping, so the damping is the only thing that
    // can be refused here. A checkpoint carries its own damping, separate from the one in the
    // options, and it too has to be finite and positive.
    PawleyCheckpoint<Request> checkpoint = checkpoint_with({5.0});
    checkpoint.damping = damping;
    EXPECT_FALSE(match_checkpoint(checkpoint, request, options)) << damping;
  }
}

TEST(PawleyCheckpoint, FreshCheckpointAndStartingObjective) {
  const Request request{{1.0}};
  PawleyCheckpoint<Request> checkpoint = fresh_checkpoint(request, valid_options(), {0.25, 4.0}, false);
  EXPECT_EQ(checkpoint.input, request);
  EXPECT_EQ(checkpoint.free, (std::vector<double>{0.25, 4.0}));
  EXPECT_TRUE(checkpoint.chi_square_history.empty());
  // The damping starts from the options.
  EXPECT_EQ(checkpoint.damping, valid_options().damping);
  EXPECT_TRUE(checkpoint.linear_initialized);
  EXPECT_FALSE(checkpoint.support_local);
  EXPECT_FALSE(fresh_checkpoint(request, valid_options(), {}, true).linear_initialized);

  // On an empty history the first call stores the objective; later calls compare with the stored
  // value and add nothing.
  ASSERT_TRUE(record_starting_objective(checkpoint.chi_square_history, 12.5));
  EXPECT_EQ(checkpoint.chi_square_history, (std::vector<double>{12.5}));
  // The first entry is the starting objective and not a step, so a history of one entry means zero
  // completed iterations.
  EXPECT_EQ(checkpoint.completed_iterations(), 0u);
  EXPECT_TRUE(record_starting_objective(checkpoint.chi_square_history, 12.5));
  // The next double above 12.5 is already a mismatch, so no tolerance is applied: a resumed run
  // must reproduce the objective exactly.
  const auto differing = record_starting_objective(checkpoint.chi_square_history, std::nextafter(12.5, 13.0));
  ASSERT_FALSE(differing);
  EXPECT_EQ(differing.error().message(), "Pawley checkpoint objective mismatch");
  // -0.0 == 0.0 holds for doubles, yet this is refused, so the sign of zero counts as well. A
  // comparison with == would accept it.
  std::vector<double> negative_zero{-0.0};
  EXPECT_FALSE(record_starting_objective(negative_zero, 0.0));
}

// Fixes the unit, a scale of 1 and the refine flag, so the tests below vary only the key, the
// value and the bounds.
ParameterSpec spec(std::string module, std::string owner, std::string name, double value, double lower,
                   double upper) {
  return ParameterSpec::create(ParameterKey::create(std::move(module), std::move(owner), std::move(name)).value(),
                               "1", value, lower, upper, 1.0, true)
      .value();
}

TEST(PawleyCheckpoint, NonlinearColumnsAreThoseOfProfileAndLatticeParameters) {
  const ParameterSet parameters =
      ParameterSet::create({spec("pawley_profile", "instrument", "u_deg2", 0.01, -1.0, 1.0),
                            spec("pawley_intensity", "phase", "hkl:1,0,0", 10.0, 0.0, kInf),
                            spec("pawley_lattice", "phase", "a_angstrom", 5.0, 4.0, 6.0),
                            spec("pawley_background", "bg", "coefficient_0", 1.0, -kInf, kInf)})
          .value();
  // Free columns: 0 intensity, 1 background, 2 shared by U and the intensity
  // (a constraint), 3 moved by the lattice through a NaN entry, 4 by U only.
  RowMajorMatrix derivatives{{0.0, 0.0, 2.0, 0.0, 1.0,  //
                              1.0, 0.0, 1.0, 0.0, 0.0,  //
                              0.0, 0.0, 0.0, kNaN, 0.0,  //
                              0.0, 1.0, 0.0, 0.0, 0.0},
                             4,
                             5};
  // U reaches columns 2 and 4, and the lattice reaches column 3. NaN is not equal to zero, so it
  // counts as a dependency and the column is kept as nonlinear. Column 2 stays in the list
  // although an intensity shares it; columns 0 and 1 move only intensity and background.
  EXPECT_EQ(nonlinear_columns(parameters, derivatives), (std::vector<std::size_t>{2, 3, 4}));
  // Row-major with two columns: the rows of U and of the lattice, the first and third, are zero,
  // so nothing nonlinear is left.
  RowMajorMatrix linear_only{{0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0}, 4, 2};
  EXPECT_TRUE(nonlinear_columns(parameters, linear_only).empty());
}

TEST(PawleyActiveBounds, BoundActivityOfRefinedParameters) {
  // The four cover the possible positions: a lies 0.5 below an upper bound of about 1e9, b sits on
  // its lower bound, c has no finite bound, and d is well inside its range.
  const ParameterSet parameters = ParameterSet::create({spec("pawley_intensity", "p", "a", 1e9, 0.0, 1e9 + 0.5),
                                                        spec("pawley_intensity", "p", "b", 0.0, 0.0, kInf),
                                                        spec("pawley_intensity", "p", "c", 3.0, -kInf, kInf),
                                                        spec("pawley_intensity", "p", "d", 2.0, 0.0, 10.0)})
                                   .value();
  const ParameterValues values = parameters.values();
  // Parameter b is held (its row is zero); the others move with column 0.
  const RowMajorMatrix derivatives{{1.0, 0.0, 0.0, 0.0, kNaN, 0.0, 1.0, 0.0}, 4, 2};
  // The gap of 0.5 is only 5e-10 of the value, so the test for touching a bound has to grow with
  // the size of the numbers; a small absolute tolerance would miss it.
  EXPECT_TRUE(is_at_active_bound(0, parameters.specs()[0], values, derivatives));
  // b is exactly on its bound, but its zero row means that no free variable moves it, so the bound
  // is not active.
  EXPECT_FALSE(is_at_active_bound(1, parameters.specs()[1], values, derivatives));
  // The NaN in this row counts as no reason to report a bound, since both bounds of c are
  // infinite.
  EXPECT_FALSE(is_at_active_bound(2, parameters.specs()[2], values, derivatives));
  EXPECT_FALSE(is_at_active_bound(3, parameters.specs()[3], values, derivatives));
  const RowMajorMatrix all_move{{1.0, 1.0, 1.0, 1.0}, 4, 1};
  // The same value and bounds as before; only the non-zero row is new, and it alone turns the
  // answer around.
  EXPECT_TRUE(is_at_active_bound(1, parameters.specs()[1], values, all_move));

  const std::vector<double> singular_values{3.0, 1e-3, kNaN, 1e-12, 1e-3};
  // The comparison is strict, so the two values equal to 1e-3 are left out and only 3.0 counts.
  // NaN compares false and is never counted.
  EXPECT_EQ(count_above(singular_values, 1e-3), 1u);
  // With the lower threshold 3.0 and both 1e-3 values count, while 1e-12 stays below it.
  EXPECT_EQ(count_above(singular_values, 1e-6), 3u);
  EXPECT_EQ(count_above({}, 0.0), 0u);
}

}  // namespace
}  // namespace velkarinth::workflows
