/*
 * Checks a pattern calculated over several wavelength components against separate calculations of
 * the same phase at each wavelength. A helper builds one small phase, two others turn it into the
 * input of a single phase or of a spectrum, and most comparisons reuse that pair, so both sides
 * see the same grid, instrument and contributions. Some tests compare against a weighted sum
 * within a tolerance, others demand equal bits across worker counts, kernel widths and orders of
 * calls. The rest cover refused input, the division of samples between workers, and the sum over
 * several phases. Inputs refer to storage held by the test, which has to outlive the calls.
 */
#include "engine/structural_spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "engine/structural_multiphase.hpp"
#include "engine_test_definitions.hpp"
#include "engine_test_phases.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/sample_chunks.hpp"

namespace velkarinth::engine {
namespace {

using testing::definition_of;
using testing::kCuKalpha1;
using testing::TestPhase;
// In ångström, the wavelength of the second component wherever a test needs two that both succeed.
constexpr double kCuKalpha2 = 1.5444274;

// Dereferences the created policy without a check, so a test may pass only thread counts that
// ExecutionPolicy accepts.
execution::ExecutionPolicy policy(std::optional<std::size_t> threads) {
  return *execution::ExecutionPolicy::create(threads, 1);
}

// A single phase takes its wavelength from the conditions of the call, while a spectrum is given
// its wavelengths at creation. Overriding the value here lets one TestPhase serve as the reference
// for each component in turn.
StructuralPhaseInput phase_input(const TestPhase& phase, double wavelength) {
  StructuralPhaseInput input = testing::phase_input_of(phase);
  input.conditions.instrument.wavelength_angstrom = wavelength;
  return input;
}

// input.contributions refers to the elements of views, so replacing views[0] later changes what
// the call sees. The two members belong together: a copied SpectrumCall would have an input still
// referring to the views of the source.
struct SpectrumCall {
  std::vector<profiles::CwContributionsView> views;
  StructuralSpectrumInput input;
};

// Gives each component the same contributions and sets no wavelength, since the spectrum holds its
// own. Returning by value keeps input valid because a moved vector hands over its buffer, so the
// elements stay where they were. The grid and contributions still belong to phase, which must live
// as long as the result.
SpectrumCall spectrum_call(const TestPhase& phase, std::size_t components) {
  SpectrumCall call;
  call.views.assign(components, phase.contributions.as_view());
  call.input.x_deg = phase.grid;
  call.input.conditions.instrument = phase.instrument;
  call.input.conditions.position_correction = phase.position;
  call.input.conditions.axial_geometry = phase.axial;
  call.input.conditions.support_fwhm = phase.support_fwhm;
  call.input.contributions = call.views;
  return call;
}

// The displacement matters to the row counts below: with it the global rows include one for sample
// displacement, which makes 7 merged rows and 8 for a single phase. The step of 0.02 degrees is
// also the measure for the shifted grid in the multiphase test.
TestPhase small_lead_sulfate() {
  TestPhase phase = testing::lead_sulfate(60.0);
  phase.grid = testing::grid_values(15.0, 45.0, 0.02);
  phase.position.bragg_brentano = BraggBrentanoDisplacement{0.02, 240.0};
  return phase;
}

// Folds success and failure into one string, so a single EXPECT_EQ can state either a refusal with
// its exact text or an acceptance.
std::string create_failure(std::vector<double> wavelengths, std::vector<double> intensities) {
  const auto spectrum = PreparedStructuralSpectrum::create(definition_of(small_lead_sulfate()), std::move(wavelengths),
                                                           intensities, policy(1));
  return spectrum ? "accepted" : spectrum.error().message();
}

// Exact messages are compared, so these cases also fix which rule answers when input could be
// judged by more than one.
TEST(StructuralSpectrum, ConstructionRules) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double big = std::numeric_limits<double>::max();
  const std::string count = "wavelength and relative-intensity arrays must have the same component count";
  const std::string none = "at least one wavelength component is required";
  const std::string wavelength = "component wavelengths must be positive and finite";
  const std::string weights =
      "component relative intensities must be finite and non-negative, with a positive reference component";
  // Three wavelengths against two intensities. The values themselves would pass, so only the
  // lengths can be at fault.
  EXPECT_EQ(create_failure({1.54, 1.0, 2.0}, {1.0, 0.0}), count);
  // Two empty arrays have equal lengths, so the count rule is satisfied and the rule on emptiness
  // has to answer.
  EXPECT_EQ(create_failure({}, {}), none);
  EXPECT_EQ(create_failure({1.54, 0.0}, {1.0, 0.5}), wavelength);
  // The first component is the reference: a zero there is refused although the second intensity
  // would give a positive sum.
  EXPECT_EQ(create_failure({1.54, 1.55}, {0.0, 1.0}), weights);
  // Negative zero counts as zero, not as a negative number. It is refused here because it stands
  // in the reference place, and accepted further down for the second component.
  EXPECT_EQ(create_failure({1.54, 1.55}, {-0.0, 1.0}), weights);
  EXPECT_EQ(create_failure({1.54, 1.55}, {1.0, std::nan("")}), weights);
  EXPECT_EQ(create_failure({1.54, 1.55}, {1.0, inf}), weights);
  // Each intensity is finite, but their sum overflows to infinity, and dividing by it would make
  // both weights zero.
  EXPECT_EQ(create_failure({1.54, 1.55}, {big, big}), weights);
  EXPECT_EQ(create_failure({1.54, 1.55}, {1.0, -0.0}), "accepted");
  EXPECT_EQ(create_failure({1.54, 1.55}, {2.0, 0.0}), "accepted");
  const auto spectrum = PreparedStructuralSpectrum::create(definition_of(small_lead_sulfate()), {1.54, 1.55},
                                                           std::vector<double>{1.0, 0.5}, policy(1));
  ASSERT_TRUE(spectrum);
  // Weights are the intensities divided by their sum, 1.0 + 0.5 = 1.5, giving 2/3 and 1/3. The
  // comparison is exact, so the weight has to be rounded like one division; multiplying by a
  // reciprocal could differ in the last bit.
  EXPECT_EQ(spectrum->weights()[0], 1.0 / 1.5);
  EXPECT_EQ(spectrum->weights()[1], 0.5 / 1.5);
}

TEST(StructuralSpectrum, OneComponentIsThePhaseWithoutItsWavelengthRow) {
  const TestPhase phase = small_lead_sulfate();
  const auto prepared = PreparedStructuralPhase::create(definition_of(phase), {});
  const auto reference = prepared->calculate(phase_input(phase, kCuKalpha1));
  ASSERT_TRUE(reference) << reference.error().message();
  // The intensity 3.0 normalises to 3.0 / 3.0 = 1.0 exactly. The single component therefore
  // carries no rounding from its weight, and the results can be compared with equality.
  const auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1},
                                                           std::vector<double>{3.0}, policy(1));
  ASSERT_TRUE(spectrum);
  const auto call = spectrum_call(phase, 1);
  const auto result = spectrum->calculate(call.input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->accumulation.values, reference->accumulation.values);
  EXPECT_EQ(result->structure_factors.intensity, reference->structure_factors.intensity);
  const auto& merged = *result->accumulation.global_jacobian;
  const auto& single = *reference->accumulation.global_jacobian;
  // U, V, W, X, Y, zero shift, sample displacement (the wavelength row gone).
  ASSERT_EQ(merged.parameter_count, 7u);
  ASSERT_EQ(single.parameter_count, 8u);
  const std::size_t n = merged.sample_count;
  for (std::size_t row = 0; row < 7; ++row) {
    // Row 5 of the phase alone is the wavelength, which the merged layout leaves out. Merged rows
    // 0 to 4 map to themselves, row 5 reads from 6 and row 6 from 7.
    const std::size_t source = row < 5 ? row : row + 1;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(merged.values[row * n + i], single.values[source * n + i]);
  }
}

TEST(StructuralSpectrum, TwoComponentsAreTheWeightedSumOfThePhaseAtEachWavelength) {
  const TestPhase phase = small_lead_sulfate();
  const auto prepared = PreparedStructuralPhase::create(definition_of(phase), {});
  // linearize yields the pattern and the Jacobian together, so these two results serve as
  // reference for both the values and the dense rows.
  const auto first = prepared->linearize(phase_input(phase, kCuKalpha1));
  const auto second = prepared->linearize(phase_input(phase, kCuKalpha2));
  ASSERT_TRUE(first && second);
  const auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                           std::vector<double>{2.0, 1.0}, policy(1));
  ASSERT_TRUE(spectrum);
  const auto call = spectrum_call(phase, 2);
  const auto dense = spectrum->linearize(call.input);
  ASSERT_TRUE(dense) << dense.error().message();
  const auto& values = dense->pattern.accumulation.values;
  const std::size_t n = values.size();
  const std::size_t p = dense->parameter_count;
  // Intensities 2.0 and 1.0 sum to 3.0, hence these weights. They are worked out here and not read
  // from the spectrum, so a wrong normalisation would show in the sums.
  const double w1 = 2.0 / 3.0;
  const double w2 = 1.0 / 3.0;
  double peak = 0.0;
  // The tolerance follows the highest value of the first pattern. A tolerance relative to each
  // sample would be too strict where the pattern is close to zero.
  for (double v : first->pattern.accumulation.values) peak = std::max(peak, v);
  for (std::size_t i = 0; i < n; ++i) {
    const double expected = w1 * first->pattern.accumulation.values[i] + w2 * second->pattern.accumulation.values[i];
    ASSERT_NEAR(values[i], expected, 1e-12 * peak) << i;
  }
  // Every row w1·J1 + w2·J2 with Jₖ the phase's rows at full scale: the
  // component patterns carry the factor wₖ, and the scale row by the chain
  // rule (component scale s·wₖ) gives ∂y/∂s = Σ wₖ·∂yₖ/∂sₖ = Σ wₖ·Jₖ too.
  double jacobian_scale = 0.0;
  for (double v : first->jacobian) jacobian_scale = std::max(jacobian_scale, std::abs(v));
  for (std::size_t r = 0; r < p; ++r) {
    // Checking one sample in seven keeps the cost down; the rows are stored one after another,
    // with sample i of row r at r * n + i.
    for (std::size_t i = 0; i < n; i += 7) {
      const double expected = w1 * first->jacobian[r * n + i] + w2 * second->jacobian[r * n + i];
      ASSERT_NEAR(dense->jacobian[r * n + i], expected, 1e-11 * jacobian_scale) << r << " " << i;
    }
  }
  // The reflections of both components are listed, so each count doubles. Offsets have one entry
  // more than there are windows because window k runs from entry k to entry k + 1.
  EXPECT_EQ(dense->pattern.d_spacing_angstrom.size(), 2 * phase.hkl.size());
  EXPECT_EQ(dense->pattern.accumulation.support_offsets.size(), 2 * phase.hkl.size() + 1);
  // JVP and VJP against the merged dense Jacobian.
  std::vector<double> tangent(p), weights(n);
  // Tangent and weights vary from entry to entry and change sign, so a product that mixed up rows
  // or samples would not match. With equal entries such a swap would go unnoticed.
  for (std::size_t r = 0; r < p; ++r) tangent[r] = std::sin(1.0 + static_cast<double>(r));
  for (std::size_t i = 0; i < n; ++i) weights[i] = std::cos(0.3 * static_cast<double>(i));
  const auto forward = spectrum->jvp(call.input, tangent);
  const auto reverse = spectrum->vjp(call.input, weights);
  ASSERT_TRUE(forward && reverse);
  for (std::size_t i = 0; i < n; ++i) {
    double expected = 0.0;
    // The forward product sums over the parameters at a fixed sample; the reverse one below sums
    // the same matrix over the samples at a fixed parameter. Comparing both with one dense
    // Jacobian also ties them to each other.
    for (std::size_t r = 0; r < p; ++r) expected += dense->jacobian[r * n + i] * tangent[r];
    ASSERT_NEAR(forward->pattern_tangent[i], expected, 1e-10 * jacobian_scale) << i;
  }
  for (std::size_t r = 0; r < p; ++r) {
    double expected = 0.0;
    for (std::size_t i = 0; i < n; ++i) expected += dense->jacobian[r * n + i] * weights[i];
    // Gradient entries differ widely in size, so the tolerance grows with the expected value. The
    // floor of 1.0 stops it from vanishing when an entry is near zero.
    ASSERT_NEAR(reverse->gradient[r], expected, 1e-9 * std::max(1.0, std::abs(expected))) << r;
  }
  EXPECT_EQ(forward->intensity_tangent.size(), 2 * phase.hkl.size());
}

TEST(StructuralSpectrum, CallErrorsAndWorkerCounts) {
  const TestPhase phase = small_lead_sulfate();
  const auto serial = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                         std::vector<double>{2.0, 1.0}, policy(1));
  const auto pooled = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                         std::vector<double>{2.0, 1.0}, policy(8));
  // One batch of contributions for a spectrum of two components, which needs one batch for each.
  const auto one_batch = spectrum_call(phase, 1);
  EXPECT_EQ(serial->calculate(one_batch.input).error().message(),
            "sample-physics contributions must match the wavelength component count");
  const auto call = spectrum_call(phase, 2);
  // An empty tangent cannot match the parameters of the components, and the call answers with this
  // text about layouts rather than one about the tangent length.
  EXPECT_EQ(serial->jvp(call.input, {}).error().message(), "wavelength component result layouts must match");
  const auto a = serial->linearize(call.input);
  const auto b = pooled->linearize(call.input);
  ASSERT_TRUE(a && b);
  // Vector equality leaves no tolerance: the sums have to be formed in the same order on eight
  // workers as on one, since floating-point addition depends on the order.
  EXPECT_EQ(a->jacobian, b->jacobian);
  EXPECT_EQ(a->pattern.accumulation.values, b->pattern.accumulation.values);
}

// The components share one evaluation of the structure factors, yet each
// fails as it would alone, and the first failing component's error is the
// call's: component 0 failing in its peak windows (contributions for another
// reflection count) wins over component 1 failing in its geometry (a
// wavelength too long for the reflections), on one worker and a pool.
TEST(StructuralSpectrum, EachComponentFailsAsAloneThoughTheyShareStructureFactors) {
  const TestPhase phase = small_lead_sulfate();
  // One entry more than there are reflections, so the mismatch appears when a component pairs
  // contributions with its reflections.
  const auto wrong_count = profiles::OwnedCwContributions::neutral(phase.hkl.size() + 1);
  // Bragg's law needs wavelength / (2d) to be at most 1. At 5.0 ångström a reflection with d below
  // 2.5 has no diffraction angle.
  constexpr double kTooLong = 5.0;
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const auto spectrum = [&](double second) {
      return *PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, second},
                                                 std::vector<double>{2.0, 1.0}, policy(threads));
    };
    // first_wrong spoils component 0 alone, by replacing its view after the input is built. dense
    // chooses between the route through linearize_selected and the one through calculate, as both
    // have to report the same component first.
    const auto failure = [&](const PreparedStructuralSpectrum& s, bool first_wrong, bool dense) {
      SpectrumCall call = spectrum_call(phase, 2);
      if (first_wrong) call.views[0] = wrong_count.as_view();
      if (dense) {
        // nullopt means no selection, so this is the full dense calculation.
        const auto result = s.linearize_selected(call.input, std::nullopt, nullptr);
        return result ? std::string("accepted") : result.error().message();
      }
      const auto result = s.calculate(call.input);
      return result ? std::string("accepted") : result.error().message();
    };
    const auto both = spectrum(kTooLong);
    const auto windows_only = spectrum(kCuKalpha2);
    for (const bool dense : {false, true}) {
      const std::string windows = failure(windows_only, true, dense);
      const std::string geometry = failure(both, false, dense);
      EXPECT_NE(windows, "accepted");
      EXPECT_NE(geometry, "accepted");
      // The two messages have to differ. If they were equal, the check that component 0 wins could
      // not tell which component had been reported.
      EXPECT_NE(windows, geometry);
      // Both components fail here, and the text must be the one component 0 gives when component 1
      // is sound.
      EXPECT_EQ(failure(both, true, dense), windows) << geometry;
    }
    // Reflections whose Caglioti variance is negative (V far below zero) fail
    // in the peak windows, which a spectrum prepares beside its structure
    // factors: the phase alone reports the same failure.
    SpectrumCall call_negative = spectrum_call(phase, 2);
    call_negative.input.conditions.instrument.v_deg2 = -1.0;
    StructuralPhaseInput alone = phase_input(phase, kCuKalpha1);
    alone.conditions.instrument.v_deg2 = -1.0;
    const auto prepared = PreparedStructuralPhase::create(definition_of(phase), policy(threads).context());
    ASSERT_TRUE(prepared);
    const auto phase_failure = prepared->calculate(alone);
    ASSERT_FALSE(phase_failure);
    // The spectrum used here also has the wavelength that is too long for component 1. Matching
    // the phase alone at the first wavelength therefore shows again that the failure of component
    // 0 takes precedence.
    const auto spectrum_failure = both.calculate(call_negative.input);
    ASSERT_FALSE(spectrum_failure);
    EXPECT_EQ(spectrum_failure.error().message(), phase_failure.error().message());
    EXPECT_NE(spectrum_failure.error().message().find("reflection"), std::string::npos)
        << spectrum_failure.error().message();
    const auto dense_failure = both.linearize(call_negative.input);
    ASSERT_FALSE(dense_failure);
    EXPECT_EQ(dense_failure.error().message(), phase_failure.error().message());

    // A selection of the wrong length is the first check of every component.
    const SpectrumCall call = spectrum_call(phase, 2);
    // Three flags where the phase has 32 structural parameters. The other input is valid for both
    // components, which leaves the length as the sole reason to fail.
    const std::array<bool, 3> flags = {true, true, true};
    const auto selected = windows_only.linearize_selected(call.input, std::span<const bool>(flags), nullptr);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), "structure-factor tangent length must equal the parameter count");
  }
}

// The local rows of both components placed in one list, the merged values,
// global rows, Jacobian and products: the same bits for every vector width and
// worker count, and the same as the two phases' own calculations.
TEST(StructuralSpectrum, EveryKernelWidthAndWorkerCountGivesTheSameBits) {
  const TestPhase phase = small_lead_sulfate();
  const auto call = spectrum_call(phase, 2);
  const auto same = testing::same_bits;
  // The kernel width is a setting outside the spectrum objects. It is remembered here and put back
  // at the end so that later tests run with the width they would have had.
  const profiles::KernelWidth original = profiles::kernel_width();
  // The reference is calculated on one worker with the narrowest of the three widths, and the loop
  // below includes that same width to cover its pooled case.
  ASSERT_TRUE(profiles::use_kernel_width(profiles::KernelWidth::sse2));
  const auto reference = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                            std::vector<double>{2.0, 1.0}, policy(1));
  const auto expected = reference->linearize(call.input);
  ASSERT_TRUE(expected) << expected.error().message();
  std::vector<double> tangent(expected->parameter_count), weights(phase.grid.size());
  for (std::size_t r = 0; r < tangent.size(); ++r) tangent[r] = std::cos(0.7 * static_cast<double>(r));
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(0.01 * static_cast<double>(i));
  const auto expected_jvp = reference->jvp(call.input, tangent);
  const auto expected_vjp = reference->vjp(call.input, weights);
  ASSERT_TRUE(expected_jvp && expected_vjp);

  // The local rows of the merged result are those of each component phase.
  const auto prepared = PreparedStructuralPhase::create(reference->components()[0].definition(), {});
  const auto first = prepared->calculate(phase_input(phase, kCuKalpha1));
  ASSERT_TRUE(first);
  const auto& merged_local = expected->pattern.accumulation.local_jacobian;
  // The merged list must be longer than that of component 0, since it also holds component 1. This
  // also guards the comparison below against reading past its end.
  ASSERT_GT(merged_local.size(), first->accumulation.local_jacobian.size());
  // Component 0 comes first in the merged list, so its rows are compared as a prefix. memcmp looks
  // at the bits and would tell -0.0 from +0.0, which == would not.
  EXPECT_EQ(std::memcmp(merged_local.data(), first->accumulation.local_jacobian.data(),
                        first->accumulation.local_jacobian.size() * sizeof(double)),
            0);

  for (auto width : {profiles::KernelWidth::sse2, profiles::KernelWidth::avx2, profiles::KernelWidth::avx512}) {
    // A width that is refused is skipped, so the wider kernels are compared where they can be
    // selected and the test still passes elsewhere.
    if (!profiles::use_kernel_width(width)) continue;
    for (std::size_t workers : {1u, 4u}) {
      const auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                               std::vector<double>{2.0, 1.0}, policy(workers));
      const auto dense = spectrum->linearize(call.input);
      const auto forward = spectrum->jvp(call.input, tangent);
      const auto reverse = spectrum->vjp(call.input, weights);
      ASSERT_TRUE(dense && forward && reverse);
      const auto& a = dense->pattern.accumulation;
      const auto& b = expected->pattern.accumulation;
      EXPECT_TRUE(same(a.values, b.values) && same(a.local_jacobian, b.local_jacobian) &&
                  same(a.global_jacobian->values, b.global_jacobian->values) && same(dense->jacobian, expected->jacobian))
          << workers << " workers";
      EXPECT_TRUE(same(forward->pattern_tangent, expected_jvp->pattern_tangent));
      EXPECT_TRUE(same(reverse->gradient, expected_vjp->gradient));
    }
  }
  profiles::use_kernel_width(original);
}

// The dense rows are merged block by block over sample ranges; every element
// is still (+0 + f₁·J₁) + f₂·J₂ of the component phases' own rows (f = 1 but
// on the scale row, the component's weight), with a selection too.
TEST(StructuralSpectrum, DenseRowsAreTheOrderedSumOfTheComponentRows) {
  const TestPhase phase = small_lead_sulfate();
  const auto call = spectrum_call(phase, 2);
  const std::vector<double> wavelengths{kCuKalpha1, kCuKalpha2};
  for (std::size_t workers : {1u, 3u}) {
    const auto spectrum =
        PreparedStructuralSpectrum::create(definition_of(phase), wavelengths, std::vector<double>{2.0, 1.0},
                                           policy(workers));
    ASSERT_TRUE(spectrum);
    const std::size_t p = spectrum->structural_parameter_count();
    // A bool array is used because std::vector<bool> packs its flags and cannot be viewed as a
    // span of bool.
    const auto selection = std::make_unique<bool[]>(p);
    // Leaves out row 7 and the last but one; with p = 32 those are rows 7 and 30. The final row,
    // which is the scale, stays selected so that its weight factor is tested too. Writing r + 2 !=
    // p avoids an unsigned subtraction.
    for (std::size_t r = 0; r < p; ++r) selection[r] = r != 7 && r + 2 != p;
    for (const bool select : {false, true}) {
      const auto rows = select ? std::optional<std::span<const bool>>(std::span<const bool>(selection.get(), p))
                               : std::nullopt;
      const auto dense = spectrum->linearize_selected(call.input, rows, nullptr);
      ASSERT_TRUE(dense) << dense.error().message();
      const std::size_t n = phase.grid.size();
      // Sized for p rows even with a selection: rows left out keep their place in the result, so
      // row r is found at r * n either way.
      std::vector<double> expected(p * n, 0.0);
      for (std::size_t k = 0; k < 2; ++k) {
        const auto& component = spectrum->components()[k];
        const auto own = component.linearize_selected(phase_input(phase, wavelengths[k]), rows, nullptr);
        ASSERT_TRUE(own) << own.error().message();
        for (std::size_t r = 0; r < p; ++r) {
          // The last row is the derivative by scale. A component is calculated at scale s times
          // its weight, so its other rows already include the weight, while this one needs it by
          // the chain rule: 2/3 for the first component.
          const double factor = r + 1 == p ? spectrum->weights()[k] : 1.0;
          for (std::size_t i = 0; i < n; ++i) {
            double& e = expected[r * n + i];
            // Adding to +0.0 is not idle: if the product is -0.0, the sum is +0.0, and the
            // comparison by bits would notice the difference. The components must also be added in
            // this order to round alike.
            e = (k == 0 ? 0.0 : e) + factor * own->jacobian[r * n + i];
          }
        }
      }
      ASSERT_EQ(dense->jacobian.size(), expected.size());
      EXPECT_EQ(std::memcmp(dense->jacobian.data(), expected.data(), expected.size() * sizeof(double)), 0)
          << workers << " workers, selection " << select;
    }
  }
}

// The spectrum splits its components' windows together: several sets split
// as one set holding all their windows, and a cost added per window sample
// weighs as if it were part of each window's own cost.
TEST(SampleRanges, SeveralWindowSetsSplitAsOne) {
  // The last window starts at 590 and is 49 samples wide, so it ends at 639 and all 60 lie within
  // the 700 samples.
  const std::size_t samples = 700;
  std::vector<std::size_t> starts_a, offsets_a{0}, starts_b, offsets_b{0}, starts, offsets{0};
  std::vector<double> cost_a, cost_b, cost, raised;
  for (std::size_t k = 0; k < 60; ++k) {
    // Widths run from 40 to 58 while starts are 10 apart, so neighbouring windows overlap and the
    // work at a sample comes from several of them.
    const std::size_t width = 40 + 3 * (k % 7);
    // Every third window goes to the second set, 40 against 20, so the two sets interleave along
    // the samples. Sets covering separate stretches would be an easier case.
    const bool first = k % 3 != 0;
    (first ? starts_a : starts_b).push_back(10 * k);
    auto& own = first ? offsets_a : offsets_b;
    // Offsets are running totals within the set itself. The first window of the first set is k = 1
    // with width 43, so its offsets start 0, 43, while the joint list starts 0, 40, 83.
    own.push_back(own.back() + width);
    (first ? cost_a : cost_b).push_back(k < 30 ? 3.0 : 6.0);
    starts.push_back(10 * k);
    offsets.push_back(offsets.back() + width);
    cost.push_back(k < 30 ? 3.0 : 6.0);
    // The same cost with 2.5 added, giving 5.5 and 8.5. This is what the sets below should amount
    // to when 2.5 is passed as their extra cost per sample.
    raised.push_back((k < 30 ? 3.0 : 6.0) + 2.5);
  }
  for (std::size_t parts : {1u, 3u, 16u}) {
    // The last field is the extra cost per window sample; zero here, so the sets must split
    // exactly like the joint list.
    const std::vector<profiles::WindowWork> sets{{starts_a, offsets_a, cost_a, 0.0}, {starts_b, offsets_b, cost_b, 0.0}};
    EXPECT_EQ(profiles::split_windows_by_work(sets, samples, parts),
              profiles::split_samples_by_work(starts, offsets, cost, samples, parts))
        << parts;
    const std::vector<profiles::WindowWork> added{{starts_a, offsets_a, cost_a, 2.5},
                                                  {starts_b, offsets_b, cost_b, 2.5}};
    EXPECT_EQ(profiles::split_windows_by_work(added, samples, parts),
              profiles::split_samples_by_work(starts, offsets, raised, samples, parts))
        << parts;
  }
  // Without windows there is no work to balance: the first of two ranges takes all five samples
  // and the second is empty. The result still has one bound more than there are parts.
  EXPECT_EQ(profiles::split_windows_by_work({}, 5, 2), (std::vector<std::size_t>{0, 5, 5}));
}

// linearize evaluates every component's peaks, the dense rows and the merged
// values and global rows in one map over sample ranges (the first
// component's lists taking the merged ones): its pattern has the bits of
// calculate's, which merges afterwards, for every worker count and with three
// components of which one has no intensity.
TEST(StructuralSpectrum, LinearizedPatternIsTheCalculatedOne) {
  TestPhase phase = small_lead_sulfate();
  // Set before the calls are built, since spectrum_call copies the axial geometry into the
  // conditions.
  phase.axial = profiles::AxialGeometry{0.01, 0.012};
  const auto same = testing::same_bits;
  const auto same_sizes = [](std::span<const std::size_t> a, std::span<const std::size_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  for (const std::size_t components : {2u, 3u}) {
    const auto call = spectrum_call(phase, components);
    std::vector<double> wavelengths{kCuKalpha1, kCuKalpha2, 1.39222};
    std::vector<double> intensities{2.0, 1.0, 0.0};
    // Cutting the lists to the component count gives intensities 2, 1 for two components and 2, 1,
    // 0 for three. The weights of the first two are 2/3 and 1/3 in both cases, because the third
    // adds nothing to the sum.
    wavelengths.resize(components);
    intensities.resize(components);
    const auto serial = PreparedStructuralSpectrum::create(definition_of(phase), wavelengths, intensities, policy(1));
    ASSERT_TRUE(serial);
    // The reference comes from calculate, while the loop takes its pattern from linearize, so the
    // two routes are compared as well as the worker counts.
    const auto expected = serial->calculate(call.input);
    ASSERT_TRUE(expected) << expected.error().message();
    for (std::size_t workers : {1u, 3u, 8u}) {
      const auto spectrum =
          PreparedStructuralSpectrum::create(definition_of(phase), wavelengths, intensities, policy(workers));
      const auto dense = spectrum->linearize(call.input);
      ASSERT_TRUE(dense) << dense.error().message();
      const StructuralPatternResult& a = dense->pattern;
      const StructuralPatternResult& b = *expected;
      EXPECT_TRUE(same(a.accumulation.values, b.accumulation.values)) << workers << " workers";
      EXPECT_TRUE(same(a.accumulation.local_jacobian, b.accumulation.local_jacobian)) << workers << " workers";
      EXPECT_EQ(a.accumulation.global_jacobian->parameter_count, b.accumulation.global_jacobian->parameter_count);
      EXPECT_EQ(a.accumulation.global_jacobian->sample_count, b.accumulation.global_jacobian->sample_count);
      EXPECT_TRUE(same(a.accumulation.global_jacobian->values, b.accumulation.global_jacobian->values))
          << workers << " workers";
      EXPECT_TRUE(same_sizes(a.accumulation.support_starts, b.accumulation.support_starts) &&
                  same_sizes(a.accumulation.support_offsets, b.accumulation.support_offsets));
      EXPECT_EQ(a.accumulation.sample_count, b.accumulation.sample_count);
      EXPECT_EQ(a.accumulation.local_parameter_count, b.accumulation.local_parameter_count);
      EXPECT_TRUE(same(a.structure_factors.intensity, b.structure_factors.intensity) &&
                  same(a.structure_factors.real, b.structure_factors.real) &&
                  same(a.structure_factors.s_inverse_angstrom, b.structure_factors.s_inverse_angstrom) &&
                  same(a.two_theta_deg, b.two_theta_deg) && same(a.d_spacing_angstrom, b.d_spacing_angstrom));
    }
  }
}

// An empty grid has nothing to evaluate: empty values, local and dense rows,
// the merged layout still without the wavelength row, for every worker count.
TEST(StructuralSpectrum, EmptyGridGivesEmptyLists) {
  const TestPhase phase = small_lead_sulfate();
  auto call = spectrum_call(phase, 2);
  // The phase and its contributions remain complete; the grid alone is empty, so the reflections
  // are still there to be listed.
  call.input.x_deg = {};
  for (std::size_t workers : {1u, 3u}) {
    const auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                             std::vector<double>{2.0, 1.0}, policy(workers));
    const auto values = spectrum->calculate(call.input);
    const auto dense = spectrum->linearize(call.input);
    ASSERT_TRUE(values && dense) << workers << " workers";
    // The same checks are applied to the result of calculate and to the pattern inside the dense
    // result, so neither route may treat the empty grid differently.
    for (const StructuralPatternResult* result : {&*values, &dense->pattern}) {
      EXPECT_TRUE(result->accumulation.values.empty());
      EXPECT_TRUE(result->accumulation.local_jacobian.empty());
      EXPECT_EQ(result->accumulation.global_jacobian->parameter_count, 7u);  // u v w x y, zero shift, displacement
      EXPECT_TRUE(result->accumulation.global_jacobian->values.empty());
      // One start for each reflection of each component, even though no window holds a sample.
      EXPECT_EQ(result->accumulation.support_starts.size(), 2 * phase.hkl.size());
    }
    EXPECT_TRUE(dense->jacobian.empty());
    EXPECT_EQ(dense->parameter_count, spectrum->structural_parameter_count());
  }
}

// With a pool the local list is allocated while the components are prepared,
// at the previous call's size for the same grid and window settings: kept
// when the new size fits it, replaced when the windows grew or shrank, not
// allocated ahead after a change of settings. Every call gives the bits of a
// serial one.
TEST(StructuralSpectrum, LocalListsAllocatedAheadGiveTheSameBits) {
  const TestPhase phase = small_lead_sulfate();
  auto call = spectrum_call(phase, 2);
  const std::vector<double> wavelengths{kCuKalpha1, kCuKalpha2};
  const auto serial =
      PreparedStructuralSpectrum::create(definition_of(phase), wavelengths, std::vector<double>{2.0, 1.0}, policy(1));
  const auto pooled =
      PreparedStructuralSpectrum::create(definition_of(phase), wavelengths, std::vector<double>{2.0, 1.0}, policy(3));
  ASSERT_TRUE(serial && pooled);
  const auto same = testing::same_bits;
  // (Caglioti W factor, support in FWHM): wider peaks, the first ones again
  // twice, then wider windows.
  const std::vector<std::pair<double, double>> calls{
      {1.0, phase.support_fwhm}, {9.0, phase.support_fwhm}, {1.0, phase.support_fwhm},
      {1.0, phase.support_fwhm}, {1.0, 2.0 * phase.support_fwhm}};
  std::vector<std::size_t> sizes;
  for (const auto& [w_factor, support] : calls) {
    // The factor is applied to the width of the phase, not to that of the previous call, so a
    // factor of 1.0 returns to the first size.
    call.input.conditions.instrument.w_deg2 = phase.instrument.w_deg2 * w_factor;
    call.input.conditions.support_fwhm = support;
    // Both spectra run the same sequence, but only the pooled one has several workers. The serial
    // result is thus the reference for whatever list the pooled call used.
    const auto expected = serial->calculate(call.input);
    const auto result = pooled->calculate(call.input);
    ASSERT_TRUE(expected && result);
    const auto& a = result->accumulation;
    const auto& b = expected->accumulation;
    EXPECT_TRUE(same(a.values, b.values) && same(a.local_jacobian, b.local_jacobian) &&
                same(a.global_jacobian->values, b.global_jacobian->values))
        << "W × " << w_factor << ", support " << support;
    sizes.push_back(a.local_jacobian.size());
  }
  // Confirms that the calls really had the sizes the test depends on: the second list is over an
  // eighth longer than the first, for instance above 9000 entries after 8000. Without real growth
  // the replacement of a list would go untested.
  EXPECT_GT(sizes[1], sizes[0] + sizes[0] / 8);
  // Going back to the first settings gives the first size again, so the third call shrinks the
  // list and the fourth repeats it.
  EXPECT_EQ(sizes[2], sizes[0]);
  EXPECT_GT(sizes[4], sizes[0] + sizes[0] / 8);
}

// Each call keeps its works, one by one, for the next call to free, whatever
// that call is (one that shares the structure factors, one that finishes each
// component apart, an empty grid, a failing call). A pooled spectrum called
// in a mixed order gives the bits of a fresh serial one every time.
TEST(StructuralSpectrum, WorksLeftByEveryKindOfCallAreFreedByTheNext) {
  const TestPhase phase = small_lead_sulfate();
  const auto create = [&](std::size_t workers) {
    return *PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                               std::vector<double>{2.0, 1.0}, policy(workers));
  };
  const auto call = spectrum_call(phase, 2);
  auto empty = spectrum_call(phase, 2);
  empty.input.x_deg = {};
  auto negative = spectrum_call(phase, 2);
  // Makes the reflection widths invalid, as in the failure test above, so that a call can stop
  // partway and leave its work behind for the next.
  negative.input.conditions.instrument.v_deg2 = -1.0;
  const std::vector<double> weights(phase.grid.size(), 0.5);
  const auto same = testing::same_bits;
  // A fingerprint of what a call gives, or its error.
  const auto run = [&](const PreparedStructuralSpectrum& s, char kind) -> std::vector<double> {
    switch (kind) {
      case 'c': return s.calculate(call.input).value().accumulation.values;
      // The local rows are appended to the dense Jacobian, so one comparison covers both lists.
      case 'l': {
        auto dense = s.linearize(call.input).value();
        dense.jacobian.insert(dense.jacobian.end(), dense.pattern.accumulation.local_jacobian.begin(),
                              dense.pattern.accumulation.local_jacobian.end());
        return dense.jacobian;
      }
      case 'v': return s.vjp(call.input, weights).value().gradient;
      // The result is an empty vector, so this kind says little by itself; its worth lies in the
      // state it leaves for the call that follows.
      case 'e': return s.linearize(empty.input).value().jacobian;
      default: {
        EXPECT_FALSE(s.calculate(negative.input));
        EXPECT_FALSE(s.linearize(negative.input));
        return {};
      }
    }
  };
  const PreparedStructuralSpectrum serial = create(1);
  const PreparedStructuralSpectrum pooled = create(3);
  // Both spectra live through the whole sequence, so each call meets what the one before it left.
  // It has a repeated c, an empty grid followed by a failure and by a reverse product, and an
  // ordinary call after the failure.
  for (const char kind : std::string("lcclvlefclevcl")) {
    const std::vector<double> expected = run(serial, kind);
    EXPECT_TRUE(same(run(pooled, kind), expected)) << kind;
    // A new spectrum has nothing left over from earlier calls. Comparing with it catches a fault
    // that the long-lived serial and pooled spectra might share.
    EXPECT_TRUE(same(run(create(1), kind), expected)) << kind;
  }
}

TEST(StructuralMultiphase, SumsCountsAndGrids) {
  const TestPhase phase = small_lead_sulfate();
  TestPhase silicon = testing::silicon();
  // The sum needs one common grid, so silicon takes that of lead sulfate in place of its own.
  silicon.grid = phase.grid;
  auto lead = PreparedStructuralPhase::create(definition_of(phase), {});
  auto si = PreparedStructuralPhase::create(definition_of(silicon), {});
  auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {kCuKalpha1, kCuKalpha2},
                                                     std::vector<double>{2.0, 1.0}, policy(2));
  ASSERT_TRUE(lead && si && spectrum);
  EXPECT_EQ(PreparedStructuralMultiphase::create({}, policy(1)).error().message(),
            "at least one structural phase is required");
  // The spectrum is moved into the model and must not be used afterwards, while the two phases are
  // passed as copies. The order here is the order of inputs, results and counts: phase, spectrum,
  // silicon.
  const auto engine = PreparedStructuralMultiphase::create(
      {PreparedStructuralModel::monochromatic(*lead), PreparedStructuralModel::fixed_spectrum(std::move(*spectrum)),
       PreparedStructuralModel::monochromatic(*si)},
      policy(8));
  ASSERT_TRUE(engine);
  // The spectrum has 32 parameters like the phase it is made from: a second wavelength adds
  // reflections but no structural parameters.
  EXPECT_EQ(engine->structural_parameter_counts(), (std::vector<std::size_t>{32, 32, 12}));
  const std::vector<profiles::CwContributionsView> lead_batch{phase.contributions.as_view()};
  // Two batches for the two components of the spectrum; the phases with one wavelength get one
  // each.
  const std::vector<profiles::CwContributionsView> spectrum_batches(2, phase.contributions.as_view());
  const std::vector<profiles::CwContributionsView> si_batch{silicon.contributions.as_view()};
  // The batches and the grid are referred to, not owned, so the arguments have to be named vectors
  // that outlive the call. Silicon also gets the instrument and position of the lead phase.
  const auto view = [&](const std::vector<profiles::CwContributionsView>& batches, std::span<const double> grid) {
    PreparedStructuralModelInputView input;
    input.x_deg = grid;
    input.conditions.instrument = phase.instrument;
    input.conditions.position_correction = phase.position;
    input.contributions = batches;
    input.conditions.support_fwhm = phase.support_fwhm;
    return input;
  };
  const std::vector<PreparedStructuralModelInputView> inputs{view(lead_batch, phase.grid),
                                                             view(spectrum_batches, phase.grid),
                                                             view(si_batch, phase.grid)};
  const auto result = engine->calculate(inputs);
  ASSERT_TRUE(result) << result.error().message();
  for (std::size_t i = 0; i < result->total.size(); ++i) {
    // The brackets matter: the total is compared exactly, so the phases must be added in this
    // order from the first to the last.
    const double sum = (result->phases[0].accumulation.values[i] + result->phases[1].accumulation.values[i]) +
                       result->phases[2].accumulation.values[i];
    ASSERT_EQ(result->total[i], sum);
  }
  EXPECT_EQ(engine->calculate(std::span(inputs).first(2)).error().message(),
            "dynamic phase inputs must match the prepared phase count");
  // The first model has one wavelength but is given the two batches meant for the spectrum, which
  // is refused instead of ignoring the second batch.
  const std::vector<PreparedStructuralModelInputView> two_batches{view(spectrum_batches, phase.grid), inputs[1],
                                                                  inputs[2]};
  EXPECT_EQ(engine->calculate(two_batches).error().message(),
            "a monochromatic phase requires exactly one contribution batch");
  // The same length at other positions is refused; another length too.
  std::vector<double> shifted = phase.grid;
  // A quarter of a grid step. The number of samples stays the same, so the positions themselves
  // have to be compared to notice it.
  for (double& x : shifted) x += 0.005;
  const std::vector<PreparedStructuralModelInputView> moved{inputs[0], inputs[1], view(si_batch, shifted)};
  EXPECT_EQ(engine->calculate(moved).error().message(), "model 2 grid differs from model 0 grid");
  // One sample fewer. A differing length has its own message, separate from that for differing
  // positions.
  const std::vector<double> shorter(phase.grid.begin(), phase.grid.end() - 1);
  const std::vector<PreparedStructuralModelInputView> short_grid{inputs[0], inputs[1], view(si_batch, shorter)};
  EXPECT_EQ(engine->calculate(short_grid).error().message(), "structural phases must share one sample grid");
  // The input that calculate has just refused is accepted here, because linearize returns a result
  // for each phase and forms no total that would need a common grid.
  const auto dense = engine->linearize(short_grid);
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->back().pattern.accumulation.sample_count, shorter.size());
  // Holds 32 entries, which is too many for the 12 parameters of silicon. That does not matter,
  // since both calls below end at the check on the number of inputs or tangents.
  const std::vector<double> tangent(32, 0.0);
  const std::vector<std::span<const double>> three_tangents{tangent, tangent, tangent};
  // Two inputs with three tangents: the number of inputs is what gets reported. The next call has
  // the right inputs and is short of one tangent instead.
  EXPECT_EQ(engine->jvp(std::span(inputs).first(2), three_tangents).error().message(),
            "dynamic phase inputs must match the prepared phase count");
  EXPECT_EQ(engine->jvp(inputs, std::span(three_tangents).first(2)).error().message(),
            "structural tangents must match the prepared phase count");
}

}  // namespace
}  // namespace velkarinth::engine
