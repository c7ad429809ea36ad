/*
 * Checks the derivatives that a prepared Rietveld objective supplies for a two-phase structure
 * model. Phases become an input and a parameter layout, new_cached joins them, and linearize(),
 * jvp() and vjp() then give the dense Jacobian, its product with a direction and its transposed
 * product with weights. The dense matrix is compared with both products and with finite
 * differences of the pattern, and results must not depend on worker count or cached tables. The
 * Jacobian is stored by parameter: the n samples of parameter p start at p * n. Input and layout
 * must name the same phases.
 */
#include "workflows/rietveld/rietveld_objective.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "rietveld_structure_test_support.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::workflows {
namespace {

using namespace structure_test;
using Kind = RietveldObjectiveError::Kind;

// Input and layout are built from the same phases, as new_cached requires. The default cache is
// created anew at each call, so two objectives share tables only if a test passes them the same
// cache; a null pointer runs without one.
PreparedRietveldObjective objective_for(
    const std::vector<RietveldPhase>& phases, RietveldStructuralSelection selection = kEverything,
    std::size_t workers = 1,
    std::shared_ptr<engine::StructuralPreparationCache> cache = std::make_shared<engine::StructuralPreparationCache>()) {
  auto objective = PreparedRietveldObjective::new_cached(structure_input(phases), options(workers),
                                                         layout_of(phases, selection), std::move(cache));
  EXPECT_TRUE(objective) << failure(objective);
  return std::move(*objective);
}

// The order matters: the tests address the tetragonal phase as 0 and rock salt as 1, and
// parameters by their index in the resulting layout.
std::vector<RietveldPhase> both_phases() { return {tetragonal_phase(), warm_nacl_phase()}; }

// For random d and w: w·(J d) from jvp, (wᵀJ)·d from vjp and wᵀJd from the
// dense Jacobian agree; a zero direction gives a zero tangent and the
// calculation's phase sum.
TEST(PreparedRietveldObjective, ProductsAgreeWithTheDenseJacobian) {
  const auto objective = objective_for(both_phases());
  const std::size_t count = objective.parameter_count();
  // Fourteen for the tetragonal phase (2 lattice, 5 coordinates, 3 occupancies, 3 U_iso, 1 scale)
  // and six for rock salt (1 lattice, 2 occupancies, 2 U_iso, 1 scale).
  ASSERT_EQ(count, 20u);
  const auto linear = objective.linearize();
  ASSERT_TRUE(linear) << failure(linear);
  const std::size_t n = objective.input().pattern.sample_count();
  ASSERT_EQ(linear->parameter_count, count);
  ASSERT_EQ(linear->jacobian.size(), n * count);

  // A fixed seed makes failures repeatable, as long as d is drawn before w.
  std::mt19937_64 random(105);
  for (int trial = 0; trial < 3; ++trial) {
    const auto d = draw(random, count);
    const auto w = draw(random, n);
    const auto forward = objective.jvp(d);
    const auto backward = objective.vjp(w);
    ASSERT_TRUE(forward && backward) << failure(forward) << failure(backward);
    // The terms have mixed signs and may nearly cancel, so the tolerance follows the sum of their
    // sizes. With 1e6 and -999999 the sum is 1, but rounding is governed by about 2e6: the limit
    // becomes 2e-6 instead of an unreachable 1e-12.
    double dense = 0.0, magnitude = 0.0;
    for (std::size_t p = 0; p < count; ++p) {
      for (std::size_t t = 0; t < n; ++t) {
        const double term = w[t] * linear->jacobian[p * n + t] * d[p];
        dense += term;
        magnitude += std::abs(term);
      }
    }
    // forward->second is J d and has one entry per sample; *backward is Jᵀw and has one per
    // parameter. Both dot products therefore reduce to the same number.
    EXPECT_NEAR(dot(w, forward->second), dense, 1e-12 * magnitude);
    EXPECT_NEAR(dot(*backward, d), dense, 1e-12 * magnitude);
  }

  const auto still = objective.jvp(std::vector<double>(count, 0.0));
  ASSERT_TRUE(still) << failure(still);
  EXPECT_EQ(still->second, std::vector<double>(n, 0.0));
  EXPECT_TRUE(same_bits(still->first, linear->calculation.profile_y));
  // Calculated apart from the objective, so linearizing must leave pattern and chi-square exactly
  // as the plain calculation gives them.
  const auto reference = calculate_rietveld_pattern(objective.input(), objective.options());
  ASSERT_TRUE(reference) << failure(reference);
  EXPECT_TRUE(same_bits(reference->calculated_y, linear->calculation.calculated_y));
  EXPECT_EQ(reference->residuals.chi_square, linear->calculation.residuals.chi_square);
}

// Every column against central differences of the pattern through the
// value write-back: lattice variables, the mirror site's q0 and q1, general
// coordinates, occupancies, U_iso and scales.
TEST(PreparedRietveldObjective, JacobianColumnsAgreeWithCentralDifferences) {
  const auto phases = both_phases();
  // Peak windows that cover the whole grid: a peak moved across a window
  // edge would put a step into the differences.
  auto settings = options();
  settings.support_fwhm = 1000.0;
  const auto objective =
      PreparedRietveldObjective::new_cached(structure_input(phases), settings, layout_of(phases), nullptr).value();
  const auto& layout = objective.layout();
  const auto linear = objective.linearize().value();
  const std::size_t n = objective.input().pattern.sample_count();
  const auto values = values_of(layout);
  // Starts from the original phases and values at each call, so steps do not add up. The result is
  // the phase sum, the quantity whose derivatives the columns hold.
  const auto pattern_at = [&](std::vector<double> wanted) {
    auto input = objective.input();
    input.phases = layout.apply_value_change(phases, values, wanted).value();
    return calculate_rietveld_pattern(input, objective.options()).value().profile_y;
  };
  for (std::size_t p = 0; p < layout.parameter_count(); ++p) {
    const auto& spec = layout.parameters().specs()[p];
    // The step follows the parameter's own scale, since edges, coordinates and U_iso differ widely
    // in size: a scale of 0.01 gives h = 1e-8.
    const double h = 1e-6 * spec.scale();
    auto up = values, down = values;
    up[p] += h;
    down[p] -= h;
    const auto plus = pattern_at(up);
    const auto minus = pattern_at(down);
    // A view into the Jacobian, not a copy; linear has to outlive it.
    const std::span<const double> column(linear.jacobian.data() + p * n, n);
    // The error is measured against the column's largest entry. A limit relative to each sample
    // would fail wherever the derivative passes through zero.
    double largest = 0.0, error = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
      largest = std::max(largest, std::abs(column[t]));
      error = std::max(error, std::abs((plus[t] - minus[t]) / (2.0 * h) - column[t]));
    }
    // Without this a parameter with no effect would pass: column and differences would both be
    // zero, and 0 <= 0 holds.
    EXPECT_GT(largest, 0.0) << spec.key().text();
    EXPECT_LE(error, 2e-6 * largest) << spec.key().text() << " largest " << largest;
  }
}

TEST(PreparedRietveldObjective, OneAndEightWorkersGiveTheSameBits) {
  const auto phases = both_phases();
  // Each objective gets its own cache, so the eight workers build their tables themselves.
  const auto one = objective_for(phases, kEverything, 1);
  const auto eight = objective_for(phases, kEverything, 8);
  const auto a = one.linearize().value();
  const auto b = eight.linearize().value();
  // Floating-point addition depends on order: (1e16 + 1) - 1e16 is 0, while (1e16 - 1e16) + 1 is
  // 1. Equal bits thus require that contributions are combined in an order independent of the
  // worker count.
  EXPECT_TRUE(same_bits(a.jacobian, b.jacobian));
  EXPECT_TRUE(same_bits(a.calculation.calculated_y, b.calculation.calculated_y));
  std::mt19937_64 random(8);
  const auto d = draw(random, one.parameter_count());
  const auto w = draw(random, one.input().pattern.sample_count());
  const auto jvp_one = one.jvp(d).value(), jvp_eight = eight.jvp(d).value();
  EXPECT_TRUE(same_bits(jvp_one.first, jvp_eight.first));
  EXPECT_TRUE(same_bits(jvp_one.second, jvp_eight.second));
  EXPECT_TRUE(same_bits(one.vjp(w).value(), eight.vjp(w).value()));
}

// Rock salt's sites sit on inversion centres: refining coordinates only
// leaves it without parameters, yet its pattern is still calculated.
TEST(PreparedRietveldObjective, APhaseWithoutParametersKeepsItsPattern) {
  const std::vector phases{tetragonal_phase(), nacl_phase()};
  const auto objective = objective_for(phases, {.coordinates = true});
  // q0 and q1 of Fe1 on its mirror plane, and x, y and z of O1.
  EXPECT_EQ(objective.parameter_count(), 5u);
  const auto active = objective.layout().native_active_rows();
  // No row of rock salt is active, so nothing asks for its derivatives.
  EXPECT_EQ(std::ranges::count(active.phase(1), true), 0);
  const auto linear = objective.linearize();
  ASSERT_TRUE(linear) << failure(linear);
  const auto reference = calculate_rietveld_pattern(objective.input(), objective.options()).value();
  ASSERT_EQ(linear->calculation.phases.size(), 2u);
  const auto& salt = linear->calculation.phases[1].pattern.accumulation.values;
  // Makes sure there is a real pattern to compare; two patterns of zeros would also have equal
  // bits.
  EXPECT_GT(*std::ranges::max_element(salt), 1e3);
  EXPECT_TRUE(same_bits(salt, reference.phases[1].pattern.accumulation.values));
  EXPECT_TRUE(same_bits(linear->calculation.profile_y, reference.profile_y));
}

// The cached tables are keyed by the cell among others: structural steps
// reuse them, a lattice step adds one for the phase whose cell moved.
TEST(PreparedRietveldObjective, PreparedTablesAreSharedAcrossObjectives) {
  const auto phases = both_phases();
  auto cache = std::make_shared<engine::StructuralPreparationCache>();
  const auto first = objective_for(phases, kEverything, 1, cache);
  const auto cold = first.linearize().value();
  // One entry for each phase's cell. The second linearization must find both and add none.
  EXPECT_EQ(cache->size(), 2u);
  const auto warm = first.linearize().value();
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_TRUE(same_bits(cold.jacobian, warm.jacobian));
  // Runs without a cache and must give the same bits, which shows that reused tables change no
  // result. The shared cache keeps its size.
  const auto uncached = objective_for(phases, kEverything, 1, nullptr).linearize().value();
  EXPECT_TRUE(same_bits(cold.jacobian, uncached.jacobian));
  EXPECT_EQ(cache->size(), 2u);

  const auto& layout = first.layout();
  const auto values = values_of(layout);
  // Moves one parameter from the starting values and builds a new objective around the moved
  // phases, with the same layout and cache. Each call starts from the same values, so only one
  // parameter differs from the first objective.
  const auto next = [&](std::size_t parameter, double value) {
    auto wanted = values;
    wanted[parameter] = value;
    const auto moved = layout.apply_value_change(phases, values, wanted).value();
    auto input = first.input();
    input.phases = moved;
    auto objective = PreparedRietveldObjective::new_cached(std::move(input), first.options(), layout, cache);
    EXPECT_TRUE(objective) << failure(objective);
    return objective->linearize();
  };
  // q0 of Fe1, O1 x, Ca1 occupancy, Ca1 U_iso, the tetragonal scale.
  for (const auto& [parameter, value] : std::vector<std::pair<std::size_t, double>>{
           {2, 0.01}, {6, 0.14}, {11, 0.7}, {12, 0.008}, {13, 0.6}}) {
    ASSERT_TRUE(next(parameter, value));
    // Checked after each step, so an unwanted new entry is traced to the parameter that caused it.
    EXPECT_EQ(cache->size(), 2u) << parameter;
  }
  ASSERT_TRUE(next(1, 5.52));  // c
  // The new c gives the tetragonal phase a new key, while rock salt finds its old entry: 2 + 1 =
  // 3. The entry for the former cell is still kept.
  EXPECT_EQ(cache->size(), 3u);
}

TEST(PreparedRietveldObjective, Failures) {
  const auto phases = both_phases();
  const auto cache = std::make_shared<engine::StructuralPreparationCache>();
  // Takes the layout's phases separately from the input, so that the two can be made to disagree.
  const auto create = [&](RietveldInput input, RietveldCalculationOptions settings,
                          const std::vector<RietveldPhase>& layout_phases) {
    return PreparedRietveldObjective::new_cached(std::move(input), std::move(settings), layout_of(layout_phases),
                                                 cache);
  };
  // Same number of phases, but the second has another ID in the layout.
  const auto other = create(structure_input(phases), options(), {tetragonal_phase(), warm_nacl_phase("salt")});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::Parameter);
  EXPECT_EQ(other.error().message(), "Rietveld parameter layout phase identities differ");
  // Here the layout lacks a phase; a differing count gives the same message as a differing ID.
  const auto fewer = create(structure_input(phases), options(), {tetragonal_phase()});
  EXPECT_EQ(failure(fewer), "Rietveld parameter layout phase identities differ");

  auto bad_instrument = structure_input(phases);
  bad_instrument.instrument.wavelength_angstrom = -1.0;
  const auto refused = create(std::move(bad_instrument), options(), phases);
  ASSERT_FALSE(refused);
  // Errors of the input keep their own message and arrive under the Rietveld kind.
  EXPECT_EQ(refused.error().kind(), Kind::Rietveld);
  EXPECT_EQ(refused.error().message(), "Rietveld instrument is invalid");

  // The options were valid when made and were loosened afterwards, so new_cached has to check them
  // again.
  auto loose = options();
  loose.accuracy.tail_area_tolerance = 0.5;
  EXPECT_EQ(failure(create(structure_input(phases), loose, phases)), "Rietveld calculation options are invalid");

  const auto objective = objective_for(phases);
  const std::size_t count = objective.parameter_count();
  const std::size_t n = objective.input().pattern.sample_count();
  // jvp takes one entry per parameter and vjp one per sample. A wrong length is refused under
  // different kinds: Parameter for the direction, StructuralMultiphase for the weights.
  const auto short_direction = objective.jvp(std::vector<double>(count - 1, 0.0));
  ASSERT_FALSE(short_direction);
  EXPECT_EQ(short_direction.error().kind(), Kind::Parameter);
  EXPECT_EQ(short_direction.error().message(), "Rietveld parameter direction length mismatch");
  const auto short_weights = objective.vjp(std::vector<double>(n - 1, 1.0));
  ASSERT_FALSE(short_weights);
  EXPECT_EQ(short_weights.error().kind(), Kind::StructuralMultiphase);
  EXPECT_EQ(short_weights.error().message(), "pattern reverse weights must match the sample count");
  // The objective stays usable after a failed product.
  EXPECT_TRUE(objective.vjp(std::vector<double>(n, 1.0)));

  // These two errors are built directly from their kind, so only their texts are tested here, not
  // the conditions that raise them.
  EXPECT_EQ(RietveldObjectiveError::of(Kind::InvalidDamping).message(),
            "Rietveld damping must be finite and non-negative");
  EXPECT_EQ(RietveldObjectiveError::of(Kind::DenseAllocationOverflow).message(),
            "Rietveld dense linearization allocation overflow");
}

}  // namespace
}  // namespace velkarinth::workflows
