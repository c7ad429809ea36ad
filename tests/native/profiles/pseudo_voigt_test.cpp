/*
 * Checks the pseudo-Voigt profile from input validation to accumulated results. Grids and peak
 * batches pass through validating create functions, and accumulation then finds a sample window
 * for each peak, adds its contribution and stores local derivative rows. The tests compare those
 * results with closed formulas, with a separate recomputation that must match exactly, and with
 * finite differences. The remaining tests cover empty input, rejected parameters and allocation
 * sizes too large to serve.
 */
#include "profiles/pseudo_voigt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "profiles/accuracy.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/grid.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each point is computed from its index, so rounding does not build up along the grid as it would
// with repeated addition.
std::vector<double> linear_grid(double first, double step, std::size_t count) {
  std::vector<double> grid(count);
  for (std::size_t i = 0; i < count; ++i) grid[i] = first + step * static_cast<double>(i);
  return grid;
}

TEST(GridView, ValidatesInIndexOrder) {
  struct Case {
    std::vector<double> values;
    ProfileError error;
    const char* message;
  };
  // The reported index is that of the later value of a bad pair: 0, 2, 1 fails at index 2. Where a
  // value breaks both rules, as -infinity after 0 does, the non-finite error wins.
  const Case cases[] = {
      {{1.0, 1.0}, ProfileError::non_increasing_grid(1), "grid must be strictly increasing (violation at index 1)"},
      {{kNaN, 1.0}, ProfileError::non_finite_grid(0), "grid value at index 0 is not finite"},
      {{0.0, kNaN}, ProfileError::non_finite_grid(1), "grid value at index 1 is not finite"},
      {{0.0, 2.0, 1.0}, ProfileError::non_increasing_grid(2), ""},
      {{0.0, -kInf}, ProfileError::non_finite_grid(1), ""},
  };
  for (const auto& c : cases) {
    const auto grid = GridView::create(c.values);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error(), c.error);
    if (*c.message) { EXPECT_EQ(grid.error().message(), c.message); }
  }
  EXPECT_TRUE(GridView::create(std::vector<double>{}));
  // Any positive gap will do, even 1e-300; there is no minimum spacing.
  EXPECT_TRUE(GridView::create(std::vector<double>{-1.0, 0.0, 1e-300}));
}

TEST(GridView, WindowBoundsAreInclusive) {
  const auto values = linear_grid(0.0, 1.0, 11);
  const auto grid = *GridView::create(values);
  // Coordinates are inclusive but the index range is half-open: samples 3 to 7 give start 3 and
  // end 8, a size of 5.
  auto window = find_window(grid, 3.0, 7.0);
  EXPECT_EQ(window.start, 3u);
  EXPECT_EQ(window.end, 8u);
  window = find_window(grid, 3.5, 6.5);
  EXPECT_EQ(window.start, 4u);
  EXPECT_EQ(window.end, 7u);
  // An empty window still has a defined start: 0 when it lies below the grid, the sample count
  // when it lies above. Accumulation reports the same starts for peaks outside the grid.
  window = find_window(grid, -20.0, -10.0);
  EXPECT_EQ(window.start, 0u);
  EXPECT_EQ(window.size(), 0u);
  window = find_window(grid, 20.0, 30.0);
  EXPECT_EQ(window.start, 11u);
  EXPECT_EQ(window.size(), 0u);
  // A window of zero width still takes a sample lying exactly on it.
  const std::vector<double> one{2.0};
  window = find_window(*GridView::create(one), 2.0, 2.0);
  EXPECT_EQ(window.start, 0u);
  EXPECT_EQ(window.end, 1u);
  window = find_window(*GridView::create(std::vector<double>{}), -1.0, 1.0);
  EXPECT_EQ(window.start, 0u);
  EXPECT_EQ(window.end, 0u);
}

TEST(PeakBatchView, ReportsTheFirstFailingRule) {
  const std::vector<double> three{1.0, 2.0, 3.0};
  const std::vector<double> two{0.5, 0.5};
  auto batch = PeakBatchView::create(three, three, three, two);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), ProfileError::peak_length_mismatch());
  EXPECT_EQ(batch.error().message(), "positions, intensities, fwhms, and etas must have equal length");

  struct Case {
    double intensity, fwhm, eta;
    ProfileError error;
    const char* message;
  };
  // Peak 0 is valid throughout, so the index in the error must be 1. The third row has both a
  // negative width and a NaN eta, and the non-finite error must come first.
  const Case cases[] = {
      {kNaN, 1.0, 0.5, ProfileError::non_finite_peak(1), "peak 1 contains a non-finite parameter"},
      {1.0, 0.0, 0.5, ProfileError::non_positive_fwhm(1), "peak 1 has a non-positive FWHM"},
      {1.0, -1.0, kNaN, ProfileError::non_finite_peak(1), ""},
      {1.0, 1.0, 1.0000001, ProfileError::eta_out_of_range(1), "peak 1 has eta outside [0, 1]"},
      {1.0, 1.0, -0.1, ProfileError::eta_out_of_range(1), ""},
  };
  for (const auto& c : cases) {
    const std::vector<double> positions{1.0, 2.0}, intensities{1.0, c.intensity}, fwhms{1.0, c.fwhm},
        etas{0.5, c.eta};
    batch = PeakBatchView::create(positions, intensities, fwhms, etas);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), c.error);
    if (*c.message) { EXPECT_EQ(batch.error().message(), c.message); }
  }
  // Negative intensities are allowed, and eta may equal either end of [0, 1].
  const std::vector<double> positions{1.0, 2.0}, intensities{-3.0, 1.0}, fwhms{1.0, 2.0}, etas{0.0, 1.0};
  EXPECT_TRUE(PeakBatchView::create(positions, intensities, fwhms, etas));
}

TEST(PseudoVoigt, HalfMaximumAtHalfWidthForPureShapes) {
  // eta 0 is the pure Gaussian and 1 the pure Lorentzian. The evaluator takes the reciprocal of
  // the width, hence 1.0 / fwhm.
  for (double eta : {0.0, 1.0}) {
    const double fwhm = 0.37;
    const double peak = evaluate_pseudo_voigt_value(0.0, 1.0 / fwhm, eta);
    EXPECT_NEAR(evaluate_pseudo_voigt_value(fwhm / 2, 1.0 / fwhm, eta), peak / 2, 1e-14 * peak);
    EXPECT_NEAR(evaluate_pseudo_voigt_value(-fwhm / 2, 1.0 / fwhm, eta), peak / 2, 1e-14 * peak);
  }
  // Peak heights of the unit-area parts: 2·√(ln 2/π)/Γ and 2/(π·Γ).
  EXPECT_NEAR(evaluate_pseudo_voigt_value(0.0, 2.0, 0.0), 2.0 * 2.0 * std::sqrt(std::log(2.0) / std::numbers::pi),
              1e-14);
  // A reciprocal width of 2 means Γ = 0.5, so the Lorentzian peak is 4/π, about 1.273.
  EXPECT_NEAR(evaluate_pseudo_voigt_value(0.0, 2.0, 1.0), 2.0 * 2.0 / std::numbers::pi, 1e-14);
}

// On a fine grid the accumulated area equals the analytic area within the
// window: (1 − η)·erf(2√(ln 2)·h/Γ) + η·(2/π)·atan(2h/Γ).
TEST(PseudoVoigt, UnitAreaOnAFineGrid) {
  const double step = 0.001;
  // The grid spans -60 to 60. The window reaches 50 widths of 0.8, or 40, to either side of 0.123
  // and so stays inside; a window cut off by the grid would not match the formula.
  const auto values = linear_grid(-60.0, step, 120001);
  const auto grid = *GridView::create(values);
  for (double eta : {0.0, 0.4, 1.0}) {
    const std::vector<double> positions{0.123}, intensities{1.0}, fwhms{0.8}, etas{eta};
    const auto peaks = *PeakBatchView::create(positions, intensities, fwhms, etas);
    const double support = 50.0;
    const auto values_only = accumulate_values_batch(grid, peaks, support);
    ASSERT_TRUE(values_only);
    double area = 0.0;
    for (double v : *values_only) area += v * step;
    // The ratio is 100, where the Lorentzian part has only about 0.9936 of its area inside the
    // window. That is why the sum is compared with the windowed area and not with 1.
    const double ratio = 2.0 * support;  // 2h/Γ
    const double expected = (1.0 - eta) * std::erf(std::sqrt(std::log(2.0)) * ratio) +
                            eta * 2.0 / std::numbers::pi * std::atan(ratio);
    EXPECT_NEAR(area, expected, 1e-9) << "eta " << eta;
  }
}

TEST(PseudoVoigt, AccumulationLayoutAndBitIdenticalValuesPath) {
  // Multiples of 0.5 are exact in binary, so the samples at 4 and 6 really equal the window bounds
  // of peak 1.
  const auto values = linear_grid(0.0, 0.5, 41);  // 0 … 20
  const auto grid = *GridView::create(values);
  // Peak 1 window [4, 6] hits samples exactly at both bounds; peak 2 lies below
  // the grid, peak 3 above it, peak 0 overlaps peak 1.
  const std::vector<double> positions{4.7, 5.0, -30.0, 40.0}, intensities{2.0, -1.5, 1.0, 1.0},
      fwhms{1.3, 0.5, 1.0, 1.0}, etas{0.2, 0.7, 0.5, 0.5};
  const auto peaks = *PeakBatchView::create(positions, intensities, fwhms, etas);
  const auto result = accumulate_batch(grid, peaks, 2.0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sample_count, 41u);
  EXPECT_EQ(result->local_parameter_count, 4u);
  EXPECT_FALSE(result->global_jacobian);
  // Peak 0: [4.7 − 2.6, 4.7 + 2.6] = [2.1, 7.3] → samples 2.5 … 7.0 (indices 5 … 14).
  // Peak 1: [4, 6] → indices 8 … 12.
  EXPECT_EQ(result->support_starts, (std::vector<std::size_t>{5, 8, 0, 41}));
  // Running totals of the window sizes: 10 samples for peak 0, 5 more for peak 1, and none for the
  // two peaks outside the grid. There is one entry more than there are peaks.
  EXPECT_EQ(result->support_offsets, (std::vector<std::size_t>{0, 10, 15, 15, 15}));
  // Rows are stored only for the 15 samples inside windows, four numbers each.
  ASSERT_EQ(result->local_jacobian.size(), 15u * 4u);

  // Values, peak by peak in batch order, recomputed independently.
  std::vector<double> expected(41, 0.0);
  // Peaks 2 and 3 have empty windows and add nothing, so two peaks suffice.
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t j = 0; j < result->support_offsets[k + 1] - result->support_offsets[k]; ++j) {
      const std::size_t sample = result->support_starts[k] + j;
      const double p = evaluate_pseudo_voigt(values[sample] - positions[k], 1.0 / fwhms[k], etas[k]).value;
      // Both peaks reach samples 8 to 12. Floating-point sums depend on order, so exact equality
      // below needs the same batch order here.
      expected[sample] += intensities[k] * p;
      // Column 0 holds the profile without its intensity, which is also the derivative with
      // respect to intensity.
      EXPECT_EQ(result->local_jacobian[(result->support_offsets[k] + j) * 4], p);
    }
  }
  EXPECT_EQ(result->values, expected);
  const auto values_only = accumulate_values_batch(grid, peaks, 2.0);
  ASSERT_TRUE(values_only);
  // The path without derivatives must give exactly equal values, not merely close ones, so a
  // change to the arithmetic of one path has to be made in the other.
  EXPECT_EQ(*values_only, result->values);
}

// Local rows against central differences of the accumulated values.
TEST(PseudoVoigt, DerivativesMatchCentralDifferences) {
  // The grid runs from 8 to 12, while a support of 100 widths reaches about 90 to each side. Each
  // shifted peak therefore still covers all 81 samples, row i belongs to sample i, and no sample
  // enters or leaves the window between the two evaluations.
  const auto values = linear_grid(8.0, 0.05, 81);
  const auto grid = *GridView::create(values);
  const double intensity = 3.0;
  const double base[3] = {10.02, 0.9, 0.35};  // position, fwhm, eta
  auto accumulate_with = [&](const double (&p)[3]) {
    const std::vector<double> positions{p[0]}, intensities{intensity}, fwhms{p[1]}, etas{p[2]};
    return *accumulate_batch(grid, *PeakBatchView::create(positions, intensities, fwhms, etas), 100.0);
  };
  const auto result = accumulate_with(base);
  ASSERT_EQ(result.support_starts[0], 0u);
  ASSERT_EQ(result.support_offsets[1], 81u);
  for (int parameter = 0; parameter < 3; ++parameter) {
    const double h = 1e-6;
    // Only one parameter moves at a time, and the base values are far enough from their limits
    // that both shifted peaks stay valid.
    double plus[3] = {base[0], base[1], base[2]}, minus[3] = {base[0], base[1], base[2]};
    plus[parameter] += h;
    minus[parameter] -= h;
    const auto up = accumulate_with(plus);
    const auto down = accumulate_with(minus);
    for (std::size_t i = 0; i < 81; ++i) {
      const double numeric = (up.values[i] - down.values[i]) / (2 * h);
      // Columns 1 to 3 follow the order position, fwhm, eta; for eta at sample 10 the index is 40
      // + 1 + 2 = 43. The differences come from accumulated values, so these columns include the
      // intensity. The tolerance is absolute for small derivatives and relative for large ones.
      EXPECT_NEAR(result.local_jacobian[i * 4 + 1 + parameter], numeric, 1e-7 * (1 + std::abs(numeric)))
          << "parameter " << parameter << " sample " << i;
    }
  }
  // With a single peak nothing else is added to a sample, so the product must match exactly.
  for (std::size_t i = 0; i < 81; ++i) EXPECT_EQ(result.values[i], intensity * result.local_jacobian[i * 4]);
}

TEST(PseudoVoigt, EmptyGridsBatchesAndInvalidSupport) {
  const std::vector<double> positions{1.0, 2.0}, intensities{1.0, 1.0}, fwhms{1.0, 1.0}, etas{0.5, 0.5};
  const auto peaks = *PeakBatchView::create(positions, intensities, fwhms, etas);
  const auto empty_grid = *GridView::create(std::vector<double>{});
  const auto on_empty = accumulate_batch(empty_grid, peaks, 3.0);
  ASSERT_TRUE(on_empty);
  // The layout keeps its shape on an empty grid: one start for each peak and one offset more, all
  // zero.
  EXPECT_EQ(on_empty->support_offsets, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(on_empty->support_starts, (std::vector<std::size_t>{0, 0}));
  EXPECT_TRUE(on_empty->values.empty());
  EXPECT_TRUE(on_empty->local_jacobian.empty());
  EXPECT_EQ(on_empty->sample_count, 0u);

  const std::vector<double> none;
  const auto no_peaks = *PeakBatchView::create(none, none, none, none);
  const auto grid_values = linear_grid(0.0, 1.0, 5);
  const auto grid = *GridView::create(grid_values);
  const auto without_peaks = accumulate_batch(grid, no_peaks, 3.0);
  ASSERT_TRUE(without_peaks);
  EXPECT_TRUE(without_peaks->support_starts.empty());
  // Without peaks the leading zero remains, so the last offset can still be read as the total row
  // count.
  EXPECT_EQ(without_peaks->support_offsets, (std::vector<std::size_t>{0}));
  EXPECT_EQ(without_peaks->values, std::vector<double>(5, 0.0));

  // NaN needs its own case because a test such as support <= 0 is false for it. Both accumulation
  // functions must refuse the same values.
  for (double support : {0.0, -1.0, kNaN, kInf}) {
    const auto full = accumulate_batch(grid, peaks, support);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), ProfileError::invalid_support());
    EXPECT_EQ(full.error().message(), "support_fwhm must be positive and finite");
    const auto values_only = accumulate_values_batch(grid, peaks, support);
    ASSERT_FALSE(values_only);
    EXPECT_EQ(values_only.error(), ProfileError::invalid_support());
  }
}

TEST(ProfileAccuracy, ValidatesTheTailAreaTolerance) {
  EXPECT_TRUE(ProfileAccuracy{}.validate());
  // Both ends of the range are accepted.
  for (double valid : {1e-8, 0.1, 1e-3}) EXPECT_TRUE((ProfileAccuracy{false, valid}.validate())) << valid;
  // nextafter gives the closest double outside each end, so even the smallest excess must be
  // refused.
  for (double invalid : {std::nextafter(0.1, 1.0), std::nextafter(1e-8, 0.0), 0.0, -0.01, kNaN, kInf}) {
    const auto result = ProfileAccuracy{true, invalid}.validate();
    ASSERT_FALSE(result) << invalid;
    EXPECT_EQ(result.error().kind(), ProfileError::Kind::InvalidTailAreaTolerance);
    EXPECT_EQ(result.error().message(), "tail_area_tolerance must be finite and within [1e-8, 0.1]");
  }
}

TEST(Accumulation, SizingFailuresAreErrors) {
  // 2^60 doubles take 2^63 bytes, one more than the largest signed 64-bit size.
  const auto huge = zeroed_f64_vec(std::size_t{1} << 60);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), ProfileError::jacobian_too_large());
  EXPECT_EQ(huge.error().message(), "requested Jacobian is too large");
  for (const auto make : {zeroed_local_list, unset_local_list}) {
    const auto local = make(std::size_t{1} << 60);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), ProfileError::jacobian_too_large());
#if !defined(__SANITIZE_ADDRESS__)
    // 2^59 elements, or 2^62 bytes, pass the length limit, so the failure has to come from the
    // allocation itself. Address sanitizer by default aborts on such a request, so the check is
    // left out there.
    EXPECT_FALSE(make(std::size_t{1} << 59));
#endif
    EXPECT_EQ(make(5).value().size(), 5u);
  }
  EXPECT_EQ(zeroed_local_list(3).value(), LocalList(3, 0.0));
  // Here the product itself overflows std::size_t, and this must be reported instead of a wrapped
  // count.
  EXPECT_FALSE(checked_element_count(std::numeric_limits<std::size_t>::max() / 2, 4));
  // 2^58 rows of 4 make exactly 2^60, the smallest such count that is refused. One row fewer gives
  // 2^60 - 4, which the next line expects to pass.
  EXPECT_FALSE(checked_element_count(std::size_t{1} << 58, 4));
  EXPECT_EQ(checked_element_count((std::size_t{1} << 58) - 1, 4).value(), (std::size_t{1} << 60) - 4);
#if !defined(__SANITIZE_ADDRESS__)
  // A length below the limit that no allocator can satisfy (2^62 bytes).
  EXPECT_FALSE(zeroed_f64_vec(std::size_t{1} << 59));
#endif
  EXPECT_EQ(zeroed_f64_vec(3).value(), std::vector<double>(3, 0.0));
  EXPECT_EQ(ProfileError::support_outside_grid().message(), "support block lies outside the requested sample grid");
}

}  // namespace
}  // namespace velkarinth::profiles
