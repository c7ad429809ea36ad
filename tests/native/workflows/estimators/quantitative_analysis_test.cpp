/*
 * Checks the conversion of refined phase scales into weight fractions, each phase contributing
 * scale·Z·mass·volume and the fraction being its share of the total. Hand-worked numbers fix the
 * fractions first; the propagated covariance is then compared with hand values and with central
 * differences taken through the plain analysis. The refusal tables run the plain entry and the
 * covariance entry on the same lists, so both must report the same first error. Lists with several
 * faults pin the order of the checks, which callers see through the error they get.
 */
#include "workflows/estimators/quantitative_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two phases: contributions 1e-3·4·100·160 = 64 and 2e-3·2·60·90 = 21.6.
std::vector<QuantitativePhase> two_phases() {
  return {{"corundum", 1e-3, 4.0, 100.0, 160.0}, {"zincite", 2e-3, 2.0, 60.0, 90.0}};
}

// A refused list is recorded as a failure and gives an empty vector, so a comparison with expected
// fractions fails as well. The expectation is non-fatal because a function that returns a value
// cannot use the fatal form.
std::vector<double> weight_fractions(const std::vector<QuantitativePhase>& phases) {
  const auto result = quantitative_phase_analysis(phases);
  EXPECT_TRUE(result) << (result ? "" : message(result.error()));
  std::vector<double> out;
  if (result) {
    for (const PhaseWeightFraction& f : *result) out.push_back(f.weight_fraction);
  }
  return out;
}

TEST(QuantitativePhaseAnalysis, ZmvWeightFractions) {
  const auto phases = two_phases();
  const auto result = quantitative_phase_analysis(phases);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].phase_id, "corundum");
  EXPECT_EQ((*result)[1].phase_id, "zincite");
  EXPECT_NEAR((*result)[0].weight_fraction, 0.7476635514, 1e-10);
  EXPECT_NEAR((*result)[1].weight_fraction, 0.2523364486, 1e-10);
  // The decimal literals above guard against an error in the formula; this line asks for the
  // quotient 64/85.6 to within a few units in the last place.
  EXPECT_DOUBLE_EQ((*result)[0].weight_fraction, 64.0 / 85.6);

  // Z = M = V = 1, scales 1 and 3: 1/4 and 3/4 exactly.
  EXPECT_EQ(weight_fractions({{"a", 1.0, 1.0, 1.0, 1.0}, {"b", 3.0, 1.0, 1.0, 1.0}}),
            (std::vector<double>{0.25, 0.75}));
  // A zero scale among positive ones weighs nothing; negative zero is a zero scale.
  EXPECT_EQ(weight_fractions({{"a", 2.0, 1.0, 1.0, 1.0}, {"b", 0.0, 3.0, 2.0, 5.0}, {"c", -0.0, 1.0, 1.0, 1.0}}),
            (std::vector<double>{1.0, 0.0, 0.0}));
  // Positive subnormal Z, mass and volume pass.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The order of the factors matters: 1e300 times 1e10 alone would overflow, but starting from the
  // subnormal Z the product is about 4.9e-24 and then 4.9e-14. A single phase then has the
  // fraction 1 whatever its contribution.
  EXPECT_EQ(weight_fractions({{"a", 1.0, tiny, 1e300, 1e10}}), (std::vector<double>{1.0}));
}

TEST(QuantitativePhaseAnalysis, PropagatedCovarianceOfTwoPhases) {
  const auto phases = two_phases();
  // The matrix is stored row by row. With the Jacobian row (188.66, −94.33) given below, var W1 is
  // 35594·1e-8 − 2·17797·2e-9 + 8898·4e-8, or 3.559e-4 − 0.712e-4 + 3.559e-4 = 6.407e-4.
  const std::vector<double> scale_covariance{1e-8, 2e-9, 2e-9, 4e-8};
  const auto result = quantitative_phase_analysis_with_covariance(phases, scale_covariance);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->fractions[0].weight_fraction, 64.0 / 85.6);
  ASSERT_EQ(result->covariance.size(), 4u);
  // Fractions summing to one: var W1 = var W2 = −cov(W1, W2).
  EXPECT_NEAR(result->covariance[0], 6.40685502e-4, 1e-12);
  EXPECT_NEAR(result->covariance[3], 6.40685502e-4, 1e-12);
  EXPECT_NEAR(result->covariance[1], -6.40685502e-4, 1e-12);
  EXPECT_NEAR(result->covariance[2], -6.40685502e-4, 1e-12);

  // A unit variance of scale a alone gives C_W(i, j) = J[i][a]·J[j][a]; the
  // Jacobian is (188.662765, −94.331383) in the first row and its negative in
  // the second, by hand and by central differences of W(S).
  const double hand[2] = {188.662765, -94.331383};
  // The hand values follow from the contributions: 4·100·160·21.6/85.6² = 188.66 for the first
  // scale and −2·60·90·64/85.6² = −94.33 for the second.
  for (std::size_t a = 0; a < 2; ++a) {
    std::vector<double> unit(4, 0.0);
    // This is the diagonal entry of scale a, index 0 or 3 in the four values.
    unit[a * 2 + a] = 1.0;
    const auto propagated = quantitative_phase_analysis_with_covariance(phases, unit);
    ASSERT_TRUE(propagated);
    // The step is relative to the scale, so it suits 1e-3 and 2e-3 alike. Stepping both ways
    // cancels the second-order error of the difference.
    const double h = phases[a].scale * 1e-6;
    auto plus = phases;
    auto minus = phases;
    plus[a].scale += h;
    minus[a].scale -= h;
    const auto w_plus = weight_fractions(plus);
    const auto w_minus = weight_fractions(minus);
    double jacobian_column[2];
    for (std::size_t i = 0; i < 2; ++i) {
      // The divisor is the distance between the two scales as actually rounded, not 2h, so
      // rounding in scale ± h does not enter the slope.
      jacobian_column[i] = (w_plus[i] - w_minus[i]) / ((phases[a].scale + h) - (phases[a].scale - h));
    }
    EXPECT_NEAR(jacobian_column[0], hand[a], 1e-6) << a;
    EXPECT_NEAR(jacobian_column[1], -hand[a], 1e-6) << a;
    // The root of a variance has lost the sign of the derivative, hence the absolute value; the
    // two lines above check the sign.
    EXPECT_NEAR(std::sqrt(propagated->covariance[0]), std::abs(hand[a]), 1e-6) << a;
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 2; ++j) {
        const double expected = jacobian_column[i] * jacobian_column[j];
        // All four entries are compared, so a wrong sign or a swapped index off the diagonal shows
        // up too. The tolerance is relative because the products are in the tens of thousands or
        // just below.
        EXPECT_NEAR(propagated->covariance[i * 2 + j], expected, 1e-7 * std::abs(expected)) << a << i << j;
      }
    }
  }
}

TEST(QuantitativePhaseAnalysis, OnePhaseHasNoFractionVariance) {
  const std::vector<QuantitativePhase> phases{{"only", 0.37, 3.0, 58.3, 411.2}};
  // With one phase the scale cancels, W = S·c/(S·c) = 1, so its derivative is 0 and any finite
  // variance propagates to 0. The −7 shows that a negative variance is not refused, and 1e300 that
  // a huge one does not overflow.
  for (const double variance : {0.0, 2.5, -7.0, 1e300}) {
    const std::vector<double> covariance{variance};
    const auto result = quantitative_phase_analysis_with_covariance(phases, covariance);
    ASSERT_TRUE(result) << variance;
    EXPECT_EQ(result->fractions[0].weight_fraction, 1.0);
    EXPECT_EQ(result->covariance, (std::vector<double>{0.0})) << variance;
  }
}

TEST(QuantitativePhaseAnalysis, RefusalsInCheckOrder) {
  const std::vector<QuantitativePhase> ok{{"a", 1.0, 1.0, 1.0, 1.0}};
  struct Case {
    const char* what;
    std::vector<QuantitativePhase> phases;
    QuantitativeError expected;
  };
  // Several rows hold more than one fault, and the expected error names the check that comes
  // first. The empty identifier wins over a scale of −1 and a Z of 0, and a bad scale wins over a
  // bad Z. In the last row both contributions are finite but add up to 2e308, beyond a double, and
  // this shares the error of an all-zero list.
  const std::vector<Case> cases{
      {"empty list", {}, QuantitativeError::NoPhases},
      {"empty id", {{"", -1.0, 0.0, 1.0, 1.0}}, QuantitativeError::EmptyPhaseId},
      {"NaN scale", {{"a", kNaN, 1.0, 1.0, 1.0}}, QuantitativeError::InvalidScale},
      {"infinite scale", {{"a", kInf, 1.0, 1.0, 1.0}}, QuantitativeError::InvalidScale},
      {"negative scale before Z", {{"a", -1e-300, 0.0, 1.0, 1.0}}, QuantitativeError::InvalidScale},
      {"zero Z", {{"a", 1.0, 0.0, 1.0, 1.0}}, QuantitativeError::InvalidZmv},
      {"negative mass", {{"a", 1.0, 1.0, -2.0, 1.0}}, QuantitativeError::InvalidZmv},
      {"infinite volume", {{"a", 1.0, 1.0, 1.0, kInf}}, QuantitativeError::InvalidZmv},
      {"NaN volume", {{"a", 1.0, 1.0, 1.0, kNaN}}, QuantitativeError::InvalidZmv},
      {"repeated id", {{"a", 1.0, 1.0, 1.0, 1.0}, {"b", 1.0, 1.0, 1.0, 1.0}, {"a", 2.0, 1.0, 1.0, 1.0}},
       QuantitativeError::DuplicatePhaseId},
      // The value checks of a phase run before its identifier is compared.
      {"repeated id with a negative scale", {{"a", 1.0, 1.0, 1.0, 1.0}, {"a", -1.0, 1.0, 1.0, 1.0}},
       QuantitativeError::InvalidScale},
      // Each phase is checked in full before the next one is looked at.
      {"overflow before a later empty id", {{"a", 1e300, 1e10, 1.0, 1.0}, {"", 1.0, 1.0, 1.0, 1.0}},
       QuantitativeError::ContributionOverflow},
      {"contribution overflow", {{"a", 1e200, 1e100, 1e10, 1.0}}, QuantitativeError::ContributionOverflow},
      {"all scales zero", {{"a", 0.0, 1.0, 1.0, 1.0}, {"b", -0.0, 2.0, 2.0, 2.0}}, QuantitativeError::NoPositiveScale},
      {"total overflow", {{"a", 1e308, 1.0, 1.0, 1.0}, {"b", 1e308, 1.0, 1.0, 1.0}}, QuantitativeError::NoPositiveScale},
  };
  for (const Case& c : cases) {
    const auto result = quantitative_phase_analysis(c.phases);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // The covariance entry runs the same checks first.
    const auto with_covariance = quantitative_phase_analysis_with_covariance(c.phases, {});
    ASSERT_FALSE(with_covariance) << c.what;
    EXPECT_EQ(with_covariance.error(), c.expected) << c.what;
  }
  EXPECT_EQ(message(QuantitativeError::InvalidScale), "quantitative phase scales must be finite and non-negative");
  EXPECT_EQ(message(QuantitativeError::DuplicatePhaseId), "quantitative phase IDs must be unique");
  EXPECT_EQ(message(QuantitativeError::NoPositiveScale), "at least one quantitative phase scale must be positive");
}

TEST(QuantitativePhaseAnalysis, CovarianceRefusals) {
  const auto phases = two_phases();
  struct Case {
    const char* what;
    std::vector<double> covariance;
    QuantitativeError expected;
  };
  // Two phases need exactly four values; too few and too many are both refused. Bad entries are
  // tried on and off the diagonal, and the overflow row has finite input whose result is not.
  const std::vector<Case> cases{
      {"empty", {}, QuantitativeError::CovarianceShape},
      {"one row per phase only", {1.0, 0.0}, QuantitativeError::CovarianceShape},
      {"p·p + 1 entries", {1.0, 0.0, 0.0, 1.0, 0.0}, QuantitativeError::CovarianceShape},
      {"NaN entry", {1.0, 0.0, kNaN, 1.0}, QuantitativeError::NonFiniteCovariance},
      {"infinite entry", {1.0, 0.0, 0.0, -kInf}, QuantitativeError::NonFiniteCovariance},
      // J entries near 190 times 1e308 overflow in the propagation.
      {"propagation overflow", {1e308, 0.0, 0.0, 1e308}, QuantitativeError::NonFiniteCovariance},
  };
  for (const Case& c : cases) {
    const auto result = quantitative_phase_analysis_with_covariance(phases, c.covariance);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
  }
  EXPECT_EQ(message(QuantitativeError::CovarianceShape), "scale covariance must be square with one row per phase");
  EXPECT_EQ(message(QuantitativeError::NonFiniteCovariance),
            "scale covariance and propagated covariance must be finite");

  // An indefinite covariance is propagated as given.
  const std::vector<double> indefinite{1e-8, 5e-8, 5e-8, 1e-8};
  const auto result = quantitative_phase_analysis_with_covariance(phases, indefinite);
  ASSERT_TRUE(result);
  // With equal variances of 1e-8 and a covariance of 5e-8, var W1 is about 4.45e-4 − 17.80e-4 =
  // −13.3e-4. The negative value is returned, so a caller must not take its root unchecked.
  EXPECT_LT(result->covariance[0], 0.0);
}

TEST(QuantitativePhase, CreateValidates) {
  // The three factors and the scale are all plain doubles, so the reads below with distinct values
  // catch arguments stored in the wrong field.
  const auto phase = QuantitativePhase::create("calcite", 0.5, 6.0, 100.087, 367.8);
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->phase_id, "calcite");
  EXPECT_EQ(phase->scale, 0.5);
  EXPECT_EQ(phase->z, 6.0);
  EXPECT_EQ(phase->mass, 100.087);
  EXPECT_EQ(phase->volume, 367.8);
  EXPECT_TRUE(QuantitativePhase::create("zero", -0.0, 1.0, 1.0, 1.0));

  // create follows the same order as the list checks: identifier, then scale, then Z, mass and
  // volume. The arguments here are wrong in every place, yet the empty identifier is what is
  // reported.
  EXPECT_EQ(QuantitativePhase::create("", kNaN, 0.0, 0.0, 0.0).error(), QuantitativeError::EmptyPhaseId);
  EXPECT_EQ(QuantitativePhase::create("a", -1.0, 0.0, 1.0, 1.0).error(), QuantitativeError::InvalidScale);
  EXPECT_EQ(QuantitativePhase::create("a", 1.0, 1.0, 0.0, 1.0).error(), QuantitativeError::InvalidZmv);
  EXPECT_EQ(message(QuantitativePhase::create("a", 1.0, 1.0, 1.0, -kInf).error()),
            "quantitative Z, mass, and volume must be positive and finite");
  EXPECT_EQ(message(QuantitativeError::EmptyPhaseId), "quantitative phase IDs must not be empty");
  EXPECT_EQ(message(QuantitativeError::NoPhases), "quantitative phase analysis requires at least one phase");
  EXPECT_EQ(message(QuantitativeError::ContributionOverflow), "quantitative phase contribution overflowed");
}

}  // namespace
}  // namespace velkarinth::workflows
