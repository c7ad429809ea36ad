/*
 * Tests that a structural pattern worked out in blocks of reflections equals the one made from the
 * whole list, bit for bit. This is checked for values, selected rows, forward and reverse
 * products, on a single phase and on a two-wavelength spectrum. The comparing tests take the
 * whole-list call as the reference and hold blocked calls of several budgets against it through
 * the expect_same helpers. Failures, empty lists and a set stop flag have tests of their own, in
 * which a blocked call must give the whole list's outcome or the stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/structural_pattern.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "engine/structural_pattern_derivatives.hpp"
#include "engine/structural_spectrum.hpp"
#include "engine_test_definitions.hpp"
#include "engine_test_phases.hpp"

namespace velkarinth::engine {
namespace {

using testing::same_bits;
using testing::TestPhase;

// The policy is a temporary and is dereferenced unchecked, so the thread count must be one it
// accepts and the returned context has to do without the policy object.
execution::ExecutionContext context_of(std::size_t threads) {
  return execution::ExecutionPolicy::create(threads, 1)->context();
}

// Lead sulfate on a grid whose length is no multiple of a lane width, in
// three settings: a Bragg-Brentano displacement; FCJ axial asymmetry; a
// Debye-Scherrer displacement with sample physics that adds widths and two
// provider parameters, each reflection's values its own.
TestPhase lead_sulfate(int setting) {
  TestPhase phase = testing::lead_sulfate(70.0);
  phase.grid = testing::grid_values(15.0, 70.0, 0.0213);
  // The settings exclude each other; a number other than 0, 1 or 2 would leave the phase without
  // displacement, asymmetry or sample physics of its own.
  if (setting == 0) phase.position.bragg_brentano = BraggBrentanoDisplacement{0.02, 240.0};
  if (setting == 1) phase.axial = profiles::AxialGeometry{0.01, 0.012};
  if (setting == 2) {
    phase.position.debye_scherrer = DebyeScherrerDisplacement{12.0, -7.0, 240.0};
    const std::size_t r = phase.hkl.size();
    profiles::OwnedCwContributionArrays arrays;
    for (std::size_t i = 0; i < r; ++i) {
      // t runs from 0 to just below 1, so neighbouring reflections get different values: the
      // Lorentzian width goes from 0.01° to nearly 0.03° and the intensity multiplier from 1 to
      // just above 0.7. A block that took the values of another reflection would change the
      // pattern.
      const double t = static_cast<double>(i) / static_cast<double>(r);
      arrays.gaussian_variance_deg2.push_back(1e-4 * t);
      arrays.lorentzian_fwhm_deg.push_back(0.01 + 0.02 * t);
      arrays.intensity_multiplier.push_back(1.0 - 0.3 * t);
      arrays.d_gaussian_variance_d_position.push_back(1e-6 * t);
      arrays.d_lorentzian_fwhm_d_position.push_back(-2e-4 * t);
      arrays.d_intensity_multiplier_d_position.push_back(3e-3 * t);
    }
    // The derivatives by parameter are laid out parameter by parameter: entry j · r + i belongs to
    // parameter j and reflection i. With t = (i + j) / r the second parameter's values are the
    // first's moved on by one reflection, and 0.5 − t changes sign along the list.
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t i = 0; i < r; ++i) {
        const double t = static_cast<double>(i + j) / static_cast<double>(r);
        arrays.d_gaussian_variance_d_parameters.push_back(2e-4 * t);
        arrays.d_lorentzian_fwhm_d_parameters.push_back(0.5 - t);
        arrays.d_intensity_multiplier_d_parameters.push_back(t * t);
      }
    }
    // value() counts on the arrays being accepted: six of length r and three of length 2r, to
    // match the 2 given here.
    phase.contributions = profiles::OwnedCwContributions::create(r, 2, std::move(arrays)).value();
  }
  return phase;
}

// The whole list's pattern; its local rows too when they are kept, else none.
void expect_same_pattern(const StructuralPatternResult& blocked, const StructuralPatternResult& whole,
                         const std::string& label, LocalRows local_rows = LocalRows::dropped) {
  const auto& a = blocked.accumulation;
  const auto& b = whole.accumulation;
  // The reference has to hold local rows in both modes; otherwise equality with kept rows would
  // compare two empty arrays and dropping them would show nothing.
  EXPECT_FALSE(b.local_jacobian.empty()) << label;
  if (local_rows == LocalRows::kept) {
    EXPECT_TRUE(same_bits(a.local_jacobian, b.local_jacobian)) << label;
  } else {
    EXPECT_TRUE(a.local_jacobian.empty()) << label;
  }
  EXPECT_TRUE(same_bits(a.values, b.values)) << label;
  // Guards the dereferences below. ASSERT returns from this helper only, so the calling test goes
  // on with its next case.
  ASSERT_TRUE(a.global_jacobian && b.global_jacobian) << label;
  EXPECT_EQ(a.global_jacobian->parameter_count, b.global_jacobian->parameter_count) << label;
  EXPECT_EQ(a.global_jacobian->sample_count, b.global_jacobian->sample_count) << label;
  EXPECT_TRUE(same_bits(a.global_jacobian->values, b.global_jacobian->values)) << label;
  // The windows are compared even when the local rows are dropped: a blocked result still has to
  // say which samples each reflection covers.
  EXPECT_EQ(a.support_starts, b.support_starts) << label;
  EXPECT_EQ(a.support_offsets, b.support_offsets) << label;
  EXPECT_EQ(a.local_parameter_count, b.local_parameter_count) << label;
  EXPECT_EQ(a.sample_count, b.sample_count) << label;
  const auto& f = blocked.structure_factors;
  const auto& g = whole.structure_factors;
  EXPECT_TRUE(same_bits(f.real, g.real) && same_bits(f.imag, g.imag) && same_bits(f.intensity, g.intensity) &&
              same_bits(f.squared_modulus, g.squared_modulus) &&
              same_bits(f.q_squared_inverse_angstrom2, g.q_squared_inverse_angstrom2) &&
              same_bits(f.s_inverse_angstrom, g.s_inverse_angstrom))
      << label;
  EXPECT_TRUE(same_bits(blocked.d_spacing_angstrom, whole.d_spacing_angstrom)) << label;
  EXPECT_TRUE(same_bits(blocked.two_theta_deg, whole.two_theta_deg)) << label;
}

// A tangent that moves the cell lengths a and c, the x of the first site and
// the z of the last, the U_iso of the second and the scale.
std::vector<double> mixed_tangent(const TestPhase& phase) {
  const std::size_t sites = phase.xyz.size();
  std::vector<double> tangent(crystallography::structure_parameter_count(sites), 0.0);
  // With s sites the layout is 6 cell entries, 3s coordinates, s further entries, s U_iso values
  // and the scale at the end. For five sites the indices used are 0, 2, 6, 20, 27 and 31 of 32.
  tangent[0] = 2e-3;
  tangent[2] = -1e-3;
  tangent[6] = 0.01;
  tangent[6 + 3 * sites - 1] = -0.02;
  tangent[6 + 4 * sites + 1] = 3e-3;
  tangent.back() = 0.5;
  return tangent;
}

// Reverse weights that change sign along the grid.
std::vector<double> signed_weights(std::size_t samples) {
  std::vector<double> weights(samples);
  // The values lie between −0.75 and 1.25 with a period of about 483 samples, so on a grid of some
  // 2,580 samples the sign turns several times. Sums of mixed sign show a changed order of
  // addition more readily than sums of one sign.
  for (std::size_t s = 0; s < samples; ++s) weights[s] = std::cos(0.013 * static_cast<double>(s)) + 0.25;
  return weights;
}

// Each block budget with the local rows dropped and kept.
std::vector<std::pair<std::size_t, LocalRows>> budget_cases(const std::vector<std::size_t>& budgets) {
  std::vector<std::pair<std::size_t, LocalRows>> cases;
  for (const std::size_t budget : budgets) {
    for (const LocalRows rows : {LocalRows::dropped, LocalRows::kept}) cases.emplace_back(budget, rows);
  }
  return cases;
}

std::string rows_label(LocalRows rows) { return rows == LocalRows::kept ? ", local rows kept" : ""; }

// Guards against an empty proof: two all-zero results would be equal whatever the blocks did. A
// NaN also counts as nonzero here, since NaN != 0.0 is true.
bool has_nonzero(std::span<const double> values) {
  return std::ranges::any_of(values, [](double v) { return v != 0.0; });
}

// Compares the products first and then hands the pattern that comes with them to
// expect_same_pattern(). The default expects the local rows to be dropped, which is what the
// checks of the spectrum calls rely on.
void expect_same_jvp(const StructuralPatternJvpResult& blocked, const StructuralPatternJvpResult& whole,
                     const std::string& label, LocalRows local_rows = LocalRows::dropped) {
  EXPECT_TRUE(same_bits(blocked.pattern_tangent, whole.pattern_tangent)) << label;
  EXPECT_TRUE(same_bits(blocked.intensity_tangent, whole.intensity_tangent)) << label;
  EXPECT_TRUE(same_bits(blocked.two_theta_tangent, whole.two_theta_tangent)) << label;
  expect_same_pattern(blocked.pattern, whole.pattern, label, local_rows);
}

// Each gradient entry is a sum over the reflections, so its bits depend on the order in which
// their shares are added. Equal bits therefore test the order of the blocks as well as their
// values.
void expect_same_vjp(const StructuralPatternVjpResult& blocked, const StructuralPatternVjpResult& whole,
                     const std::string& label, LocalRows local_rows = LocalRows::dropped) {
  EXPECT_TRUE(same_bits(blocked.gradient, whole.gradient)) << label;
  expect_same_pattern(blocked.pattern, whole.pattern, label, local_rows);
}

// Blocks of about one reflection, of a few and of the default size give the
// whole-list pattern and selected rows bit for bit, for one worker and
// several, with the local rows dropped and kept: the values and global rows
// continue from block to block in reflection order, each selected row is
// summed in reflection order from +0 before it is placed, and kept local
// rows land where the whole list lays them out.
TEST(StructuralPatternBlocks, GiveTheWholeListBits) {
  // The budget limits the local values a block may hold. 2 is less than a single window holds, so
  // a block then carries about one reflection; 600 fits a few, and the last is the default size.
  const std::vector<std::size_t> budgets = {2, 600, kBlockLocalValues};
  for (int setting = 0; setting < 3; ++setting) {
    const TestPhase phase = lead_sulfate(setting);
    const StructuralPatternRequest request = phase.request();
    const std::size_t parameters = crystallography::structure_parameter_count(phase.xyz.size());
    // Every row; the scale alone; a cell row, a coordinate, a U_iso and the
    // scale.
    std::vector<bool> scale_only(parameters, false);
    scale_only.back() = true;
    std::vector<bool> mixed(parameters, false);
    // For five sites these are entries 0, 7, 27 and 31 of 32, so unselected rows lie between the
    // selected ones.
    mixed[0] = mixed[7] = mixed[6 + 4 * phase.xyz.size() + 1] = mixed.back() = true;
    const std::vector<std::vector<bool>> masks = {scale_only, mixed};
    for (const std::size_t threads : {1u, 3u}) {
      const auto context = context_of(threads);
      // Worked out on the same context as the blocked calls and once for all budgets, so a
      // difference can only come from the cutting into blocks.
      const auto whole = calculate_structural_pattern_with_context(phase.cell, phase.space_group, request, context);
      ASSERT_TRUE(whole) << whole.error().message();
      for (const auto& [budget, local_rows] : budget_cases(budgets)) {
        const std::string label = "setting " + std::to_string(setting) + ", " + std::to_string(threads) +
                                  " workers, blocks of " + std::to_string(budget) + rows_label(local_rows);
        const auto blocked = calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context,
                                                                    budget, local_rows);
        ASSERT_TRUE(blocked) << blocked.error().message();
        expect_same_pattern(*blocked, *whole, label, local_rows);

        // Runs one step past the masks: for m = 2 no mask is taken, selection stays empty and all
        // rows are formed.
        for (std::size_t m = 0; m <= masks.size(); ++m) {
          // std::vector<bool> has no contiguous storage: copy into an array.
          std::unique_ptr<bool[]> flags;
          // Only a view of flags, which must live until the calls below have returned; both are
          // therefore made anew in each round.
          std::optional<std::span<const bool>> selection;
          if (m < masks.size()) {
            flags.reset(new bool[parameters]);
            for (std::size_t k = 0; k < parameters; ++k) flags[k] = masks[m][k];
            selection = std::span<const bool>(flags.get(), parameters);
          }
          const std::string case_label = label + ", selection " + std::to_string(m);
          const auto dense = calculate_structural_pattern_selected_with_context(
              phase.cell, phase.space_group, request, context, selection, nullptr);
          ASSERT_TRUE(dense) << dense.error().message();
          const auto rows = linearize_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context,
                                                                   selection, nullptr, budget, local_rows);
          ASSERT_TRUE(rows) << rows.error().message();
          EXPECT_EQ(rows->parameter_count, dense->parameter_count) << case_label;
          EXPECT_TRUE(same_bits(rows->jacobian, dense->jacobian)) << case_label;
          expect_same_pattern(rows->pattern, dense->pattern, case_label, local_rows);
        }
      }
    }
  }
}

// A Cu Kα1/Kα2 spectrum of each setting: its components evaluated block by
// block and merged give the whole-list spectrum's pattern and rows (the
// scale row weighted per component) bit for bit, for one worker and several.
TEST(StructuralPatternBlocks, SpectraGiveTheWholeListBits) {
  const std::vector<std::size_t> budgets = {2, 600, kBlockLocalValues};
  for (int setting = 0; setting < 3; ++setting) {
    const TestPhase phase = lead_sulfate(setting);
    // Both wavelengths get the same contributions. The views refer to the phase, which outlives
    // the input made from them.
    const std::vector<profiles::CwContributionsView> batches(2, phase.contributions.as_view());
    const StructuralSpectrumInput input = testing::spectrum_input_of(phase, batches);
    const std::size_t parameters = crystallography::structure_parameter_count(phase.xyz.size());
    // The empty parentheses set all flags to false; without them the array would be uninitialised.
    // Then the cell length b, the z of the first site and the scale are chosen.
    std::unique_ptr<bool[]> flags(new bool[parameters]());
    flags[1] = flags[8] = flags[parameters - 1] = true;
    for (const std::size_t threads : {1u, 3u}) {
      const std::string label = "setting " + std::to_string(setting) + ", " + std::to_string(threads) + " workers";
      // Unequal weights, so a scale row weighted with the wrong component's factor would change
      // the merged rows.
      const std::vector<double> weights = {1.0, 0.5};
      const auto spectrum = PreparedStructuralSpectrum::create(
          testing::definition_of(phase), {testing::kCuKalpha1, testing::kCuKalpha2}, weights,
          testing::policy_of(threads));
      ASSERT_TRUE(spectrum) << spectrum.error().message();
      // Computed once per worker count and compared with three budgets. The blocked spectrum
      // results hold no local rows, which is what the helper's default checks for.
      const auto whole = spectrum->calculate(input);
      ASSERT_TRUE(whole) << whole.error().message();
      // The components run in the same blocks, sized by the wider Kα2
      // windows, their structure factors formed together.
      for (const std::size_t budget : budgets) {
        const std::string at = label + ", blocks of " + std::to_string(budget);
        const auto blocked = spectrum->calculate_in_blocks(input, budget);
        ASSERT_TRUE(blocked) << blocked.error().message();
        expect_same_pattern(*blocked, *whole, at);
      }
      // Both entries have the same optional type, as the braced list needs: first no selection,
      // meaning all rows, then the three flags.
      for (const auto selection :
           {std::optional<std::span<const bool>>{}, std::optional(std::span<const bool>(flags.get(), parameters))}) {
        const auto dense = spectrum->linearize_selected(input, selection, nullptr);
        ASSERT_TRUE(dense) << dense.error().message();
        for (const std::size_t budget : budgets) {
          const std::string at = label + ", blocks of " + std::to_string(budget) + (selection ? ", selected" : ", all");
          const auto rows = spectrum->linearize_selected_in_blocks(input, selection, nullptr, budget);
          ASSERT_TRUE(rows) << rows.error().message();
          EXPECT_EQ(rows->parameter_count, dense->parameter_count) << at;
          EXPECT_TRUE(same_bits(rows->jacobian, dense->jacobian)) << at;
          expect_same_pattern(rows->pattern, dense->pattern, at);
        }
      }
    }
  }
}

// A failure that one block would report with its own reflection numbers is
// the whole list's, with the whole list's numbers; a request without
// reflections gives the whole-list result.
TEST(StructuralPatternBlocks, FailuresAndEmptyListsAreTheWholeLists) {
  TestPhase phase = lead_sulfate(0);
  const std::size_t r = phase.hkl.size();
  // Reflection 37 must exist and lie beyond the first block. With a budget of 2 each block holds
  // about one reflection, so a number counted within the block would be far from 37.
  ASSERT_GT(r, 40u);
  profiles::OwnedCwContributionArrays arrays = profiles::OwnedCwContributions::neutral(r).arrays();
  // The largest finite double passes create(), but multiplied into the intensity it overflows. The
  // failure thus arises during the calculation and not in a check of the contributions.
  arrays.intensity_multiplier[37] = std::numeric_limits<double>::max();
  phase.contributions = profiles::OwnedCwContributions::create(r, 0, std::move(arrays)).value();
  const auto context = context_of(2);
  const StructuralPatternRequest request = phase.request();
  const auto whole = calculate_structural_pattern_with_context(phase.cell, phase.space_group, request, context);
  ASSERT_FALSE(whole);
  // The reference names the reflection by its place in the whole list. The equality of the errors
  // below then carries that number over to the blocked calls.
  EXPECT_NE(whole.error().message().find("37"), std::string::npos) << whole.error().message();
  const auto blocked = calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context, 2);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), whole.error());
  const auto rows =
      linearize_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context, std::nullopt, nullptr, 2);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), whole.error());
  const auto kept =
      calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context, 2, LocalRows::kept);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), whole.error());

  TestPhase empty = lead_sulfate(0);
  empty.hkl.clear();
  empty.multiplicity.clear();
  empty.finish();
  for (const LocalRows local_rows : {LocalRows::dropped, LocalRows::kept}) {
    const auto none = calculate_structural_pattern_in_blocks(empty.cell, empty.space_group, empty.request(), context,
                                                             kBlockLocalValues, local_rows);
    ASSERT_TRUE(none) << none.error().message();
    // No reflections still give a full pattern, one zero for each grid sample, and not an empty
    // one. Kept local rows are empty too, as there is no window to hold any.
    EXPECT_EQ(none->accumulation.values, std::vector<double>(empty.grid.size(), 0.0));
    EXPECT_TRUE(none->accumulation.local_jacobian.empty());
  }
}

// The forward and reverse products in blocks of about one reflection, of a
// few and of the default size give the whole-list products bit for bit, for
// one worker and several: the pattern tangent continues from block to block
// in reflection order, each block's structure factors and intensity tangents
// are its reflections' part of the whole list's, and each reflection's
// reverse weights are summed once its block has run.
TEST(StructuralPatternBlocks, ProductsGiveTheWholeListBits) {
  const std::vector<std::size_t> budgets = {2, 600, kBlockLocalValues};
  for (int setting = 0; setting < 3; ++setting) {
    const TestPhase phase = lead_sulfate(setting);
    const StructuralPatternRequest request = phase.request();
    const std::vector<double> tangent = mixed_tangent(phase);
    const std::vector<double> weights = signed_weights(phase.grid.size());
    for (const std::size_t threads : {1u, 3u}) {
      const auto context = context_of(threads);
      const auto forward =
          calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, request, tangent, context);
      ASSERT_TRUE(forward) << forward.error().message();
      const auto reverse =
          calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group, request, weights, context);
      ASSERT_TRUE(reverse) << reverse.error().message();
      // The comparisons would hold trivially for results that are all zero. The 2θ tangent is
      // nonzero only through the cell entries of the tangent, so this also shows that the peaks
      // move.
      ASSERT_TRUE(has_nonzero(forward->pattern_tangent) && has_nonzero(forward->two_theta_tangent));
      // The first six gradient entries are the cell's. They gather the effect of moving peaks,
      // which the entries for sites and scale do not have.
      ASSERT_TRUE(has_nonzero(std::span(reverse->gradient).first(6)) && has_nonzero(reverse->gradient));
      for (const auto& [budget, local_rows] : budget_cases(budgets)) {
        const std::string label = "setting " + std::to_string(setting) + ", " + std::to_string(threads) +
                                  " workers, blocks of " + std::to_string(budget) + rows_label(local_rows);
        const auto blocked_forward = calculate_structural_pattern_jvp_in_blocks(
            phase.cell, phase.space_group, request, tangent, context, budget, local_rows);
        ASSERT_TRUE(blocked_forward) << blocked_forward.error().message();
        expect_same_jvp(*blocked_forward, *forward, label + ", jvp", local_rows);
        const auto blocked_reverse = calculate_structural_pattern_vjp_in_blocks(
            phase.cell, phase.space_group, request, weights, context, budget, local_rows);
        ASSERT_TRUE(blocked_reverse) << blocked_reverse.error().message();
        expect_same_vjp(*blocked_reverse, *reverse, label + ", vjp", local_rows);
      }
    }
  }
}

// A Cu Kα1/Kα2 spectrum's products with each component evaluated block by
// block give the whole-list spectrum's bit for bit: the tangent's scale entry
// weighted per component, the pattern tangents and the gradients (scale
// entry weighted) added in component order, the reflections' lists one
// component after another.
TEST(StructuralPatternBlocks, SpectrumProductsGiveTheWholeListBits) {
  const std::vector<std::size_t> budgets = {2, 600, kBlockLocalValues};
  for (int setting = 0; setting < 3; ++setting) {
    const TestPhase phase = lead_sulfate(setting);
    const std::vector<profiles::CwContributionsView> batches(2, phase.contributions.as_view());
    const StructuralSpectrumInput input = testing::spectrum_input_of(phase, batches);
    // The last entry moves the scale, so the weighting per component shows: with weights 1.0 and
    // 0.5 its two shares stand as 2 to 1.
    const std::vector<double> tangent = mixed_tangent(phase);
    const std::vector<double> weights = signed_weights(phase.grid.size());
    for (const std::size_t threads : {1u, 3u}) {
      // Prepared once per worker count; the whole-list and the blocked calls use the same object,
      // so wavelengths, weights and workers are the same on both sides.
      const auto spectrum = PreparedStructuralSpectrum::create(
          testing::definition_of(phase), {testing::kCuKalpha1, testing::kCuKalpha2}, std::vector{1.0, 0.5},
          testing::policy_of(threads));
      ASSERT_TRUE(spectrum) << spectrum.error().message();
      const auto forward = spectrum->jvp(input, tangent);
      ASSERT_TRUE(forward) << forward.error().message();
      const auto reverse = spectrum->vjp(input, weights);
      ASSERT_TRUE(reverse) << reverse.error().message();
      for (const std::size_t budget : budgets) {
        const std::string label = "setting " + std::to_string(setting) + ", " + std::to_string(threads) +
                                  " workers, blocks of " + std::to_string(budget);
        const auto blocked_forward = spectrum->jvp_in_blocks(input, tangent, budget);
        ASSERT_TRUE(blocked_forward) << blocked_forward.error().message();
        expect_same_jvp(*blocked_forward, *forward, label + ", jvp");
        const auto blocked_reverse = spectrum->vjp_in_blocks(input, weights, budget);
        ASSERT_TRUE(blocked_reverse) << blocked_reverse.error().message();
        expect_same_vjp(*blocked_reverse, *reverse, label + ", vjp");
      }
    }
  }
}

// A context whose stop flag is set stops every blocked call of a phase and
// of a spectrum before its first block, with the stop itself (never the
// whole-list call in its place); with the flag there but clear, the calls
// give the bits of a context without one.
TEST(StructuralPatternBlocks, StopFlagEndsTheBlocks) {
  const TestPhase phase = lead_sulfate(1);
  const StructuralPatternRequest request = phase.request();
  const std::vector<double> tangent = mixed_tangent(phase);
  const std::vector<double> weights = signed_weights(phase.grid.size());
  const std::vector<profiles::CwContributionsView> batches(2, phase.contributions.as_view());
  const StructuralSpectrumInput input = testing::spectrum_input_of(phase, batches);
  for (const std::size_t threads : {1u, 3u}) {
    const std::string label = std::to_string(threads) + " workers";
    // Made anew for each worker count and clear at first, because the flag is set later in the
    // same round and the calls before that must run through.
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto plain = context_of(threads);
    // The phase calls read the flag through the context, the spectrum through its policy. Both
    // hold the same atomic, so the one store below stops both. plain stays without a flag.
    const auto context = plain.with_stop_flag(flag);
    const auto spectrum =
        PreparedStructuralSpectrum::create(testing::definition_of(phase), {testing::kCuKalpha1, testing::kCuKalpha2},
                                           std::vector{1.0, 0.5}, testing::policy_of(threads).with_stop_flag(flag));
    ASSERT_TRUE(spectrum) << spectrum.error().message();

    const auto before = calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, plain, 600);
    const auto clear = calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context, 600);
    ASSERT_TRUE(before && clear) << label;
    EXPECT_TRUE(same_bits(clear->accumulation.values, before->accumulation.values)) << label;
    ASSERT_TRUE(clear->accumulation.global_jacobian && before->accumulation.global_jacobian) << label;
    EXPECT_TRUE(same_bits(clear->accumulation.global_jacobian->values, before->accumulation.global_jacobian->values))
        << label;

    // From here on no blocked call on context or spectrum can succeed, so a check that needs a
    // result must stand above. Setting the flag before the calls keeps timing out of the test.
    flag->store(true);
    const auto expect_stopped = [&](const StructuralPatternError& error, const std::string& call) {
      EXPECT_TRUE(error.is_stop()) << label << ", " << call << ": " << error.message();
    };
    const auto expect_spectrum_stopped = [&](const StructuralSpectrumError& error, const std::string& call) {
      // A spectrum error carries the pattern error it came from, which may be absent, so its
      // presence is asserted before the inner error is asked about the stop.
      ASSERT_TRUE(error.pattern_error()) << label << ", " << call << ": " << error.message();
      EXPECT_TRUE(error.pattern_error()->is_stop()) << label << ", " << call << ": " << error.message();
    };
    for (const LocalRows local_rows : {LocalRows::dropped, LocalRows::kept}) {
      const std::string rows_of = rows_label(local_rows);
      // The default budget is written out because the row mode follows it in the argument list.
      const auto values = calculate_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context,
                                                                 kBlockLocalValues, local_rows);
      ASSERT_FALSE(values);
      expect_stopped(values.error(), "values" + rows_of);
      const auto rows = linearize_structural_pattern_in_blocks(phase.cell, phase.space_group, request, context,
                                                               std::nullopt, nullptr, kBlockLocalValues, local_rows);
      ASSERT_FALSE(rows);
      expect_stopped(rows.error(), "rows" + rows_of);
      const auto forward = calculate_structural_pattern_jvp_in_blocks(phase.cell, phase.space_group, request,
                                                                      tangent, context, kBlockLocalValues, local_rows);
      ASSERT_FALSE(forward);
      expect_stopped(forward.error(), "jvp" + rows_of);
      const auto reverse = calculate_structural_pattern_vjp_in_blocks(phase.cell, phase.space_group, request,
                                                                      weights, context, kBlockLocalValues, local_rows);
      ASSERT_FALSE(reverse);
      expect_stopped(reverse.error(), "vjp" + rows_of);
    }

    const auto spectrum_values = spectrum->calculate_in_blocks(input);
    ASSERT_FALSE(spectrum_values);
    expect_spectrum_stopped(spectrum_values.error(), "spectrum values");
    const auto spectrum_rows = spectrum->linearize_selected_in_blocks(input, std::nullopt, nullptr);
    ASSERT_FALSE(spectrum_rows);
    expect_spectrum_stopped(spectrum_rows.error(), "spectrum rows");
    const auto spectrum_forward = spectrum->jvp_in_blocks(input, tangent);
    ASSERT_FALSE(spectrum_forward);
    expect_spectrum_stopped(spectrum_forward.error(), "spectrum jvp");
    const auto spectrum_reverse = spectrum->vjp_in_blocks(input, weights);
    ASSERT_FALSE(spectrum_reverse);
    expect_spectrum_stopped(spectrum_reverse.error(), "spectrum vjp");
  }
}

// A product's failure is the whole list's, of a phase and of a spectrum:
// reverse weights of the wrong length or not finite, a tangent of the wrong
// length, and a failure that one block would report with its own reflection
// numbers (reflection 37's intensity overflows). A request without
// reflections gives the whole-list products.
TEST(StructuralPatternBlocks, ProductFailuresAreTheWholeLists) {
  const TestPhase phase = lead_sulfate(0);
  const std::size_t r = phase.hkl.size();
  ASSERT_GT(r, 40u);
  // Differs from phase only in its contributions, so the calls below can take cell and space group
  // from phase for both, and only the request changes.
  TestPhase overflowing = phase;
  profiles::OwnedCwContributionArrays arrays = profiles::OwnedCwContributions::neutral(r).arrays();
  arrays.intensity_multiplier[37] = std::numeric_limits<double>::max();
  overflowing.contributions = profiles::OwnedCwContributions::create(r, 0, std::move(arrays)).value();
  const std::size_t n = phase.grid.size();
  const std::vector<double> tangent = mixed_tangent(phase);
  const std::vector<double> weights = signed_weights(n);
  std::vector<double> not_finite = weights;
  // A single NaN in the middle of the grid; the length is right, so the value alone is refused.
  not_finite[n / 2] = std::numeric_limits<double>::quiet_NaN();
  // Holds a pointer to the phase, which must outlive the cases, and says for each direction
  // whether the call is expected to fail. The weights matter only to the reverse product and the
  // tangent only to the forward one.
  struct Case {
    std::string name;
    const TestPhase* phase;
    std::vector<double> tangent;
    std::vector<double> weights;
    bool forward_fails;
    bool reverse_fails;
  };
  // Leaving out the first entry makes a list one too short. A faulty list fails one direction
  // while the other still succeeds; the overflow lies in the request and fails both.
  const std::vector<Case> cases = {
      {"weights of the wrong length", &phase, tangent, std::vector<double>(weights.begin() + 1, weights.end()), false,
       true},
      {"weights not finite", &phase, tangent, not_finite, false, true},
      {"tangent of the wrong length", &phase, std::vector<double>(tangent.begin() + 1, tangent.end()), weights, true,
       false},
      {"reflection 37 overflowing", &overflowing, tangent, weights, true, true},
  };
  const auto context = context_of(2);
  const auto spectrum =
      PreparedStructuralSpectrum::create(testing::definition_of(phase), {testing::kCuKalpha1, testing::kCuKalpha2},
                                         std::vector{1.0, 0.5}, testing::policy_of(2));
  ASSERT_TRUE(spectrum) << spectrum.error().message();
  // The same outcome, and the same error when it fails.
  const auto expect_same_outcome = [](const auto& blocked, const auto& whole, bool fails, const std::string& label) {
    // The whole list is checked first: it must fail or succeed as the case claims before the
    // blocked call is measured against it. On success only the outcome is compared, the bits being
    // the subject of the tests above.
    ASSERT_EQ(whole.has_value(), !fails) << label;
    ASSERT_EQ(blocked.has_value(), !fails) << label;
    if (!fails) return;
    EXPECT_EQ(blocked.error().message(), whole.error().message()) << label;
    // The lambda serves two error types, and only the branch that fits is compiled: a phase error
    // is compared as a whole, a spectrum error by its kind and the pattern error inside it.
    if constexpr (std::is_same_v<std::decay_t<decltype(whole.error())>, StructuralPatternError>) {
      EXPECT_EQ(blocked.error(), whole.error()) << label;
    } else {
      EXPECT_EQ(blocked.error().kind(), whole.error().kind()) << label;
      EXPECT_EQ(blocked.error().pattern_error(), whole.error().pattern_error()) << label;
    }
  };
  for (const Case& c : cases) {
    const StructuralPatternRequest request = c.phase->request();
    const auto whole_forward =
        calculate_structural_pattern_jvp_with_context(phase.cell, phase.space_group, request, c.tangent, context);
    const auto forward =
        calculate_structural_pattern_jvp_in_blocks(phase.cell, phase.space_group, request, c.tangent, context, 2);
    expect_same_outcome(forward, whole_forward, c.forward_fails, c.name + ", jvp");
    const auto whole_reverse =
        calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group, request, c.weights, context);
    const auto reverse =
        calculate_structural_pattern_vjp_in_blocks(phase.cell, phase.space_group, request, c.weights, context, 2);
    expect_same_outcome(reverse, whole_reverse, c.reverse_fails, c.name + ", vjp");

    const std::vector<profiles::CwContributionsView> batches(2, c.phase->contributions.as_view());
    const StructuralSpectrumInput input = testing::spectrum_input_of(*c.phase, batches);
    // The spectrum was prepared from the phase without the overflow. The contributions come with
    // the input, so the overflowing case reaches it through the batches.
    expect_same_outcome(spectrum->jvp_in_blocks(input, c.tangent, 2), spectrum->jvp(input, c.tangent),
                        c.forward_fails, c.name + ", spectrum jvp");
    expect_same_outcome(spectrum->vjp_in_blocks(input, c.weights, 2), spectrum->vjp(input, c.weights),
                        c.reverse_fails, c.name + ", spectrum vjp");
  }
  const auto overflow = calculate_structural_pattern_vjp_with_context(phase.cell, phase.space_group,
                                                                      overflowing.request(), weights, context);
  ASSERT_FALSE(overflow);
  // Pins the number in the reference. With the equal errors checked in the loop, the blocked
  // products name reflection 37 as well and not its place in a block.
  EXPECT_NE(overflow.error().message().find("37"), std::string::npos) << overflow.error().message();

  TestPhase empty = lead_sulfate(0);
  empty.hkl.clear();
  empty.multiplicity.clear();
  empty.finish();
  const StructuralPatternRequest request = empty.request();
  // The length follows from the number of sites, so it is valid without any reflection.
  const std::vector<double> empty_tangent = mixed_tangent(empty);
  const auto forward =
      calculate_structural_pattern_jvp_in_blocks(empty.cell, empty.space_group, request, empty_tangent, context);
  ASSERT_TRUE(forward) << forward.error().message();
  // n was taken from phase, and empty is built by the same setting on the same grid, so the
  // pattern tangent has n zeros.
  EXPECT_EQ(forward->pattern_tangent, std::vector<double>(n, 0.0));
  EXPECT_TRUE(forward->pattern.accumulation.local_jacobian.empty());
  const auto reverse =
      calculate_structural_pattern_vjp_in_blocks(empty.cell, empty.space_group, request, weights, context);
  ASSERT_TRUE(reverse) << reverse.error().message();
  const auto whole_reverse =
      calculate_structural_pattern_vjp_with_context(empty.cell, empty.space_group, request, weights, context);
  ASSERT_TRUE(whole_reverse) << whole_reverse.error().message();
  // Only agreement with the whole list is asked for; the test does not fix what the gradient of an
  // empty list is.
  EXPECT_TRUE(same_bits(reverse->gradient, whole_reverse->gradient));
  EXPECT_TRUE(reverse->pattern.accumulation.local_jacobian.empty());
}

}  // namespace
}  // namespace velkarinth::engine
