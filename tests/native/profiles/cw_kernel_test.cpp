// The CW peak kernel's building blocks and its evaluation in sample ranges:
// the Lorentzian pair without scaling, masked lane accesses, the FCJ profile
// from a formed TCH shape, the window search, and the accumulator run range
// by range.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "cw_test_support.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/lanes_masked.hpp"
#include "profiles/pseudo_voigt.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {
namespace {

using execution::ExecutionContext;

// Comparing bit patterns is stricter than comparing doubles: +0 and −0 count as different, and a
// NaN equals a NaN with the same payload. The assertions built on it therefore ask for the
// identical result, not for a close one.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Offsets up to kModerateOffset FWHM (and ±0) give the scaled form's bits in
// each of r, c·r² and d·r², from 2^−600 FWHM to the bound itself.
TEST(LorentzianPair, ModerateOffsetsGiveTheBitsOfTheScaledForm) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  // With a mantissa in [0.5, 1), ldexp spreads the offsets over binary magnitudes from 2^−601 up
  // to just below 2^250 FWHM. A uniform draw over the same span would hardly produce a small
  // offset.
  std::uniform_int_distribution<int> exponent(-600, 250);
  for (const double fwhm : {1e-3, 0.07, 3.0}) {
    const auto f = PseudoVoigtFactors::of(1.0 / fwhm, 0.4);
    const auto check = [&](double first, double second) {
      // Lane 0 holds (first, second) and lane 1 holds (−second, first), so both offsets pass
      // through both halves of the pair and one of them with its sign turned. Swapped lanes or a
      // lost sign would then show as different bits.
      const lanes::Lanes<2> d1 = {first, -second};
      const lanes::Lanes<2> d2 = {second, first};
      const auto scaled = lorentzian_basis_pair<2, false>(f, d1, d2);
      const auto moderate = lorentzian_basis_pair<2, true>(f, d1, d2);
      for (const auto part : {&BasisPair<2>::first, &BasisPair<2>::second}) {
        for (std::size_t l = 0; l < 2; ++l) {
          ASSERT_EQ(bits((moderate.*part).value[l]), bits((scaled.*part).value[l])) << first << " " << second;
          ASSERT_EQ(bits((moderate.*part).curvature[l]), bits((scaled.*part).curvature[l])) << first << " " << second;
          ASSERT_EQ(bits((moderate.*part).slope[l]), bits((scaled.*part).slope[l])) << first << " " << second;
        }
      }
      // The one-lane form is held against lane 0 of the two-lane scaled result, which was computed
      // from the same two offsets, so the result may not depend on the number of lanes.
      const auto one = lorentzian_basis_pair<1, true>(f, lanes::splat<1>(first), lanes::splat<1>(second));
      ASSERT_EQ(bits(one.first.value[0]), bits(scaled.first.value[0]));
      ASSERT_EQ(bits(one.second.value[0]), bits(scaled.second.value[0]));
    };
    for (int i = 0; i < 20000; ++i) {
      check(std::ldexp(unit(random), exponent(random)) * fwhm, std::ldexp(unit(random), exponent(random)) * fwhm);
    }
    // At the bound (the largest offset whose |d|·u rounds to at most 2^250).
    double edge = kModerateOffset * fwhm;
    while (edge * f.inverse_fwhm > kModerateOffset) edge = std::nextafter(edge, 0.0);
    check(edge, edge);
    check(edge, 0.0);
    // Together with the call before it, this puts zeros of both signs beside the largest offset,
    // in the first and in the second half.
    check(-0.0, edge);
  }
}

// Masked accesses of the first `count` lanes of AVX2 and AVX-512 vectors
// leave every other element as it was, and load the others as +0.
template <std::size_t N>
[[gnu::always_inline]] inline void check_masked_lanes() {
  // The count runs through N inclusive, so it covers the access that touches nothing and the one
  // that touches the whole vector.
  for (std::size_t count = 0; count <= N; ++count) {
    // The buffer is one guard element, N elements for the plain accesses, 2N for the interleaved
    // pairs and one last guard. For N = 4 that makes 14: guard at 0, lanes at 1 to 4, pairs at 5
    // to 12, guard at 13. The fill of −7 differs from all values written later.
    std::vector<double> memory(3 * N + 2, -7.0);
    double* at = memory.data() + 1;
    lanes::Lanes<N> a, b;
    for (std::size_t l = 0; l < N; ++l) {
      at[l] = static_cast<double>(l) + 0.5;
      a[l] = 10.0 + static_cast<double>(l);
      b[l] = 20.0 + static_cast<double>(l);
    }
    const lanes::Lanes<N> loaded = lanes::load_first<N>(at, count);
    for (std::size_t l = 0; l < N; ++l) {
      // Comparing bits makes a masked-out lane count as correct only when it is +0; a −0 would
      // fail.
      EXPECT_EQ(bits(loaded[l]), bits(l < count ? at[l] : 0.0)) << N << " lanes, count " << count;
    }
    lanes::store_first<N>(at, a, count);
    for (std::size_t l = 0; l < N; ++l) {
      // Lanes from `count` on must still hold the l + 0.5 written above. With N = 4 and count = 2
      // the memory reads 10, 11, 2.5, 3.5.
      EXPECT_EQ(at[l], l < count ? a[l] : static_cast<double>(l) + 0.5) << N << " lanes, count " << count;
    }
    EXPECT_EQ(memory[0], -7.0);
    double* pairs = memory.data() + N + 1;
    lanes::store_interleaved_first<N>(pairs, a, b, count);
    for (std::size_t l = 0; l < N; ++l) {
      // Pairs are a[l], b[l] side by side, so `count` lanes fill 2·count elements. The −7 expected
      // after them also reveals a plain store that ran past its own N elements.
      EXPECT_EQ(pairs[2 * l], l < count ? a[l] : -7.0) << N << " lanes, count " << count;
      EXPECT_EQ(pairs[2 * l + 1], l < count ? b[l] : -7.0) << N << " lanes, count " << count;
    }
    EXPECT_EQ(memory.back(), -7.0);
  }
}

// The target attribute lets the body, which is forced inline, be compiled with AVX2 although the
// rest of the file need not be. Such a function may run only on a processor with these
// instructions, so its call depends on use_kernel_width accepting the width.
__attribute__((target("avx2"))) void check_masked_lanes_avx2() { check_masked_lanes<4>(); }

__attribute__((target("avx512f,avx512dq,avx512vl"))) void check_masked_lanes_avx512() { check_masked_lanes<8>(); }

TEST(MaskedLanes, TouchOnlyTheFirstLanes) {
  check_masked_lanes<2>();
  // The selected width is kept for later tests, which is why it is saved here and put back at the
  // end.
  const KernelWidth original = kernel_width();
  if (use_kernel_width(KernelWidth::avx2)) check_masked_lanes_avx2();
  if (use_kernel_width(KernelWidth::avx512)) check_masked_lanes_avx512();
  use_kernel_width(original);
}

TEST(FcjProfile, AFormedShapeGivesTheProfileOfItsWidths) {
  for (const bool fast : {false, true}) {
    // The three pairs stand for unequal ratios, equal ratios and no axial divergence, where the
    // profile shrinks to a single node.
    for (const auto& [s, h] : {std::pair{0.02, 0.03}, std::pair{0.025, 0.025}, std::pair{0.0, 0.0}}) {
      const auto tch = TchShape::from_component_fwhm(0.05, 0.02);
      ASSERT_TRUE(tch);
      // The first call receives the finished shape and the second the component widths 0.05 and
      // 0.02 it was formed from, so both must arrive at the same nodes and normalization.
      const auto formed = FcjProfile::with_tch_shape(fast, 12.5, *tch, s, h);
      const auto widths = FcjProfile::new_with_accuracy(fast, 12.5, 0.05, 0.02, s, h);
      ASSERT_TRUE(formed && widths);
      // The loop below indexes both node lists with one counter, so a difference in length has to
      // end the test first.
      ASSERT_EQ(formed->nodes.size(), widths->nodes.size());
      for (std::size_t k = 0; k < widths->nodes.size(); ++k) {
        EXPECT_EQ(bits(formed->nodes[k].angle_deg), bits(widths->nodes[k].angle_deg));
        EXPECT_EQ(bits(formed->nodes[k].weight), bits(widths->nodes[k].weight));
        EXPECT_EQ(bits(formed->nodes[k].d_angle_d_larger_ratio), bits(widths->nodes[k].d_angle_d_larger_ratio));
      }
      EXPECT_EQ(bits(formed->normalization), bits(widths->normalization));
      EXPECT_EQ(bits(formed->minimum_angle_deg), bits(widths->minimum_angle_deg));
    }
  }
  const auto tch = *TchShape::from_component_fwhm(0.05, 0.02);
  // Each of the three calls breaks one rule: a position at the excluded end 180, a negative ratio,
  // and ratios far too large for a peak at 1°.
  EXPECT_EQ(FcjProfile::with_tch_shape(false, 180.0, tch, 0.01, 0.01).error(), FcjError::invalid_position());
  EXPECT_EQ(FcjProfile::with_tch_shape(false, 20.0, tch, -0.01, 0.01).error(), FcjError::invalid_axial_ratios());
  EXPECT_EQ(FcjProfile::with_tch_shape(false, 1.0, tch, 40.0, 40.0).error(),
            FcjError::axial_geometry_outside_domain());
}

// Windows against a count over every sample: evenly, randomly and
// geometrically spaced grids of every length up to 40 and of 1,000 samples,
// bounds on samples, beside them, between them, beyond the grid, inverted and
// NaN.
TEST(SampleWindows, AgreeWithACountOverEverySample) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> step(0.1, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::size_t> lengths(41);
  for (std::size_t i = 0; i <= 40; ++i) lengths[i] = i;
  lengths.push_back(1000);
  for (std::size_t kind = 0; kind < 3; ++kind) {
    for (const std::size_t length : lengths) {
      std::vector<double> values;
      double x = -3.0;
      double geometric = 0.001;
      for (std::size_t i = 0; i < length; ++i) {
        const double spacing = kind == 0 ? 0.25 : kind == 1 ? step(random) : (geometric *= 1.5);
        // The step is added before the sample is stored, so the first sample lies above −3 and the
        // bound −3.0 falls below the whole grid. For the third kind, the 1,000-sample grid leaves
        // the geometric rule and uses products of two random steps, from 0.01 to 1.
        values.push_back(x += (kind == 2 && length > 40) ? step(random) * step(random) : spacing);
      }
      const auto grid = *GridView::create(values);
      std::vector<double> bounds = {nan, -1e300, 1e300, -3.0, x + 1.0};
      // All pairs of bounds are tried, so the long grid takes only each 37th sample: 28 of them,
      // with 0 and 999 included, give 89 bounds and 7,921 pairs. Taking all samples would give
      // 3,005 bounds and about nine million pairs, each with a count over 1,000 samples.
      for (std::size_t i = 0; i < values.size(); i += length > 40 ? 37 : 1) {
        bounds.push_back(values[i]);
        bounds.push_back(std::nextafter(values[i], -1e300));
        bounds.push_back(std::nextafter(values[i], 1e300));
      }
      for (const double lower : bounds) {
        for (const double upper : bounds) {
          // A window is half open: start counts the samples below `lower`, end those not above
          // `upper`. On −2.75, −2.5, −2.25 with both bounds at −2.5 this gives [1, 2), one sample.
          // Comparisons with NaN are false, so a NaN bound counts no samples.
          std::size_t start = 0, end = 0;
          for (const double v : values) {
            start += v < lower ? 1 : 0;
            end += v <= upper ? 1 : 0;
          }
          const auto window = find_window(grid, lower, upper);
          ASSERT_EQ(window.start, start) << kind << " " << length << " " << lower << " " << upper;
          // Inverted bounds must give an empty window at start. On the same three samples, lower
          // −2.25 and upper −2.75 count 2 and 1, and the end is raised to 2.
          ASSERT_EQ(window.end, std::max(start, end)) << kind << " " << length << " " << lower << " " << upper;
        }
      }
    }
  }
}

// run_samples over any split of the grid into ranges, evaluated in any order,
// then take(), gives run()'s bits: values, local pairs and global rows, with
// FCJ and without, pair and provider rows, at every kernel width; ranges end
// anywhere (short groups inside windows, empty ranges, single samples).
TEST(ContributionAccumulator, RangesInAnyOrderGiveTheBitsOfRun) {
  const std::vector<double> grid_list = testing::grid_values(20.0, 41.0, 0.0131);
  const auto grid = *GridView::create(grid_list);
  std::vector<double> two_theta, intensities;
  // Nineteen peaks run from 20.4 to 40.02, and each fifth one has a negative intensity, which the
  // accumulation has to carry through like a positive one.
  for (std::size_t i = 0; i < 19; ++i) {
    two_theta.push_back(20.4 + 1.09 * static_cast<double>(i));
    intensities.push_back(i % 5 == 0 ? -4.0 : 7.0 + static_cast<double>(i % 3));
  }
  two_theta.push_back(40.99);  // a window that ends at the grid's last sample
  intensities.push_back(3.0);
  const std::size_t n = two_theta.size();
  OwnedCwContributionArrays arrays;
  arrays.gaussian_variance_deg2.assign(n, 0.0004);
  arrays.lorentzian_fwhm_deg.assign(n, 0.003);
  arrays.intensity_multiplier.assign(n, 1.1);
  arrays.d_gaussian_variance_d_position.assign(n, 1e-5);
  arrays.d_lorentzian_fwhm_d_position.assign(n, 0.0);
  arrays.d_intensity_multiplier_d_position.assign(n, -0.002);
  arrays.d_gaussian_variance_d_parameters.assign(n, 0.5);
  arrays.d_lorentzian_fwhm_d_parameters.assign(n, 0.25);
  arrays.d_intensity_multiplier_d_parameters.assign(n, 0.125);
  const auto owned = *OwnedCwContributions::create(n, 1, arrays);
  const std::vector<double> position_factor(n, 0.75);
  const std::vector<double> intensity_factor(n, -1.5);
  // One row has a factor for each reflection and the other has empty factors, so both forms pass
  // through the ranged evaluation.
  const std::vector<cw_contributions::PairRow> pairs = {{position_factor, intensity_factor}, {{}, {}}};
  const auto three = *ExecutionContext::create(3);
  std::mt19937_64 random(5);

  const KernelWidth original = kernel_width();
  for (const std::optional<AxialGeometry> axial : {std::optional<AxialGeometry>{AxialGeometry{0.02, 0.03}},
                                                   std::optional<AxialGeometry>{}}) {
    for (KernelWidth width : {KernelWidth::sse2, KernelWidth::avx2, KernelWidth::avx512}) {
      if (!use_kernel_width(width)) continue;
      for (const ExecutionContext& context : {ExecutionContext{}, three}) {
        // run() and take() are called on an rvalue and use the accumulator up, so the two
        // evaluations each start from a freshly prepared one.
        const auto prepare = [&] {
          auto accumulator = cw_contributions::ContributionAccumulator::prepare(
              grid, two_theta, intensities, 30.0, testing::kInstrument, owned.as_view(), axial, {}, true, context,
              pairs);
          EXPECT_TRUE(accumulator) << (accumulator ? "" : accumulator.error().message());
          return std::move(*accumulator);
        };
        auto whole = prepare();
        // The buffer is sized before the accumulator is moved into run().
        std::vector<double> whole_local(whole.local_count());
        const Accumulation reference = std::move(whole).run(whole_local);

        auto ranged = prepare();
        EXPECT_EQ(ranged.reflection_costs().size(), n);
        // Window starts and offsets must already be final after preparation, before a single
        // sample has been evaluated.
        EXPECT_TRUE(std::ranges::equal(ranged.window_starts(), reference.support_starts));
        EXPECT_TRUE(std::ranges::equal(ranged.window_offsets(), reference.support_offsets));
        // The repeated 1 guarantees an empty range and the neighbours 0 and 1 a single-sample
        // range. With the 12 random cuts there are 16 sorted bounds, hence 15 ranges that cover
        // the grid once without overlap.
        std::vector<std::size_t> bounds = {0, 1, 1, grid_list.size()};
        std::uniform_int_distribution<std::size_t> sample(0, grid_list.size());
        for (int k = 0; k < 12; ++k) bounds.push_back(sample(random));
        std::ranges::sort(bounds);
        // Filling with −1 instead of 0 exposes a local entry that no range has written.
        std::vector<double> local(ranged.local_count(), -1.0);
        // The ranges run from the last to the first: r starts at 15 and is lowered before use, so
        // the first call covers bounds 14 to 15 and the final one bounds 0 to 1.
        for (std::size_t r = bounds.size() - 1; r-- > 0;) ranged.run_samples(local, bounds[r], bounds[r + 1]);
        const Accumulation result = std::move(ranged).take();

        ASSERT_EQ(local.size(), whole_local.size());
        for (std::size_t j = 0; j < local.size(); ++j) ASSERT_EQ(bits(local[j]), bits(whole_local[j])) << j;
        ASSERT_EQ(result.values.size(), reference.values.size());
        for (std::size_t j = 0; j < result.values.size(); ++j) {
          ASSERT_EQ(bits(result.values[j]), bits(reference.values[j])) << j;
        }
        const auto& rows = result.global_jacobian->values;
        ASSERT_EQ(rows.size(), reference.global_jacobian->values.size());
        for (std::size_t j = 0; j < rows.size(); ++j) {
          ASSERT_EQ(bits(rows[j]), bits(reference.global_jacobian->values[j])) << j;
        }
        EXPECT_EQ(result.support_offsets, reference.support_offsets);
      }
    }
  }
  use_kernel_width(original);
}

}  // namespace
}  // namespace velkarinth::profiles
