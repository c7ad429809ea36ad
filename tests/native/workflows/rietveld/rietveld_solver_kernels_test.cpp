/*
 * Exercises the numerical pieces a damped refinement step is built from: option validation,
 * conjugate gradients over a pluggable operator, the dense damped solve, the charging of products
 * to a runtime, and the comparisons of reflection and parameter lists. Conjugate gradients take
 * the operator as a callable, so the same routine runs here on a 3 × 3 matrix, on canned replies,
 * on a prepared linearization and on a real objective. Where both solvers apply, their results are
 * put back through normal_product and compared with the right-hand side. Errors are compared as
 * text through failure, which gives "ok" for success, so the wording of the messages is part of
 * what is tested.
 */
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "rietveld_general_test_support.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {
namespace {

using namespace general_test;
using Kind = RietveldRefinementError::Kind;
using Runtime = RefinementRuntime<int>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The evaluation limit is the one value a test chooses, which lets it place the stop at an exact
// product.
Runtime runtime_with(std::uint64_t max_evaluations) {
  return Runtime::create(RefinementLimits::create(std::nullopt, 100, max_evaluations, 10).value(), std::nullopt)
      .value();
}

// A hand-made linearization: F columns of n values, unit point scales.
PreparedGeneralFreeLinearization linearization(std::vector<double> columns, std::size_t free_count) {
  // With no free parameters there is nothing to divide by, so n becomes 1 and one weight is
  // passed. Otherwise the length gives n: 18 values in 3 columns are 6 points.
  const std::size_t n = free_count == 0 ? 1 : columns.size() / free_count;
  auto made = PreparedGeneralFreeLinearization::create(std::make_shared<const RietveldCalculation>(),
                                                       std::move(columns), std::vector<double>(n, 1.0), free_count);
  EXPECT_TRUE(made) << failure(made);
  return std::move(*made);
}

// (4 1 0; 1 3 1; 0 1 2) as an operator.
std::expected<std::vector<double>, RietveldRefinementError> small_system(std::span<const double> p) {
  // The matrix is symmetric with leading minors 4, 11 and 18, so it is positive definite, as
  // conjugate gradients require.
  return std::vector<double>{4 * p[0] + p[1], p[0] + 3 * p[1] + p[2], p[1] + 2 * p[2]};
}

TEST(RietveldRefinementOptions, ValidationInOrder) {
  const auto limits = RefinementLimits::create(std::nullopt, 20, 1000, 5).value();
  // The defaults form a valid set, so a row that sets one field shows the effect of that field
  // alone.
  struct Values {
    std::uint64_t min_iterations = 1;
    double objective_tolerance = 1e-8, parameter_tolerance = 1e-8, initial_damping = 1e-3, damping_increase = 10.0,
           damping_decrease = 0.1, cg_tolerance = 1e-10;
    std::uint64_t max_cg_iterations = 100;
    double max_scaled_parameter_step = 1.0;
    std::uint64_t max_backtracks = 0;
  };
  const auto create = [&](Values v, RietveldCalculationOptions calculation = options()) {
    // The aggregate is filled by position, and several neighbours share a type, so swapping two of
    // them would still compile.
    const RietveldRefinementOptions made{std::move(calculation), limits,           v.min_iterations,
                                         v.objective_tolerance,  v.parameter_tolerance, v.initial_damping,
                                         v.damping_increase,     v.damping_decrease,    v.cg_tolerance,
                                         v.max_cg_iterations,    v.max_scaled_parameter_step, v.max_backtracks};
    return failure(made.validate());
  };
  EXPECT_EQ(create({}), "ok");
  // The limits above allow 20 iterations. A minimum of 20 is therefore still accepted, while 21 in
  // the list below is refused.
  EXPECT_EQ(create({.min_iterations = 20}), "ok");
  // This is the smallest positive double. It passes and −0.0 fails, so the rule is strictly
  // greater than zero, with no lower threshold.
  EXPECT_EQ(create({.initial_damping = 5e-324}), "ok");
  const std::string invalid = "native Rietveld options are invalid";
  for (const Values& v : std::vector<Values>{
           {.min_iterations = 0},
           {.min_iterations = 21},
           {.max_cg_iterations = 0},
           {.objective_tolerance = 0.0},
           {.parameter_tolerance = -1e-8},
           {.initial_damping = -0.0},
           {.damping_increase = 1.0},
           {.damping_decrease = 1.0},
           {.damping_decrease = kNaN},
           {.cg_tolerance = kInf},
           {.max_scaled_parameter_step = 0.0},
       }) {
    EXPECT_EQ(create(v), invalid);
  }
  // Both the calculation options and min_iterations are bad here. The message names the former,
  // which shows that they are checked first.
  auto loose = options();
  loose.support_fwhm = 0.0;
  EXPECT_EQ(create({.min_iterations = 0}, loose), "Rietveld calculation options are invalid");
  // The fields in the order the comment on validate gives.
  const RietveldRefinementOptions made{options(), limits, 2, 1e-8, 1e-7, 1e-3, 10.0, 0.1, 1e-10, 50, 1.0, 3};
  EXPECT_EQ(failure(made.validate()), "ok");
  EXPECT_EQ(made.min_iterations, 2u);
  EXPECT_EQ(made.parameter_tolerance, 1e-7);
  EXPECT_EQ(made.max_cg_iterations, 50u);
  EXPECT_EQ(made.max_backtracks, 3u);
  EXPECT_EQ(made.limits, limits);
}

TEST(ConjugateGradient, SmallSystem) {
  const std::vector<double> b{1.0, 2.0, 3.0};
  // One step can be followed by hand: r = p = b, q = Ab = (6, 10, 8), r·r = 14 and p·q = 50, so α
  // = 0.28 and the solution is 0.28 b.
  const auto one = conjugate_gradient(b, 1, 1e-14, small_system).value();
  EXPECT_EQ(one.iterations, 1u);
  const std::vector<double> first{0.28, 0.56, 0.84};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(one.solution[i], first[i], 1e-15);
  // In exact arithmetic a system of three unknowns is solved in at most three steps, so the solve
  // ends at 3 although 10 are allowed.
  const auto three = conjugate_gradient(b, 10, 1e-12, small_system).value();
  EXPECT_EQ(three.iterations, 3u);
  const std::vector<double> exact{2.0 / 9.0, 1.0 / 9.0, 13.0 / 9.0};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(three.solution[i], exact[i], 1e-14);
  // Two iterations do not meet the tolerance: no flag, the current point.
  const auto two = conjugate_gradient(b, 2, 1e-14, small_system).value();
  EXPECT_EQ(two.iterations, 2u);
}

// A zero or empty right-hand side is already solved, so it must return without touching the
// operator. The counter proves this: it stays at 0 for both and rises to 1 with the first non-zero
// right-hand side, whose operator error comes back unchanged.
TEST(ConjugateGradient, EndsBeforeTheOperatorAndRefusesBadOperators) {
  int calls = 0;
  const NormalOperatorProduct failing = [&](std::span<const double>) -> std::expected<std::vector<double>,
                                                                                       RietveldRefinementError> {
    ++calls;
    return std::unexpected(RietveldRefinementError::message_text("operator failed"));
  };
  const auto zero = conjugate_gradient(std::vector<double>{0.0, 0.0}, 1, 1e-10, failing).value();
  EXPECT_EQ(zero.solution, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zero.iterations, 0u);
  const auto empty = conjugate_gradient(std::vector<double>{}, 1, 1e-10, failing).value();
  EXPECT_TRUE(empty.solution.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(failure(conjugate_gradient(std::vector<double>{1.0}, 1, 1e-10, failing)), "operator failed");
  EXPECT_EQ(calls, 1);

  // Builds an operator that returns q whatever direction it is given. With b = (1, 0) the first
  // direction is b itself, so p·q is simply q[0].
  const auto reply = [](std::vector<double> q) {
    return NormalOperatorProduct([q](std::span<const double>) -> std::expected<std::vector<double>,
                                                                              RietveldRefinementError> { return q; });
  };
  const std::string indefinite = "native Rietveld normal operator is not positive definite";
  // The three replies make p·q equal to 0, −1 and NaN. NaN compares false with everything, so a
  // test written as p·q <= 0 would let it through; the condition has to be that p·q > 0 holds.
  EXPECT_EQ(failure(conjugate_gradient(std::vector<double>{1.0, 0.0}, 5, 1e-10, reply({0.0, 5.0}))), indefinite);
  EXPECT_EQ(failure(conjugate_gradient(std::vector<double>{1.0, 0.0}, 5, 1e-10, reply({-1.0, 0.0}))), indefinite);
  EXPECT_EQ(failure(conjugate_gradient(std::vector<double>{1.0, 0.0}, 5, 1e-10, reply({kNaN, 0.0}))), indefinite);
  // p·q = 1, α = 1, r − q overflows.
  EXPECT_EQ(failure(conjugate_gradient(std::vector<double>{1.0, 0.0}, 5, 1e-10, reply({1.0, 1e300}))),
            "native Rietveld solve became non-finite");
}

// With one evaluation left, a product-form application on a matrix-free
// objective passes its first check and stops at its second; a prepared
// linearization charges nothing.
TEST(ConjugateGradient, ProductFormChargesTwoEvaluations) {
  const auto input = general_input(Geometry::DebyeScherrer);
  const auto layout =
      layout_for(input, RietveldParameterSelection::create({.phase_scale = true}, {Instrument::ZeroShiftDeg}, true,
                                                           false)
                            .value());
  const auto objective = PreparedGeneralRietveldObjective::new_cached(input, options(), layout, 0, nullptr, nullptr);
  ASSERT_TRUE(objective) << failure(objective);
  // No constraints are given, so the transform is built from the layout's parameters alone.
  const auto matrix = ConstraintTransform::create(layout.parameters(), {}).value().derivative_matrix().value();
  const std::vector<double> rhs(layout.parameter_count(), 1.0);

  // The first charge of the first product uses up the single evaluation and the second is refused.
  // The counter therefore stays at 1, and the solve returns the stop as an error of kind Runtime
  // instead of a partial solution.
  auto last = runtime_with(1);
  const auto stopped =
      conjugate_gradient(rhs, 10, 1e-10, RietveldNormalOperator::product(*objective, matrix, 0.1, last));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), Kind::Runtime);
  EXPECT_EQ(last.evaluations(), 1u);
  // The original runtime error stays reachable inside the solver error, and normal_stop needs it
  // to tell a reached limit from a real failure.
  const auto* stop = stopped.error().inner<RuntimeError>();
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(normal_stop(*stop).value(), TerminationReason::MaxEvaluations);

  auto roomy = runtime_with(1000);
  // The tiny tolerance keeps the solve going for its steps. The count is compared with the
  // iterations reported, so the check of two charges per product holds even if the solve ends
  // early.
  const auto solved =
      conjugate_gradient(rhs, 3, 1e-30, RietveldNormalOperator::product(*objective, matrix, 0.1, roomy));
  ASSERT_TRUE(solved) << failure(solved);
  EXPECT_EQ(roomy.evaluations(), 2 * solved->iterations);
}

TEST(ReserveProducts, BoundaryCheckThenCount) {
  auto runtime = runtime_with(3);
  EXPECT_TRUE(reserve_products(runtime, 0));
  EXPECT_EQ(runtime.evaluations(), 0u);
  EXPECT_TRUE(reserve_products(runtime, 2));
  EXPECT_EQ(runtime.evaluations(), 2u);
  // With 2 of 3 evaluations used, a request for 2 more gets one through and is stopped at the
  // next. The counter ends at 3: what was charged before the stop is not given back.
  const auto stopped = reserve_products(runtime, 2);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_stop());
  EXPECT_EQ(runtime.evaluations(), 3u);

  EXPECT_EQ(normal_stop(RuntimeError::stop("cancelled by test", TerminationReason::Cancelled)).value(),
            TerminationReason::Cancelled);
  // An error that is not a stop carries no termination reason, so normal_stop turns it into a
  // plain message error that keeps the text.
  const auto other = normal_stop(RuntimeError::counter_overflow());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::Message);
  EXPECT_EQ(other.error().message(), "refinement runtime counter overflow");
}

TEST(FreeLinearization, DampedSolveMatchesNumPy) {
  // Columns of A (6 × 3): numpy.linalg.solve(AᵀA + 0.5 I, (1, −2, 0.5)).
  const auto linear = linearization({1.0, 0.0, 3.0, 0.25, -1.0, 0.5,     //
                                     0.5, 2.0, -1.0, 0.0, 1.0, 0.75,     //
                                     -0.25, 1.0, 0.5, 1.5, 2.0, -0.5},   //
                                    3);
  const std::vector<double> rhs{1.0, -2.0, 0.5};
  const auto x = linear.solve_damped(rhs, 0.5, 1e-12);
  ASSERT_TRUE(x);
  const std::vector<double> numpy{0.002187045827028762, -0.34898588875667436, 0.18626460991421545};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*x)[i], numpy[i], 1e-10);

  // Damping must be strictly positive: both zeros and NaN are refused, while the smallest positive
  // double further down is accepted.
  EXPECT_FALSE(linear.solve_damped(rhs, 0.0, 1e-12));
  EXPECT_FALSE(linear.solve_damped(rhs, -0.0, 1e-12));
  EXPECT_FALSE(linear.solve_damped(rhs, kNaN, 1e-12));
  EXPECT_TRUE(linear.solve_damped(rhs, 5e-324, 1e-6));
  // The right-hand side needs one finite value per column; two values for three columns, or a NaN
  // among three, give no solution.
  EXPECT_FALSE(linear.solve_damped(std::vector<double>{1.0, 2.0}, 0.5, 1e-12));
  EXPECT_FALSE(linear.solve_damped(std::vector<double>{1.0, kNaN, 0.0}, 0.5, 1e-12));
  // The residual test: a tolerance no solution meets.
  EXPECT_FALSE(linear.solve_damped(rhs, 0.5, 0.0));
  EXPECT_FALSE(linearization({}, 0).solve_damped(std::vector<double>{}, 0.5, 1e-12));
  // A NaN column makes the factor or the solution fail.
  EXPECT_FALSE(linearization({kNaN, 1.0, 2.0}, 1).solve_damped(std::vector<double>{1.0}, 0.5, 1e-12));
}

// The dense solve takes at most 64 free parameters, so 64 and 65 sit on the two sides of the
// limit. Conjugate gradients must solve both sizes, which makes them the way out for larger
// systems.
TEST(FreeLinearization, SixtyFourFreeParametersAtMost) {
  std::mt19937_64 random(64);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const std::size_t n = 200;
  for (const std::size_t f : {std::size_t{64}, std::size_t{65}}) {
    std::vector<double> columns(n * f);
    for (double& v : columns) v = uniform(random);
    const auto linear = linearization(std::move(columns), f);
    std::vector<double> rhs(f);
    for (double& v : rhs) v = uniform(random);
    const auto x = linear.solve_damped(rhs, 1e-3, 1e-10);
    EXPECT_EQ(x.has_value(), f == 64);
    if (x) {
      // Multiplying the solution by the damped normal matrix must give the right-hand side again,
      // so no reference solution is needed.
      const auto back = linear.normal_product(*x, 1e-3).value();
      for (std::size_t i = 0; i < f; ++i) EXPECT_NEAR(back[i], rhs[i], 1e-10);
    }
    // Conjugate gradients on the prepared operator reach the same system.
    const auto cg = conjugate_gradient(rhs, 500, 1e-12, RietveldNormalOperator::prepared(linear, 1e-3)).value();
    const auto back = linear.normal_product(cg.solution, 1e-3).value();
    for (std::size_t i = 0; i < f; ++i) EXPECT_NEAR(back[i], rhs[i], 1e-9);
  }
  EXPECT_EQ(failure(PreparedGeneralFreeLinearization::create(std::make_shared<const RietveldCalculation>(),
                                                             std::vector<double>(5), std::vector<double>(2, 1.0), 3)),
            "native Rietveld sample weight length is wrong");
}

TEST(TopologyChange, AddedRemovedAndPreserved) {
  // The multiplicities and the neutral contributions are sized from the new reflection list, since
  // both hold one entry per reflection.
  const auto ids = [](std::vector<crystallography::Hkl> hkl) {
    auto definition = nacl_definition();
    definition.hkl = std::move(hkl);
    definition.multiplicity.assign(definition.hkl.size(), 1);
    return RietveldPhase::new_with_site_ids(id("nacl"), "rock salt", nacl_site_ids(), definition,
                                            profiles::OwnedCwContributions::neutral(definition.hkl.size()))
        .value();
  };
  const auto before = ids({{1, 1, 1}, {2, 0, 0}, {2, 2, 0}});
  // The same three reflections in another order are no change, so the comparison goes by
  // reflection and not by position.
  EXPECT_EQ(topology_change(before, ids({{2, 2, 0}, {1, 1, 1}, {2, 0, 0}})), std::nullopt);
  // (2,0,0) gives way to (3,1,1), while (1,1,1) and (2,2,0) remain at new positions, hence one
  // added, one removed and two preserved.
  const auto change = topology_change(before, ids({{2, 2, 0}, {3, 1, 1}, {1, 1, 1}}));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->phase_id, id("nacl"));
  EXPECT_EQ(change->added_reflection_ids, (std::vector<std::string>{"hkl:3,1,1"}));
  EXPECT_EQ(change->removed_reflection_ids, (std::vector<std::string>{"hkl:2,0,0"}));
  EXPECT_EQ(change->preserved_reflection_count, 2u);
}

TEST(ParameterListComparisons, ValuesBitwiseContractsByNumber) {
  const auto spec = [](double value, double lower, double upper, double scale, const char* unit = "degree") {
    return ParameterSpec::create(ParameterKey::create("instrument", "cw", "zero_shift_deg").value(), unit, value,
                                 lower, upper, scale, true)
        .value();
  };
  // The two comparisons split the work. Values are compared by bits, so 0.0 and −0.0 differ. The
  // contract leaves the value out and compares key, unit, bounds and scale, with bounds taken as
  // numbers, so a lower bound of 0.0 equals −0.0.
  const std::vector a{spec(0.0, -1.0, 1.0, 0.05)};
  const std::vector negative_zero{spec(-0.0, -1.0, 1.0, 0.05)};
  EXPECT_TRUE(parameter_values_match(a, a));
  EXPECT_FALSE(parameter_values_match(a, negative_zero));
  EXPECT_TRUE(parameter_contract_matches(a, negative_zero));
  EXPECT_FALSE(parameter_values_match(a, std::vector<ParameterSpec>{}));

  const std::vector zero_bound{spec(0.0, 0.0, 1.0, 0.05)};
  const std::vector negative_zero_bound{spec(0.0, -0.0, 1.0, 0.05)};
  EXPECT_TRUE(parameter_contract_matches(zero_bound, negative_zero_bound));
  // The contract half holds, as the next check shows, so it is the value 0.5 against 0.0 that
  // makes the pair false.
  EXPECT_FALSE(parameter_contract_matches(a, std::vector{spec(0.5, -1.0, 1.0, 0.05)}) &&
               parameter_values_match(a, std::vector{spec(0.5, -1.0, 1.0, 0.05)}));
  EXPECT_TRUE(parameter_contract_matches(a, std::vector{spec(0.5, -1.0, 1.0, 0.05)}));
  EXPECT_FALSE(parameter_contract_matches(a, std::vector{spec(0.0, -1.0, 2.0, 0.05)}));
  EXPECT_FALSE(parameter_contract_matches(a, std::vector{spec(0.0, -1.0, 1.0, 0.06)}));
  EXPECT_FALSE(parameter_contract_matches(a, std::vector{spec(0.0, -1.0, 1.0, 0.05, "radian")}));
  const auto other_key = ParameterSpec::create(ParameterKey::create("instrument", "cw", "u_deg2").value(), "degree",
                                               0.0, -1.0, 1.0, 0.05, true)
                             .value();
  EXPECT_FALSE(parameter_values_match(a, std::vector{other_key}));
  EXPECT_FALSE(parameter_contract_matches(a, std::vector{other_key}));
}

TEST(VectorOperations, ScaledSumAndNegation) {
  // The sum is a + factor · b, here 1 + 0.5 · 2 = 2 and 2 − 0.5 · 4 = 0. The result is as long as
  // the shorter input, so the 3.0 is dropped.
  EXPECT_EQ(scaled_sum(std::vector<double>{1.0, 2.0, 3.0}, 0.5, std::vector<double>{2.0, -4.0}),
            (std::vector<double>{2.0, 0.0}));
  // Negation must flip the sign bit and nothing else. Computing 0 − x would turn 0.0 into 0.0
  // rather than −0.0, and the last check confirms that a NaN keeps its other 63 bits.
  const auto flipped = negated(std::vector<double>{0.0, -0.0, 1.5, kNaN});
  EXPECT_TRUE(std::signbit(flipped[0]));
  EXPECT_FALSE(std::signbit(flipped[1]));
  EXPECT_EQ(flipped[2], -1.5);
  EXPECT_TRUE(std::isnan(flipped[3]));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(flipped[3]) ^ std::bit_cast<std::uint64_t>(kNaN), std::uint64_t{1} << 63);
}

}  // namespace
}  // namespace velkarinth::workflows
