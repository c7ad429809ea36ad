/*
 * Checks smooth_bruckner, which lowers samples to the mean of a window of half-width w over a
 * number of passes. The tests go from one pass worked by hand, through inputs that must come back
 * unchanged, to the slow erosion of a spike and the refused inputs. Results that can be exact are
 * compared with ==.
 */
#include "profiles/background.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velkarinth::profiles::background {
namespace {

TEST(SmoothBruckner, HandWorkedPass) {
  // w = 1, one pass: centres are buffer indices 1 … 4 (samples 0 … 3). The
  // running mean reaches 10/3 at sample 2, which is clipped to it; the mean
  // then uses the clipped value.
  const std::vector<double> y{0, 0, 10, 0, 0, 0, 0, 0};
  const auto smoothed = smooth_bruckner(y, 1, 1);
  ASSERT_TRUE(smoothed);
  EXPECT_EQ(*smoothed, (std::vector<double>{0, 0, 10.0 / 3.0, 0, 0, 0, 0, 0}));
}

TEST(SmoothBruckner, LeavesWhatItCannotOrNeedNotChange) {
  const std::vector<double> one{4.5};
  EXPECT_EQ(*smooth_bruckner(one, 3, 10), one);
  const std::vector<double> integers{3, 1, 4, 1, 5, 9, 2, 6};
  EXPECT_EQ(*smooth_bruckner(integers, 0, 5), integers);  // w = 0: the mean is each centre
  const std::vector<double> constant(50, 2.75);
  // The value 2.75 and its small multiples are exact in binary, so the means are too; w = 30 makes
  // the window wider than the 50 samples.
  for (std::size_t w : {0u, 1u, 4u, 30u}) EXPECT_EQ(*smooth_bruckner(constant, w, 7), constant) << w;
  const std::vector<double> short_pattern{1, 9, 1, 9, 1, 9, 1, 9};  // n = 2w + 2 with w = 3
  // The hand-worked case has 8 - 2 - 2 = 4 centres; here 8 - 6 - 2 = 0 remain, so no sample
  // changes.
  EXPECT_EQ(*smooth_bruckner(short_pattern, 3, 4), short_pattern);
  const std::vector<double> spike{0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*smooth_bruckner(spike, 2, 0), spike);  // zero passes
}

TEST(SmoothBruckner, ErodesANarrowSpike) {
  std::vector<double> y(60, 1.0);
  y[20] = 50.0;
  y[21] = 80.0;
  std::vector<double> previous = y;
  for (std::size_t passes = 1; passes <= 40; ++passes) {
    // Each round starts again from y with one more pass, so comparing with the previous round
    // shows that a further pass raises no sample.
    const auto smoothed = smooth_bruckner(y, 3, passes);
    ASSERT_TRUE(smoothed);
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_LE((*smoothed)[i], previous[i]) << passes << " " << i;
    previous = *smoothed;
  }
  EXPECT_LT(previous[21], 1.0 + 1e-6);
  EXPECT_LT(previous[20], 1.0 + 1e-6);
  EXPECT_EQ(previous[0], 1.0);
}

TEST(SmoothBruckner, Errors) {
  const std::vector<double> empty;
  for (std::size_t w : {0u, 5u}) {
    const auto result = smooth_bruckner(empty, w, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "background input must not be empty");
  }
  const std::vector<double> y{1.0, std::numeric_limits<double>::quiet_NaN()};
  auto result = smooth_bruckner(y, 1, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BackgroundError::non_finite_sample(1));
  EXPECT_EQ(result.error().message(), "background input sample 1 must be finite");
  const std::vector<double> fine{1.0, 2.0};
  // Two samples suffice, because the size itself is refused with an error.
  for (std::size_t w : {std::size_t{1} << 31, std::numeric_limits<std::size_t>::max()}) {
    result = smooth_bruckner(fine, w, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "background smoothing size overflow");
  }
  // Built directly, as the test does not provoke a failed allocation.
  EXPECT_EQ(BackgroundError::work_buffer_allocation().message(), "background smoothing work buffer allocation failed");
}

}  // namespace
}  // namespace velkarinth::profiles::background
