/*
 * Checks the Pawley evaluation against references obtained another way: central differences, a
 * materialized matrix, sums formed by hand and Bragg's law. An input is built, its refined values
 * are packed into a free vector, and the evaluation at that vector is compared with the reference.
 * evaluate_at unwraps the result and so serves points meant to succeed, while the tests of budgets
 * and errors call evaluate_pawley_with_storage directly and compare its message. Several tests
 * index by the order of the parameter table, in which the intensities come first, phase by phase,
 * and the cell edge last.
 */
#include "workflows/pawley/pawley_evaluation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "workflows/background/polynomial_background.hpp"
#include "workflows/lattice/lattice_geometry.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

constexpr double kSupport = 30.0;

// A bcc phase following its cell, a phase at fixed positions (two of its
// reflections overlap), a two-term background and every profile coefficient
// refined: each kind of Jacobian column is present.
PawleyInput full_input() {
  const std::vector<double> x = grid(30.0, 90.0, 0.02);
  std::vector<double> observed(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) observed[i] = 50.0 + 10.0 * std::sin(x[i]);
  auto domain = domain_of("I m -3 m", {3.165, 3.165, 3.165, 90, 90, 90}, {30.0, 90.0});
  auto lattice_phase = value_of(PawleyPhase::from_domain("W", domain));
  // Unequal intensities (200, 250, 300 and so on) make a mix-up of two reflections show in the
  // calculated pattern.
  for (std::size_t r = 0; r < lattice_phase.reflection_count(); ++r) {
    lattice_phase.intensities[r] = 200.0 + 50.0 * static_cast<double>(r);
  }
  PawleyInput input = input_of(pattern_of(x, observed), instrument_of(0.004, -0.002, 0.003, 0.02, 0.01),
                               {lattice_phase, fixed_phase("fixed", {35.0, 47.3, 47.45}, {80.0, 120.0, 60.0})},
                               BackgroundModel(value_of(PolynomialBackground::create("bg", {20.0, -3.0}))));
  // Refining the whole table makes the free vector run parallel to it: column j belongs to
  // specs()[j], which the failure message of the derivative check and the index of the cell edge
  // rely on.
  input.parameters = with_refined(input.parameters, [](const ParameterKey&, bool) { return true; });
  return input;
}

// The element budget lies far above what these inputs need, so it does not interfere here. With
// dense = false the matrix is left out and the operator alone carries the derivatives.
PawleyEvaluation evaluate_at(const PawleyInput& input, const std::vector<double>& free, bool dense = true) {
  return value_of(evaluate_pawley_with_storage(input, free, false, 100'000'000, kSupport, dense));
}

// Central differences of the calculated pattern by every free variable,
// against the dense Jacobian's columns.
void expect_central_differences(const PawleyInput& input) {
  const std::vector<double> free = packed(input);
  const PawleyEvaluation at = evaluate_at(input, free);
  ASSERT_TRUE(at.jacobian);
  const Eigen::MatrixXd& jacobian = *at.jacobian;
  ASSERT_EQ(static_cast<std::size_t>(jacobian.cols()), free.size());
  for (std::size_t j = 0; j < free.size(); ++j) {
    // The step is relative for large values and has a floor for small ones: a free value of 200
    // moves by 2e-4, one of 0.004 by 1e-6. A purely relative step would vanish at a free value of
    // zero.
    const double h = 1e-6 * std::max(std::abs(free[j]), 1.0);
    std::vector<double> up = free, down = free;
    up[j] += h;
    down[j] -= h;
    const PawleyEvaluation plus = evaluate_at(input, up, false);
    const PawleyEvaluation minus = evaluate_at(input, down, false);
    const auto column = jacobian.col(static_cast<Eigen::Index>(j));
    const double scale = column.cwiseAbs().maxCoeff();
    double worst = 0.0;
    for (std::size_t i = 0; i < plus.calculated_y.size(); ++i) {
      const double difference = (plus.calculated_y[i] - minus.calculated_y[i]) / (2.0 * h);
      worst = std::max(worst, std::abs(difference - column[static_cast<Eigen::Index>(i)]));
    }
    // The relative part follows the column's largest entry, since columns differ widely in size;
    // the absolute 1e-7 covers the rounding of the differences where a column is close to zero.
    EXPECT_LE(worst, 1e-5 * scale + 1e-7) << input.parameters.specs()[j].key().text();
  }
}

TEST(PawleyEvaluation, DenseJacobianMatchesCentralDifferences) { expect_central_differences(full_input()); }

// One input is changed step by step, so the order of the lines matters: axial asymmetry alone,
// then together with a second line at half weight, then the two lines without asymmetry. An error
// can thus be placed in one feature or in their combination.
TEST(PawleyEvaluation, DenseJacobianMatchesCentralDifferencesWithAxialAsymmetryAndTwoLines) {
  PawleyInput input = full_input();
  input.axial = profiles::AxialGeometry{0.0075, 0.0075};
  expect_central_differences(input);
  input.fixed_spectrum = value_of(model::FixedWavelengthSpectrum::create({kCuKa1, kCuKa2}, {1.0, 0.5}));
  expect_central_differences(input);
  input.axial.reset();
  expect_central_differences(input);
}

TEST(PawleyEvaluation, ProductOperatorEqualsItsDenseFormAndIsAdjoint) {
  const PawleyInput input = full_input();
  const PawleyEvaluation dense = evaluate_at(input, packed(input));
  const PawleyEvaluation product = evaluate_at(input, packed(input), false);
  EXPECT_FALSE(product.jacobian);
  // Storage must not influence the numbers, so the operator and the pattern are compared exactly
  // and not within a tolerance.
  EXPECT_EQ(product.jacobian_operator, dense.jacobian_operator);
  EXPECT_EQ(product.calculated_y, dense.calculated_y);
  const PawleyJacobian& op = product.jacobian_operator;
  const Eigen::MatrixXd materialized = value_of(op.materialize(100'000'000));
  EXPECT_EQ(materialized, *dense.jacobian);

  std::mt19937_64 generator(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(op.free_count()), v(op.sample_count());
  for (double& value : x) value = uniform(generator);
  for (double& value : v) value = uniform(generator);
  const std::vector<double> jx = value_of(op.jvp(x));
  const std::vector<double> jtv = value_of(op.vjp(v));
  const Eigen::VectorXd jx_dense = materialized * Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
  const Eigen::VectorXd jtv_dense =
      materialized.transpose() * Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
  // Adjointness means v·(Jx) = x·(Jᵀv) for arbitrary x and v, so left and right are the same
  // number reached through jvp and vjp. scale sums the absolute terms: the terms have mixed signs
  // and may cancel, and a tolerance relative to the sum itself could then be too tight for plain
  // rounding.
  double left = 0.0, right = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(jx[i], jx_dense[static_cast<Eigen::Index>(i)], 1e-9 * (1.0 + std::abs(jx[i])));
    left += v[i] * jx[i];
    scale += std::abs(v[i] * jx[i]);
  }
  for (std::size_t j = 0; j < x.size(); ++j) {
    EXPECT_NEAR(jtv[j], jtv_dense[static_cast<Eigen::Index>(j)], 1e-9 * (1.0 + std::abs(jtv[j])));
    right += x[j] * jtv[j];
  }
  EXPECT_NEAR(left, right, 1e-12 * scale);
}

TEST(PawleyEvaluation, RecordsTheModelTheResidualsAndTheBackground) {
  const PawleyInput input = full_input();
  const PawleyEvaluation at = evaluate_at(input, packed(input));
  const std::vector<double>& x = input.pattern.x_deg();
  // The 3 are the reflections of the fixed phase. Its entries follow those of the lattice phase,
  // so the last intensity is its 60 and the last position but one its 47.3.
  const std::size_t reflections = input.phases[0].reflection_count() + 3;
  ASSERT_EQ(at.positions.size(), reflections);
  EXPECT_EQ(at.intensities[reflections - 1], 60.0);
  EXPECT_EQ(at.positions[reflections - 2], 47.3);
  const double t_last = 1.0;  // polynomial basis runs over [-1, 1] on the grid
  EXPECT_NEAR(at.background_y.back(), 20.0 - 3.0 * t_last, 1e-12);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(at.residual[i], at.calculated_y[i] - *(&(*input.pattern.observed_y())[i]));
  }
  EXPECT_EQ(at.weighted_residual, at.residual);
  EXPECT_TRUE(at.inactive_columns.empty());
  EXPECT_TRUE(at.unobserved_reflections.empty());
  double chi_square = 0.0;
  for (const double r : at.residual) chi_square += r * r;
  EXPECT_NEAR(at.chi_square, chi_square, 1e-9 * chi_square);
  // Every parameter is refined, every sample counts and no column is inactive, so the degrees of
  // freedom are simply samples minus parameters.
  EXPECT_EQ(at.reduced_chi_square, at.chi_square / static_cast<double>(x.size() - input.parameters.size()));
}

TEST(PawleyEvaluation, MetricallyEqualReflectionsShareTheirPositionBits) {
  // Primitive cubic: 300 and 221 (h² + k² + l² = 9) at 70.6°.
  auto domain = domain_of("P m -3 m", {4.0, 4.0, 4.0, 90, 90, 90}, {20.0, 100.0});
  auto phase = value_of(PawleyPhase::from_domain("cubic", domain));
  PawleyInput input = input_of(pattern_of(grid(20.0, 100.0, 0.02), std::vector<double>(4001, 1.0)),
                               instrument_of(0.004, -0.002, 0.003, 0.02, 0.01), {phase});
  const PawleyEvaluation at = evaluate_at(input, packed(input), false);
  ASSERT_EQ(at.coincident_groups.size(), 1u);
  const PawleyCoincidentGroup& group = at.coincident_groups[0];
  ASSERT_EQ(group.members.size(), 2u);
  std::vector<std::size_t> nine;
  for (std::size_t r = 0; r < phase.reflection_count(); ++r) {
    const auto& h = phase.hkl[r];
    if (h[0] * h[0] + h[1] * h[1] + h[2] * h[2] == 9) nine.push_back(r);
  }
  ASSERT_EQ(nine.size(), 2u);
  EXPECT_EQ(group.members[0].reflection_id, phase.reflection_ids[nine[0]]);
  EXPECT_EQ(group.members[1].reflection_id, phase.reflection_ids[nine[1]]);
  EXPECT_EQ(group.intensity, phase.intensities[nine[0]] + phase.intensities[nine[1]]);
  // Coincidence is decided on identical bits, so two reflections with equal h² + k² + l² must
  // reach exactly the same position. A last-bit difference from a separate computation for each
  // hkl would split the group.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(at.positions[nine[0]]), std::bit_cast<std::uint64_t>(at.positions[nine[1]]));
  // The canonical positions are Bragg's law to the last bits.
  const auto geometry = value_of(cw_lattice_geometry(domain.parameterization(), domain.parameterization().reference_cell(),
                                                     phase.hkl, kCuKa1));
  for (std::size_t r = 0; r < phase.reflection_count(); ++r) {
    EXPECT_NEAR(at.positions[r], geometry.two_theta_deg[r], 1e-12 * geometry.two_theta_deg[r]);
  }
  // A general cell keeps every reflection apart.
  const std::vector<crystallography::Hkl> nine_hkl = {{3, 0, 0}, {2, 2, 1}};
  const auto triclinic = canonical_two_theta({4.0, 4.1, 4.2, 89.0, 91.0, 92.0}, nine_hkl, kCuKa1).value();
  EXPECT_NE(triclinic[0], triclinic[1]);
}

TEST(PawleyEvaluation, CoincidentGroupsNeedBitIdenticalObservedPositions) {
  const double position = 40.0;
  // The closest double above 40, about 7e-15 away. No profile could tell the two positions apart,
  // yet this reflection must stay out of the group.
  const double next = std::nextafter(position, 90.0);
  const std::vector<double> x = grid(30.0, 70.0, 0.02);
  model::PatternMask mask(x.size(), 1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] > 59.0) mask[i] = 0;  // the peak at 62° is masked out entirely
  }
  PawleyInput input = input_of(pattern_of(x, std::vector<double>(x.size(), 1.0), std::nullopt, mask),
                               instrument_of(0.004, 0.0, 0.003, 0.0, 0.0),
                               {fixed_phase("a", {position, 50.0, 62.0}, {10.0, 20.0, 30.0}),
                                fixed_phase("b", {position, next, 62.0}, {1.5, 2.5, 3.5})});
  // A support of 3 instead of kSupport keeps the windows narrow: the peaks at 62° must not reach
  // the samples up to 59° that the mask leaves in, or they would count as observed.
  const PawleyEvaluation at =
      value_of(evaluate_pawley_with_storage(input, packed(input), false, 100'000'000, 3.0, false));
  ASSERT_EQ(at.coincident_groups.size(), 1u);
  EXPECT_EQ(at.coincident_groups[0].members,
            (std::vector<PawleyReflectionIdentity>{{"a", "r0"}, {"b", "r0"}}));
  // 10 + 1.5 from the two peaks at exactly 40°; the 2.5 of the neighbouring double is not added.
  // The peaks at 62° also share their bits but form no group, as they are unobserved.
  EXPECT_EQ(at.coincident_groups[0].intensity, 11.5);
  EXPECT_EQ(at.unobserved_reflections, (std::vector<PawleyReflectionIdentity>{{"a", "r2"}, {"b", "r2"}}));
  // The free intensities are numbered through both phases, 0 to 2 for a and 3 to 5 for b, so the
  // masked third peak of each is column 2 and column 5.
  EXPECT_EQ(at.inactive_columns, (std::vector<std::size_t>{2, 5}));
  // Counting only the observed free variables.
  std::size_t included = std::count(mask.begin(), mask.end(), 1);
  // Six free intensities less the two inactive ones leave 4. Counting all six would charge the fit
  // for variables that the data cannot determine.
  EXPECT_EQ(at.reduced_chi_square, at.chi_square / static_cast<double>(included - 4));
}

TEST(PawleyEvaluation, ElementBudgetsAreCheckedBeforeTheWork) {
  PawleyInput input = full_input();
  const std::vector<double> free = packed(input);
  const std::uint64_t n = input.pattern.x_deg().size();
  const std::uint64_t r = input.phases[0].reflection_count() + 3;
  const std::uint64_t p = input.parameters.size();
  const std::uint64_t f = free.size();
  // The exact number of elements charged for dense storage, with f equal to p here because
  // everything is refined. A limit equal to it passes and one less fails, so the limit is
  // inclusive, and a change in what the evaluation charges has to be repeated in this formula.
  const std::uint64_t dense_elements = n * (2 * r + 10 + p + f) + p * f + 8 * f * f;
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, dense_elements, kSupport, true)), "ok");
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, dense_elements - 1, kSupport, true)),
            "Pawley dense memory element limit exceeded");

  const PawleyEvaluation at = evaluate_at(input, free, false);
  // Product storage is charged by the real window lengths, which come from an evaluation made
  // beforehand. The first r columns are the intensities; the p − r other parameters are charged
  // per sample in the formula below.
  std::uint64_t support = 0;
  for (std::size_t k = 0; k < r; ++k) support += at.jacobian_operator.columns()[k].values.size();
  const std::uint64_t product_elements = 6 * support + n * (2 * (p - r) + 24) + 8 * f * p + 16 * f * f;
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, product_elements, kSupport, false)), "ok");
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, product_elements - 1, kSupport, false)),
            "Pawley product memory element limit exceeded");
  // The dense budget is not applied to the product form.
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, dense_elements - 1, kSupport, false)), "ok");
}

TEST(PawleyEvaluation, ReportsWhatStopsIt) {
  PawleyInput input = full_input();
  std::vector<double> free = packed(input);
  // Outside the lattice bounds, which the table shares with the domain.
  const std::size_t a = input.parameters.size() - 1;
  std::vector<double> far = free;
  // Two percent takes the last entry, the cell edge, from 3.165 to 3.2283, the value quoted in the
  // message. The change goes into a copy because free is used again below.
  far[a] *= 1.02;
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, far, false, 100'000'000, kSupport, false)),
            "expanded value 3.2283 for pawley_lattice[W].a_angstrom lies outside its bounds");
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, std::vector<double>(2, 0.0), false, 100'000'000, kSupport, false)),
            "free vector length 2 does not match expected length " + std::to_string(free.size()));
  PawleyInput unobserved = input;
  unobserved.pattern = pattern_of(input.pattern.x_deg(), std::nullopt);
  EXPECT_EQ(failure(evaluate_pawley_with_storage(unobserved, free, false, 100'000'000, kSupport, false)),
            "observed_y is required for residual evaluation");
  // This comes last because it spoils input for any further case. The parameter table and the free
  // vector are left as they were, so the missing phases are the only change.
  input.phases.clear();
  EXPECT_EQ(failure(evaluate_pawley_with_storage(input, free, false, 100'000'000, kSupport, false)),
            "Pawley requires phases");
}

}  // namespace
}  // namespace velkarinth::workflows
