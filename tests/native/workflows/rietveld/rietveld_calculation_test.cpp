/*
 * Tests the calculated powder pattern of one or two rock salt phases, from reflection intensities
 * through profile, background and residuals to the errors returned. Most cases build an input with
 * nacl_input, run calculate_rietveld_pattern and compare the result with closed formulas, stored
 * reference numbers or a second run. Tolerances carry meaning: exact or bitwise comparison is used
 * where the arithmetic must be reproducible, and a relative 1e-12 where an independent formula or
 * NumPy gives the expected value. The last two tests also call resolve_phase_contributions and
 * assemble_rietveld_calculation directly, the steps that supply peak broadening and combine the
 * phase results.
 */
#include "workflows/rietveld/rietveld_calculation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "rietveld_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace rietveld_test;
using Kind = RietveldError::Kind;

// Stricter than comparing values: 0.0 and −0.0 differ here, while two NaNs with the same bits
// match. The size test comes first so that memcmp cannot read past the shorter span.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

RietveldInput nacl_input(std::vector<RietveldPhase> phases, std::optional<BackgroundModel> background = {},
                         std::optional<std::vector<double>> background_y = {}) {
  // The grid from 20 to 60° in steps of 0.02° has 40 / 0.02 + 1 = 2001 points, a length that other
  // tests rely on. The size is saved before x is moved into the record.
  auto x = grid(20.0, 60.0, 0.02);
  const std::size_t n = x.size();
  auto pattern = model::PatternRecord::create(std::move(x), std::vector<double>(n, 1.0), std::vector<double>(n, 2.0),
                                              std::nullopt, std::move(background_y))
                     .value();
  // The input is filled in directly instead of through RietveldInput::create, so validate is
  // called explicitly. The check is an EXPECT because ASSERT macros cannot be used in a function
  // that returns a value.
  RietveldInput input{std::move(pattern), instrument(), std::nullopt, {}, std::move(phases), std::move(background),
                      std::nullopt};
  EXPECT_TRUE(input.validate()) << failure(input.validate());
  return input;
}

// Neutron NaCl, λ = 1.5 Å, a = 5.64 Å, U_iso 0: I = |F|²·m·0.5/(sin²θ·cosθ)
// with F = 4(b_Na ± b_Cl), b_Na = 3.63 fm and b_Cl = 9.5792 fm (+ for h + k + l
// even, − for odd).
TEST(RietveldCalculation, RockSaltIntensitiesByHand) {
  // For 1,1,1 the sum n is 3, so sin θ = 1.5·√3 / 11.28 = 0.2303 and cos θ = 0.9731. With F =
  // 4·(3.63 − 9.5792) = −23.797 and multiplicity 8, the intensity is 566.29 · 8 · 0.5 / (0.05305 ·
  // 0.9731), about 43,878, the first entry of the table.
  const auto calculation = calculate_rietveld_pattern(nacl_input({nacl_phase()}), options());
  ASSERT_TRUE(calculation) << failure(calculation);
  ASSERT_EQ(calculation->phases.size(), 1u);
  EXPECT_EQ(calculation->phases[0].phase_id, id("nacl"));
  EXPECT_EQ(calculation->phases[0].name, "rock salt");
  const auto& intensity = calculation->phases[0].pattern.structure_factors.intensity;
  const auto definition = nacl_definition();
  const double published[] = {43'878.12, 122'828.68, 127'788.39, 38'925.40, 59'289.73};
  ASSERT_EQ(intensity.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& h = definition.hkl[i];
    const int n = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
    // Comparing the remainder with 0 also works for a negative odd sum, whose remainder in C++ is
    // −1.
    const double f = 4.0 * (3.63 + ((h[0] + h[1] + h[2]) % 2 == 0 ? 9.5792 : -9.5792));
    const double sin_theta = kLambda * std::sqrt(double(n)) / (2.0 * kNaClA);
    const double cos_theta = std::sqrt(1.0 - sin_theta * sin_theta);
    const double expected =
        f * f * double(definition.multiplicity[i]) * 0.5 / (sin_theta * sin_theta * cos_theta);
    EXPECT_NEAR(intensity[i], expected, 1e-12 * expected) << i;
    // The table is rounded to two decimals, hence 0.005. It adds an independent check: the formula
    // above reads indices and multiplicities from nacl_definition, so a mistake there could change
    // both sides alike, but not these constants.
    EXPECT_NEAR(intensity[i], published[i], 0.005) << i;
  }
}

// The phases are first calculated alone and then together, so the combined pattern can be compared
// point by point with the sum of its parts.
TEST(RietveldCalculation, ScaleAndPhasesAddExactly) {
  const auto background = PolynomialBackground::create("bg", {3.0, -1.0, 0.5}).value();
  // The fixed background needs one value per grid point, so its length must follow the grid in
  // nacl_input.
  const std::vector<double> background_y(2001, 7.25);
  auto other_definition = nacl_definition(0.75);
  // The larger cell moves the second phase's peaks to slightly lower angles, so the two profiles
  // differ and a phase counted twice or left out would show.
  other_definition.cell = {5.66, 5.66, 5.66, 90, 90, 90};
  other_definition.occupancy = {0.9, 1.0};
  const auto other = nacl_phase("other").with_definition(other_definition).value();

  const auto one = calculate_rietveld_pattern(nacl_input({nacl_phase()}), options());
  const auto two = calculate_rietveld_pattern(nacl_input({nacl_phase("nacl", 2.0)}), options());
  const auto second = calculate_rietveld_pattern(nacl_input({other}), options());
  ASSERT_TRUE(one && two && second);
  ASSERT_EQ(one->profile_y.size(), 2001u);
  // A power-of-two scale changes no rounding.
  for (std::size_t i = 0; i < one->profile_y.size(); ++i) ASSERT_EQ(two->profile_y[i], 2.0 * one->profile_y[i]) << i;
  // Guards against an empty comparison: the doubling test above would also pass on a profile of
  // zeros.
  EXPECT_GT(*std::ranges::max_element(one->profile_y), 1e4);
  // Without any background the calculated pattern must equal the profile to the last bit.
  EXPECT_TRUE(same_bits(one->calculated_y, one->profile_y));

  const auto input = nacl_input({nacl_phase(), other}, background, background_y);
  const auto model_values = background.calculate(input.pattern.x_deg()).value();
  const auto both = calculate_rietveld_pattern(input, options());
  ASSERT_TRUE(both) << failure(both);
  ASSERT_EQ(both->phases.size(), 2u);
  EXPECT_EQ(both->phases[1].phase_id, id("other"));
  for (std::size_t i = 0; i < 2001; ++i) {
    // Exact equality is justified because two phases need just one rounded addition per point, and
    // that addition commutes. With three phases the result would depend on the order of summation.
    ASSERT_EQ(both->profile_y[i], one->profile_y[i] + second->profile_y[i]) << i;
    // The fixed values and the model's values are added, so neither background replaces the other.
    ASSERT_EQ(both->background_y[i], background_y[i] + model_values[i]) << i;
    ASSERT_EQ(both->calculated_y[i], both->profile_y[i] + both->background_y[i]) << i;
  }
  EXPECT_TRUE(same_bits(both->phases[1].pattern.accumulation.values, second->phases[0].pattern.accumulation.values));

  // Floating-point addition is not associative, so bitwise agreement requires that contributions
  // are combined in an order that does not depend on the number of workers. The derivatives are
  // held to the same rule as the values.
  for (const std::size_t workers : {2u, 8u}) {
    const auto parallel = calculate_rietveld_pattern(input, options(workers));
    ASSERT_TRUE(parallel) << failure(parallel);
    EXPECT_TRUE(same_bits(parallel->calculated_y, both->calculated_y)) << workers;
    for (std::size_t p = 0; p < 2; ++p) {
      const auto& a = parallel->phases[p].pattern.accumulation;
      const auto& b = both->phases[p].pattern.accumulation;
      EXPECT_TRUE(same_bits(a.values, b.values)) << workers;
      EXPECT_TRUE(same_bits(a.local_jacobian, b.local_jacobian)) << workers;
      EXPECT_TRUE(same_bits(a.global_jacobian->values, b.global_jacobian->values)) << workers;
    }
    EXPECT_EQ(parallel->residuals, both->residuals);
  }
}

// Thirteen points over the 1,1,1 peak with σ, the peak's top point masked,
// a fixed background of 10 and a linear background model. The statistics
// are NumPy's for these calculated values, observations, σ and mask
// (weights 1/σ² or 1, no free parameter):
//   r = (calc − obs)[mask]; Rp = Σ|r|/Σ|obs|; Rwp = √(Σw·r²/Σw·obs²);
//   χ² = Σw·r²; reduced χ² = χ²/12.
TEST(RietveldCalculation, ResidualsAgreeWithNumPy) {
  // Observations, σ and mask have thirteen entries matching the grid from 26.0 to 27.2° in steps
  // of 0.1°; changing one length means changing them together.
  const std::vector<double> observed = {14, 15, 19, 30, 80, 400, 2100, 5200, 2000, 380, 70, 25, 16};
  const std::vector<double> sigma = {3.7, 3.9, 4.4, 5.5, 9, 20, 46, 72, 45, 19.5, 8.4, 5, 4};
  model::PatternMask mask(13, 1);
  // A zero excludes the point. Index 6 is the observation 2100, where the calculated value is
  // 12,810, so including it by mistake would change every statistic strongly.
  mask[6] = 0;
  auto pattern =
      model::PatternRecord::create(grid(26.0, 27.2, 0.1), observed, sigma, mask, std::vector<double>(13, 10.0)).value();
  RietveldInput input{std::move(pattern), instrument(), std::nullopt, {}, {nacl_phase("nacl", 0.05)},
                      PolynomialBackground::create("bg", {3.0, 1.0}).value(), std::nullopt};
  // These totals include both backgrounds. At the last point, where t = 1, they contribute 10 + 3
  // + 1 = 14 of the 30.25.
  const double calculated[] = {25.111443745554347, 30.586125998431896, 40.045961815466669, 58.68545443475935,
                               105.51755827108576, 1030.9304527386378, 12810.278798449806, 7240.9496503608743,
                               314.96947546877357, 83.584224667194761, 51.734806505200794, 37.631252974432037,
                               30.248185158115252};
  // Rp uses no weights and is the same in both rows; the other three change with the weighting.
  // Twelve points remain after masking, so the first reduced value is 3538.818 / 12 = 294.90.
  const struct {
    bool use_uncertainty;
    double rp, rwp, chi_square, reduced;
  } cases[] = {
      {true, 0.5819393355383911, 0.655414856337425, 3538.818047574588, 294.901503964549},
      {false, 0.5819393355383911, 0.48884669715433576, 7493718.3936854275, 624476.532807119},
  };
  for (const auto& c : cases) {
    const auto result = calculate_rietveld_pattern(input, options(1, c.use_uncertainty));
    ASSERT_TRUE(result) << failure(result);
    // The reference statistics were computed from these calculated values, so a mismatch here ends
    // the test before the statistics are compared.
    for (std::size_t i = 0; i < 13; ++i) ASSERT_NEAR(result->calculated_y[i], calculated[i], 1e-12 * calculated[i]);
    const auto& r = result->residuals;
    EXPECT_NEAR(r.rp, c.rp, 1e-12 * c.rp);
    EXPECT_NEAR(r.rwp, c.rwp, 1e-12 * c.rwp);
    EXPECT_NEAR(r.chi_square, c.chi_square, 1e-12 * c.chi_square);
    EXPECT_NEAR(r.reduced_chi_square, c.reduced, 1e-12 * c.reduced);
    EXPECT_EQ(r.included, mask);
    // The sign is calculated minus observed: 25.111 − 14 = 11.111. Weighted with σ = 3.7 it
    // becomes 3.003, and without uncertainties it stays unchanged.
    EXPECT_EQ(r.residual[0], result->calculated_y[0] - observed[0]);
    EXPECT_EQ(r.weighted_residual[0], c.use_uncertainty ? r.residual[0] / sigma[0] : r.residual[0]);
  }
}

TEST(RietveldCalculation, NonFiniteBackgroundIsRefused) {
  // The polynomial is −∞ at the grid's end (t = 1); the hump there +∞, so
  // together NaN.
  const auto minus_infinity = PolynomialBackground::create("line", {-1e308, -1e308}).value();
  // The hump is centred on 60°, the last grid point, and is so narrow and large that its height
  // there overflows. Moving the grid's end would remove the overflow.
  const auto spike = AmorphousBackground::create("spike", {AmorphousPeak::create(1e308, 60.0, 1e-300).value()}).value();
  const auto not_a_number = CompositeBackground::create("both", {minus_infinity, spike}).value();
  // Confirms the premise first: if the sum were not NaN, the second case below would repeat the
  // first or test nothing.
  ASSERT_TRUE(std::isnan(not_a_number.calculate(grid(20.0, 60.0, 0.02)).value().back()));
  // Infinity and NaN are tried separately because NaN compares false with any limit, so a simple
  // range check could catch one and miss the other.
  for (const BackgroundModel& background : {BackgroundModel(minus_infinity), BackgroundModel(not_a_number)}) {
    const auto result = calculate_rietveld_pattern(nacl_input({nacl_phase()}, background), options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Rietveld calculated pattern is non-finite");
  }
}

// Three wavelength components: a model is evaluated at each component's
// wavelength (Scherrer width K·λ/(D·cosθ) at that component's Bragg angle);
// stored contributions are repeated.
TEST(RietveldCalculation, ContributionsPerWavelengthComponent) {
  const std::vector<double> wavelengths = {kLambda, 1.52, 1.55};
  auto spectrum = model::FixedWavelengthSpectrum::create(wavelengths, {1.0, 0.5, 0.2}).value();
  auto input = nacl_input({nacl_phase()});
  input.fixed_spectrum = spectrum;
  // The size is in nm and the wavelengths in Å, hence the factor 10 in the expected width. For
  // 1,1,1 at 1.5 Å it is 57.296 · 0.9 · 1.5 / (800 · 0.9731), about 0.0994°.
  const double size_nm = 80.0;
  input.phases[0] = nacl_phase().with_sample_physics(RietveldSamplePhysicsModel{IsotropicSize{size_nm, 0.9}});
  const auto resolved = resolve_phase_contributions(input.phases[0], input);
  ASSERT_TRUE(resolved) << failure(resolved);
  ASSERT_EQ(resolved->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    // The outer index follows the order of the spectrum's wavelengths, the inner one the order of
    // the phase's reflections.
    const auto& width = (*resolved)[k].arrays().lorentzian_fwhm_deg;
    for (std::size_t i = 0; i < 5; ++i) {
      const auto& h = input.phases[0].definition().hkl[i];
      const double n = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
      const double sin_theta = wavelengths[k] * std::sqrt(n) / (2.0 * kNaClA);
      const double expected =
          180.0 / std::numbers::pi * 0.9 * wavelengths[k] / (10.0 * size_nm * std::sqrt(1.0 - sin_theta * sin_theta));
      EXPECT_NEAR(width[i], expected, 1e-12 * expected) << k << ", " << i;
    }
  }
  const auto calculation = calculate_rietveld_pattern(input, options());
  ASSERT_TRUE(calculation) << failure(calculation);
  // Five reflections at three wavelengths give 15 intensities, one for each pair.
  EXPECT_EQ(calculation->phases[0].pattern.structure_factors.intensity.size(), 15u);

  // With the model removed, resolution falls back on the contributions stored in the phase. They
  // do not depend on wavelength, so the three batches must be equal.
  input.phases[0] = input.phases[0].replace_sample_physics(std::nullopt);
  const auto stored = resolve_phase_contributions(input.phases[0], input);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  for (const auto& batch : *stored) EXPECT_EQ(batch.arrays(), input.phases[0].contributions().arrays());
}

TEST(RietveldCalculation, FailuresComeFromTheirOwnStep) {
  auto input = nacl_input({nacl_phase()});
  auto bad_accuracy = options();
  // The two option faults are set in separate copies of the options, so each is refused on its own
  // account although both share one message.
  bad_accuracy.accuracy.tail_area_tolerance = 1e-9;
  EXPECT_EQ(failure(calculate_rietveld_pattern(input, bad_accuracy)), "Rietveld calculation options are invalid");
  auto bad_support = options();
  bad_support.support_fwhm = 0.0;
  EXPECT_EQ(failure(calculate_rietveld_pattern(input, bad_support)), "Rietveld calculation options are invalid");

  // The second phase's model is refused during validation.
  input.phases.push_back(
      nacl_phase("second").with_sample_physics(RietveldSamplePhysicsModel{IsotropicMicrostrain{-1.0}}));
  const auto invalid_model = calculate_rietveld_pattern(input, options());
  ASSERT_FALSE(invalid_model);
  // The kind, not just the failure, is checked: a negative microstrain must be reported as a
  // sample physics error.
  EXPECT_EQ(invalid_model.error().kind(), Kind::SamplePhysics);

  // Assembly: one result per phase, each of grid length.
  input.phases.pop_back();
  // The refused phase has been removed by now, so the input is valid again and value() does not
  // throw. These results are the material for the assembly checks below.
  const auto results = calculate_rietveld_pattern(input, options()).value();
  std::vector<engine::StructuralPatternResult> none;
  // The input has one phase and the list is empty, so the count is wrong before any array length
  // matters.
  EXPECT_EQ(assemble_rietveld_calculation(input, options(), none).error().kind(), Kind::PhaseShapeMismatch);
  auto shorter = results.phases[0].pattern;
  // Only the accumulated values lose a point, 2000 instead of 2001, while the number of phases
  // stays right. This isolates the length check from the count check.
  shorter.accumulation.values.pop_back();
  std::vector<engine::StructuralPatternResult> short_results;
  short_results.push_back(std::move(shorter));
  EXPECT_EQ(assemble_rietveld_calculation(input, options(), std::move(short_results)).error().message(),
            "Rietveld phase calculation shape mismatch");
  std::vector<engine::StructuralPatternResult> same;
  // results is const, so this copies the pattern and leaves the original for the comparison.
  // Assembling an unchanged phase result must give the same calculated pattern as the full
  // calculation.
  same.push_back(results.phases[0].pattern);
  const auto assembled = assemble_rietveld_calculation(input, options(), std::move(same));
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->calculated_y, results.calculated_y);
}

}  // namespace
}  // namespace velkarinth::workflows
