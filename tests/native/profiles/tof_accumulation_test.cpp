/*
 * Tests the accumulator that sums time-of-flight peak profiles onto a grid and fills two
 * derivative tables: local rows for each reflection inside its own window, and one global column
 * per instrument coefficient over the whole grid. Reference values come from calling the parameter
 * and profile classes directly, while derivatives are compared with central differences of
 * repeated runs. One helper wraps calls that should succeed and another those that should fail.
 * The remaining tests fix equal bits for different worker counts, the stop flag, the window ends,
 * empty input and the order of the error rules.
 */
#include "profiles/tof_accumulation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "profiles/tof_profile.hpp"
#include "profiles/tof_profile_parameters.hpp"

namespace velkarinth::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSupport = 6.0;
constexpr double kTailLog = 14.0;

// A bank near POWGEN's with every coefficient non-zero.
TofInstrument::Coefficients coefficients() {
  // The order is that of TOF_GLOBAL_PARAMETER_ORDER. The first four entries give the position as
  // 4.4 + 2000·d − 1.5·d² + 0.8/d.
  return {4.4, 2000.0, -1.5, 0.8, 0.9, 0.5, 0.02, 0.01, 2.0, 1.5, 4.0, 0.6, 1.6, 0.3, 0.2};
}

TofInstrument instrument_of(const TofInstrument::Coefficients& values) { return *TofInstrument::from_values(values); }

std::vector<double> uniform_grid(double from, double to, std::size_t n) {
  std::vector<double> out(n);
  // Both ends are included, so the step is (to − from)/(n − 1): 900 points from 2000 to 4200 lie
  // about 2.447 apart. n must be at least 2, because n = 1 divides zero by zero.
  for (std::size_t i = 0; i < n; ++i) out[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  return out;
}

Accumulation run(const std::vector<double>& grid, const std::vector<double>& d, const std::vector<double>& intensity,
                 const TofInstrument::Coefficients& values = coefficients()) {
  auto view = GridView::create(grid);
  EXPECT_TRUE(view);
  auto out = accumulate_tof_batch(*view, d, intensity, kSupport, kTailLog, instrument_of(values));
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return *out;
}

TofError failure(const std::vector<double>& grid, const std::vector<double>& d, const std::vector<double>& intensity,
                 double support = kSupport, double tail_log = kTailLog) {
  auto view = GridView::create(grid);
  EXPECT_TRUE(view);
  auto out = accumulate_tof_batch(*view, d, intensity, support, tail_log, instrument_of(coefficients()));
  EXPECT_FALSE(out);
  // An unexpected success has already been recorded by EXPECT_FALSE. The stand-by error only gives
  // the caller something to compare.
  return out ? TofError::length_mismatch() : out.error();
}

// Reflections 1 and 2 lie about 100 µs apart and their windows overlap, so the tests also cover
// samples that receive more than one contribution.
const std::vector<double> kDs = {1.1, 1.25, 1.3, 1.9};
// The negative intensity is deliberate input: intensities have to be finite, not positive.
const std::vector<double> kIntensities = {50.0, -8.0, 20.0, 35.0};

TEST(TofAccumulation, ValuesAndLocalRowsAreTheProfiles) {
  const auto grid = uniform_grid(2000.0, 4200.0, 900);
  const auto acc = run(grid, kDs, kIntensities);
  ASSERT_EQ(acc.values.size(), grid.size());
  ASSERT_EQ(acc.support_offsets.size(), kDs.size() + 1);
  EXPECT_EQ(acc.local_parameter_count, 2u);
  ASSERT_TRUE(acc.global_jacobian);
  EXPECT_EQ(acc.global_jacobian->parameter_count, 15u);
  EXPECT_EQ(acc.global_jacobian->values.size(), 15u * grid.size());

  std::vector<double> expected(grid.size(), 0.0);
  for (std::size_t j = 0; j < kDs.size(); ++j) {
    const auto p = *TofProfileParameters::from_instrument(instrument_of(coefficients()), kDs[j]);
    // The accumulator's result is rebuilt here one reflection at a time: parameters from the
    // instrument and d, then a profile from the two rates and two widths.
    const auto profile = *TofProfile::create(p.alpha_per_us, p.beta_per_us, p.gaussian_fwhm_us,
                                             p.lorentzian_fwhm_us, kTailLog);
    const std::size_t width = acc.support_offsets[j + 1] - acc.support_offsets[j];
    EXPECT_GT(width, 10u);
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t index = acc.support_starts[j] + i;
      const double value = profile.evaluate_with_radius(grid[index] - p.position_us, kSupport * p.tch.fwhm).value;
      // Local rows have two columns, the profile for unit intensity and the derivative by
      // d-spacing. The first must equal a direct evaluation exactly, provided the same radius of 6
      // total FWHMs is used.
      EXPECT_EQ(acc.local_jacobian[2 * (acc.support_offsets[j] + i)], value);
      expected[index] += kIntensities[j] * value;
    }
  }
  // The sums are compared with a tolerance, unlike the single profiles above, since rounding
  // depends on how the overlapping contributions are added.
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(acc.values[i], expected[i], 1e-12 * 50.0) << i;
  // The peak of reflection 0 sits at its position.
  const auto p0 = *TofProfileParameters::from_instrument(instrument_of(coefficients()), kDs[0]);
  // For d = 1.1 this is 4.4 + 2200 − 1.815 + 0.727 ≈ 2203.31 µs.
  EXPECT_NEAR(p0.position_us, 4.4 + 2000.0 * 1.1 - 1.5 * 1.21 + 0.8 / 1.1, 1e-12);
}

TEST(TofAccumulation, DSpacingColumnMatchesCentralDifferences) {
  const auto grid = uniform_grid(2000.0, 4200.0, 900);
  const auto acc = run(grid, kDs, kIntensities);
  for (std::size_t j = 0; j < kDs.size(); ++j) {
    const double h = 1e-6;
    // Only reflection j is moved, so the other reflections cancel in the difference and what
    // remains is its own column, intensity included.
    auto plus = kDs, minus = kDs;
    plus[j] += h;
    minus[j] -= h;
    const auto up = run(grid, plus, kIntensities), down = run(grid, minus, kIntensities);
    double peak = 0.0;
    for (const double v : acc.values) peak = std::max(peak, std::abs(v));
    for (std::size_t i = 0; i < acc.support_offsets[j + 1] - acc.support_offsets[j]; ++i) {
      const std::size_t index = acc.support_starts[j] + i;
      const double fd = (up.values[index] - down.values[index]) / (2 * h);
      const double analytic = acc.local_jacobian[2 * (acc.support_offsets[j] + i) + 1];
      // The factor 2000 is difC, which turns a slope per µs into a slope per unit of d. Together
      // with the 50 the tolerance comes to 4e-4 of the largest value.
      EXPECT_NEAR(analytic, fd, 1e-5 * peak * 2000.0 / 50.0) << "reflection " << j << " sample " << index;
    }
  }
}

TEST(TofAccumulation, GlobalRowsMatchCentralDifferences) {
  const auto grid = uniform_grid(2000.0, 4200.0, 700);
  const auto base = coefficients();
  const auto acc = run(grid, kDs, kIntensities, base);
  const std::size_t n = grid.size();
  for (std::size_t c = 0; c < kTofCoefficientCount; ++c) {
    // The step grows with large coefficients and stays at 1e-6 for small ones: difC = 2000 moves
    // by 0.002, while 0.01 moves by 1e-6.
    const double h = 1e-6 * std::max(1.0, std::abs(base[c]));
    auto plus = base, minus = base;
    plus[c] += h;
    minus[c] -= h;
    const auto up = run(grid, kDs, kIntensities, plus), down = run(grid, kDs, kIntensities, minus);
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double fd = (up.values[i] - down.values[i]) / (2 * h);
      // Global values are stored column after column, so coefficient c fills the entries c·n to
      // c·n + n − 1.
      worst = std::max(worst, std::abs(acc.global_jacobian->values[c * n + i] - fd));
      scale = std::max(scale, std::abs(fd));
    }
    // The worst error is held against the largest entry of the column. A sample-by-sample relative
    // test would break down where a derivative crosses zero.
    EXPECT_LT(worst, 1e-5 * scale + 1e-9) << TOF_GLOBAL_PARAMETER_ORDER[c];
  }
}

// Comparing bytes is stricter than ==, since it tells 0.0 from −0.0.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(TofAccumulation, IdenticalBitsForEveryWorkerCount) {
  const auto grid = uniform_grid(1500.0, 6000.0, 3000);
  std::vector<double> d, intensity;
  for (int k = 0; k < 40; ++k) {
    // The d-spacings run from 0.8 to 2.75, which puts the peaks between about 1604 and 5494 µs,
    // inside the grid.
    d.push_back(0.8 + 0.05 * k);
    intensity.push_back(10.0 + std::sin(k));
  }
  const auto view = *GridView::create(grid);
  const auto instrument = instrument_of(coefficients());
  const auto serial = *accumulate_tof_batch(view, d, intensity, kSupport, kTailLog, instrument);
  // Floating-point addition is not associative, so equal bits require the contributions to be
  // added in an order that does not depend on how the reflections are shared out.
  for (const std::size_t workers : {2u, 8u}) {
    const auto context = *execution::ExecutionContext::create(workers);
    const auto parallel =
        *accumulate_tof_batch_with_context(view, d, intensity, kSupport, kTailLog, instrument, context);
    EXPECT_TRUE(same_bits(serial.values, parallel.values)) << workers;
    EXPECT_TRUE(same_bits(serial.local_jacobian, parallel.local_jacobian)) << workers;
    EXPECT_TRUE(same_bits(serial.global_jacobian->values, parallel.global_jacobian->values)) << workers;
    EXPECT_EQ(serial.support_starts, parallel.support_starts);
    EXPECT_EQ(serial.support_offsets, parallel.support_offsets);
  }
}

// The context's stop flag is read before each reflection, on the calling
// thread and on pool workers alike: clear, it changes no bit; set, the
// accumulation ends as interrupted, for few reflections (evaluated on the
// calling thread) and for many (shared by the workers).
TEST(TofAccumulation, TheContextsStopFlagStopsItOnEveryWorkerCount) {
  const auto grid = uniform_grid(1500.0, 6000.0, 1500);
  std::vector<double> many_d, many_intensity;
  for (int k = 0; k < 40; ++k) {
    many_d.push_back(0.8 + 0.05 * k);
    many_intensity.push_back(10.0 + std::sin(k));
  }
  struct Case {
    const char* name;
    const std::vector<double>& d;
    const std::vector<double>& intensity;
  };
  const Case cases[] = {{"few reflections", kDs, kIntensities}, {"many reflections", many_d, many_intensity}};
  const auto view = *GridView::create(grid);
  const auto instrument = instrument_of(coefficients());
  for (const Case& c : cases) {
    const auto plain = *accumulate_tof_batch(view, c.d, c.intensity, kSupport, kTailLog, instrument);
    for (const std::size_t workers : {1u, 2u, 8u}) {
      // The test and the context share this flag, so storing true later reaches the context. Each
      // pass needs a new one: a flag left set by the previous pass would interrupt the run that
      // expects it clear.
      auto flag = std::make_shared<std::atomic<bool>>(false);
      const auto context = execution::ExecutionContext::create(workers)->with_stop_flag(flag);
      const auto what = std::string(c.name) + ", " + std::to_string(workers) + " workers";
      const auto clear = accumulate_tof_batch_with_context(view, c.d, c.intensity, kSupport, kTailLog, instrument,
                                                           context);
      ASSERT_TRUE(clear) << what;
      EXPECT_TRUE(same_bits(clear->values, plain.values)) << what;
      EXPECT_TRUE(same_bits(clear->local_jacobian, plain.local_jacobian)) << what;
      EXPECT_TRUE(same_bits(clear->global_jacobian->values, plain.global_jacobian->values)) << what;
      flag->store(true);  // as another thread's request would
      const auto stopped = accumulate_tof_batch_with_context(view, c.d, c.intensity, kSupport, kTailLog, instrument,
                                                             context);
      ASSERT_FALSE(stopped) << what;
      EXPECT_EQ(stopped.error().kind(), TofError::Kind::Interrupted) << what;
      EXPECT_EQ(stopped.error().message(), "TOF accumulation interrupted") << what;
    }
  }
}

TEST(TofAccumulation, WindowIncludesBothEnds) {
  const double d = 1.5;
  const auto p = *TofProfileParameters::from_instrument(instrument_of(coefficients()), d);
  // Below the peak the window is widened by tail_log/α and above it by tail_log/β. At that
  // distance an exponential with that rate has fallen to e^(−14) ≈ 8.3e-7.
  const double lo = p.position_us - kSupport * p.tch.fwhm - kTailLog / p.alpha_per_us;
  const double hi = p.position_us + kSupport * p.tch.fwhm + kTailLog / p.beta_per_us;
  // The outer samples miss the window by a single representable step. Indices 1 to 3 are therefore
  // inside, which gives start 1 and offsets 0 and 3. The bounds are so tight that even a reordered
  // sum in the accumulator could change the result.
  const std::vector<double> grid = {std::nextafter(lo, 0.0), lo, p.position_us, hi, std::nextafter(hi, kInf)};
  const auto acc = run(grid, {d}, {1.0});
  EXPECT_EQ(acc.support_starts, std::vector<std::size_t>{1});
  EXPECT_EQ(acc.support_offsets, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(acc.values[0], 0.0);
  EXPECT_EQ(acc.values[4], 0.0);
  EXPECT_GT(acc.values[2], 0.0);
}

TEST(TofAccumulation, EmptyInputs) {
  const auto grid = uniform_grid(2000.0, 4000.0, 50);
  // No reflections: tail_log is never looked at.
  const auto view = *GridView::create(grid);
  const auto none = accumulate_tof_batch(view, {}, {}, kSupport, kNaN, instrument_of(coefficients()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->values, std::vector<double>(50, 0.0));
  EXPECT_EQ(none->support_offsets, std::vector<std::size_t>{0});
  EXPECT_TRUE(none->local_jacobian.empty());
  EXPECT_EQ(none->global_jacobian->values, std::vector<double>(15 * 50, 0.0));
  // An empty grid gives every reflection an empty window.
  const auto empty = run({}, kDs, kIntensities);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_TRUE(empty.local_jacobian.empty());
  // Four reflections need five offsets, and all are zero because no window holds a sample.
  EXPECT_EQ(empty.support_offsets, std::vector<std::size_t>(5, 0));
  EXPECT_TRUE(empty.global_jacobian->values.empty());
  EXPECT_EQ(empty.sample_count, 0u);
  // Peaks beyond either end of the grid contribute nothing.
  const auto outside = run(grid, {0.3, 4.0}, {1.0, 1.0});
  EXPECT_EQ(outside.support_starts, (std::vector<std::size_t>{0, 50}));
  EXPECT_EQ(outside.support_offsets, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(outside.values, std::vector<double>(50, 0.0));
}

TEST(TofAccumulation, ZeroIntensityKeepsTheProfileColumn) {
  const auto grid = uniform_grid(2000.0, 4200.0, 300);
  const auto acc = run(grid, {1.5}, {0.0});
  for (const double v : acc.values) EXPECT_EQ(v, 0.0);
  for (const double g : acc.global_jacobian->values) EXPECT_EQ(g, 0.0);
  double column0 = 0.0;
  // There is one reflection, so support_offsets[1] is the total number of rows. Column 0 does not
  // contain the intensity and stays non-zero, while everything scaled by the intensity vanishes.
  for (std::size_t r = 0; r < acc.support_offsets[1]; ++r) column0 += acc.local_jacobian[2 * r];
  EXPECT_GT(column0, 0.0);
}

TEST(TofAccumulation, FailuresInOrder) {
  const auto grid = uniform_grid(2000.0, 4000.0, 50);
  // The NaN support would fail too, so this fixes the length check as the first one.
  EXPECT_EQ(failure(grid, {1.0, 1.2}, {1.0}, kNaN).message(), "TOF reflection arrays must have equal length");
  // tail_log is NaN in each of these calls, yet the support is reported, which places the support
  // check before it.
  for (const double support : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(failure(grid, {1.0}, {1.0}, support, kNaN).message(), "support_fwhm must be positive and finite");
  }
  // The intensity of reflection 3 is reported before the d-spacing of 5.
  EXPECT_EQ(failure(grid, {1, 1, 1, 1, 1, -1}, {1, 1, 1, kNaN, 1, 1}).message(), "reflection 3 intensity must be finite");
  EXPECT_EQ(failure(grid, {1, 1, 0.0}, {1, 1, 1}).message(), "d-spacing must be positive and finite");
  // The quadrature is built after the first reflection's own rules.
  EXPECT_EQ(failure(grid, {1.0}, {kInf}, kSupport, -1.0).message(), "reflection 0 intensity must be finite");
  // With a valid reflection the same tail_log of −1 now surfaces.
  EXPECT_EQ(failure(grid, {1.0}, {1.0}, kSupport, -1.0).message(), "tail_log must be positive and finite");
  // 1e9 is positive and finite, so it passes the range rule and is turned down only when the
  // quadrature is normalized.
  EXPECT_EQ(failure(grid, {1.0}, {1.0}, kSupport, 1e9).message(), "TOF quadrature normalization is invalid");
  EXPECT_EQ(failure(grid, {0.0}, {1.0}, kSupport, -1.0).message(), "d-spacing must be positive and finite");
}

}  // namespace
}  // namespace velkarinth::profiles
