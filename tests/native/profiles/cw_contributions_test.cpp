/*
 * Tests peaks whose widths and intensities are altered by extra terms per reflection, from
 * validation of those terms to the summed pattern. Contribution arrays are checked on creation,
 * then combined with positions, intensities and the instrument into prepared profiles, which
 * kernels of several vector widths accumulate on one or more workers. Numeric differences check
 * the derivatives; bitwise comparisons check that width, worker count, old buffer contents and
 * grid splitting leave the results alone. The kernel width is state shared by the whole process,
 * so tests that change it save it first and restore it at the end.
 */
#include "profiles/cw_contributions.hpp"

#include <gtest/gtest.h>
#include <span>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <vector>

#include "cw_test_support.hpp"
#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {
namespace {

using cw_contributions::accumulate_cw_contributions_with_accuracy;
using cw_contributions::PairRow;
using execution::ExecutionContext;
using testing::grid_values;
using testing::kInstrument;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds arrays for n reflections and p provider parameters that change nothing: no added width, a
// multiplier of 1 and zero derivatives. The three parameter arrays are flat, one run of n values
// per parameter, so parameter q of reflection i sits at q·n + i. Tests then spoil or fill single
// elements.
OwnedCwContributionArrays arrays_for(std::size_t n, std::size_t p) {
  OwnedCwContributionArrays arrays;
  arrays.gaussian_variance_deg2.assign(n, 0.0);
  arrays.lorentzian_fwhm_deg.assign(n, 0.0);
  arrays.intensity_multiplier.assign(n, 1.0);
  arrays.d_gaussian_variance_d_position.assign(n, 0.0);
  arrays.d_lorentzian_fwhm_d_position.assign(n, 0.0);
  arrays.d_intensity_multiplier_d_position.assign(n, 0.0);
  arrays.d_gaussian_variance_d_parameters.assign(n * p, 0.0);
  arrays.d_lorentzian_fwhm_d_parameters.assign(n * p, 0.0);
  arrays.d_intensity_multiplier_d_parameters.assign(n * p, 0.0);
  return arrays;
}

// Turns the outcome of creation into one string, so that accepted and refused input can be
// compared in the same way.
std::string failure(std::size_t n, std::size_t p, const OwnedCwContributionArrays& arrays) {
  const auto owned = OwnedCwContributions::create(n, p, arrays);
  return owned ? std::string("accepted") : owned.error().message();
}

TEST(CwContributions, ValidationOrderAndMessages) {
  // The negative number closest to zero: any tolerance around zero in the check would let it
  // through.
  const double smallest_negative = -std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(failure(3, 2, arrays_for(3, 2)), "accepted");
  EXPECT_EQ(failure(0, 4, arrays_for(0, 4)), "accepted");
  for (double bad : {-1.0, smallest_negative, kNaN, kInf}) {
    auto arrays = arrays_for(3, 0);
    arrays.gaussian_variance_deg2[1] = bad;
    EXPECT_EQ(failure(3, 0, arrays), "reflection 1 has an invalid gaussian_variance_deg2 contribution");
  }
  // Negative zero passes as a width because it is not less than zero, and a derivative may have
  // either sign, so -5.0 passes too.
  auto negative_zero = arrays_for(3, 0);
  negative_zero.gaussian_variance_deg2[0] = -0.0;
  negative_zero.d_gaussian_variance_d_position[0] = -5.0;
  EXPECT_EQ(failure(3, 0, negative_zero), "accepted");

  auto nan_derivative = arrays_for(3, 2);
  // With three reflections, index 4 is 1·3 + 1: parameter 1, reflection 1. Both indices in the
  // message are recovered from the flat one.
  nan_derivative.d_lorentzian_fwhm_d_parameters[4] = kNaN;
  EXPECT_EQ(failure(3, 2, nan_derivative),
            "provider parameter 1, reflection 1 has an invalid d_lorentzian_fwhm_d_parameters derivative");
  const auto owned = OwnedCwContributions::create(3, 2, nan_derivative);
  EXPECT_EQ(owned.error().parameter_index(), 1u);
  EXPECT_EQ(owned.error().reflection_index(), 1u);

  // The NaN sits in the first array and the wrong length in the third, yet the length is reported:
  // these lengths are settled before any value is read.
  auto length_first = arrays_for(3, 0);
  length_first.intensity_multiplier.pop_back();
  length_first.gaussian_variance_deg2[0] = kNaN;
  EXPECT_EQ(failure(3, 0, length_first), "intensity_multiplier has an inconsistent length");

  // Reflection 0's bad position derivative comes before reflection 1's bad width.
  auto reflection_major = arrays_for(3, 0);
  // Validation goes through the arrays reflection by reflection, not array by array, so the lowest
  // faulty reflection is named.
  reflection_major.d_intensity_multiplier_d_position[0] = kInf;
  reflection_major.gaussian_variance_deg2[1] = -1.0;
  EXPECT_EQ(failure(3, 0, reflection_major),
            "reflection 0 has an invalid d_intensity_multiplier_d_position contribution");

  // Without parameters the derivative arrays must be empty, and likewise below without
  // reflections, where 4·0 elements are expected. A stray value is a length error in both cases.
  auto extra_derivatives = arrays_for(3, 0);
  extra_derivatives.d_lorentzian_fwhm_d_parameters = {1.0};
  EXPECT_EQ(failure(3, 0, extra_derivatives), "d_lorentzian_fwhm_d_parameters has an inconsistent length");
  auto empty_with_parameters = arrays_for(0, 4);
  empty_with_parameters.d_intensity_multiplier_d_parameters = {1.0};
  EXPECT_EQ(failure(0, 4, empty_with_parameters), "d_intensity_multiplier_d_parameters has an inconsistent length");

  // The length of array 8 is looked at only after every value of array 7.
  auto array_seven_first = arrays_for(2, 1);
  // With two reflections and one parameter, index 1 is parameter 0, reflection 1. The next array
  // is emptied as well, to show which fault wins.
  array_seven_first.d_gaussian_variance_d_parameters[1] = kNaN;
  array_seven_first.d_lorentzian_fwhm_d_parameters.clear();
  EXPECT_EQ(failure(2, 1, array_seven_first),
            "provider parameter 0, reflection 1 has an invalid d_gaussian_variance_d_parameters derivative");

  const std::vector<double> empty;
  // Parameters without reflections are valid, and the view still remembers how many parameters
  // there are.
  const auto view = CwContributionsView::create(0, 4, empty, empty, empty, empty, empty, empty, empty, empty, empty);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->reflection_count(), 0u);
  EXPECT_EQ(view->parameter_count(), 4u);
  const auto huge = std::numeric_limits<std::size_t>::max();
  const auto overflow =
      CwContributionsView::create(0, huge, empty, empty, empty, empty, empty, empty, empty, empty, empty);
  EXPECT_TRUE(overflow);  // p·0 does not overflow
}

TEST(CwContributions, NeutralAndEquality) {
  const auto neutral = OwnedCwContributions::neutral(5);
  // The three parameter arrays stay empty, which is what zero parameters times five reflections
  // requires.
  OwnedCwContributionArrays expected;
  expected.gaussian_variance_deg2.assign(5, 0.0);
  expected.lorentzian_fwhm_deg.assign(5, 0.0);
  expected.intensity_multiplier.assign(5, 1.0);
  expected.d_gaussian_variance_d_position.assign(5, 0.0);
  expected.d_lorentzian_fwhm_d_position.assign(5, 0.0);
  expected.d_intensity_multiplier_d_position.assign(5, 0.0);
  EXPECT_EQ(neutral.arrays(), expected);
  EXPECT_EQ(neutral.parameter_count(), 0u);
  const auto owned = OwnedCwContributions::create(5, 0, expected);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->as_view().reflection_count(), 5u);

  // Equality of the arrays follows the comparison of doubles: zeros of opposite sign are equal,
  // and a NaN differs even from its own copy. Tests that care about bits therefore use a bytewise
  // comparison instead.
  auto negative_zero = expected;
  negative_zero.lorentzian_fwhm_deg[2] = -0.0;
  EXPECT_EQ(negative_zero, expected);
  auto with_nan = expected;
  with_nan.d_lorentzian_fwhm_d_position[1] = kNaN;
  auto with_nan_copy = with_nan;
  EXPECT_FALSE(with_nan == with_nan_copy);
}

// Provider with two parameters: gaussian_variance = g0·(1 + 0.01·2θ) + 0.3·g1,
// lorentzian = l0 + g1·0.02, multiplier = m0·(1 + 0.001·2θ).
struct Provider {
  // The two values the derivative arrays refer to; l0 and m0 are constants of the model and have
  // no parameter row.
  std::vector<double> g = {0.0009, 0.4};
  double l0 = 0.01;
  double m0 = 1.3;

  // Evaluates the model at the given positions. The variance is the product g0·(1 + 0.01·2θ)·(1 +
  // 0.3·g1): at 2θ = 30 with the defaults it is 0.0009·1.3·1.12 = 0.0013104. The added Lorentzian
  // width is 0.01 + 0.4·0.02 = 0.018 and the multiplier 1.3·1.03 = 1.339. The derivatives written
  // beside them must be changed together with these formulas, or the difference tests fail.
  OwnedCwContributions contributions(const std::vector<double>& two_theta) const {
    const std::size_t n = two_theta.size();
    auto arrays = arrays_for(n, 2);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = two_theta[i];
      arrays.gaussian_variance_deg2[i] = g[0] * (1.0 + 0.01 * t) * (1.0 + 0.3 * g[1]);
      arrays.lorentzian_fwhm_deg[i] = l0 + g[1] * 0.02;
      arrays.intensity_multiplier[i] = m0 * (1.0 + 0.001 * t);
      arrays.d_gaussian_variance_d_position[i] = g[0] * 0.01 * (1.0 + 0.3 * g[1]);
      arrays.d_intensity_multiplier_d_position[i] = m0 * 0.001;
      arrays.d_gaussian_variance_d_parameters[i] = (1.0 + 0.01 * t) * (1.0 + 0.3 * g[1]);
      // Index n + i is the second parameter's run. The Lorentzian width does not depend on g[0],
      // so its first run keeps the zeros from arrays_for, as do both runs of the multiplier.
      arrays.d_gaussian_variance_d_parameters[n + i] = g[0] * (1.0 + 0.01 * t) * 0.3;
      arrays.d_lorentzian_fwhm_d_parameters[n + i] = 0.02;
    }
    return *OwnedCwContributions::create(n, 2, arrays);
  }
};

// A complete set of inputs with usable defaults. Tests copy it and change a member, so one value
// can be shifted while the rest stays equal. Positions and intensities must keep the same length,
// which place takes care of.
struct Scenario {
  std::vector<double> grid = grid_values(20.0, 60.0, 0.01);
  std::vector<double> two_theta = {28.44, 33.1, 47.3, 56.12};
  std::vector<double> intensities = {100.0, -20.0, 55.0, 30.0};
  ConstantWavelengthInstrument instrument = kInstrument;
  std::optional<AxialGeometry> axial = AxialGeometry{0.02, 0.03};
  Provider provider;
  double support_fwhm = 12.0;

  // `count` reflections `spacing` degrees apart from `first`, of intensity(i).
  template <class Intensity>
  void place(std::size_t count, double first, double spacing, Intensity intensity) {
    // Replaces the default peaks. Positions come from a product and not a running sum, so rounding
    // does not build up: a count of 3, first 21.0 and spacing 0.97 give 21.0, 21.97 and 22.94.
    two_theta.clear();
    intensities.clear();
    for (std::size_t i = 0; i < count; ++i) {
      two_theta.push_back(first + spacing * static_cast<double>(i));
      intensities.push_back(intensity(i));
    }
  }

  Accumulation run(const ExecutionContext& context = {}, bool axial_derivatives = true) const {
    const auto view = GridView::create(grid);
    // The contributions are computed anew from the current positions in each run. Shifting a
    // position therefore also changes the extra widths and the multiplier, and a numeric
    // difference includes the provider's position derivatives.
    const auto owned = provider.contributions(two_theta);
    auto result = accumulate_cw_contributions_with_accuracy(*view, two_theta, intensities, support_fwhm, instrument,
                                                            owned.as_view(), axial, {}, axial_derivatives, context);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return std::move(*result);
  }
};

// Every global row and local column against central differences.
TEST(CwContributionAccumulation, DerivativesMatchCentralDifferences) {
  // The two passes differ in row layout as well as in profile: five instrument rows and two
  // provider rows, with two axial rows between them when FCJ is on.
  for (bool with_fcj : {false, true}) {
    Scenario setup;
    if (!with_fcj) setup.axial.reset();
    // FCJ nodes farther than the window half-width from a sample are skipped,
    // so a width change makes tail nodes jump in and out; a half-width beyond
    // the grid's span keeps every node in and the values smooth.
    if (with_fcj) {
      setup.grid = grid_values(20.0, 60.0, 0.02);
      setup.support_fwhm = 1000.0;
    }
    const auto base = setup.run();
    const std::size_t samples = base.sample_count;
    const auto& global = base.global_jacobian->values;
    const std::size_t rows = with_fcj ? 9 : 7;
    ASSERT_EQ(base.global_jacobian->parameter_count, rows);

    // Compares one global row with (f(p + h) − f(p − h))/2h over the whole grid. The worst error
    // is measured against the largest numeric derivative, and since the comparison is strict, a
    // parameter with no effect fails too: 0 is not less than 0.
    const auto check_row = [&](std::size_t row, auto perturb, double h, double tolerance) {
      Scenario plus = setup, minus = setup;
      perturb(plus, h);
      perturb(minus, -h);
      const auto a = plus.run();
      const auto b = minus.run();
      double largest = 0.0, worst = 0.0;
      for (std::size_t j = 0; j < samples; ++j) {
        const double numeric = (a.values[j] - b.values[j]) / (2.0 * h);
        largest = std::max(largest, std::abs(numeric));
        worst = std::max(worst, std::abs(numeric - global[row * samples + j]));
      }
      EXPECT_LT(worst, tolerance * largest) << "row " << row << (with_fcj ? " with FCJ" : "");
    };
    check_row(0, [](Scenario& s, double h) { s.instrument.u_deg2 += h; }, 1e-6, 1e-5);
    check_row(1, [](Scenario& s, double h) { s.instrument.v_deg2 += h; }, 1e-6, 1e-5);
    check_row(2, [](Scenario& s, double h) { s.instrument.w_deg2 += h; }, 1e-7, 1e-5);
    check_row(3, [](Scenario& s, double h) { s.instrument.x_width_deg += h; }, 1e-6, 1e-5);
    check_row(4, [](Scenario& s, double h) { s.instrument.y_width_deg += h; }, 1e-6, 1e-5);
    // First provider row, after the axial rows if there are any.
    const std::size_t b = with_fcj ? 7 : 5;
    if (with_fcj) {
      // The axial rows get a looser tolerance, 1e-4 against 1e-5 for the others.
      check_row(5, [](Scenario& s, double h) { s.axial->sample_over_radius += h; }, 1e-6, 1e-4);
      check_row(6, [](Scenario& s, double h) { s.axial->detector_over_radius += h; }, 1e-6, 1e-4);
    }
    check_row(b, [](Scenario& s, double h) { s.provider.g[0] += h; }, 1e-7, 1e-5);
    check_row(b + 1, [](Scenario& s, double h) { s.provider.g[1] += h; }, 1e-5, 1e-5);

    // Local columns: base intensity and position of reflection 2 on its window.
    const std::size_t r = 2;
    const std::size_t start = base.support_starts[r];
    const std::size_t width = base.support_offsets[r + 1] - base.support_offsets[r];
    for (std::size_t column = 0; column < 2; ++column) {
      // The pattern is linear in an intensity, so a large step costs no accuracy and reduces
      // rounding error. The position enters nonlinearly and needs the small one.
      const double h = column == 0 ? 1e-3 : 1e-6;
      Scenario plus = setup, minus = setup;
      (column == 0 ? plus.intensities[r] : plus.two_theta[r]) += h;
      (column == 0 ? minus.intensities[r] : minus.two_theta[r]) -= h;
      const auto a = plus.run();
      const auto m = minus.run();
      double largest = 0.0, worst = 0.0;
      // The pattern also contains the other reflections, but they are the same in both runs and
      // cancel in the difference, which leaves the change caused by reflection r.
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t j = start + k;
        const double numeric = (a.values[j] - m.values[j]) / (2.0 * h);
        largest = std::max(largest, std::abs(numeric));
        // The local list holds pairs, so window sample k of reflection r starts at twice its
        // offset plus k; the column picks intensity or position.
        worst = std::max(worst, std::abs(numeric - base.local_jacobian[2 * (base.support_offsets[r] + k) + column]));
      }
      EXPECT_LT(worst, 1e-5 * largest) << "local column " << column;
    }
  }
}

// Compares bytes and not numbers, so zeros of different sign count as different and NaNs of the
// same bits as equal. Both results must hold a global Jacobian, as it is dereferenced without a
// check.
bool identical(const Accumulation& a, const Accumulation& b) {
  const auto same = [](std::span<const double> x, std::span<const double> y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  return same(a.values, b.values) && same(a.local_jacobian, b.local_jacobian) &&
         same(a.global_jacobian->values, b.global_jacobian->values) && a.support_starts == b.support_starts &&
         a.support_offsets == b.support_offsets;
}

TEST(CwContributionAccumulation, SerialAndParallelPathsAgreeBitForBit) {
  const auto four = *ExecutionContext::create(4);
  // Fifteen, sixteen and forty reflections, to cover short lists as well as longer ones. The last
  // position is 21.0 + 39·0.97 = 58.83, still on the default grid.
  for (std::size_t count : {15u, 16u, 40u}) {
    Scenario setup;
    setup.place(count, 21.0, 0.97, [](std::size_t i) { return 10.0 + static_cast<double>(i % 7); });
    for (bool axial_derivatives : {true, false}) {
      // The default context is the serial one.
      const auto serial = setup.run({}, axial_derivatives);
      const auto parallel = setup.run(four, axial_derivatives);
      EXPECT_TRUE(identical(serial, parallel)) << count << " reflections";
    }
  }
}

// Every vector width and worker count gives the same bits: with FCJ and
// without, with the ratio derivatives and without, mostly Gaussian peaks with
// long tails (where Gaussian terms underflow or are left out as negligible), a
// pure Gaussian (η = 0, no Lorentzian term to outweigh them), windows by a
// tail-area tolerance and windows of every length modulo the vector width.
TEST(CwContributionAccumulation, EveryKernelWidthAndWorkerCountGivesTheSameBits) {
  // Saved because the width set below would otherwise stay in force for the tests that run
  // afterwards.
  const KernelWidth original = kernel_width();
  const auto three = *ExecutionContext::create(3);
  for (int variant = 0; variant < 4; ++variant) {
    Scenario setup;
    setup.place(23, 21.3, 1.71, [](std::size_t i) { return 5.0 + static_cast<double>(i % 5); });
    setup.grid = grid_values(20.0, 62.0, 0.0137);
    setup.support_fwhm = 61.0;
    setup.instrument.x_width_deg = 0.001;
    setup.instrument.y_width_deg = 0.0;
    // The provider's Lorentzian width is l0 + 0.02·g1, so both have to be zero to remove it. What
    // remains is the instrument's small X term, which variant 2 clears as well.
    setup.provider.l0 = 0.0;
    setup.provider.g = {0.0009, 0.0};
    if (variant == 1) setup.axial.reset();
    if (variant == 2) {
      setup.axial.reset();
      setup.instrument.x_width_deg = 0.0;  // η = 0
    }
    // Variant 0 keeps the defaults, so it and variant 3 run with FCJ, and variants 1 and 2
    // without.
    ProfileAccuracy accuracy;
    if (variant == 3) accuracy.tail_area_tolerance = 1e-4;
    const auto run = [&](const ExecutionContext& context, bool axial_derivatives) {
      const auto view = GridView::create(setup.grid);
      const auto owned = setup.provider.contributions(setup.two_theta);
      auto result = accumulate_cw_contributions_with_accuracy(*view, setup.two_theta, setup.intensities,
                                                              setup.support_fwhm, setup.instrument, owned.as_view(),
                                                              setup.axial, accuracy, axial_derivatives, context);
      EXPECT_TRUE(result) << (result ? "" : result.error().message());
      return std::move(*result);
    };
    for (bool axial_derivatives : {true, false}) {
      // The narrowest width is the reference and must be available; the wider ones are skipped
      // below when they cannot be selected.
      ASSERT_TRUE(use_kernel_width(KernelWidth::sse2));
      const auto reference = run({}, axial_derivatives);
      for (KernelWidth width : {KernelWidth::sse2, KernelWidth::avx2, KernelWidth::avx512}) {
        if (!use_kernel_width(width)) continue;
        // The reference width runs again in this loop, which also shows that repeating a run on
        // the same input changes nothing.
        EXPECT_TRUE(identical(run({}, axial_derivatives), reference)) << "variant " << variant;
        EXPECT_TRUE(identical(run(three, axial_derivatives), reference)) << "variant " << variant;
      }
    }
  }
  use_kernel_width(original);
}

// The kernel writes both local columns of every window sample itself, so the
// local list may come unset: whatever it held before (zeros, NaN, a pattern
// of bits) the results are the same bits, at every width and worker count,
// with FCJ and pair rows, for pure Gaussians with their far-tail shortcut,
// zero and negative intensities and windows by a tail-area tolerance.
TEST(CwContributionAccumulation, EveryLocalElementIsWrittenWhateverTheListHeld) {
  const KernelWidth original = kernel_width();
  const auto three = *ExecutionContext::create(3);
  // One factor per reflection, so these lengths must follow the count given to place below.
  const std::vector<double> position_factor(17, 0.75);
  const std::vector<double> intensity_factor(17, -1.5);
  const std::vector<PairRow> pairs = {{position_factor, intensity_factor}};
  const double pattern = std::bit_cast<double>(std::uint64_t{0x7FF4'DEAD'BEEF'0001});  // a signalling NaN
  for (int variant = 0; variant < 4; ++variant) {
    Scenario setup;
    // Reflections 0, 6 and 12 get intensity zero, 1, 5, 9 and 13 get -7, and the others a positive
    // value between 5 and 9.
    setup.place(17, 21.3, 2.27, [](std::size_t i) {
      return i % 6 == 0 ? 0.0 : (i % 4 == 1 ? -7.0 : 5.0 + static_cast<double>(i % 5));
    });
    setup.grid = grid_values(20.0, 62.0, 0.0137);
    setup.support_fwhm = 45.0;
    if (variant == 1) setup.axial.reset();
    if (variant == 2) {  // η = 0
      setup.axial.reset();
      // The Lorentzian width has four sources here, X and Y of the instrument and l0 and g[1] of
      // the provider, and one left nonzero would keep the kernel off the pure-Gaussian path.
      setup.instrument.x_width_deg = setup.instrument.y_width_deg = 0.0;
      setup.provider.l0 = 0.0;
      setup.provider.g[1] = 0.0;
    }
    ProfileAccuracy accuracy;
    if (variant == 3) accuracy.tail_area_tolerance = 1e-4;
    const auto view = *GridView::create(setup.grid);
    const auto owned = setup.provider.contributions(setup.two_theta);
    // Prepares, fills a list of the required size and accumulates into it. The size has to be read
    // before the accumulator is moved from, because run consumes it. The list joins the result
    // afterwards so that identical compares it together with the pattern and the global rows.
    const auto run = [&](const ExecutionContext& context, double fill) {
      auto accumulator = cw_contributions::ContributionAccumulator::prepare(
          view, setup.two_theta, setup.intensities, setup.support_fwhm, setup.instrument, owned.as_view(),
          setup.axial, accuracy, true, context, pairs);
      EXPECT_TRUE(accumulator) << (accumulator ? "" : accumulator.error().message());
      LocalList local(accumulator->local_count(), fill);
      Accumulation result = std::move(*accumulator).run(local);
      result.local_jacobian = std::move(local);
      return result;
    };
    for (KernelWidth width : {KernelWidth::sse2, KernelWidth::avx2, KernelWidth::avx512}) {
      if (!use_kernel_width(width)) continue;
      for (const ExecutionContext& context : {ExecutionContext{}, three}) {
        const auto zeros = run(context, 0.0);
        // Guards against windows that are all empty, for which the comparisons below would hold
        // without testing anything.
        ASSERT_GT(zeros.local_jacobian.size(), 0u);
        // An element the kernel skipped would still hold the fill value, NaN here and zero in the
        // first run, and the bytewise comparison would show it. The second pattern is a different
        // NaN, which also catches arithmetic that carries the old contents along.
        EXPECT_TRUE(identical(run(context, kNaN), zeros)) << "variant " << variant;
        EXPECT_TRUE(identical(run(context, pattern), zeros)) << "variant " << variant;
      }
    }
  }
  use_kernel_width(original);
}

// Each sample of a grid evaluated alone (a one-sample window, the kernels'
// path for a last partial vector) gives the bits the full grid gives there:
// the value, the local pair of every reflection and every global row, signs of
// zeros included. The far tails of peaks with η = 0 (no Lorentzian width) take
// a shortcut in whole vectors, so these cases hold such peaks with pair rows,
// provider rows, negative and zero intensities, beside peaks with a
// Lorentzian width and with FCJ. Without provider rows, the groups of such a
// peak nearer its centre take a path of their own, several at a time.
TEST(CwContributionAccumulation, EachSampleAloneGivesTheBitsOfTheWholeGrid) {
  // The same preparation serves both the whole grid and a grid of one sample, so a difference in
  // the results can come from the grid alone.
  const auto run = [](const std::vector<double>& grid_list, const std::vector<double>& two_theta,
                      const std::vector<double>& intensities, const ConstantWavelengthInstrument& instrument,
                      const OwnedCwContributions& owned, const std::optional<AxialGeometry>& axial,
                      std::span<const PairRow> pair_rows) {
    const auto grid = *GridView::create(grid_list);
    auto accumulator = cw_contributions::ContributionAccumulator::prepare(
        grid, two_theta, intensities, 40.0, instrument, owned.as_view(), axial, {}, true, {}, pair_rows);
    EXPECT_TRUE(accumulator) << (accumulator ? "" : accumulator.error().message());
    LocalList local(accumulator->local_count(), 0.0);
    Accumulation result = std::move(*accumulator).run(local);
    result.local_jacobian = std::move(local);
    return result;
  };
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const std::vector<double> grid = grid_values(20.0, 47.0, 0.013);
  const std::vector<double> two_theta = {24.3, 31.17, 38.9};
  const std::vector<double> position_factor = {-1.5, 0.25, 2.0};
  const std::vector<double> intensity_factor = {0.5, -3.0, 1.25};
  // Three shapes of row: both factor lists given, both empty, and the intensity factors empty.
  const std::vector<PairRow> pairs = {{position_factor, intensity_factor}, {{}, {}}, {position_factor, {}}};
  const KernelWidth original = kernel_width();
  for (int variant = 0; variant < 10; ++variant) {
    // Even variants use the narrowest kernel and odd ones the width in force at the start, so
    // variants 6 and 7, for example, are kind 3 at two widths.
    if (!use_kernel_width(variant % 2 == 0 ? KernelWidth::sse2 : original)) continue;
    ConstantWavelengthInstrument instrument = kInstrument;
    Provider provider;
    std::optional<AxialGeometry> axial;
    std::vector<double> intensities = {100.0, -20.0, 55.0};
    const int kind = variant / 2;  // each at the narrowest and the widest kernel
    if (kind < 2 || kind == 4) {  // η = 0
      instrument.x_width_deg = instrument.y_width_deg = 0.0;
      provider.l0 = 0.0;
      provider.g[1] = 0.0;
    }
    if (kind == 1) intensities = {-3.0, 0.0, 12.0};
    if (kind == 3) axial = AxialGeometry{0.02, 0.03};
    auto owned = provider.contributions(two_theta);
    // Replaces the provider's contributions by ones without parameters. The derivative 0.001
    // matches the slope of the multiplier, which is 1.3243 at 24.3°.
    if (kind == 4) {  // no provider rows, an intensity multiplier that varies with the position
      auto arrays = arrays_for(two_theta.size(), 0);
      for (std::size_t i = 0; i < two_theta.size(); ++i) {
        arrays.intensity_multiplier[i] = 1.3 + 0.001 * two_theta[i];
        arrays.d_intensity_multiplier_d_position[i] = 0.001;
      }
      owned = *OwnedCwContributions::create(two_theta.size(), 0, arrays);
    }
    const auto whole = run(grid, two_theta, intensities, instrument, owned, axial, pairs);
    const std::size_t n = grid.size();
    // Taken from the result, as the number of rows differs between kinds: FCJ adds two and kind 4
    // has no provider rows.
    const std::size_t rows = whole.global_jacobian->parameter_count;
    for (std::size_t j = 0; j < n; ++j) {
      const auto alone = run({grid[j]}, two_theta, intensities, instrument, owned, axial, pairs);
      ASSERT_EQ(bits(alone.values[0]), bits(whole.values[j])) << "variant " << variant << " sample " << j;
      for (std::size_t row = 0; row < rows; ++row) {
        // The row stride is the number of samples, which is 1 for the single sample, so its row
        // index is the index itself.
        ASSERT_EQ(bits(alone.global_jacobian->values[row]), bits(whole.global_jacobian->values[row * n + j]))
            << "variant " << variant << " sample " << j << " row " << row;
      }
      for (std::size_t k = 0; k < two_theta.size(); ++k) {
        const std::size_t start = whole.support_starts[k];
        // The test for j ≥ start has to come first: the indices are unsigned, and j − start would
        // wrap around to a huge number below the window.
        const bool inside = j >= start && j - start < whole.support_offsets[k + 1] - whole.support_offsets[k];
        // The one-sample run must have a window at this reflection exactly when the sample lies in
        // the full one; otherwise window edges would depend on the grid's extent.
        ASSERT_EQ(inside, alone.support_offsets[k + 1] > alone.support_offsets[k]);
        if (!inside) continue;
        // Position of the pair in the whole list: the reflection's offset plus the sample's
        // distance from the window start, times two columns. In the one-sample run the distance is
        // zero.
        const std::size_t at = 2 * (whole.support_offsets[k] + j - start);
        const std::size_t alone_at = 2 * alone.support_offsets[k];
        for (std::size_t column = 0; column < 2; ++column) {
          ASSERT_EQ(bits(alone.local_jacobian[alone_at + column]), bits(whole.local_jacobian[at + column]))
              << "variant " << variant << " sample " << j << " reflection " << k << " column " << column;
        }
      }
    }
  }
  use_kernel_width(original);
}

// Far from a peak of η = 0 its Gaussian falls below the normal range of a
// double; the kernels give zero there instead of subnormal numbers. Where
// the profile is subnormal in the default arithmetic, the pattern, the local
// pairs and the one-sample evaluation are zeros (and where its exponential is
// normal, the one-sample value is unchanged), no output holds a subnormal
// number, every width and worker count gives the same bits, and the caller's
// floating-point mode (flush-to-zero off or on) is as it was.
TEST(CwContributionAccumulation, SubnormalTailsFlushToZeroAtEveryWidthAndWorkerCount) {
  constexpr unsigned kControl = ~0x3Fu;  // MXCSR without its exception flags
  const unsigned caller = _mm_getcsr();
  // The reference values below rely on subnormal numbers being produced in the caller's
  // arithmetic, so the test cannot start with flush-to-zero already on.
  ASSERT_EQ(caller & _MM_FLUSH_ZERO_MASK, _MM_FLUSH_ZERO_OFF);
  ConstantWavelengthInstrument instrument = kInstrument;
  instrument.x_width_deg = instrument.y_width_deg = 0.0;
  Provider provider;
  provider.l0 = 0.0;
  provider.g[1] = 0.0;
  std::vector<double> two_theta, intensities;
  // Peaks stand 8° apart, from 20° to 156°. Narrow Gaussians at this distance leave long stretches
  // where a tail is far below the normal range and no neighbour covers it.
  for (std::size_t i = 0; i < 18; ++i) {
    two_theta.push_back(20.0 + 8.0 * static_cast<double>(i));
    intensities.push_back(1.0 + 0.25 * static_cast<double>(i % 3));
  }
  const std::vector<double> grid_list = grid_values(15.0, 165.0, 0.013);
  const auto grid = *GridView::create(grid_list);
  const auto owned = provider.contributions(two_theta);
  // Wraps each accumulation in a check of the control bits, because the kernels may change the
  // floating-point mode while they work but have to put it back. The exception flags are left out,
  // as ordinary arithmetic sets them.
  const auto run = [&](const ExecutionContext& context) {
    const unsigned before = _mm_getcsr();
    auto result = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 40.0, instrument,
                                                            owned.as_view(), std::nullopt, {}, true, context);
    EXPECT_EQ(_mm_getcsr() & kControl, before & kControl);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return std::move(*result);
  };
  // The prepared profiles give the single-sample evaluation and the shape factors, from which the
  // unflushed values are computed for comparison.
  const auto batch = cw_contributions::prepare_batch(grid, two_theta, 40.0, instrument, owned.as_view(),
                                                     std::nullopt, {});
  ASSERT_TRUE(batch);

  const KernelWidth original = kernel_width();
  ASSERT_TRUE(use_kernel_width(KernelWidth::sse2));
  const auto reference = run({});
  std::size_t subnormal = 0;
  for (std::size_t k = 0; k < two_theta.size(); ++k) {
    const auto& profile = batch->profiles[k];
    const std::size_t start = reference.support_starts[k];
    const std::size_t length = reference.support_offsets[k + 1] - reference.support_offsets[k];
    for (std::size_t j = start; j < start + length; ++j) {
      const double x = grid_list[j];
      // Computed in the caller's own mode, where flush-to-zero is off, so this is the value before
      // any flushing.
      const double old = evaluate_pseudo_voigt(profile.factors, x - profile.position_deg).value;
      // Unchanged where the exponential it holds is normal.
      if (old > 2.0 * profile.factors.gaussian_height * std::numeric_limits<double>::min()) {
        // Without a Lorentzian part the value is the Gaussian height times an exponential. Above
        // 2·height·min the exponential exceeds twice the smallest normal number, so flushing
        // cannot touch it and the bits must stay the same. The factor 2 leaves room for rounding.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(profile.evaluate(x, true).value), std::bit_cast<std::uint64_t>(old));
      }
      if (std::fpclassify(old) != FP_SUBNORMAL) continue;
      ++subnormal;
      // The pattern is a sum, so it must be zero here only if no other peak adds something. A peak
      // counts as absent when its unflushed value is exactly zero.
      bool alone = true;  // no other peak is above +0 here
      for (const auto& other : batch->profiles) {
        alone = alone &&
                (&other == &profile || evaluate_pseudo_voigt(other.factors, x - other.position_deg).value == 0.0);
      }
      if (alone) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(reference.values[j]), 0u) << "sample " << j;
      }
      const std::size_t at = 2 * (reference.support_offsets[k] + j - start);
      // A numeric comparison, which accepts either sign of zero, unlike the bit checks on the
      // pattern and the single evaluation.
      EXPECT_EQ(reference.local_jacobian[at], 0.0) << "sample " << j;
      EXPECT_EQ(reference.local_jacobian[at + 1], 0.0) << "sample " << j;
      const unsigned before = _mm_getcsr();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(profile.evaluate(x, true).value), 0u) << "sample " << j;
      EXPECT_EQ(_mm_getcsr() & kControl, before & kControl);
    }
  }
  // Two samples per peak on average, 36 in total, so that the checks above cannot pass for want of
  // subnormal samples.
  EXPECT_GE(subnormal, 2 * two_theta.size());
  for (std::span<const double> list :
       {std::span<const double>(reference.values), std::span<const double>(reference.local_jacobian),
        std::span<const double>(reference.global_jacobian->values)}) {
    for (double v : list) ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
  }

  const auto three = *ExecutionContext::create(3);
  for (KernelWidth width : {KernelWidth::sse2, KernelWidth::avx2, KernelWidth::avx512}) {
    if (!use_kernel_width(width)) continue;
    EXPECT_TRUE(identical(run({}), reference));
    EXPECT_TRUE(identical(run(three), reference));
    // A caller may already run with flush-to-zero. The results must not depend on it, and the mode
    // has to be still on afterwards. The register belongs to the thread, so it is set back before
    // the next width is tried.
    _mm_setcsr(caller | _MM_FLUSH_ZERO_ON);
    EXPECT_TRUE(identical(run(three), reference));
    EXPECT_EQ(_mm_getcsr() & _MM_FLUSH_ZERO_MASK, _MM_FLUSH_ZERO_ON);
    _mm_setcsr(caller);
  }
  use_kernel_width(original);
  EXPECT_EQ(_mm_getcsr() & kControl, caller & kControl);
}

TEST(CwContributionAccumulation, ParallelPathReportsTheFirstFailingReflection) {
  const auto grid_list = grid_values(20.0, 80.0, 0.02);
  const auto grid = *GridView::create(grid_list);
  std::vector<double> two_theta, intensities;
  for (std::size_t i = 0; i < 20; ++i) {
    two_theta.push_back(22.0 + 2.5 * static_cast<double>(i));
    // Multiplied by the factor 4 below, the largest double overflows to infinity at reflections 7
    // and 12. On several workers 12 may be met before 7, but the lower index has to be reported,
    // just as in the serial run.
    intensities.push_back(i == 7 || i == 12 ? std::numeric_limits<double>::max() : 1.0);
  }
  auto arrays = OwnedCwContributions::neutral(20).arrays();
  arrays.intensity_multiplier.assign(20, 4.0);
  const auto contributions = *OwnedCwContributions::create(20, 0, arrays);
  for (std::size_t workers : {1u, 4u}) {
    const auto result = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 10.0, kInstrument,
                                                                  contributions.as_view(), std::nullopt, {}, true,
                                                                  *ExecutionContext::create(workers));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "reflection 7 has an invalid effective_intensity contribution") << workers;
  }
}

// Reflections are prepared in blocks; a failure in a later block must not
// hide an earlier one. The Gaussian variance U·tan²θ + V·tanθ + W is
// negative for θ in (31.5°, 42.5°): reflections 38 to 57 of the list fail.
TEST(CwContributionAccumulation, PreparationReportsTheFirstFailingReflectionAcrossBlocks) {
  const auto grid_list = grid_values(20.0, 100.0, 0.02);
  const auto grid = *GridView::create(grid_list);
  constexpr std::size_t kCount = 70;
  std::vector<double> two_theta(kCount), intensities(kCount, 1.0);
  for (std::size_t i = 0; i < kCount; ++i) two_theta[i] = 22.0 + 1.1 * static_cast<double>(i);
  const double low = std::tan(31.5 * std::numbers::pi / 180.0);
  const double high = std::tan(42.5 * std::numbers::pi / 180.0);
  ConstantWavelengthInstrument instrument = kInstrument;
  // With U = 1, V = −(low + high) and W = low·high the variance factors into (tanθ − low)·(tanθ −
  // high), negative between the two angles. In 2θ that is 63° to 85°: reflection 38 at 63.8° is
  // the first inside, and 57 at 84.7° the last.
  instrument.u_deg2 = 1.0;
  instrument.v_deg2 = -(low + high);
  instrument.w_deg2 = low * high;
  const auto contributions = OwnedCwContributions::neutral(kCount);
  // Several worker counts, because twenty neighbouring failures may be found in any order by
  // different workers.
  for (std::size_t workers : {1u, 3u, 8u}) {
    const auto result = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 10.0, instrument,
                                                                  contributions.as_view(), std::nullopt, {}, true,
                                                                  *ExecutionContext::create(workers));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "constant-wavelength reflection 38 is invalid: derived Gaussian variance must be positive and finite")
        << workers;
  }
}

// The FCJ node weights of a prepared batch sit in lists per block of
// reflections. Reflections of 1, 4, 8, 16, 48 and 96 nodes in blocks of
// mixed counts (the first all of the most), on 1, 3 and 8 workers, each give
// the bits of the single-profile evaluation with its own node list, also
// through a copy of the batch that outlives the original.
TEST(CwContributionAccumulation, BatchNodeStorageGivesTheBitsOfEachSingleProfile) {
  const auto grid_list = grid_values(5.0, 175.0, 0.01);
  const auto grid = *GridView::create(grid_list);
  std::vector<double> two_theta;
  // Sixteen low-angle reflections come first, where the axial asymmetry is strong and many nodes
  // are needed. The next thirty spread from 20° to 167.9°.
  for (std::size_t i = 0; i < 16; ++i) two_theta.push_back(8.0 + 0.7 * static_cast<double>(i));
  for (std::size_t i = 0; i < 30; ++i) two_theta.push_back(20.0 + 5.1 * static_cast<double>(i));
  // Goes between 86.3° and 91.4°, so the list stays ascending. The axial asymmetry vanishes at
  // 90°, which makes this the reflection that needs the fewest nodes.
  two_theta.insert(two_theta.begin() + 30, 89.995);
  const auto contributions = OwnedCwContributions::neutral(two_theta.size());
  struct Case {
    std::optional<AxialGeometry> axial;
    bool fast;
    std::vector<std::size_t> node_counts;  // each met at least once
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, {}},
      {AxialGeometry{0.02, 0.03}, false, {16, 96}},
      {AxialGeometry{0.03, 0.02}, true, {8, 16, 96}},
      {AxialGeometry{0.025, 0.025}, false, {8, 48}},
      {AxialGeometry{0.025, 0.025}, true, {4, 8, 48}},
      {AxialGeometry{0.0, 0.0}, false, {1}},
  };
  // Collects the six outputs of a point as bit patterns, so that one comparison covers the value
  // and its derivatives, signs of zeros included.
  const auto bits = [](const FcjProfilePoint& p) {
    std::array<std::uint64_t, 6> out{};
    const std::array values{p.value,           p.d_position,           p.d_gaussian_fwhm,
                            p.d_lorentzian_fwhm, p.d_sample_over_radius, p.d_detector_over_radius};
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::bit_cast<std::uint64_t>(values[k]);
    return out;
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    ProfileAccuracy accuracy;
    accuracy.fast_fcj = test.fast;
    std::optional<cw_contributions::PreparedBatch> serial;
    for (std::size_t workers : {1u, 3u, 8u}) {
      // Held in an optional so that it can be destroyed while the copy lives on. Node weights that
      // still referred to the original's lists would be dangling after the reset.
      auto original = std::make_optional(*cw_contributions::prepare_batch(
          grid, two_theta, 10.0, kInstrument, contributions.as_view(), test.axial, accuracy,
          *ExecutionContext::create(workers)));
      const cw_contributions::PreparedBatch batch = *original;
      original.reset();
      // The first pass, with one worker, becomes the reference for the windows and for the
      // profiles without FCJ.
      if (!serial) serial = batch;
      EXPECT_EQ(batch.starts, serial->starts) << c << " " << workers;
      EXPECT_EQ(batch.offsets, serial->offsets) << c << " " << workers;
      std::vector<std::size_t> counts;
      for (std::size_t i = 0; i < two_theta.size(); ++i) {
        const auto& profile = batch.profiles[i];
        ASSERT_EQ(profile.fcj, test.axial.has_value()) << c;
        const std::size_t start = batch.starts[i];
        const std::size_t end = start + batch.offsets[i + 1] - batch.offsets[i];
        if (!test.axial) {
          // Without axial geometry there are no nodes and no single FCJ profile to compare with,
          // so the serial batch serves instead.
          ASSERT_TRUE(profile.node_weights.empty()) << c;
          for (std::size_t j = start; j < end; j += 7) {
            ASSERT_EQ(bits(profile.evaluate(grid_list[j], true)),
                      bits(serial->profiles[i].evaluate(grid_list[j], true)))
                << c << " " << workers << " reflection " << i << " sample " << j;
          }
          continue;
        }
        // Built from the same shape as the batch's profile but with a node list of its own, so any
        // difference points to how the batch stores or finds its weights.
        const auto single = FcjProfile::with_tch_shape(test.fast, two_theta[i], profile.tch,
                                                       test.axial->sample_over_radius,
                                                       test.axial->detector_over_radius);
        ASSERT_TRUE(single) << c;
        ASSERT_EQ(profile.node_weights.size(), single->nodes.size()) << c << " reflection " << i;
        counts.push_back(single->nodes.size());
        for (std::size_t j = start; j < end; j += 7) {
          const double x = grid_list[j];
          // The single profile is given the batch's half-width, since nodes too far from the
          // sample are skipped and a different radius would sum different nodes.
          ASSERT_EQ(bits(profile.evaluate(x, true)), bits(single->evaluate_with_radius(x, profile.half_width)))
              << c << " " << workers << " reflection " << i << " sample " << j;
          ASSERT_EQ(bits(profile.evaluate(x, false)),
                    bits(single->evaluate_with_radius_without_ratios(x, profile.half_width)))
              << c << " " << workers << " reflection " << i << " sample " << j;
        }
      }
      // Confirms that the chosen angles and ratios still reach each listed count; after a change
      // of the node rule the test could otherwise pass without mixed blocks.
      for (std::size_t count : test.node_counts) {
        EXPECT_NE(std::find(counts.begin(), counts.end(), count), counts.end()) << c << " count " << count;
      }
      if (test.axial && test.axial->sample_over_radius != 0.0) {
        // The counts are listed in ascending order, so the last is the largest, and the first
        // sixteen reflections must all have it.
        EXPECT_GE(std::count(counts.begin(), counts.begin() + 16, test.node_counts.back()), 16) << c;
      }
    }
  }
}

TEST(CwContributionAccumulation, NeutralContributionsReproduceThePlainBatch) {
  Scenario setup;
  const auto grid = *GridView::create(setup.grid);
  const auto neutral = OwnedCwContributions::neutral(setup.two_theta.size());
  // Neutral contributions add no width and multiply by 1, so this path must give the plain
  // accumulation's result. Windows are compared exactly, the numbers within 1e-12, because the
  // order of operations may differ between the two.
  const auto with = cw_contributions::accumulate_cw_contributions_batch_with_context(
      grid, setup.two_theta, setup.intensities, 12.0, kInstrument, neutral.as_view(), {});
  ASSERT_TRUE(with);
  const auto plain = accumulate_cw_batch(grid, *CwReflectionBatchView::create(setup.two_theta, setup.intensities),
                                         kInstrument, 12.0);
  ASSERT_TRUE(plain);
  ASSERT_EQ(with->global_jacobian->parameter_count, 5u);
  EXPECT_EQ(with->support_starts, plain->support_starts);
  EXPECT_EQ(with->support_offsets, plain->support_offsets);
  const auto close = [](std::span<const double> a, std::span<const double> b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * (1.0 + std::abs(b[i])));
  };
  close(with->values, plain->values);
  close(with->local_jacobian, plain->local_jacobian);
  close(with->global_jacobian->values, plain->global_jacobian->values);
}

TEST(CwContributionAccumulation, TailAreaToleranceBoundsTheAreaOutsideEachWindow) {
  for (double tolerance : {1e-2, 1e-3, 1e-4}) {
    for (double eta : {0.0, 0.3, 1.0}) {
      // The multiple is the window's half-width in FWHM. For a pure Lorentzian and a tolerance of
      // 0.01 it must be at least tan(0.99·π/2)/2 ≈ 31.8, while a Gaussian needs far less; the
      // profile's tail is the mixture of both by eta.
      const double m = cw_contributions::tail_area_support_multiple(eta, tolerance);
      // Exact two-sided tails of the unit-area Lorentzian and Gaussian of FWHM 1.
      const double lorentzian = 1.0 - 2.0 / std::numbers::pi * std::atan(2.0 * m);
      const double gaussian = std::erfc(m * std::sqrt(4.0 * std::log(2.0)));
      EXPECT_LE(eta * lorentzian + (1.0 - eta) * gaussian, tolerance * (1.0 + 1e-12));
    }
  }
  // On a dense grid the summed window area of each peak lacks at most t.
  Scenario setup;
  setup.axial.reset();
  setup.grid = grid_values(5.0, 90.0, 0.0005);
  setup.two_theta = {30.0, 70.0};
  setup.intensities = {1.0, 1.0};
  const auto grid = *GridView::create(setup.grid);
  const auto neutral = OwnedCwContributions::neutral(2);
  ProfileAccuracy accuracy;
  accuracy.tail_area_tolerance = 1e-3;
  // The support of 1.0 FWHM is there to be overruled: a window that narrow would miss about 30 %
  // of a Lorentzian and fail the area check below.
  const auto result = accumulate_cw_contributions_with_accuracy(grid, setup.two_theta, setup.intensities, 1.0,
                                                                kInstrument, neutral.as_view(), std::nullopt,
                                                                accuracy, true, {});
  ASSERT_TRUE(result);
  for (std::size_t r = 0; r < 2; ++r) {
    double area = 0.0;
    for (std::size_t k = result->support_offsets[r]; k < result->support_offsets[r + 1]; ++k) {
      // Column 0 is the derivative by intensity, which is the unit-area profile here because the
      // multiplier is 1. Times the grid step it sums to the area inside the window, and the extra
      // 1e-6 below allows for the sum's own error.
      area += result->local_jacobian[2 * k] * 0.0005;
    }
    EXPECT_GE(area, 1.0 - 1e-3 - 1e-6);
  }
  // Peak widths change with angle, so windows set by tail area must differ in length; equal ones
  // would suggest a fixed width.
  EXPECT_NE(result->support_offsets[1] - result->support_offsets[0],
            result->support_offsets[2] - result->support_offsets[1]);
}

TEST(CwContributionAccumulation, EdgeCases) {
  const auto grid_list = grid_values(20.0, 40.0, 0.02);
  const auto grid = *GridView::create(grid_list);
  const std::vector<double> none;
  const auto empty = OwnedCwContributions::neutral(0);
  const auto no_peaks = accumulate_cw_contributions_with_accuracy(grid, none, none, 10.0, kInstrument,
                                                                  empty.as_view(), AxialGeometry{0.01, 0.01}, {},
                                                                  true, {});
  ASSERT_TRUE(no_peaks);
  // The offsets have one entry more than there are reflections, so an empty list still gives a
  // single 0. The global rows exist as well, five plus two axial, filled with zeros.
  EXPECT_EQ(no_peaks->support_offsets, std::vector<std::size_t>{0});
  EXPECT_EQ(no_peaks->global_jacobian->values, std::vector<double>(7 * grid.size(), 0.0));

  const auto empty_grid = *GridView::create(none);
  const std::vector<double> two_theta = {30.0, 35.0};
  const std::vector<double> intensities = {1.0, 2.0};
  const auto neutral = OwnedCwContributions::neutral(2);
  const auto on_empty = accumulate_cw_contributions_with_accuracy(empty_grid, two_theta, intensities, 10.0,
                                                                  kInstrument, neutral.as_view(), std::nullopt, {},
                                                                  true, {});
  ASSERT_TRUE(on_empty);
  EXPECT_EQ(on_empty->support_offsets, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_TRUE(on_empty->values.empty());

  // A window wholly outside the grid is empty.
  const std::vector<double> outside = {30.0, 120.0};
  const auto beyond = accumulate_cw_contributions_with_accuracy(grid, outside, intensities, 10.0, kInstrument,
                                                                neutral.as_view(), std::nullopt, {}, true, {});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->support_offsets[2], beyond->support_offsets[1]);

  // A multiplier of 0: no values, position column I·∂M/∂pos·P.
  auto arrays = arrays_for(2, 0);
  // The position derivative of I·M·P is I·M′·P + I·M·P′. With M = 0 the second term drops out and
  // 1.0·0.5·P remains, where P is column 0 of the run with neutral contributions.
  arrays.intensity_multiplier = {0.0, 0.0};
  arrays.d_intensity_multiplier_d_position = {0.5, 0.5};
  const auto zero = *OwnedCwContributions::create(2, 0, arrays);
  const auto silent = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 10.0, kInstrument,
                                                                zero.as_view(), std::nullopt, {}, true, {});
  ASSERT_TRUE(silent);
  for (double v : silent->values) EXPECT_EQ(v, 0.0);
  const auto plain = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 10.0, kInstrument,
                                                               neutral.as_view(), std::nullopt, {}, true, {});
  for (std::size_t k = 0; k < silent->support_offsets[1]; ++k) {
    EXPECT_EQ(silent->local_jacobian[2 * k], 0.0);
    EXPECT_DOUBLE_EQ(silent->local_jacobian[2 * k + 1], 1.0 * 0.5 * plain->local_jacobian[2 * k]);
  }

  // Axial derivatives off: nine rows with rows 5 and 6 zero.
  Scenario setup;
  const auto off = setup.run({}, false);
  const std::size_t n = off.sample_count;
  ASSERT_EQ(off.global_jacobian->parameter_count, 9u);
  // Rows 5 and 6 lie next to each other, so the 2n elements from 5n on cover both.
  for (std::size_t j = 0; j < 2 * n; ++j) EXPECT_EQ(off.global_jacobian->values[5 * n + j], 0.0);
}

TEST(CwContributionAccumulation, FailuresInValidationOrder) {
  const auto grid_list = grid_values(20.0, 40.0, 0.02);
  const auto grid = *GridView::create(grid_list);
  const auto neutral = OwnedCwContributions::neutral(2);
  struct Case {
    std::vector<double> two_theta, intensities;
    double support;
    ConstantWavelengthInstrument instrument;
    std::optional<double> tolerance;
    std::optional<AxialGeometry> axial;
    const char* message;
  };
  const double huge = std::numeric_limits<double>::max();
  auto zero_widths = kInstrument;
  zero_widths.u_deg2 = zero_widths.v_deg2 = zero_widths.w_deg2 = 0.0;
  auto nan_w = kInstrument;
  nan_w.w_deg2 = kNaN;
  // Several rows hold two faults to fix the order. In the first, support 0 is reported before the
  // tolerance 0.2; in the fourth, the position of 180° comes before the NaN intensity of the same
  // reflection.
  const Case cases[] = {
      {{30.0, 35.0}, {1.0, 1.0}, 0.0, kInstrument, 0.2, {}, "support_fwhm must be positive and finite"},
      {{30.0, 35.0}, {1.0, 1.0}, 5.0, kInstrument, 0.2, {},
       "tail_area_tolerance must be finite and within [1e-8, 0.1]"},
      {{30.0}, {1.0, 1.0}, 5.0, kInstrument, {}, {},
       "two_theta positions and integrated intensities must have equal length"},
      {{30.0, 180.0}, {1.0, kNaN}, 5.0, kInstrument, {}, {},
       "constant-wavelength reflection 1 is invalid: two_theta must be finite and within (0, 180) degrees"},
      {{30.0, 35.0}, {1.0, kInf}, 5.0, kInstrument, {}, {}, "reflection 1 intensity must be finite"},
      {{30.0, 35.0}, {1.0, 1.0}, 5.0, nan_w, {}, {},
       "invalid constant-wavelength instrument: instrument parameter W must be finite"},
      {{30.0, 35.0}, {1.0, 1.0}, 5.0, zero_widths, {}, {},
       "constant-wavelength reflection 0 is invalid: derived Gaussian variance must be positive and finite"},
      {{30.0, 35.0}, {1.0, 1.0}, 5.0, kInstrument, {}, AxialGeometry{-0.1, 0.01},
       "reflection 0 has invalid FCJ geometry: "},
      {{30.0, 35.0}, {1.0, huge}, 5.0, kInstrument, {}, {},
       "reflection 1 has an invalid effective_intensity contribution"},
  };
  auto big = OwnedCwContributions::neutral(2).arrays();
  // The multiplier 10 takes the largest double to infinity. Each input is finite on its own, so
  // the fault shows up in the product and not in the intensity check.
  big.intensity_multiplier = {1.0, 10.0};
  big.gaussian_variance_deg2 = {0.01, 0.01};
  const auto scaled = *OwnedCwContributions::create(2, 0, big);
  for (const auto& c : cases) {
    ProfileAccuracy accuracy;
    accuracy.tail_area_tolerance = c.tolerance;
    const auto& contributions = c.intensities[1] == huge ? scaled : neutral;
    const auto result = accumulate_cw_contributions_with_accuracy(
        grid, c.two_theta, c.intensities, c.support, c.instrument, contributions.as_view(), c.axial, accuracy, true,
        {});
    ASSERT_FALSE(result) << c.message;
    // Searching backwards from position 0 finds the text only at the very start, so this tests for
    // a prefix. The FCJ entry stops after its colon and leaves the detail that follows open.
    EXPECT_EQ(result.error().message().rfind(c.message, 0), 0u) << result.error().message();
  }
  const auto three = OwnedCwContributions::neutral(3);
  const std::vector<double> two_theta = {30.0, 35.0}, intensities = {1.0, 1.0};
  const auto mismatch = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 5.0, kInstrument,
                                                                  three.as_view(), std::nullopt, {}, true, {});
  EXPECT_EQ(mismatch.error().message(), "contribution reflection count has an inconsistent length");
}

// The windows found without the peak records are those of the prepared
// peaks, start and size, and so are their FCJ node counts, in a table of
// settings (a profile without and with FCJ asymmetry of equal and unequal
// ratios, whose low-angle extent widens the windows, of 4, 8 and 48 points,
// widths from the contributions, windows by tail area, windows cut by the
// grid's ends) for one worker and several; the nodes' samples are every
// window sample times its nodes for windows of at most 8 FWHM, fewer for
// wider ones. A failure before the peaks is the accumulation's.
TEST(CwContributionAccumulation, WindowsAloneAreThoseOfThePreparedPeaks) {
  struct Case {
    const char* label;
    std::optional<AxialGeometry> axial;
    std::optional<double> tolerance;
    bool broadened;
    bool fast = false;
    double support = 12.0;
  };
  const Case cases[] = {
      {"TCH", std::nullopt, std::nullopt, false},
      {"FCJ equal ratios", AxialGeometry{0.02, 0.02}, std::nullopt, false},
      {"FCJ unequal ratios", AxialGeometry{0.03, 0.005}, std::nullopt, true},
      {"tail area", AxialGeometry{0.01, 0.02}, 1e-4, true},
      {"fast FCJ", AxialGeometry{0.004, 0.002}, std::nullopt, false, true},
      {"8-FWHM windows", AxialGeometry{0.03, 0.005}, std::nullopt, true, false, 8.0},
  };
  Scenario setup;
  // The reflections run from 5° to 154.5° while the grid covers 8° to 150°, so there are windows
  // cut at both ends and some that are empty.
  setup.grid = grid_values(8.0, 150.0, 0.02);
  // From below the grid's start to beyond its end, denser at low angles.
  setup.place(300, 5.0, 0.5, [](std::size_t i) { return 1.0 + static_cast<double>(i % 7); });
  const auto grid = *GridView::create(setup.grid);
  const std::size_t n = setup.two_theta.size();
  for (const Case& c : cases) {
    auto arrays = OwnedCwContributions::neutral(n).arrays();
    if (c.broadened) {
      for (std::size_t i = 0; i < n; ++i) {
        // The cycles of five variances and three widths combine into fifteen different
        // broadenings, among them none at all for reflection 0.
        arrays.gaussian_variance_deg2[i] = 1e-4 * static_cast<double>(i % 5);
        arrays.lorentzian_fwhm_deg[i] = 0.01 * static_cast<double>(i % 3);
      }
    }
    const auto contributions = *OwnedCwContributions::create(n, 0, arrays);
    ProfileAccuracy accuracy;
    accuracy.tail_area_tolerance = c.tolerance;
    accuracy.fast_fcj = c.fast;
    const auto batch = cw_contributions::prepare_batch(grid, setup.two_theta, c.support, setup.instrument,
                                                       contributions.as_view(), c.axial, accuracy);
    ASSERT_TRUE(batch) << batch.error().message();
    std::size_t nodes = 0;
    double node_samples = 0.0;
    std::set<std::size_t> node_counts;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t count = batch->profiles[i].node_weights.size();
      nodes += count;
      // The expected work: each node is evaluated at each sample of its window. The sums are whole
      // numbers far below 2^53, so a double holds them exactly and they can be compared for
      // equality.
      node_samples += static_cast<double>(count * (batch->offsets[i + 1] - batch->offsets[i]));
      node_counts.insert(count);
    }
    for (const std::size_t threads : {1u, 3u}) {
      const auto context = *ExecutionContext::create(threads);
      const auto peaks = accumulate_cw_contributions_with_accuracy(grid, setup.two_theta, setup.intensities,
                                                                   c.support, setup.instrument,
                                                                   contributions.as_view(), c.axial, accuracy, true,
                                                                   context);
      ASSERT_TRUE(peaks) << peaks.error().message();
      const auto windows = cw_contributions::find_reflection_windows(grid, setup.two_theta, c.support,
                                                                     setup.instrument, contributions.as_view(),
                                                                     c.axial, accuracy, context);
      ASSERT_TRUE(windows) << windows.error().message();
      EXPECT_EQ(windows->starts, peaks->support_starts) << c.label << ", " << threads << " workers";
      EXPECT_EQ(windows->offsets, peaks->support_offsets) << c.label << ", " << threads << " workers";
      EXPECT_EQ(windows->fcj_nodes, nodes) << c.label << ", " << threads << " workers";
      // Without FCJ both sides are zero. With a half-width of at most 8 FWHM no node is taken as
      // skipped and the product is exact; wider windows and those set by tail area must give a
      // strictly smaller but positive count.
      if (!c.axial || (c.support <= 8.0 && !c.tolerance)) {
        EXPECT_EQ(windows->node_samples, node_samples) << c.label << ", " << threads << " workers";
      } else {
        EXPECT_LT(windows->node_samples, node_samples) << c.label << ", " << threads << " workers";
        EXPECT_GT(windows->node_samples, 0.0) << c.label << ", " << threads << " workers";
      }
    }
    if (c.axial) {
      // More than one node count must occur, or the comparison of totals would say little about
      // how nodes are chosen.
      EXPECT_GT(node_counts.size(), 1u) << c.label;
    }
  }
  // The first reflection's window lies below the grid, and the FCJ windows
  // reach further than the plain ones.
  const auto plain = cw_contributions::find_reflection_windows(grid, setup.two_theta, setup.support_fwhm,
                                                               setup.instrument,
                                                               OwnedCwContributions::neutral(n).as_view(),
                                                               std::nullopt, {});
  const auto axial = cw_contributions::find_reflection_windows(grid, setup.two_theta, setup.support_fwhm,
                                                               setup.instrument,
                                                               OwnedCwContributions::neutral(n).as_view(),
                                                               AxialGeometry{0.02, 0.02}, {});
  ASSERT_TRUE(plain && axial);
  // Reflection 0 at 5° ends before the grid's start at 8°, so the offset after it is still 0.
  EXPECT_EQ(plain->offsets[1], 0u);
  EXPECT_GT(axial->offsets[n], plain->offsets[n]);

  auto zero_widths = kInstrument;
  zero_widths.u_deg2 = zero_widths.v_deg2 = zero_widths.w_deg2 = 0.0;
  const std::vector<double> two_theta = {30.0, 35.0}, intensities = {1.0, 1.0};
  const auto two = OwnedCwContributions::neutral(2);
  const std::optional<AxialGeometry> bad_axial = AxialGeometry{-0.1, 0.01};
  // One failure comes from the widths and one from the axial geometry. The window search must
  // report the same message as the accumulation, so that a caller who asks for windows first sees
  // no different error.
  for (const auto& [instrument, axial_geometry] :
       {std::pair{zero_widths, std::optional<AxialGeometry>{}}, std::pair{kInstrument, bad_axial}}) {
    const auto peaks = accumulate_cw_contributions_with_accuracy(grid, two_theta, intensities, 5.0, instrument,
                                                                 two.as_view(), axial_geometry, {}, true, {});
    const auto windows = cw_contributions::find_reflection_windows(grid, two_theta, 5.0, instrument, two.as_view(),
                                                                   axial_geometry, {});
    ASSERT_FALSE(peaks);
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().message(), peaks.error().message());
  }
}

}  // namespace
}  // namespace velkarinth::profiles
