/*
 * Checks the layer that ties several TOF banks together: the rules for a valid set of banks, the
 * calculation of each bank from its accepted state, and the metrics summed over the banks. The
 * banks must share phases and reflections, with the first one as the reference, while intensities
 * and scales may differ. Calculations are compared with those of a single bank, and the sums with
 * small data sets that can be worked out by hand. States and calculations are matched to banks by
 * position, so their order must follow the bank list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tof_multibank_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The second argument selects a different bank geometry for each bank, while phases and
// reflections are the same, so the set passes validation.
TofMultiBankInput three_banks() {
  return {{make_bank("b1", 0), make_bank("b2", 1), make_bank("b3", 2)}};
}

// The same bank with one phase's d-spacings replaced.
TofLeBailBank with_d_spacings(TofLeBailBank bank, std::size_t phase, std::vector<double> d) {
  // The bank was taken by value, so the caller's copy keeps its old d-spacings. The replacement
  // goes through with_d_spacings, and value_of requires it to succeed.
  bank.input.phases[phase] = value_of(bank.input.phases[phase].with_d_spacings(std::move(d)));
  return bank;
}

TEST(TofMultiBankInput, ValidationRulesInOrder) {
  EXPECT_EQ(failure(TofMultiBankInput{{make_bank("b1", 0)}}.validate()), "multi-bank TOF requires at least two banks");
  EXPECT_EQ(failure(TofMultiBankInput{}.validate()), "multi-bank TOF requires at least two banks");
  EXPECT_EQ(failure(two_banks().validate()), "ok");
  EXPECT_EQ(failure(three_banks().validate()), "ok");

  // The two banks have different geometries, yet the repeated ID alone is enough to refuse them.
  EXPECT_EQ(failure(TofMultiBankInput{{make_bank("b1", 0), make_bank("b1", 1)}}.validate()), "duplicate TOF bank b1");

  // b3 differs from b1 in the last bit of one d-spacing; b2 equals b1. The
  // topology is taken from the first bank, so only b3 is named.
  auto banks = three_banks();
  banks.banks[1] = with_d_spacings(banks.banks[1], 0, banks.banks[0].input.phases[0].d_spacing_angstrom);
  std::vector<double> d = banks.banks[0].input.phases[0].d_spacing_angstrom;
  // First the unchanged list is written back and accepted, so the refusal after the next change is
  // due to that one bit and not to the replacement.
  banks.banks[2] = with_d_spacings(banks.banks[2], 0, d);
  EXPECT_EQ(failure(banks.validate()), "ok");
  d[2] = std::nextafter(d[2], kInfinity);
  banks.banks[2] = with_d_spacings(banks.banks[2], 0, d);
  EXPECT_EQ(failure(banks.validate()), "TOF bank b3 differs from shared phase/reflection geometry");

  // Reordered phases of the second bank.
  auto reordered = two_banks();
  // Each phase is still complete and valid by itself. Only the positions differ, so the topology
  // is compared index by index and not by looking up IDs.
  std::swap(reordered.banks[1].input.phases[0], reordered.banks[1].input.phases[1]);
  EXPECT_EQ(failure(reordered.validate()), "TOF bank b2 differs from shared phase/reflection geometry");

  // An input error comes before a later duplicate and before any topology test.
  auto missing = three_banks();
  // A pattern made from the time axis alone has no observed values. Bank 3 also gets a repeated
  // ID, but bank 2 comes first and its input error is the one returned.
  missing.banks[1].input.pattern = value_of(model::TofPatternRecord::create(missing.banks[1].input.pattern.tof_us()));
  missing.banks[2].bank_id = id("b1");
  EXPECT_EQ(failure(missing.validate()), "observed_y is required for TOF Le Bail extraction");
}

TEST(TofMultiBankInput, TopologyIgnoresIntensitiesAndScalesButNotNamesOrIndices) {
  const auto banks = two_banks();
  const auto& reference = banks.banks[0].input.phases;
  const model::RecordId other = id("b2");
  std::vector<TofLeBailPhase> phases = reference;
  // The cubic phase has six reflections, hence six intensities. Together with the new scale this
  // changes what may differ between banks, and the topology still matches.
  phases[0] = value_of(phases[0].with_intensities(std::vector<double>(6, 1.0)));
  phases[1].scale = 3.0;
  EXPECT_EQ(failure(validate_shared_topology(reference, phases, other)), "ok");
  // 0 and −0 compare equal (no d-spacing is 0 here, so compare the lists only).
  const std::vector<TofLeBailPhase> cases[] = {
      {reference[0]},
      [&] {
        auto p = reference;
        p[1].name = "other name";
        return p;
      }(),
      [&] {
        auto p = reference;
        p[1].reflection_ids[0] = "x";
        return p;
      }(),
      [&] {
        auto p = reference;
        p[0].hkl[5] = {1, 2, 2};
        return p;
      }(),
      [&] {
        auto p = reference;
        p[0].phase_id = id("cub2");
        return p;
      }(),
  };
  // The first case drops a phase, and each other case alters one field of a fresh copy, so a
  // failure here points to the field that was not compared.
  for (const auto& changed : cases) {
    const auto result = validate_shared_topology(reference, changed, other);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TofMultiBankError::Kind::TopologyMismatch);
    // The error carries the ID passed in by the caller, since the function receives only phase
    // lists and cannot know which bank they belong to.
    EXPECT_EQ(*result.error().bank_id(), other);
  }
}

TEST(TofMultiBankStates, CalculationsAndBankMetricsAreThoseOfEachBank) {
  const auto banks = two_banks(refinable(500.0));
  const auto states = input_states(banks);
  const auto options = tof_lebail_test::options(1);
  const auto calculations = value_of(calculate_states(banks.banks, states, options));
  const auto metrics = value_of(evaluate_bank_metrics(banks.banks, states, calculations, options));
  ASSERT_EQ(calculations.size(), 2u);
  ASSERT_EQ(metrics.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    const auto single = value_of(calculate_tof_lebail_pattern(banks.banks[b].input, options));
    // Same bits, not just close values: calculating a bank as part of a set must not change its
    // pattern.
    EXPECT_TRUE(same_bits(calculations[b].y, single.y));
    // 12 intensities and 3 background coefficients.
    const auto expected = value_of(evaluate_tof_residuals(banks.banks[b].input.pattern, single.y, 15, true));
    EXPECT_EQ(metrics[b], expected);
  }
  // Each bank has its own intensities and background, so the counts add up: 2 × 15 = 30.
  // Reflections shared between the banks are not counted once.
  EXPECT_EQ(value_of(fitted_parameter_count(states)), 30u);
  EXPECT_EQ(value_of(fitted_parameter_count(std::span<const AcceptedBankState>())), 0u);

  // A state that no longer fits its bank fails as the Le Bail layer says.
  auto broken = states;
  // A negative intensity is refused when the state is turned back into a Le Bail input. The error
  // obtained directly from state_input serves as the expected value, so the wrapper must pass it
  // on unchanged.
  broken[1].phases[0].integrated_intensity[0] = -1.0;
  const auto refused = state_input(banks.banks[1].input, broken[1].phases, broken[1].background);
  ASSERT_FALSE(refused);
  const auto result = calculate_states(banks.banks, broken, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TofMultiBankError::lebail(refused.error()));
}

// Bank 1: observed (10, 20, 30), calculated (11, 18, 30), σ (1, 2, 1), the
// last point masked; bank 2: observed (5, 0), calculated (6, 1), no σ.
struct AggregateCase {
  TofMultiBankInput banks;
  std::vector<TofLeBailCalculation> calculations;

  AggregateCase(std::vector<double> observed_1, std::vector<double> observed_2) {
    // A new list is built on each call because each bank owns its phases.
    const auto phases = [] { return std::vector<TofLeBailPhase>{phase("p", {1.5}, {1.0})}; };
    auto first = value_of(model::TofPatternRecord::create({1000.0, 1001.0, 1002.0}, observed_1,
                                                          std::vector<double>{1.0, 2.0, 1.0},
                                                          model::PatternMask{1, 1, 0}));
    auto second = value_of(model::TofPatternRecord::create({1000.0, 1001.0}, observed_2));
    banks.banks.push_back({id("b1"), {std::move(first), phases(), std::nullopt, small_instrument()}});
    banks.banks.push_back({id("b2"), {std::move(second), phases(), std::nullopt, small_instrument()}});
    // Only y is filled in, so the aggregate metrics may not depend on other fields of a
    // calculation.
    calculations.resize(2);
    calculations[0].y = {11.0, 18.0, 30.0};
    calculations[1].y = {6.0, 1.0};
  }
};

TEST(TofMultiBankMetrics, AggregateOverBanksWithAndWithoutUncertainty) {
  // Four points count, as the third of bank 1 is masked. Rp = (1 + 2 + 1 + 1) / (10 + 20 + 5 + 0)
  // = 5/35. With σ = 1 for bank 2, χ² = 1 + (2/2)² + 1 + 1 = 4 and the weighted observed sum is
  // 100 + (20/2)² + 25 = 225, so Rwp = √(4/225) = 2/15. With two parameters, the reduced χ² is 4 /
  // (4 - 2) = 2.
  const AggregateCase c({10.0, 20.0, 30.0}, {5.0, 0.0});
  const auto metrics = value_of(aggregate_metrics(c.banks.banks, c.calculations, options(1), 2));
  EXPECT_EQ(metrics.included_samples, 4u);
  EXPECT_DOUBLE_EQ(metrics.rp, 1.0 / 7.0);
  EXPECT_DOUBLE_EQ(metrics.rwp, 2.0 / 15.0);
  EXPECT_DOUBLE_EQ(metrics.chi_square, 4.0);
  EXPECT_DOUBLE_EQ(metrics.reduced_chi_square, 2.0);

  // Without uncertainty weighting: A2 = 1 + 4 + 1 + 1, B2 = 100 + 400 + 25.
  const auto unweighted = value_of(aggregate_metrics(c.banks.banks, c.calculations, options(1, 1, false), 2));
  EXPECT_DOUBLE_EQ(unweighted.rp, 1.0 / 7.0);
  EXPECT_DOUBLE_EQ(unweighted.rwp, std::sqrt(7.0 / 525.0));
  EXPECT_DOUBLE_EQ(unweighted.chi_square, 7.0);

  // N = P, then N < P.
  EXPECT_EQ(value_of(aggregate_metrics(c.banks.banks, c.calculations, options(1), 4)).reduced_chi_square, kInfinity);
  EXPECT_EQ(value_of(aggregate_metrics(c.banks.banks, c.calculations, options(1), 9)).reduced_chi_square, kInfinity);

  // A bank paired with nothing is left out.
  const auto first_only = value_of(aggregate_metrics(c.banks.banks, std::span(c.calculations).first(1), options(1), 0));
  EXPECT_EQ(first_only.included_samples, 2u);
  EXPECT_DOUBLE_EQ(first_only.chi_square, 2.0);
}

TEST(TofMultiBankMetrics, VanishingDenominatorsAndMaskedBanks) {
  // With every observed value zero the sums below the fraction line vanish while the differences
  // do not, so both ratios are infinite. The four points still count as included.
  const AggregateCase zeros({0.0, 0.0, 0.0}, {0.0, 0.0});
  const auto metrics = value_of(aggregate_metrics(zeros.banks.banks, zeros.calculations, options(1), 0));
  EXPECT_EQ(metrics.rp, kInfinity);
  EXPECT_EQ(metrics.rwp, kInfinity);
  EXPECT_EQ(metrics.included_samples, 4u);

  // A bank whose mask excludes every point adds nothing.
  AggregateCase masked({10.0, 20.0, 30.0}, {5.0, 0.0});
  // The observed values and the calculation of bank 2 are still present and only the mask removes
  // them, so the result must equal that of bank 1 alone: Rp = (1 + 2) / (10 + 20).
  masked.banks.banks[1].input.pattern = value_of(model::TofPatternRecord::create(
      {1000.0, 1001.0}, std::vector<double>{5.0, 0.0}, std::nullopt, model::PatternMask{0, 0}));
  const auto first = value_of(aggregate_metrics(masked.banks.banks, masked.calculations, options(1), 0));
  EXPECT_EQ(first.included_samples, 2u);
  EXPECT_DOUBLE_EQ(first.rp, 3.0 / 30.0);
  EXPECT_DOUBLE_EQ(first.chi_square, 2.0);
}

TEST(TofMultiBankMetrics, AggregateErrors) {
  AggregateCase c({10.0, 20.0, 30.0}, {5.0, 0.0});
  auto calculations = c.calculations;
  // Three calculated values against two samples. Unlike a missing bank, a wrong length within a
  // bank is an error.
  calculations[1].y.push_back(0.0);
  EXPECT_EQ(failure(aggregate_metrics(c.banks.banks, calculations, options(1), 0)),
            "multi-bank TOF internal array invariant failed");
  // The sums need observed values. A pattern without them is refused with the message of the Le
  // Bail layer, the same one that input validation gives.
  c.banks.banks[1].input.pattern = value_of(model::TofPatternRecord::create({1000.0, 1001.0}));
  EXPECT_EQ(failure(aggregate_metrics(c.banks.banks, c.calculations, options(1), 0)),
            "observed_y is required for TOF Le Bail extraction");
}

}  // namespace
}  // namespace velkarinth::workflows
