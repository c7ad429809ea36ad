// Effective-profile estimation: the options and their messages, the
// decision rule and the correlation of a covariance on hand-made numbers,
// the profile check, and the ladder on noise-free patterns written by the
// CW Le Bail calculation (and once on the measured lead sulfate pattern).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lebail_test_support.hpp"
#include "pbso4_profile_estimation.hpp"
#include "workflows/estimators/profile_estimation.hpp"
#include "workflows/estimators/profile_estimation_rules.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bits is stricter than ==: 0.0 and -0.0 differ, and a NaN equals a NaN with the same
// payload. The tests use it where a value must be carried through a fit untouched, not merely come
// out close.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The fields are listed one by one, so a field added to the instrument is not compared until it is
// added here too.
bool same_instrument(const profiles::ConstantWavelengthInstrument& a, const profiles::ConstantWavelengthInstrument& b) {
  return same_bits(a.wavelength_angstrom, b.wavelength_angstrom) && same_bits(a.u_deg2, b.u_deg2) &&
         same_bits(a.v_deg2, b.v_deg2) && same_bits(a.w_deg2, b.w_deg2) && same_bits(a.x_width_deg, b.x_width_deg) &&
         same_bits(a.y_width_deg, b.y_width_deg);
}

template <class T>
std::string failure(const std::expected<T, ProfileEstimationError>& result) {
  // error() may only be called when the expected holds no value, hence the test first. The
  // placeholder makes a text comparison fail readably when a call succeeds where a refusal was
  // due.
  return result ? std::string("<success>") : result.error().message();
}

// The zero thresholds and the 0.999 limit are defaults that a test overrides by position.
// align_lattice comes last here but second in create, so asking for alignment means spelling out
// all the thresholds before it.
ProfileEstimationOptions estimation_options(ProfileEstimationMode mode, double relative = 0.0,
                                            double absolute = 0.0, double correlation = 0.999,
                                            bool align_lattice = false) {
  auto made = ProfileEstimationOptions::create(mode, align_lattice, options(40, 2, 1e-8, 1e-10), relative, absolute,
                                               correlation);
  // The arguments must pass the checks of create: a non-fatal expectation does not stop the
  // dereference that follows. A test that needs a refused value sets the field on the returned
  // copy instead.
  EXPECT_TRUE(made) << failure(made);
  return *made;
}

// ---------------------------------------------------------------------------
// Options, names and the error texts.

TEST(ProfileEstimationOptions, RefuseThresholdsAndLimitsOutsideTheirRanges) {
  struct Case {
    double relative;
    double absolute;
    double correlation;
    const char* message;  // nullptr: valid
  };
  // Rows with two bad values fix the order of the checks: -1e-300 with NaN reports the relative
  // threshold, and infinity with a NaN correlation reports the absolute one. Negative zero passes
  // because it compares equal to zero, and 1.0 is refused because the correlation range is half
  // open.
  const Case cases[] = {
      {0.0, 0.0, 0.0, nullptr},
      {-0.0, -0.0, 0.999999, nullptr},
      {kNaN, 0.0, 0.5, "invalid options: minimum_relative_rwp_improvement must be non-negative and finite"},
      {kInf, 0.0, 0.5, "invalid options: minimum_relative_rwp_improvement must be non-negative and finite"},
      {-1e-300, kNaN, 0.5, "invalid options: minimum_relative_rwp_improvement must be non-negative and finite"},
      {0.1, -0.5, 0.5, "invalid options: minimum_absolute_rwp_improvement must be non-negative and finite"},
      {0.1, kInf, kNaN, "invalid options: minimum_absolute_rwp_improvement must be non-negative and finite"},
      {0.1, 0.1, 1.0, "invalid options: maximum_absolute_correlation must lie in [0, 1)"},
      {0.1, 0.1, -0.25, "invalid options: maximum_absolute_correlation must lie in [0, 1)"},
      {0.1, 0.1, kNaN, "invalid options: maximum_absolute_correlation must lie in [0, 1)"},
  };
  for (const Case& c : cases) {
    const auto made = ProfileEstimationOptions::create(ProfileEstimationMode::Automatic, false, options(2),
                                                       c.relative, c.absolute, c.correlation);
    if (c.message == nullptr) {
      EXPECT_TRUE(made) << failure(made);
      // A valid row ends here, since its result has no error to read.
      continue;
    }
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().kind(), ProfileEstimationError::Kind::InvalidOptions);
    EXPECT_EQ(made.error().message(), c.message);
  }
}

TEST(ProfileEstimationOptions, ModeAndStageNamesReadBack) {
  // The round trip catches a mode whose name the lookup does not know, or two modes that share a
  // name.
  for (const auto mode : {ProfileEstimationMode::WOnly, ProfileEstimationMode::Uvw, ProfileEstimationMode::Uvwxy,
                          ProfileEstimationMode::Automatic}) {
    EXPECT_EQ(find_profile_estimation_mode(name(mode)), mode);
  }
  // The literal spellings are pinned as well, because the round trip alone would still hold if a
  // name and its lookup changed together.
  EXPECT_EQ(name(ProfileEstimationMode::WOnly), "w_only");
  EXPECT_EQ(name(ProfileEstimationMode::Automatic), "automatic");
  // The lookup is case-sensitive and answers an unknown name with nullopt instead of falling back
  // to some mode.
  EXPECT_EQ(find_profile_estimation_mode("Automatic"), std::nullopt);
  EXPECT_EQ(name(ProfileEstimationStageKind::LatticeAlignment), "lattice_alignment");
  EXPECT_EQ(name(ProfileEstimationStageKind::W), "w");
  EXPECT_EQ(name(ProfileEstimationStageKind::Uvwxy), "uvwxy");
}

// ---------------------------------------------------------------------------
// The correlation of a covariance and the decision rule.

LeBailCovariance covariance_of(std::vector<double> values, std::size_t dimension) {
  // The dimension is passed separately and not derived from the values, so a test can build a
  // covariance whose two parts disagree.
  return LeBailCovariance{std::move(values), dimension};
}

// [[4, 1.5, 3], [1.5, 1, −2.25], [3, −2.25, 9]]: correlations 0.75, 0.5, 0.75.
const LeBailCovariance kCovariance = covariance_of({4, 1.5, 3, 1.5, 1, -2.25, 3, -2.25, 9}, 3);

TEST(ProfileEstimationRules, MaximumCorrelationOfACovariance) {
  // Each off-diagonal entry is divided by the square roots of its two variances: 1.5/(2·1) = 0.75,
  // 3/(2·3) = 0.5 and |−2.25|/(1·3) = 0.75. The roots are whole and the quotients exact in binary,
  // so plain equality is enough.
  EXPECT_EQ(covariance_maximum_correlation(kCovariance), 0.75);
  // An absent covariance gives no value, whereas an order of 0 or 1 gives 0: it is usable but has
  // no pair to correlate. Callers must keep the two answers apart.
  EXPECT_EQ(covariance_maximum_correlation(std::nullopt), std::nullopt);
  EXPECT_EQ(covariance_maximum_correlation(covariance_of({}, 0)), 0.0);
  EXPECT_EQ(covariance_maximum_correlation(covariance_of({2.5}, 1)), 0.0);
  // A positive subnormal variance is a variance.
  EXPECT_EQ(covariance_maximum_correlation(covariance_of({5e-324, 0.0, 0.0, 1.0}, 2)), 0.0);

  // Each row must give nullopt, not a number and not a crash. In the last row 2^33 squared is
  // 2^66, beyond a 64-bit size, so the order cannot be checked by a plain multiplication.
  const struct {
    std::vector<double> values;
    std::size_t dimension;
  } unusable[] = {
      {{0.0}, 1},                          // zero variance
      {{-1.0}, 1},                         // negative variance
      {{kInf}, 1},                         // infinite variance
      {{1.0, 0.5, 0.5, kNaN}, 2},          // NaN variance
      {{1.0, 0.5, kInf, 1.0}, 2},          // an infinite quotient
      {{1.0, 0.5, 0.5}, 2},                // values that do not fill the order
      {{1.0, 0.0, 0.0, 1.0, 0.0}, 2},
      {{1.0}, std::size_t{1} << 33},       // an order whose square overflows
  };
  for (const auto& c : unusable) {
    EXPECT_EQ(covariance_maximum_correlation(covariance_of(c.values, c.dimension)), std::nullopt) << c.values.size();
  }
}

TEST(ProfileEstimationRules, CandidateDecisionAppliesTheTestsInOrder) {
  // In the calls below the first argument is the Rwp of the candidate, the fourth the order its
  // covariance must have, and the last the Rwp of the model before it. The variants copy these
  // options and change one threshold each, so the message shows which test refused.
  ProfileEstimationOptions opts = estimation_options(ProfileEstimationMode::Automatic, 0.25, 0.125, 0.75);
  // 0.5 − 0.375 = 0.125 and 0.125 / 0.5 = 0.25, both exact: equal to their
  // thresholds, they pass; so does a correlation equal to the limit.
  const auto accepted = candidate_decision(0.375, kCovariance, opts, 3, 0.5);
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.message, "accepted: relative Rwp improvement 0.250000, maximum absolute correlation 0.750000");

  ProfileEstimationOptions tight = opts;
  tight.maximum_absolute_correlation = 0.7;
  // Only the limit moved, from 0.75 to 0.7. The improvements still sit exactly on their thresholds
  // and pass, which leaves the correlation as the sole reason.
  const auto correlated = candidate_decision(0.375, kCovariance, tight, 3, 0.5);
  EXPECT_FALSE(correlated.accepted);
  EXPECT_EQ(correlated.message, "rejected: maximum absolute correlation 0.750000 exceeds 0.700000");

  ProfileEstimationOptions absolute = opts;
  // One step above 0.125 is enough to refuse. The message prints 0.125000 on both sides because it
  // rounds to six decimals, while the comparison uses the full doubles.
  absolute.minimum_absolute_rwp_improvement = std::nextafter(0.125, 1.0);
  EXPECT_EQ(candidate_decision(0.375, kCovariance, absolute, 3, 0.5).message,
            "rejected: absolute Rwp improvement 0.125000 is below 0.125000");
  ProfileEstimationOptions relative = opts;
  relative.minimum_relative_rwp_improvement = 0.3;
  EXPECT_EQ(candidate_decision(0.375, kCovariance, relative, 3, 0.5).message,
            "rejected: relative Rwp improvement 0.250000 is below 0.300000");

  EXPECT_EQ(candidate_decision(0.375, std::nullopt, opts, 3, 0.5).message,
            "rejected: candidate covariance is not identifiable");
  // The covariance has order 3 but five parameters are claimed. It must be refused even though its
  // own correlations are within the limit.
  EXPECT_EQ(candidate_decision(0.375, kCovariance, opts, 5, 0.5).message,
            "rejected: candidate covariance dimension is inconsistent");
  // The order agrees here, but the second diagonal entry is zero, so no correlation can be formed.
  EXPECT_EQ(candidate_decision(0.375, covariance_of({1.0, 0.0, 0.0, 0.0}, 2), opts, 2, 0.5).message,
            "rejected: candidate covariance has a non-positive variance");

  // Zero thresholds: a worse candidate fails the absolute test first, the
  // threshold shown as zero.
  const ProfileEstimationOptions zero = estimation_options(ProfileEstimationMode::Automatic, 0.0, 0.0, 0.99);
  // The improvement is 0.5 − 0.6 = −0.1 and the relative one −0.2. Both are below zero, so the
  // text shows which of the two tests runs first.
  EXPECT_EQ(candidate_decision(0.6, kCovariance, zero, 3, 0.5).message,
            "rejected: absolute Rwp improvement -0.100000 is below 0.000000");
  // A previous Rwp of 0 divides by the smallest normal double.
  ProfileEstimationOptions huge = zero;
  // The absolute test passes with 0 − 0 = 0 against a threshold of 0. The relative improvement is
  // then 0 over the smallest normal double, which is 0 and not the NaN of 0/0, so only a positive
  // threshold such as this one refuses it.
  huge.minimum_relative_rwp_improvement = 1e300;
  const auto from_zero = candidate_decision(0.0, covariance_of({1.0}, 1), huge, 1, 0.0);
  // The threshold prints as 301 digits before the point, so the expected text is formatted here
  // instead of typed out.
  EXPECT_EQ(from_zero.message, "rejected: relative Rwp improvement 0.000000 is below " +
                                   fmt::format("{:.6f}", 1e300));
  // Both Rwp infinite (no weighted observation): no evidence of improvement.
  const auto infinite = candidate_decision(kInf, kCovariance, zero, 3, kInf);
  // Infinity minus infinity is NaN, and every ordered comparison with NaN is false. A test written
  // only as "improvement < threshold" would let this candidate through, so the rejection is pinned
  // here.
  EXPECT_FALSE(infinite.accepted);
  EXPECT_EQ(infinite.message, "rejected: absolute Rwp improvement NaN is below 0.000000");
}

// ---------------------------------------------------------------------------
// The profile check.

TEST(ProfileEstimationRules, ProfileDomainReportsTheFirstInvalidAngle) {
  // Both reflections lie in the range where the variance is negative: at 30° tanθ is 0.268 and σ²
  // about −0.00096, at 60° tanθ is 0.577 and σ² about −0.0014. Only the first of them is to be
  // reported.
  const LeBailPhase phase = fixed_phase("p", {30.0, 60.0}, {1.0, 1.0});
  // σ² = 0.01 tan²θ − 0.01 tanθ + 0.001 is negative for tanθ in (0.113, 0.887):
  // at 30° but not at 100°.
  const profiles::ConstantWavelengthInstrument instrument{1.54, 0.01, -0.01, 0.001, 0.0, 0.0};
  const std::vector<double> grid_ends = {100.0, 110.0};
  const auto at_reflection = validate_profile_domain(grid_ends, instrument, {phase});
  // The grid ends of 100° and 110° are valid for this instrument, with σ² about 0.0033 and 0.0071,
  // so the error can come only from the reflections.
  ASSERT_FALSE(at_reflection);
  EXPECT_EQ(at_reflection.error().kind(), ProfileEstimationError::Kind::InvalidFittedProfile);
  EXPECT_EQ(at_reflection.error().two_theta_deg(), 30.0);
  EXPECT_EQ(at_reflection.error().message(),
            "fitted profile is invalid at 30 degrees 2theta: derived Gaussian variance must be positive and finite");

  const LeBailPhase high = fixed_phase("p", {100.0}, {1.0});
  // The same instrument passes once the reflection lies at 100°: the check covers the angles in
  // use, not the whole range from 0 to 180°.
  EXPECT_TRUE(validate_profile_domain(grid_ends, instrument, {high}));
  // The grid ends, first then last, and only inside (0, 180).
  const auto at_end = validate_profile_domain(std::vector<double>{40.5, 110.0}, instrument, {high});
  // The reflection is valid, so the failure comes from the grid. At 40.5° tanθ is 0.369 and σ²
  // about −0.0013.
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().message(),
            "fitted profile is invalid at 40.5 degrees 2theta: derived Gaussian variance must be positive and finite");
  const auto at_last = validate_profile_domain(std::vector<double>{100.0, 40.25}, instrument, {high});
  ASSERT_FALSE(at_last);
  EXPECT_EQ(at_last.error().two_theta_deg(), 40.25);
  const profiles::ConstantWavelengthInstrument nowhere_valid{1.54, 0.0, 0.0, -1.0, 0.0, 0.0};
  // W = −1 with U and V zero makes the variance −1 at every angle, so any evaluation would fail.
  // Success shows that ends at or outside 0 and 180° are skipped, and that an empty list of phases
  // adds no angle.
  EXPECT_TRUE(validate_profile_domain(std::vector<double>{0.0, 180.0}, nowhere_valid, {}));
  EXPECT_TRUE(validate_profile_domain(std::vector<double>{-5.0, 200.0}, nowhere_valid, {}));
  // The Lorentzian width is checked too.
  const profiles::ConstantWavelengthInstrument negative_x{1.54, 0.0, 0.0, 0.001, -0.1, 0.0};
  // The Gaussian part is a constant, positive 0.001, so the check gets past it and the negative X
  // is what fails.
  EXPECT_EQ(failure(validate_profile_domain(grid_ends, negative_x, {high})),
            "fitted profile is invalid at 100 degrees 2theta: derived Lorentzian FWHM must be non-negative and finite");
}

// ---------------------------------------------------------------------------
// The ladder on synthetic patterns.

const profiles::ConstantWavelengthInstrument kTruth{1.54, 0.006, -0.004, 0.003, 0.02, 0.01};
// Each of the five widths starts 10 to 33 % away from the truth, while the wavelength is the same
// because no rung refines it. Both sets keep V² below 4UW (1.6e-5 against 7.2e-5, and 2.5e-5
// against 8e-5), so σ² is positive at every angle. Keep that when changing the numbers, or the
// profile check may end the ladder.
const profiles::ConstantWavelengthInstrument kStart{1.54, 0.008, -0.005, 0.0025, 0.018, 0.012};

// Twelve reflections from 25 to 135° on 20–140° in 0.025° steps, written with
// the true widths; the phase to fit starts with zero intensities.
struct Synthetic {
  model::PatternRecord pattern;
  LeBailPhase phase;
};

Synthetic synthetic(const profiles::ConstantWavelengthInstrument& truth = kTruth) {
  std::vector<double> positions;
  std::vector<double> intensities;
  for (int k = 0; k < 12; ++k) {
    positions.push_back(25.0 + 10.0 * k);
    // The falling term and the three-step cycle make neighbours differ: k = 0, 1, 2 give 4000,
    // about 3577 and 3500. The ladder has to find these intensities as well as the widths.
    intensities.push_back(4000.0 / (1.0 + 0.3 * k) + 500.0 * (k % 3));
  }
  // The grid runs 5° past the outermost reflections at 25° and 135°, leaving room for their tails.
  const auto x = grid(20.0, 140.0, 0.025);
  model::PatternRecord pattern = exact_pattern(x, truth, {fixed_phase("p", positions, intensities)}, nullptr,
                                               std::vector<double>(x.size(), 20.0));
  return {std::move(pattern), fixed_phase("p", positions, std::vector<double>(positions.size(), 0.0))};
}

const Synthetic& shared_synthetic() {
  // The pattern is written once, on the first call, and then shared. Tests must treat it as
  // read-only; the const reference enforces that.
  static const Synthetic problem = synthetic();
  return problem;
}

ProfileEstimationInput input_of(const Synthetic& problem,
                                const profiles::ConstantWavelengthInstrument& start = kStart) {
  // The problem is const here, so the shared pattern and phase stay as they were and each test
  // gets an input of its own.
  auto made = ProfileEstimationInput::create(problem.pattern, start, problem.phase);
  EXPECT_TRUE(made) << failure(made);
  return std::move(*made);
}

void expect_warnings(const ProfileEstimationResult& result) {
  // The size is asserted before the indexing below. A fatal failure leaves only this helper, not
  // the test that called it, so the caller carries on.
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_EQ(result.warnings[0],
            "effective profile may include crystallite-size, microstrain, pressure-gradient, and other sample "
            "broadening");
  EXPECT_EQ(result.warnings[1], "mask unidentified impurity peaks or excluded regions before using this estimate");
}

// The four other widths and the wavelength must keep the exact bits of the start, which shows they
// never entered the fit. W must differ, which shows that a fit took place.
void expect_only_w_changed(const profiles::ConstantWavelengthInstrument& result,
                           const profiles::ConstantWavelengthInstrument& start) {
  EXPECT_TRUE(same_bits(result.wavelength_angstrom, start.wavelength_angstrom));
  EXPECT_TRUE(same_bits(result.u_deg2, start.u_deg2));
  EXPECT_TRUE(same_bits(result.v_deg2, start.v_deg2));
  EXPECT_TRUE(same_bits(result.x_width_deg, start.x_width_deg));
  EXPECT_TRUE(same_bits(result.y_width_deg, start.y_width_deg));
  EXPECT_NE(result.w_deg2, start.w_deg2);
}

TEST(ProfileEstimationLadder, WOnlyRefinesOnlyW) {
  const auto result = estimate_effective_profile(input_of(shared_synthetic()),
                                                 estimation_options(ProfileEstimationMode::WOnly));
  ASSERT_TRUE(result) << failure(result);
  // Asserted, not expected, because the next line takes a reference into the vector.
  ASSERT_EQ(result->stages.size(), 1u);
  const ProfileEstimationStage& stage = result->stages[0];
  EXPECT_EQ(stage.kind, ProfileEstimationStageKind::W);
  EXPECT_EQ(stage.instrument_parameters, std::vector<std::string>{"w_deg2"});
  EXPECT_TRUE(stage.accepted);
  // The first W fit has no earlier model to be compared with, so it is accepted as the baseline
  // and its text carries no improvement.
  EXPECT_EQ(stage.decision, "accepted required baseline model");
  // The stage record and the returned Le Bail result describe the same fit, so their Rwp must be
  // equal, not just near. The fitted W below is checked in the same way in all three places that
  // hold it.
  EXPECT_EQ(stage.rwp, result->lebail.statistics.rwp);
  EXPECT_EQ(stage.maximum_absolute_correlation, 0.0);  // one parameter
  EXPECT_EQ(result->active_parameters, std::vector<std::string>{"w_deg2"});
  expect_only_w_changed(result->instrument, kStart);
  EXPECT_TRUE(same_bits(result->instrument.w_deg2, result->lebail.instrument.w_deg2));
  EXPECT_TRUE(same_bits(stage.instrument.w_deg2, result->instrument.w_deg2));
  expect_warnings(*result);
}

TEST(ProfileEstimationLadder, AutomaticAcceptsUvwThenUvwxyAndRecoversTheWidths) {
  // With a relative threshold of 0.01 each candidate rung must lower Rwp by at least 1 % of the
  // rung before it.
  const auto result = estimate_effective_profile(
      input_of(shared_synthetic()), estimation_options(ProfileEstimationMode::Automatic, 0.01, 0.0, 0.999));
  ASSERT_TRUE(result) << failure(result);
  ASSERT_EQ(result->stages.size(), 3u);
  const std::vector<ProfileEstimationStageKind> kinds = {
      ProfileEstimationStageKind::W, ProfileEstimationStageKind::Uvw, ProfileEstimationStageKind::Uvwxy};
  for (std::size_t s = 0; s < 3; ++s) {
    const ProfileEstimationStage& stage = result->stages[s];
    EXPECT_EQ(stage.kind, kinds[s]);
    EXPECT_TRUE(stage.accepted) << stage.decision;
    // This must be fatal, since the optional is dereferenced further down.
    ASSERT_TRUE(stage.maximum_absolute_correlation.has_value()) << s;
    // The first rung is left out: it has no predecessor, and its decision has the wording of the
    // baseline.
    if (s > 0) {
      EXPECT_LT(stage.rwp, result->stages[s - 1].rwp) << s;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the text begins with this prefix. The number after it is left free.
      EXPECT_EQ(stage.decision.rfind("accepted: relative Rwp improvement ", 0), 0u) << stage.decision;
      EXPECT_LE(*stage.maximum_absolute_correlation, 0.999);
    }
  }
  EXPECT_EQ(result->stages[1].instrument_parameters, (std::vector<std::string>{"u_deg2", "v_deg2", "w_deg2"}));
  // The parameter names of the Lorentzian widths are x_deg and y_deg, while the instrument fields
  // are called x_width_deg and y_width_deg.
  EXPECT_EQ(result->active_parameters,
            (std::vector<std::string>{"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"}));
  EXPECT_EQ(result->lebail.statistics.rwp, result->stages[2].rwp);
  const auto& fitted = result->instrument;
  EXPECT_TRUE(same_bits(fitted.wavelength_angstrom, kTruth.wavelength_angstrom));
  // The start is at least 10 % off in every width, so a tolerance of 2 % cannot be met by a fit
  // that stood still. The absolute value keeps the tolerance positive for V, which is negative.
  EXPECT_NEAR(fitted.u_deg2, kTruth.u_deg2, 0.02 * std::abs(kTruth.u_deg2));
  EXPECT_NEAR(fitted.v_deg2, kTruth.v_deg2, 0.02 * std::abs(kTruth.v_deg2));
  EXPECT_NEAR(fitted.w_deg2, kTruth.w_deg2, 0.02 * std::abs(kTruth.w_deg2));
  EXPECT_NEAR(fitted.x_width_deg, kTruth.x_width_deg, 0.02 * std::abs(kTruth.x_width_deg));
  EXPECT_NEAR(fitted.y_width_deg, kTruth.y_width_deg, 0.02 * std::abs(kTruth.y_width_deg));
  expect_warnings(*result);
}

TEST(ProfileEstimationLadder, ARejectedCandidateEndsTheLadderAndLeavesTheBaseline) {
  // No three-width fit improves Rwp by 99.9999 %; and a correlation limit of
  // 0 refuses any correlated candidate.
  const struct {
    ProfileEstimationOptions options;
    const char* decision_prefix;
  } cases[] = {
      {estimation_options(ProfileEstimationMode::Automatic, 0.999999, 0.0, 0.999),
       "rejected: relative Rwp improvement 0."},
      {estimation_options(ProfileEstimationMode::Automatic, 0.0, 0.0, 0.0),
       "rejected: maximum absolute correlation 0."},
  };
  const ProfileEstimationInput input = input_of(shared_synthetic());
  for (const auto& c : cases) {
    const auto result = estimate_effective_profile(input, c.options);
    ASSERT_TRUE(result) << failure(result);
    // Two records and not three: the refused uvw rung is kept as a record, but uvwxy is not tried
    // after it.
    ASSERT_EQ(result->stages.size(), 2u);
    const ProfileEstimationStage& rejected = result->stages[1];
    EXPECT_EQ(rejected.kind, ProfileEstimationStageKind::Uvw);
    EXPECT_FALSE(rejected.accepted);
    EXPECT_EQ(rejected.decision.rfind(c.decision_prefix, 0), 0u) << rejected.decision;
    // The suffix shows the threshold that was applied. Either one is accepted here because the
    // prefix checked just above already tells the two cases apart.
    EXPECT_TRUE(rejected.decision.ends_with(" is below 0.999999") || rejected.decision.ends_with(" exceeds 0.000000"))
        << rejected.decision;
    // The rejected fit ran last, yet parameters, Rwp and instrument must all come from the W rung.
    // U, V, X and Y still having the bits of the start proves that nothing leaked from the refused
    // candidate.
    EXPECT_EQ(result->active_parameters, std::vector<std::string>{"w_deg2"});
    EXPECT_EQ(result->lebail.statistics.rwp, result->stages[0].rwp);
    expect_only_w_changed(result->instrument, kStart);
    EXPECT_TRUE(same_bits(result->instrument.w_deg2, result->stages[0].instrument.w_deg2));
  }
}

TEST(ProfileEstimationLadder, RequestedModesAcceptTheirRungsWithoutTheRule) {
  // Thresholds no candidate could pass: the requested rungs are accepted all
  // the same.
  const ProfileEstimationInput input = input_of(shared_synthetic());
  // These are the thresholds at which automatic mode refuses uvw, with an absolute improvement of
  // 1.0 on top, so acceptance can only come from the requested mode.
  const auto uvw = estimate_effective_profile(input, estimation_options(ProfileEstimationMode::Uvw, 0.999999, 1.0, 0.0));
  ASSERT_TRUE(uvw) << failure(uvw);
  ASSERT_EQ(uvw->stages.size(), 2u);
  EXPECT_TRUE(uvw->stages[1].accepted);
  EXPECT_EQ(uvw->stages[1].decision, "accepted because UVW was explicitly requested");
  EXPECT_EQ(uvw->active_parameters, (std::vector<std::string>{"u_deg2", "v_deg2", "w_deg2"}));
  // X and Y belong to the last rung alone, so a ladder that stops at uvw must leave them with the
  // bits of the start.
  EXPECT_TRUE(same_bits(uvw->instrument.x_width_deg, kStart.x_width_deg));
  EXPECT_TRUE(same_bits(uvw->instrument.y_width_deg, kStart.y_width_deg));

  const auto uvwxy =
      estimate_effective_profile(input, estimation_options(ProfileEstimationMode::Uvwxy, 0.999999, 1.0, 0.0));
  ASSERT_TRUE(uvwxy) << failure(uvwxy);
  ASSERT_EQ(uvwxy->stages.size(), 3u);
  // Asking for uvwxy still climbs through uvw, and that rung keeps its own wording even though the
  // mode named the larger set.
  EXPECT_EQ(uvwxy->stages[1].decision, "accepted because UVW was explicitly requested");
  EXPECT_EQ(uvwxy->stages[2].decision, "accepted because UVWXY was explicitly requested");
  EXPECT_TRUE(uvwxy->stages[2].accepted);
  EXPECT_EQ(uvwxy->active_parameters.size(), 5u);
  EXPECT_EQ(uvwxy->lebail.statistics.rwp, uvwxy->stages[2].rwp);
  // The uvw rung of both runs is the same fit.
  EXPECT_EQ(uvwxy->stages[1].rwp, uvw->stages[1].rwp);
}

TEST(ProfileEstimationLadder, AFittedWidthThatCannotBeEvaluatedEndsTheEstimation) {
  // σ² = 0.01 tan²θ − 0.01 tanθ + W: with the true W = 0.001 the reflections
  // at 90–120° are sharp, but σ² < 0 at the grid's first point, 50°. The
  // start W = 0.004 is valid everywhere; the baseline W fit moves to the
  // truth and every mode stops there.
  const profiles::ConstantWavelengthInstrument truth{1.54, 0.01, -0.01, 0.001, 0.02, 0.0};
  // All reflections lie at 90° or above, where tanθ is at least 1 and the true σ² at least 0.001.
  // They fit well and stay valid, so only the grid end can reveal the problem.
  const std::vector<double> positions = {90.0, 100.0, 110.0, 120.0};
  const auto x = grid(50.0, 130.0, 0.025);
  const model::PatternRecord pattern =
      exact_pattern(x, truth, {fixed_phase("p", positions, {3000.0, 2000.0, 2500.0, 1500.0})}, nullptr);
  profiles::ConstantWavelengthInstrument start = truth;
  // U tan²θ + V tanθ is lowest at tanθ = 0.5, where it is −0.0025. With W = 0.004 the variance
  // never falls below 0.0015; with the true 0.001 it is about −0.0015 at 50°.
  start.w_deg2 = 0.004;
  auto input = ProfileEstimationInput::create(pattern, start, fixed_phase("p", positions, {0.0, 0.0, 0.0, 0.0}));
  ASSERT_TRUE(input) << failure(input);
  // The two modes give the same error because the check follows the W fit that both begin with.
  // Automatic mode does not treat the failure as a rejected candidate and carry on.
  for (const auto mode : {ProfileEstimationMode::WOnly, ProfileEstimationMode::Automatic}) {
    const auto result = estimate_effective_profile(*input, estimation_options(mode));
    ASSERT_FALSE(result) << name(mode);
    EXPECT_EQ(result.error().kind(), ProfileEstimationError::Kind::InvalidFittedProfile);
    EXPECT_EQ(result.error().two_theta_deg(), 50.0);
    EXPECT_EQ(result.error().message(),
              "fitted profile is invalid at 50 degrees 2theta: derived Gaussian variance must be positive and finite");
  }
}

TEST(ProfileEstimationLadder, LatticeAlignmentMovesTheCellButNoWidth) {
  // The Im-3m pattern at a = 4.000 Å; the dynamic phase starts at 4.004 Å.
  const std::array<double, 2> window = {30.0, 110.0};
  // One domain, built at the starting cell, serves the truth and the start alike, so both phases
  // have the same reflections.
  const LatticeReflectionDomain domain = cubic_domain(4.004, window);
  // This first phase is built only for its reflection identifiers and angles. The intensities are
  // computed from them and the phase is then built again with the map.
  LeBailPhase truth = cubic_phase(domain, 4.0);
  std::map<std::string, double> intensities;
  for (std::size_t k = 0; k < truth.reflection_count(); ++k) {
    // The intensity falls smoothly with angle; at 40° it is 3000/2 = 1500.
    intensities[truth.reflection_ids[k]] = 3000.0 / (1.0 + truth.two_theta_deg[k] / 40.0);
  }
  truth = cubic_phase(domain, 4.0, intensities);
  // The last vector needs one entry per grid point: 80° in steps of 0.025° is 3200 intervals and
  // so 3201 points. Change the count together with the grid.
  const model::PatternRecord pattern =
      exact_pattern(grid(30.0, 110.0, 0.025), kTruth, {truth}, nullptr, std::vector<double>(3201, 10.0));
  auto input = ProfileEstimationInput::create(pattern, kStart, cubic_phase(domain, 4.004));
  ASSERT_TRUE(input) << failure(input);

  const auto result = estimate_effective_profile(
      *input, estimation_options(ProfileEstimationMode::WOnly, 0.0, 0.0, 0.999, true));
  ASSERT_TRUE(result) << failure(result);
  // Alignment adds a stage of its own in front of the ladder, so the W rung is now at index 1.
  ASSERT_EQ(result->stages.size(), 2u);
  const ProfileEstimationStage& alignment = result->stages[0];
  EXPECT_EQ(alignment.kind, ProfileEstimationStageKind::LatticeAlignment);
  // The alignment moves the cell only. An empty list and an instrument with the bits of the start
  // show that it left the widths alone.
  EXPECT_TRUE(alignment.instrument_parameters.empty());
  EXPECT_TRUE(alignment.accepted);
  EXPECT_EQ(alignment.decision, "accepted bounded nuisance lattice alignment");
  EXPECT_TRUE(same_instrument(alignment.instrument, kStart));
  EXPECT_EQ(result->stages[1].kind, ProfileEstimationStageKind::W);
  EXPECT_LT(result->stages[1].rwp, alignment.rwp);
  EXPECT_EQ(result->active_parameters, std::vector<std::string>{"w_deg2"});
  expect_only_w_changed(result->instrument, kStart);
  ASSERT_TRUE(result->lebail.phases[0].cell.has_value());
  // The start is 0.004 Å away from the truth, twenty times this tolerance, so the cell has to move
  // for the test to pass.
  EXPECT_NEAR(result->lebail.phases[0].cell->a_angstrom, 4.0, 2e-4);

  // A fixed phase cannot be aligned: refused before any fit.
  const auto fixed = estimate_effective_profile(
      input_of(shared_synthetic()), estimation_options(ProfileEstimationMode::WOnly, 0.0, 0.0, 0.999, true));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().kind(), ProfileEstimationError::Kind::LatticeAlignmentUnavailable);
  EXPECT_EQ(fixed.error().message(), "lattice alignment requires a phase with a bounded lattice reflection domain");
}

TEST(ProfileEstimationLadder, InputAndLeBailErrorsShowTheLeBailMessage) {
  const Synthetic& problem = shared_synthetic();
  // The record has angles but no observed intensities, which the input must refuse.
  const auto bare = model::PatternRecord::create(problem.pattern.x_deg(), std::nullopt);
  ASSERT_TRUE(bare);
  const auto no_observations = ProfileEstimationInput::create(*bare, kStart, problem.phase);
  ASSERT_FALSE(no_observations);
  EXPECT_EQ(no_observations.error().kind(), ProfileEstimationError::Kind::LeBail);
  EXPECT_EQ(no_observations.error().message(),
            LeBailInput::create(*bare, kStart, {problem.phase}).error().message());

  // Le Bail options are checked by the fit, not by the estimation options.
  ProfileEstimationOptions opts = estimation_options(ProfileEstimationMode::Automatic);
  // The field is set after create has passed, so the bad value first meets a check inside the
  // estimation.
  opts.lebail.support_fwhm = -1.0;
  const auto refused = estimate_effective_profile(input_of(problem), opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProfileEstimationError::Kind::LeBail);
  ASSERT_NE(refused.error().lebail_error(), nullptr);
  // The expected text is taken from the Le Bail check itself, so the test requires the message to
  // be passed on unchanged without pinning its wording.
  EXPECT_EQ(refused.error().message(), opts.lebail.validate().error().message());

  // Invalid estimation options are refused before any fit.
  opts = estimation_options(ProfileEstimationMode::Automatic);
  // Writing the field goes round the check in create, so the refusal shows that the estimation
  // validates its options again.
  opts.maximum_absolute_correlation = 1.0;
  EXPECT_EQ(failure(estimate_effective_profile(input_of(problem), opts)),
            "invalid options: maximum_absolute_correlation must lie in [0, 1)");
}

// ---------------------------------------------------------------------------
// The measured lead sulfate pattern, as a new user would try it.

TEST(ProfileEstimationPbso4, AutomaticLadderOnTheMeasuredXrayPattern) {
  // The dataset may be absent from a checkout, in which case the test is skipped and not failed.
  if (!pbso4::datasets_present()) GTEST_SKIP() << "gsasii-pbso4-cw dataset not found";
  const auto input = pbso4_profile::input();
  ASSERT_TRUE(input) << input.error();
  const auto opts = pbso4_profile::options(2);
  ASSERT_TRUE(opts) << opts.error();
  const auto result = estimate_effective_profile(*input, *opts);
  ASSERT_TRUE(result) << failure(result);
  expect_warnings(*result);

  // One record per rung run: w, then uvw, then uvwxy only after an accepted
  // uvw; the ladder ends at the first rejection.
  ASSERT_GE(result->stages.size(), 1u);
  // Which rung is kept on measured data is left open. The test checks only rules that hold for any
  // outcome, so it does not depend on a particular Rwp.
  ASSERT_LE(result->stages.size(), 3u);
  // Index 0 is a sound start because the W rung is the baseline that the others are compared with.
  std::size_t last_accepted = 0;
  for (std::size_t s = 0; s < result->stages.size(); ++s) {
    const ProfileEstimationStage& stage = result->stages[s];
    // This relies on the enumerators of w, uvw and uvwxy having the values 1, 2 and 3; reordering
    // the enum breaks it. It also excludes an alignment stage and a skipped rung.
    EXPECT_EQ(static_cast<std::size_t>(stage.kind), s + 1);
    EXPECT_TRUE(std::isfinite(stage.rwp));
    EXPECT_TRUE(same_bits(stage.instrument.wavelength_angstrom, pbso4_profile::kAlpha1));
    // Only the last record may be a rejection, so every record with a successor must be accepted.
    if (s + 1 < result->stages.size()) {
      EXPECT_TRUE(stage.accepted) << stage.decision;
    }
    if (stage.accepted) last_accepted = s;
    if (!stage.accepted) {
      EXPECT_EQ(stage.decision.rfind("rejected: ", 0), 0u) << stage.decision;
    }
  }
  // The result must come from the last accepted rung, which need not be the last one run. If uvw
  // is refused at index 1, this is the W rung at index 0.
  const ProfileEstimationStage& chosen = result->stages[last_accepted];
  EXPECT_EQ(result->active_parameters, chosen.instrument_parameters);
  EXPECT_EQ(result->lebail.statistics.rwp, chosen.rwp);
  EXPECT_TRUE(same_instrument(result->instrument, chosen.instrument));
  EXPECT_TRUE(same_instrument(result->instrument, result->lebail.instrument));
}

}  // namespace
}  // namespace velkarinth::workflows
