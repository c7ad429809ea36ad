// Starting phase scales: the non-negative solver on its own against
// hand-checked numbers and against a search over every passive set, and the
// whole estimation on rock salt and iron patterns written by the Rietveld
// calculation itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rietveld_test_support.hpp"
#include "workflows/estimators/phase_scale_estimation.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::workflows {
namespace {

using namespace rietveld_test;

// ---------------------------------------------------------------------------
// The solver.

// Rows (4,0,1), (3,1,0), (1,3,1), (0,4,2), (0,1,3), (1,0,4), targets
// (8, 6.5, 3.5, 2, 0.2, 1.9), σ (1,1,2,2,1,1), every row divided by its σ.
struct SmallProblem {
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
};

SmallProblem small_problem() {
  const double rows[6][3] = {{4, 0, 1}, {3, 1, 0}, {1, 3, 1}, {0, 4, 2}, {0, 1, 3}, {1, 0, 4}};
  const double target[6] = {8, 6.5, 3.5, 2, 0.2, 1.9};
  const double sigma[6] = {1, 1, 2, 2, 1, 1};
  SmallProblem p{Eigen::MatrixXd(6, 3), Eigen::VectorXd(6)};
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 3; ++k) p.a(r, k) = rows[r][k] / sigma[r];
    p.b(r) = target[r] / sigma[r];
  }
  return p;
}

double objective(const Eigen::MatrixXd& a, const Eigen::VectorXd& b, const std::vector<double>& x) {
  const Eigen::Map<const Eigen::VectorXd> v(x.data(), static_cast<Eigen::Index>(x.size()));
  return (a * v - b).squaredNorm();
}

TEST(NonNegativeLeastSquares, SolvesTheWeightedThreeColumnProblem) {
  const SmallProblem p = small_problem();
  const auto solution = solve_non_negative_least_squares(p.a, p.b);
  ASSERT_TRUE(solution) << failure(solution);
  // Unconstrained least squares would give (2.0130, 0.4926, −0.0501); with the
  // third held at 0 the first two solve 2×2 normal equations exactly:
  // 1351/675 and 25/54.
  ASSERT_EQ(solution->x.size(), 3u);
  EXPECT_NEAR(solution->x[0], 1351.0 / 675.0, 1e-12);
  EXPECT_NEAR(solution->x[1], 25.0 / 54.0, 1e-12);
  EXPECT_EQ(solution->x[2], 0.0);
  EXPECT_EQ(solution->solves, 2u);
  EXPECT_NEAR(objective(p.a, p.b, solution->x), 0.0890370370, 1e-10);
}

// The optimum over every passive set: the least-squares solution of each
// subset of columns that is non-negative, the best of them.
std::vector<double> exhaustive_non_negative(const Eigen::MatrixXd& a, const Eigen::VectorXd& b) {
  const auto p = static_cast<std::size_t>(a.cols());
  std::vector<double> best(p, 0.0);
  double best_value = b.squaredNorm();
  for (std::uint32_t set = 1; set < (1u << p); ++set) {
    std::vector<Eigen::Index> columns;
    for (std::size_t k = 0; k < p; ++k) {
      if ((set >> k) & 1u) columns.push_back(static_cast<Eigen::Index>(k));
    }
    const Eigen::MatrixXd sub = a(Eigen::all, columns);
    const Eigen::VectorXd s = sub.colPivHouseholderQr().solve(b);
    if ((s.array() < 0.0).any()) continue;
    std::vector<double> x(p, 0.0);
    for (std::size_t i = 0; i < columns.size(); ++i) x[columns[i]] = s(static_cast<Eigen::Index>(i));
    const double value = objective(a, b, x);
    if (value < best_value) {
      best_value = value;
      best = std::move(x);
    }
  }
  return best;
}

TEST(NonNegativeLeastSquares, AgreesWithAnExhaustiveSearchOverPassiveSets) {
  // Random 12 × 5 designs whose columns share a common part, so that a
  // passive value often turns negative and the interpolation step frees it
  // (more solves than active columns).
  std::mt19937_64 random(20240611);
  std::normal_distribution<double> normal;
  std::size_t interpolated = 0;
  for (int trial = 0; trial < 40; ++trial) {
    Eigen::MatrixXd a(12, 5);
    Eigen::VectorXd b(12);
    for (Eigen::Index r = 0; r < 12; ++r) {
      const double common = normal(random);
      for (Eigen::Index k = 0; k < 5; ++k) a(r, k) = common + 0.5 * normal(random);
      b(r) = 2.0 * common + normal(random);
    }
    const auto solution = solve_non_negative_least_squares(a, b);
    ASSERT_TRUE(solution) << failure(solution);
    const std::vector<double> expected = exhaustive_non_negative(a, b);
    std::size_t active = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_NEAR(solution->x[k], expected[k], 1e-10) << trial << " " << k;
      EXPECT_GE(solution->x[k], 0.0);
      if (solution->x[k] > 0.0) ++active;
    }
    if (solution->solves > active) ++interpolated;
  }
  EXPECT_GT(interpolated, 0u);
}

TEST(NonNegativeLeastSquares, TheBlockingValueLeavesThePassiveSetExactly) {
  // A 9 × 7 design (the last number of each row is its target) on which the
  // interpolation step leaves the blocking value a rounding residue above
  // zero: kept passive, it would block every later step at a length near
  // zero and the loop would run out of sub-problems.
  const double rows[9][8] = {
      {-0.34480111398008462, -0.75452347580495149, 0.76123321041820569, -0.56797093030461265,
       0.29031250657959995, -0.44773608650989971, -0.27619778490336983, 0.62587098056910273},
      {2.2572384217431578, 1.4114717763636906, 1.1847422490733353, 2.4425212657865325, 1.6482050026722792,
       1.0439890079275695, 1.2225638526857456, 5.2859130795835707},
      {0.78611516422485461, -1.4724610567506324, 0.30218722318154789, -1.3361635924127226,
       0.28892193849731013, -0.53121989327058561, -0.0090665406134448484, -2.2601723152682243},
      {0.93243684093735635, -0.092712036187749036, 0.18257893557850163, -0.020067988610812659,
       0.51202057461762074, 0.47336196770513717, 0.65735065813011251, 3.2448595876513462},
      {0.6994994010524872, 0.88068313387263164, 0.12123047640984652, 0.66693611101370842,
       -0.25193413485581739, 0.91315675771264981, 0.62946453412230785, 2.9870478541432002},
      {-0.3725369963585366, -1.1643296539653021, 0.78370398735519708, -0.54737620036226553,
       -1.8210514685681933, -0.83602454571788609, 0.15224016707812638, -2.1595499180301383},
      {-0.87556268610459287, -0.40120464033753289, -1.8080238539771396, -1.0979266441175812,
       -1.2602607913258153, -0.93882383845945561, -0.51456849237334557, -2.2051071185576521},
      {1.420013102559579, 1.4406252180384123, 1.0803392674919579, 1.3195454263419903, 0.92717730657399866,
       1.270645606018791, 1.0217613803820287, 2.917565013879261},
      {0.44266748097694214, -0.70819463527585402, -0.25121818927834261, 0.8649485472330487,
       -0.47243052378914807, 0.17074399883306829, 0.092118546095098841, -1.2539520928912304},
  };
  Eigen::MatrixXd a(9, 7);
  Eigen::VectorXd b(9);
  for (Eigen::Index r = 0; r < 9; ++r) {
    for (Eigen::Index k = 0; k < 7; ++k) a(r, k) = rows[r][k];
    b(r) = rows[r][7];
  }
  const auto solution = solve_non_negative_least_squares(a, b);
  ASSERT_TRUE(solution) << failure(solution);
  const std::vector<double> expected = exhaustive_non_negative(a, b);
  for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(solution->x[k], expected[k], 1e-10) << k;
  EXPECT_LT(solution->solves, 20u);

  // A target of another length is refused.
  const auto mismatched = solve_non_negative_least_squares(a, Eigen::VectorXd::Ones(8));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), PhaseScaleEstimationError::Kind::SolveFailed);
}

TEST(NonNegativeLeastSquares, RankDeficientAndDegenerateDesigns) {
  // Two identical columns: the lower index enters first and takes the whole
  // scale; the other's gradient is then zero. A zero column never enters.
  Eigen::MatrixXd a(4, 3);
  a << 1, 1, 0, 2, 2, 0, 3, 3, 0, 4, 4, 0;
  Eigen::VectorXd b(4);
  b << 2, 4, 6, 8;
  auto twins = solve_non_negative_least_squares(a, b);
  ASSERT_TRUE(twins) << failure(twins);
  EXPECT_NEAR(twins->x[0], 2.0, 1e-14);
  EXPECT_EQ(twins->x[1], 0.0);
  EXPECT_EQ(twins->x[2], 0.0);
  EXPECT_EQ(twins->solves, 1u);

  // Targets with no positive correlation to any column: x = 0, no solve.
  const auto none = solve_non_negative_least_squares(a, -b);
  ASSERT_TRUE(none) << failure(none);
  EXPECT_EQ(none->x, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(none->solves, 0u);
}

// ---------------------------------------------------------------------------
// The whole estimation.

// Rock salt (fixed) and iron (dynamic, a = 2.87 Å) on 15–60° in 0.02° steps
// at λ = 1.5 Å, over a background of 10.
constexpr double kIronA = 2.87;

std::vector<RietveldPhase> two_phases(double nacl_scale, double iron_scale) {
  RietveldPhase nacl = nacl_phase("nacl", nacl_scale);
  RietveldPhase iron = cubic_phase(kIronA, 2.8, 2.95);
  engine::StructuralPhaseDefinition definition = iron.definition();
  definition.scale = iron_scale;
  auto scaled = iron.with_definition(std::move(definition));
  EXPECT_TRUE(scaled) << failure(scaled);
  return {std::move(nacl), std::move(*scaled)};
}

RietveldInput input_with(model::PatternRecord pattern, std::vector<RietveldPhase> phases) {
  auto input = RietveldInput::create(std::move(pattern), instrument(), std::nullopt, {}, std::move(phases));
  EXPECT_TRUE(input) << failure(input);
  return std::move(*input);
}

// observed = the calculated pattern of the phases at the given scales plus a
// background of 10; σ = √observed; an optional mask.
model::PatternRecord observed_pattern(double nacl_scale, double iron_scale,
                                      std::optional<model::PatternMask> mask = std::nullopt) {
  const std::vector<double> x = grid(15.0, 60.0, 0.02);
  const std::vector<double> background(x.size(), 10.0);
  auto bare = model::PatternRecord::create(x, std::vector<double>(x.size(), 1.0), std::nullopt, std::nullopt,
                                           background);
  EXPECT_TRUE(bare);
  const auto calculation =
      calculate_rietveld_pattern(input_with(std::move(*bare), two_phases(nacl_scale, iron_scale)), options());
  EXPECT_TRUE(calculation) << failure(calculation);
  std::vector<double> sigma;
  for (const double y : calculation->calculated_y) sigma.push_back(std::sqrt(y));
  auto pattern = model::PatternRecord::create(x, calculation->calculated_y, std::move(sigma), std::move(mask),
                                              background);
  EXPECT_TRUE(pattern);
  return std::move(*pattern);
}

TEST(PhaseScaleEstimation, RecoversTheScalesOfATwoPhasePattern) {
  const RietveldInput input = input_with(observed_pattern(2.0, 0.5), two_phases(1.0, 1.0));
  const auto result = estimate_initial_phase_scales(input, options());
  ASSERT_TRUE(result) << failure(result);
  ASSERT_EQ(result->scales.size(), 2u);
  EXPECT_NEAR(result->scales[0], 2.0, 1e-10);
  EXPECT_NEAR(result->scales[1], 0.5, 1e-10);
  EXPECT_EQ(result->included_points, input.pattern.x_deg().size());
  EXPECT_EQ(result->active_phases, 2u);
  EXPECT_EQ(result->iterations, 2u);
  EXPECT_LT(result->objective, 1e-18);

  // The returned input carries the scales, in the given order, and validates;
  // the given input is unchanged.
  EXPECT_TRUE(result->input.validate());
  ASSERT_EQ(result->input.phases.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(result->input.phases[k].phase_id(), input.phases[k].phase_id());
    EXPECT_EQ(result->input.phases[k].definition().scale, result->scales[k]);
    EXPECT_EQ(input.phases[k].definition().scale, 1.0);
  }
  EXPECT_TRUE(result->input.phases[1].is_dynamic());
  EXPECT_EQ(result->input.phases[1].reflection_ids(), input.phases[1].reflection_ids());
  // Its pattern is the observed one.
  const auto recalculated = calculate_rietveld_pattern(result->input, options());
  ASSERT_TRUE(recalculated) << failure(recalculated);
  EXPECT_LT(recalculated->residuals.rwp, 1e-9);
}

TEST(PhaseScaleEstimation, OnePhaseTakesTheWeightedLeastSquaresScale) {
  // observed = 3 × rock salt + 10 + a ripple; with σ and without: the scale
  // is Σ A_r b_r / Σ A_r² over the included points under each weighting.
  std::vector<double> x = grid(15.0, 60.0, 0.02);
  const std::size_t n = x.size();
  auto unit_input = input_with(pattern_on(x), {nacl_phase("nacl", 1.0)});
  const auto unit = calculate_rietveld_pattern(unit_input, options());
  ASSERT_TRUE(unit) << failure(unit);
  const std::vector<double>& profile = unit->phases[0].pattern.accumulation.values;
  std::vector<double> observed(n);
  std::vector<double> sigma(n);
  model::PatternMask mask(n, 1);
  for (std::size_t j = 0; j < n; ++j) {
    observed[j] = 3.0 * profile[j] + 10.0 + 2.0 * std::sin(0.7 * static_cast<double>(j));
    sigma[j] = 1.0 + 0.01 * static_cast<double>(j % 17);
    if (j % 5 == 0) mask[j] = 0;
  }
  const auto weighted_scale = [&](bool use_sigma) {
    double ab = 0.0;
    double aa = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (mask[j] == 0) continue;
      const double s = use_sigma ? sigma[j] : 1.0;
      ab += (profile[j] / s) * ((observed[j] - 10.0) / s);
      aa += (profile[j] / s) * (profile[j] / s);
    }
    return ab / aa;
  };
  auto pattern = model::PatternRecord::create(x, observed, sigma, mask, std::vector<double>(n, 10.0));
  ASSERT_TRUE(pattern);
  const RietveldInput input = input_with(std::move(*pattern), {nacl_phase("nacl", 0.25)});
  for (const bool use_sigma : {true, false}) {
    const auto result = estimate_initial_phase_scales(input, options(1, use_sigma));
    ASSERT_TRUE(result) << failure(result);
    EXPECT_NEAR(result->scales[0], weighted_scale(use_sigma), 1e-12 * weighted_scale(use_sigma)) << use_sigma;
    EXPECT_EQ(result->iterations, 1u);
    EXPECT_EQ(result->active_phases, 1u);
    EXPECT_EQ(result->included_points, n - (n + 4) / 5);
  }
  EXPECT_NE(weighted_scale(true), weighted_scale(false));
}

TEST(PhaseScaleEstimation, ObservationsBelowTheBackgroundGiveZeroScales) {
  const std::vector<double> x = grid(15.0, 60.0, 0.02);
  auto pattern = model::PatternRecord::create(x, std::vector<double>(x.size(), 4.0), std::nullopt, std::nullopt,
                                              std::vector<double>(x.size(), 5.0));
  ASSERT_TRUE(pattern);
  const auto result = estimate_initial_phase_scales(input_with(std::move(*pattern), two_phases(1.0, 1.0)), options());
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(result->scales, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(result->active_phases, 0u);
  EXPECT_EQ(result->iterations, 0u);
  EXPECT_EQ(result->input.phases[0].definition().scale, 0.0);
  EXPECT_TRUE(result->input.validate());
}

TEST(PhaseScaleEstimation, RefusesInputsItCannotFit) {
  // Every point masked out.
  const std::vector<double> x = grid(15.0, 60.0, 0.05);
  auto masked = model::PatternRecord::create(x, std::vector<double>(x.size(), 4.0), std::nullopt,
                                             model::PatternMask(x.size(), 0));
  ASSERT_TRUE(masked);
  const auto none = estimate_initial_phase_scales(input_with(std::move(*masked), two_phases(1.0, 1.0)), options());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), PhaseScaleEstimationError::Kind::NoIncludedObservations);
  EXPECT_EQ(none.error().message(), "phase-scale estimation has no mask-included observations");

  // The input's own validation comes first, its message unchanged: a
  // pattern without observations, and a repeated phase.
  RietveldInput without = input_with(pattern_on(x), two_phases(1.0, 1.0));
  without.pattern = *model::PatternRecord::create(x, std::nullopt);
  const auto unobserved = estimate_initial_phase_scales(without, options());
  ASSERT_FALSE(unobserved);
  EXPECT_EQ(unobserved.error().kind(), PhaseScaleEstimationError::Kind::Rietveld);
  EXPECT_EQ(unobserved.error().message(), without.validate().error().message());

  RietveldInput repeated = input_with(pattern_on(x), two_phases(1.0, 1.0));
  repeated.phases[1] = repeated.phases[0];
  const auto duplicate = estimate_initial_phase_scales(repeated, options());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), repeated.validate().error().message());

  // Uncertainties of 1e-300 overflow the weighted design: no scale is
  // found and the objective is not finite.
  auto tiny = model::PatternRecord::create(x, std::vector<double>(x.size(), 4.0),
                                           std::vector<double>(x.size(), 1e-300));
  ASSERT_TRUE(tiny);
  const auto overflowed = estimate_initial_phase_scales(input_with(std::move(*tiny), two_phases(1.0, 1.0)), options());
  ASSERT_FALSE(overflowed);
  EXPECT_EQ(overflowed.error().kind(), PhaseScaleEstimationError::Kind::SolveFailed);
  EXPECT_EQ(overflowed.error().message(), "phase-scale active least-squares solve failed");

  // Invalid calculation options reach the calculation's error.
  RietveldCalculationOptions bad = options();
  bad.support_fwhm = 0.0;
  const auto refused = estimate_initial_phase_scales(input_with(pattern_on(x), two_phases(1.0, 1.0)), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PhaseScaleEstimationError::Kind::Rietveld);
  EXPECT_EQ(refused.error().message(), bad.validate().error().message());
}

}  // namespace
}  // namespace velkarinth::workflows
