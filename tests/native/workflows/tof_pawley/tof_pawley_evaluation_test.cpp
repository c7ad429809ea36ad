/*
 * Checks the evaluation of a TOF Pawley model: the calculated pattern, its derivatives and the
 * bookkeeping around them. Each test builds an input from synthetic banks, packs its parameter
 * table into the vector of free values and passes both with solver options to evaluate_tof_pawley,
 * then inspects the result or the error text. Banks are laid end to end on one sample axis and
 * their parameters on one column axis, so many expected indices are sums over the preceding banks.
 * The free values are parameters divided by their scales, which matters wherever a test edits the
 * vector by hand. Derivatives are checked against central differences and against the product
 * form.
 */
#include "workflows/tof_pawley/tof_pawley_evaluation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tof_pawley_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_pawley_test;

// Unit weights are used so that patterns without sigmas serve, and only the element limit differs
// between calls.
PawleyOptions with_limit(PawleySolverKind solver, std::uint64_t max_elements) {
  PawleyOptions options = tof_options(solver, false);
  options.max_elements = max_elements;
  return options;
}

// The table has 18 rows for three intensities and 15 instrument values, of which the three
// intensities are free. The three Chebyshev coefficients are free as well and raise the counts to
// 21 and 6, which are the second and third arguments below.
TEST(TofPawleyEvaluation, WorkspaceCountIsCheckedAgainstTheLimit) {
  const std::vector<double> t = tof_grid(1000.0, 1000);
  const TofPawleyInput plain = input_of({bank_of("b1", zero_pattern(t), {phase_of("p", {1.2, 1.6, 2.2}, {1, 2, 3})})});
  const TofPawleyInput with_background = input_of(
      {bank_of("b1", zero_pattern(t), {phase_of("p", {1.2, 1.6, 2.2}, {1, 2, 3})}, chebyshev({1.0, 0.0, 0.0}, t))});
  EXPECT_EQ(tof_pawley_workspace_elements(1000, 18, 3, 3), 88'576u);
  EXPECT_EQ(tof_pawley_workspace_elements(1000, 21, 6, 3), 101'584u);
  // 2⁴⁴ · 2²⁰ is 2⁶⁴, which wraps to 0 in 64 bits. The count reports nullopt, since a wrapped
  // value would look small enough to pass the limit.
  EXPECT_EQ(tof_pawley_workspace_elements(std::uint64_t{1} << 44, 1u << 20, 0, 0), std::nullopt);
  // The free-parameter count alone can also exceed the range, even with no samples and no table
  // rows.
  EXPECT_EQ(tof_pawley_workspace_elements(0, 0, std::uint64_t{1} << 31, 0), std::nullopt);

  // The limit is inclusive: a workspace of exactly the allowed size runs and one element less is
  // refused. Both solvers are held to the same count, although only the dense one returns a
  // Jacobian matrix.
  for (const PawleySolverKind solver : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    EXPECT_EQ(failure(evaluate_tof_pawley(plain, packed(plain), with_limit(solver, 88'576))), "ok");
    EXPECT_EQ(failure(evaluate_tof_pawley(plain, packed(plain), with_limit(solver, 88'575))),
              "TOF Pawley workspace element limit exceeded");
    EXPECT_EQ(failure(evaluate_tof_pawley(with_background, packed(with_background), with_limit(solver, 101'584))), "ok");
    EXPECT_EQ(failure(evaluate_tof_pawley(with_background, packed(with_background), with_limit(solver, 101'583))),
              "TOF Pawley workspace element limit exceeded");
  }
  const auto matrix_free = value_of(evaluate_tof_pawley(plain, packed(plain), with_limit(PawleySolverKind::MatrixFree, 88'576)));
  EXPECT_FALSE(matrix_free.jacobian.has_value());
  // The controls are checked whatever the solver: zero linear iterations are refused even when the
  // dense solver is selected.
  PawleyOptions bad = tof_options(PawleySolverKind::Dense);
  bad.max_linear_iterations = 0;
  EXPECT_EQ(failure(evaluate_tof_pawley(plain, packed(plain), bad)), "invalid Pawley controls");
}

TEST(TofPawleyEvaluation, CalibrationMustRiseOverTheBankDSpacings) {
  const std::vector<double> t = tof_grid(600.0, 1500);
  // With DIFC = 1000 and 250/d added, the slope of the calibration is 1000 − 250/d². It is zero at
  // d = 0.5 and grows with d, so the smallest d-spacing of the bank decides.
  const auto evaluate_at = [&](double dmin) {
    const TofPawleyInput input = input_of({bank_of("b1", zero_pattern(t), {phase_of("p", {dmin, 1.5}, {1, 1})},
                                                   std::nullopt, instrument_of(1000.0, 0.0, 250.0))});
    return failure(evaluate_tof_pawley(input, packed(input), tof_options(PawleySolverKind::MatrixFree)));
  };
  // At d = 0.5 the slope is 1000 − 250/0.25 = 0, and a flat calibration already counts as not
  // increasing. A shift of 1e-7 Å makes it positive, so the test pins a strict comparison.
  EXPECT_EQ(evaluate_at(0.5), "TOF calibration must be increasing over the retained d-spacing domain");
  EXPECT_EQ(evaluate_at(0.5000001), "ok");

  EXPECT_TRUE(tof_calibration_increasing(instrument_of(1000.0), 0.1, 10.0));
  // 1000 − 200·d: falling beyond d = 5 only.
  EXPECT_TRUE(tof_calibration_increasing(instrument_of(1000.0, -100.0), 0.5, 4.9));
  // At the upper end d = 5 the slope is 1000 − 200·5 = 0 and fails, whereas at 4.9 it is still 20.
  // The end points thus belong to the tested domain.
  EXPECT_FALSE(tof_calibration_increasing(instrument_of(1000.0, -100.0), 0.5, 5.0));
  // A domain of a single point is still checked, here where the slope is exactly zero.
  EXPECT_FALSE(tof_calibration_increasing(instrument_of(1000.0, 0.0, 250.0), 0.5, 0.5));
}

TEST(TofPawleyEvaluation, BanksFollowOneAnotherOnTheSampleAxis) {
  // The banks differ in length and step, 1000 samples 2 µs apart and 2000 samples 1 µs apart, so
  // an offset taken from the wrong bank gives wrong indices.
  const std::vector<double> first = tof_grid(1000.0, 1000);
  const std::vector<double> second = tof_grid(1000.0, 2000, 1.0);
  const TofPawleyInput input =
      input_of({bank_of("b1", zero_pattern(first), {phase_of("p", {1.2, 1.6}, {100, 200})}),
                bank_of("b2", zero_pattern(second), {phase_of("p", {1.3, 1.7}, {300, 400})}, chebyshev({2.0}, second),
                        instrument_of(1000.0, 0.0, 0.0, 5.0))});
  const auto e = value_of(evaluate_tof_pawley(input, packed(input), tof_options(PawleySolverKind::MatrixFree)));
  ASSERT_EQ(e.calculated_y.size(), 3000u);
  EXPECT_EQ(e.intensities, (std::vector<double>{100, 200, 300, 400}));
  // Positions are flight times in each bank's own calibration: b2 has a zero of 5, so d = 1.3
  // lands at 1.3·1000 + 5 = 1305 µs.
  EXPECT_EQ(e.positions, (std::vector<double>{1200.0, 1600.0, 1305.0, 1705.0}));
  // The first bank has no background, and b2's constant term must not leak into its samples.
  for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(e.background_y[i], 0.0);
  for (std::size_t i = 1000; i < 3000; ++i) EXPECT_EQ(e.background_y[i], 2.0);
  // Columns follow the full parameter table, held rows included. b1 takes 0 to 16 (2 intensities
  // and 15 instrument values); b2 has intensities at 17 and 18, instrument values from 19 to 33
  // and its coefficient at 34.
  const auto& columns = e.jacobian_operator.columns();
  // A column stores one contiguous run of samples with its global start. This family's run has to
  // end inside b1.
  EXPECT_LT(columns[0].start + columns[0].values.size(), 1000u);
  EXPECT_GE(columns[17].start, 1000u);  // b2's first family
  EXPECT_EQ(columns[19].start, 1000u);  // b2's zero
  // The zero shifts all of b2's peaks, and its column spans the full 2000 samples of that bank.
  EXPECT_EQ(columns[19].values.size(), 2000u);
  EXPECT_EQ(columns[34].start, 1000u);  // b2's c0
  // b2's strongest family sits at 1705 µs, global sample 1000 + 705.
  const auto peak = std::max_element(e.calculated_y.begin() + 1000, e.calculated_y.end());
  // The index equals the flight time here only because b2 starts at 1000 µs with a 1 µs step and
  // follows 1000 samples of b1. The check allows three samples of offset for the peak's maximum.
  EXPECT_NEAR(static_cast<double>(peak - e.calculated_y.begin()), 1705.0, 3.0);
  EXPECT_EQ(e.inactive_columns, (std::vector<std::size_t>{}));
}

TEST(TofPawleyEvaluation, UncertaintyWeightingNeedsSigmasInEveryBankOrNone) {
  const std::vector<double> t = tof_grid(1000.0, 500);
  const std::vector<double> y(t.size(), 3.0);
  const std::vector<double> sigma(t.size(), 2.0);
  // The counts are the same in all variants and only the presence of sigmas changes, so the
  // chi-squares below can be compared directly.
  const auto input_with = [&](bool first_sigma, bool second_sigma) {
    return input_of(
        {bank_of("b1", tof_pattern(t, y, first_sigma ? std::optional(sigma) : std::nullopt), {phase_of("p", {1.2}, {1})}),
         bank_of("b2", tof_pattern(t, y, second_sigma ? std::optional(sigma) : std::nullopt), {phase_of("p", {1.3}, {1})})});
  };
  const PawleyOptions weighted = tof_options(PawleySolverKind::Dense, true);
  const PawleyOptions unit = tof_options(PawleySolverKind::Dense, false);
  const TofPawleyInput mixed = input_with(true, false);
  // A mix would put weighted and unweighted residuals into one sum, so it is refused instead of
  // falling back to unit weights for one bank.
  EXPECT_EQ(failure(evaluate_tof_pawley(mixed, packed(mixed), weighted)),
            "TOF joint uncertainty weighting requires sigmas in every bank; supply them or select unit weights");
  const auto mixed_unit = value_of(evaluate_tof_pawley(mixed, packed(mixed), unit));
  const TofPawleyInput none = input_with(false, false);
  const auto none_weighted = value_of(evaluate_tof_pawley(none, packed(none), weighted));
  // With no sigmas at all, the weighted request falls back to unit weights, and the result equals
  // the unit-weight one exactly.
  EXPECT_EQ(none_weighted.chi_square, mixed_unit.chi_square);
  const TofPawleyInput both = input_with(true, true);
  const auto both_weighted = value_of(evaluate_tof_pawley(both, packed(both), weighted));
  // A sigma of 2 divides each squared residual by 4. The tolerance is relative to the chi-square
  // and leaves room for rounding.
  EXPECT_NEAR(both_weighted.chi_square, mixed_unit.chi_square / 4.0, 1e-12 * mixed_unit.chi_square);
  // Unit weights ignore sigmas that are present.
  EXPECT_EQ(value_of(evaluate_tof_pawley(both, packed(both), unit)).chi_square, mixed_unit.chi_square);
}

TEST(TofPawleyEvaluation, CoincidentUnobservedAndInactiveFamilies) {
  const std::vector<double> t = tof_grid(1000.0, 1000);
  model::PatternMask mask(t.size(), 1);
  for (std::size_t i = 800; i < 1000; ++i) mask[i] = 0;  // 2600 µs and later
  // b1: d = 1.6 in two phases, and a family at 2.8 Å inside the masked end;
  // b2 carries 1.6 Å once.
  const TofPawleyInput input = input_of(
      {bank_of("b1", tof_pattern(t, std::vector<double>(t.size(), 1.0), std::nullopt, mask),
               {phase_of("p", {1.2, 1.6, 2.8}, {10, 20, 30}), phase_of("q", {1.6}, {5})}),
       bank_of("b2", tof_pattern(t, std::vector<double>(t.size(), 1.0)), {phase_of("p", {1.6}, {7})})});
  const auto e = value_of(evaluate_tof_pawley(input, packed(input), tof_options(PawleySolverKind::Dense, false)));
  // Coincidence is judged within a bank: b2's family at 1.6 Å has the same d-spacing but is not
  // part of the group.
  ASSERT_EQ(e.coincident_groups.size(), 1u);
  EXPECT_EQ(e.coincident_groups[0].members,
            (std::vector<PawleyReflectionIdentity>{{"b1:p", "r1"}, {"b1:q", "r0"}}));
  // The group reports the summed intensity, 20 from phase p and 5 from phase q.
  EXPECT_EQ(e.coincident_groups[0].intensity, 25.0);
  // The family at 2.8 Å peaks at 2800 µs, beyond the start of the mask at 2600 µs. It is listed as
  // unobserved, and its intensity column, number 2, as inactive.
  EXPECT_EQ(e.unobserved_reflections, (std::vector<PawleyReflectionIdentity>{{"b1:p", "r2"}}));
  EXPECT_EQ(e.inactive_columns, (std::vector<std::size_t>{2}));
  EXPECT_EQ(e.intensities.size(), 5u);
  EXPECT_EQ(e.positions[2], 2800.0);
  // The mask does not remove the family from the model: its position and column are still computed
  // over the masked samples. Inactive therefore does not mean an empty column.
  EXPECT_FALSE(e.jacobian_operator.columns()[2].values.empty());
  // 1800 included samples, 5 free intensities of which one is unobserved.
  EXPECT_EQ(e.reduced_chi_square, e.chi_square / (1800.0 - 4.0));
}

// Two banks share a cubic cell; b1 has a refined background and a free DIFC,
// b2's DIFC is held and anchors the cell edge.
struct SharedCell {
  TofPawleyInput input;
  // Packed values, each a parameter divided by its scale, in the order of the table's refined
  // rows.
  std::vector<double> free;
};

SharedCell shared_cell() {
  const std::vector<double> first = tof_grid(1000.0, 1200);
  const std::vector<double> second = tof_grid(1100.0, 1300, 1.5);
  const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {3, 1, 0}};
  TofPawleyInput input =
      input_of({bank_of("b1", zero_pattern(first), {cubic_phase("c", 4.0, hkl, {500, 300, 400, 200})},
                        chebyshev({3.0, 1.0}, first), instrument_of(1001.0, 2.0, 1.0, 3.0)),
                bank_of("b2", zero_pattern(second), {cubic_phase("c", 4.0, hkl, {250, 150, 300, 100})}, std::nullopt,
                        instrument_of(1100.0))},
               {cubic_cell("c", 4.0)});
  // The callback returns the new refine flag for each row. Intensities and background keep theirs,
  // the cell edge is released, and the instrument values are held except b1's DIFC. If b2's DIFC
  // were released too, the cell edge would have no anchor.
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
    if (key.module() == "pawley_lattice") return true;
    if (key.module() == "pawley_profile") return key.owner_id() == "b1" && key.name() == "difc";
    return refine;
  });
  std::vector<double> free = packed(input);
  // Shared cells come last in the table, so the edge is the last free value. It is divided by its
  // scale of 4.0, giving 1.00075, which tests derivatives away from the starting point.
  free.back() = 4.003 / 4.0;  // a = 4.003 Å, off the starting cell
  return {std::move(input), std::move(free)};
}

TEST(TofPawleyEvaluation, ProductJacobianMatchesCentralDifferences) {
  const SharedCell s = shared_cell();
  const PawleyOptions options = tof_options(PawleySolverKind::Dense, false);
  const auto e = value_of(evaluate_tof_pawley(s.input, s.free, options));
  const std::size_t n = e.calculated_y.size();
  ASSERT_EQ(n, 2500u);
  ASSERT_TRUE(e.jacobian);
  // Built without constraints, so its free keys are the refined rows in table order, the same
  // order as the Jacobian's columns.
  const auto transform = value_of(ConstraintTransform::create(s.input.parameters, {}));
  const auto& keys = transform.free_keys();
  // An unknown key gives keys.size(), which the callers can detect as out of range.
  const auto column_of = [&](const ParameterKey& key) {
    return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  struct Probe {
    ParameterKey key;
    double step;  // in free units
  };
  // The model is linear in intensity and background, so a step of 1e-3 costs no accuracy there.
  // DIFC and the cell edge move the peaks and need a small step: 1e-7 in free units is about 1e-4
  // in DIFC and 4e-7 Å in the edge.
  const std::vector<Probe> probes = {{key_of("intensity", "b2:c", "r1"), 1e-3},
                                     {key_of("background", "b1", "c1"), 1e-3},
                                     {key_of("profile", "b1", "difc"), 1e-7},
                                     {key_of("lattice", "c", "a_angstrom"), 1e-7}};
  for (const Probe& probe : probes) {
    const std::size_t j = column_of(probe.key);
    ASSERT_LT(j, keys.size()) << probe.key.text();
    std::vector<double> plus = s.free, minus = s.free;
    plus[j] += probe.step;
    minus[j] -= probe.step;
    const auto up = value_of(evaluate_tof_pawley(s.input, plus, options));
    const auto down = value_of(evaluate_tof_pawley(s.input, minus, options));
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs((*e.jacobian)(Eigen::Index(i), Eigen::Index(j))));
    // The tolerance below is a fraction of this maximum, so a column of zeros would turn it into a
    // demand for exact equality and prove nothing.
    ASSERT_GT(largest, 0.0) << probe.key.text();
    for (std::size_t i = 0; i < n; ++i) {
      const double central = (up.calculated_y[i] - down.calculated_y[i]) / (2.0 * probe.step);
      EXPECT_NEAR((*e.jacobian)(Eigen::Index(i), Eigen::Index(j)), central, 2e-5 * largest)
          << probe.key.text() << " at " << i;
    }
  }
  // The cell edge moves both banks: its column is dense over all samples.
  const std::size_t a = column_of(key_of("lattice", "c", "a_angstrom"));
  // The split at 1200 is the length of b1. Both sums must be positive, since a derivative carried
  // to one bank only would leave the other at zero.
  double first_bank = 0.0, second_bank = 0.0;
  for (std::size_t i = 0; i < n; ++i) ((i < 1200) ? first_bank : second_bank) += std::abs((*e.jacobian)(Eigen::Index(i), Eigen::Index(a)));
  EXPECT_GT(first_bank, 0.0);
  EXPECT_GT(second_bank, 0.0);

  // The dense Jacobian is the product form applied to unit vectors.
  for (std::size_t f = 0; f < keys.size(); ++f) {
    // A unit vector picks out one column of the product. The entries are compared for exact
    // equality, so both forms have to do the same arithmetic.
    std::vector<double> unit(keys.size(), 0.0);
    unit[f] = 1.0;
    const auto column = value_of(e.jacobian_operator.jvp(unit));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(column[i], (*e.jacobian)(Eigen::Index(i), Eigen::Index(f))) << f;
  }
}

TEST(TofPawleyEvaluation, CubicFamiliesOfOneLengthShareTheirBits) {
  // 511 and 333 (h² + k² + l² = 27) and 221 and 300 (9) of one cell.
  const std::vector<double> t = tof_grid(500.0, 2000);
  // The indices are chosen so that different triples give one length: 25 + 1 + 1 = 9 + 9 + 9 = 27
  // and 4 + 4 + 1 = 9. For a cubic cell each pair must end up at one d-spacing, whatever the edge.
  const std::vector<crystallography::Hkl> hkl = {{5, 1, 1}, {3, 3, 3}, {2, 2, 1}, {3, 0, 0}};
  TofPawleyInput input = input_of(
      {bank_of("b1", zero_pattern(t), {cubic_phase("c", 4.156826, hkl, {1, 2, 3, 4})})}, {cubic_cell("c", 4.156826)});
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
    return refine || key.module() == "pawley_lattice";
  });
  std::vector<double> free = packed(input);
  // Moves the edge off its start to a value with no round digits, so the pairs have to coincide in
  // d-spacings worked out for the new cell.
  free.back() = 4.1579027 / 4.156826;
  const auto e = value_of(evaluate_tof_pawley(input, free, tof_options(PawleySolverKind::MatrixFree)));
  ASSERT_EQ(e.coincident_groups.size(), 2u);
  EXPECT_EQ(e.coincident_groups[0].members, (std::vector<PawleyReflectionIdentity>{{"b1:c", "r0"}, {"b1:c", "r1"}}));
  // The sums 1 + 2 and 3 + 4 show that each pair was joined and that the two pairs stayed apart.
  EXPECT_EQ(e.coincident_groups[0].intensity, 3.0);
  EXPECT_EQ(e.coincident_groups[1].intensity, 7.0);
}

}  // namespace
}  // namespace velkarinth::workflows
