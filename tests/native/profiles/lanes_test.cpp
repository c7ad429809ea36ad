/*
 * Checks the vector helpers and the functions that split a sample grid into ranges of work. The
 * exponential is first compared with std::exp in a single lane, and that single-lane result then
 * serves as the reference for widths 2, 4 and 8. Comparisons, mask reduction and interleaved
 * access are checked against plain scalar expressions. The range tests rebuild the work of each
 * range sample by sample and check the order in which ranges are claimed.
 */
#include "profiles/lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "profiles/sample_chunks.hpp"

namespace velkarinth::profiles {
namespace {

using lanes::Lanes;

double exp_one(double y) { return lanes::exp_nonpositive<1>(lanes::splat<1>(y))[0]; }

// Unlike ==, this tells 0.0 from -0.0 and lets a NaN match a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(LaneExponential, WithinOneUnitInTheLastPlaceOfTheLibrary) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> wide(-760.0, 0.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    // Half over the whole range, half at small magnitudes down to 2^−60.
    const double y = i % 2 == 0 ? wide(random) : -std::ldexp(unit(random), -(i % 61));
    const double mine = exp_one(y);
    const double reference = std::exp(y);
    // The allowed error is the gap to the next double above the reference. Among subnormals and at
    // zero that gap is constant, namely denorm_min.
    const double unit_in_last_place =
        reference >= std::numeric_limits<double>::min()
            ? std::nextafter(reference, std::numeric_limits<double>::infinity()) - reference
            : std::numeric_limits<double>::denorm_min();
    ASSERT_LE(std::abs(mine - reference), unit_in_last_place) << y;
  }
  EXPECT_EQ(exp_one(0.0), 1.0);
  EXPECT_EQ(exp_one(-0.0), 1.0);
  EXPECT_EQ(exp_one(-1e-300), 1.0);
  // exp(-745) is about 2.8e-324, more than half of the smallest subnormal 4.9e-324, so it rounds
  // up to it. exp(-746) is about 1.0e-324 and rounds to zero, which is why the next loop starts
  // there.
  EXPECT_EQ(exp_one(-745.0), std::numeric_limits<double>::denorm_min());
  for (double y : {-746.0, -750.0, -1e5, -1e300, -std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(same_bits(exp_one(y), 0.0)) << y;
  }
}

// The same arguments in lanes of every width give the same bits, lane by lane.
TEST(LaneExponential, EveryWidthGivesTheSameBits) {
  std::vector<double> arguments;
  // Runs from 0 down to about -1515, so the arguments cross the point near -745 where results
  // underflow.
  for (int i = 0; i < 4096; ++i) arguments.push_back(-0.37 * i + 1e-3 * std::sin(i));
  // This is element 4097, so seven -0.0 follow to reach 4104, a multiple of 8. Without the padding
  // the last load of eight would read past the end.
  arguments.push_back(-std::numeric_limits<double>::infinity());
  while (arguments.size() % 8 != 0) arguments.push_back(-0.0);
  for (std::size_t k = 0; k < arguments.size(); k += 8) {
    const auto eight = lanes::exp_nonpositive<8>(lanes::load<8>(arguments.data() + k));
    for (std::size_t l = 0; l < 8; ++l) {
      const double y = arguments[k + l];
      // Clearing the low bits of l finds the start of the group that holds it. For l = 5 the pair
      // and the four both start at k + 4, and the value sits in lane 1 of each.
      const auto two = lanes::exp_nonpositive<2>(lanes::load<2>(arguments.data() + k + (l & ~std::size_t{1})));
      const auto four = lanes::exp_nonpositive<4>(lanes::load<4>(arguments.data() + k + (l & ~std::size_t{3})));
      ASSERT_TRUE(same_bits(eight[l], exp_one(y))) << y;
      ASSERT_TRUE(same_bits(four[l % 4], exp_one(y))) << y;
      ASSERT_TRUE(same_bits(two[l % 2], exp_one(y))) << y;
    }
  }
}

// Comparisons split into fours above four lanes, the reduction of a mask and
// the interleaved store and load agree with their lane-by-lane meaning at
// every width.
template <std::size_t N>
void check_lane_helpers(const std::vector<double>& values) {
  // The window advances by one value, not by N, so a value is seen in different lanes. Adding N on
  // the left avoids an unsigned wrap when fewer than N values exist.
  for (std::size_t k = 0; k + N <= values.size(); ++k) {
    const auto v = lanes::load<N>(values.data() + k);
    const auto below = lanes::compare<N, lanes::Compare::less>(v, 0.5);
    const auto at_most = lanes::compare<N, lanes::Compare::at_most>(v, 0.5);
    const auto at_least = lanes::compare<N, lanes::Compare::at_least>(v, 0.5);
    bool every = true;
    for (std::size_t l = 0; l < N; ++l) {
      // A true lane is -1, all bits set, and a false one is 0. For NaN all three scalar
      // comparisons are false, so all three masks must hold 0 there.
      ASSERT_EQ(below[l], values[k + l] < 0.5 ? -1 : 0);
      ASSERT_EQ(at_most[l], values[k + l] <= 0.5 ? -1 : 0);
      ASSERT_EQ(at_least[l], values[k + l] >= 0.5 ? -1 : 0);
      every = every && values[k + l] >= 0.5;
    }
    ASSERT_EQ(lanes::all<N>(at_least), every);
    std::vector<double> pairs(2 * N);
    lanes::store_interleaved<N>(pairs.data(), v, -v);
    for (std::size_t l = 0; l < N; ++l) {
      ASSERT_TRUE(same_bits(pairs[2 * l], values[k + l]) && same_bits(pairs[2 * l + 1], -values[k + l]));
    }
    if constexpr (N == 2 || N == 4 || N == 8) {
      // An interleaved load reads 2N values, twice the outer window, so the last positions are
      // skipped.
      if (k + 2 * N > values.size()) continue;
      const auto [even, odd] = lanes::load_interleaved<N>(values.data() + k);
      for (std::size_t l = 0; l < N; ++l) {
        ASSERT_TRUE(same_bits(even[l], values[k + 2 * l]) && same_bits(odd[l], values[k + 2 * l + 1]));
      }
    }
  }
}

TEST(LaneHelpers, AgreeWithTheirLaneByLaneMeaningAtEveryWidth) {
  std::vector<double> values;
  // Every seventh value is exactly 0.5, the threshold, where less and at_most must disagree.
  for (int i = 0; i < 64; ++i) values.push_back(i % 7 == 0 ? 0.5 : std::sin(1.3 * i) + 0.4);
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  // Sixteen values above the threshold at the end let even the widest mask be entirely true once.
  for (int i = 0; i < 16; ++i) values.push_back(0.75 + i);
  check_lane_helpers<1>(values);
  check_lane_helpers<2>(values);
  check_lane_helpers<4>(values);
  check_lane_helpers<8>(values);
  check_lane_helpers<16>(values);
}

TEST(SampleRanges, CoverTheGridInRangesOfAboutEqualWork) {
  // Windows of 100 samples every 10 samples, the later ones three times as costly.
  const std::size_t samples = 1000;
  // Offsets are running totals with a leading 0, so window k has offsets[k + 1] - offsets[k]
  // samples.
  std::vector<std::size_t> starts, offsets{0};
  std::vector<double> cost;
  for (std::size_t k = 0; k < 90; ++k) {
    starts.push_back(10 * k);
    offsets.push_back(offsets.back() + 100);
    cost.push_back(k < 45 ? 1.0 : 3.0);
  }
  for (std::size_t parts : {1u, 2u, 7u, 32u}) {
    const auto bounds = split_samples_by_work(starts, offsets, cost, samples, parts);
    ASSERT_EQ(bounds.size(), parts + 1);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), samples);
    std::vector<double> work(parts, 0.0);
    double total = 0.0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      for (std::size_t s = starts[k]; s < starts[k] + 100; ++s) {
        // upper_bound finds the first bound greater than s, and the range before it owns s. With
        // bounds 0, 500, 1000, sample 500 gives index 2 and so range 1. Repeated bounds, which
        // mark empty ranges, are passed over.
        const std::size_t part = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), s) -
                                                          bounds.begin()) - 1;
        work[part] += cost[k];
        total += cost[k];
      }
    }
    for (std::size_t p = 0; p < parts; ++p) {
      ASSERT_LE(bounds[p], bounds[p + 1]);
      // A range misses its share by at most the work of one sample (30 here).
      EXPECT_NEAR(work[p], total / static_cast<double>(parts), 30.0) << parts << " parts, range " << p;
    }
  }
  // Without windows or samples there are still parts + 1 bounds, all zero.
  EXPECT_EQ(split_samples_by_work({}, std::vector<std::size_t>{0}, {}, 0, 4), std::vector<std::size_t>(5, 0));
}

// Every range is claimed once, and the first half of the claims (the ranges
// that run together on a full pool) takes no two neighbours.
TEST(SampleRanges, ClaimsTakeEveryRangeOnceAndNeighboursApart) {
  for (std::size_t count = 1; count <= 9; ++count) {
    std::vector<std::size_t> claimed;
    for (std::size_t i = 0; i < count; ++i) claimed.push_back(range_of_claim(i, count));
    std::vector<std::size_t> sorted = claimed;
    std::sort(sorted.begin(), sorted.end());
    // Sorted claims equal to 0, 1, 2 and so on rule out both a missing and a repeated range.
    for (std::size_t r = 0; r < count; ++r) ASSERT_EQ(sorted[r], r) << count << " ranges";
    // For 5 ranges the first three claims are compared, each two above the one before. For 1 or 2
    // ranges there is no pair to compare.
    for (std::size_t i = 0; i + 1 < (count + 1) / 2; ++i) {
      EXPECT_EQ(claimed[i + 1] - claimed[i], 2u) << count << " ranges";
    }
  }
}

}  // namespace
}  // namespace velkarinth::profiles
