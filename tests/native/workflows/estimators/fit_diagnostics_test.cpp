/*
 * Tests for diagnose_residuals, which splits a strictly increasing coordinate axis into
 * equal-width regions and reports per-region and overall statistics of the weighted residuals. The
 * small cases use numbers that can be worked out by hand, one large case is compared with a
 * brute-force recount, and a table of bad inputs pins down the error codes. Inputs are parallel
 * arrays plus a span of include flags, and results come back as std::expected, so a test has to
 * assert success before reading a field. Excluded points stay in the arrays and are only switched
 * off by their flag.
 */
#include "workflows/estimators/fit_diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// std::vector<bool> has no contiguous storage to view.
struct Flags {
  // new bool[n] leaves the elements uninitialised, so the loop has to write each one before span()
  // is read.
  explicit Flags(std::size_t n, bool value = true) : size(n), values(new bool[n]) {
    for (std::size_t i = 0; i < n; ++i) values[i] = value;
  }
  // The view borrows the array, so the Flags object must outlive any use of the span.
  std::span<const bool> span() const { return {values.get(), size}; }
  std::size_t size;
  std::unique_ptr<bool[]> values;
};

// x = 0 … 9, t = +1, −1, +1, …, residual 2t.
struct Alternating {
  std::vector<double> x, residual, weighted;
  // The braces pick the explicit constructor with its default value, so all ten points start out
  // included.
  Flags included{10};
  Alternating() {
    for (int i = 0; i < 10; ++i) {
      x.push_back(i);
      weighted.push_back(i % 2 == 0 ? 1.0 : -1.0);
      residual.push_back(2.0 * weighted.back());
    }
  }
  // The members are read at call time, so a test can alter the flags or the weighted residuals and
  // then diagnose again.
  std::expected<ResidualDiagnostics, FitDiagnosticsError> diagnose(std::size_t regions) const {
    return diagnose_residuals(x, residual, weighted, included.span(), regions);
  }
};

std::vector<std::uint64_t> counts(const ResidualDiagnostics& d) {
  std::vector<std::uint64_t> out;
  for (const ResidualRegion& region : d.regions) out.push_back(region.count);
  return out;
}

TEST(DiagnoseResiduals, AlternatingResidualsInThreeRegions) {
  Alternating data;
  const auto d = data.diagnose(3);
  // The streamed message is evaluated only if the assertion fails, which is the only case in which
  // d.error() may be read.
  ASSERT_TRUE(d) << message(d.error());
  ASSERT_EQ(d->regions.size(), 3u);
  // The span 0 to 9 in three regions gives a width of 3, which is exact in binary, so the edges
  // can be compared with EXPECT_EQ.
  const double edges[4] = {0.0, 3.0, 6.0, 9.0};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(d->regions[k].lower, edges[k]);
    EXPECT_EQ(d->regions[k].upper, edges[k + 1]);
    EXPECT_EQ(d->regions[k].max_abs, 1.0);
  }
  // Points 3 and 6 lie on inner edges and count to their right; 9 is in the last region.
  EXPECT_EQ(counts(*d), (std::vector<std::uint64_t>{3, 3, 4}));
  // Each weighted residual is +1 or −1, so a region's sum of squares equals its count, and its
  // share is that count over 10.
  EXPECT_EQ(d->regions[0].sum_of_squares, 3.0);
  EXPECT_EQ(d->regions[2].sum_of_squares, 4.0);
  EXPECT_DOUBLE_EQ(d->regions[0].share, 0.3);
  EXPECT_DOUBLE_EQ(d->regions[1].share, 0.3);
  EXPECT_DOUBLE_EQ(d->regions[2].share, 0.4);
  EXPECT_EQ(d->included, 10u);
  EXPECT_EQ(d->adjacent_pairs, 9u);
  EXPECT_EQ(d->sum_of_squares, 10.0);
  ASSERT_TRUE(d->durbin_watson);
  EXPECT_DOUBLE_EQ(*d->durbin_watson, 3.6);  // 4(n − 1)/n
  EXPECT_EQ(d->mean_residual, 0.0);
  EXPECT_EQ(d->rms, 1.0);

  // Point 4 lies in the middle region, whose count drops from 3 to 2. Pairs 3–4 and 4–5 both
  // vanish, and 3–5 does not replace them, because a pair needs neighbouring indices: 9 − 2 = 7.
  data.included.values[4] = false;
  const auto without = data.diagnose(3);
  ASSERT_TRUE(without);
  EXPECT_EQ(counts(*without), (std::vector<std::uint64_t>{3, 2, 4}));
  EXPECT_EQ(without->included, 9u);
  EXPECT_EQ(without->adjacent_pairs, 7u);
  ASSERT_TRUE(without->durbin_watson);
  // Seven pairs each contribute (±2)² = 4, over a sum of squares of 9. The raw residuals summed to
  // 0 before, so losing a +2 leaves −2 over 9 points.
  EXPECT_DOUBLE_EQ(*without->durbin_watson, 28.0 / 9.0);
  EXPECT_DOUBLE_EQ(without->mean_residual, -2.0 / 9.0);
  EXPECT_EQ(without->rms, 1.0);
}

TEST(DiagnoseResiduals, TwoPointsInOneRegion) {
  const std::vector<double> x{-3.5, 12.25}, residual{0.5, -4.0}, weighted{1.5, -2.0};
  const Flags included(2);
  const auto d = diagnose_residuals(x, residual, weighted, included.span(), 1);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].lower, -3.5);
  EXPECT_EQ(d->regions[0].upper, 12.25);
  EXPECT_EQ(d->regions[0].count, 2u);
  EXPECT_EQ(d->regions[0].max_abs, 2.0);
  EXPECT_EQ(d->regions[0].share, 1.0);
  EXPECT_EQ(d->adjacent_pairs, 1u);
  ASSERT_TRUE(d->durbin_watson);
  // The weighted residuals differ by 3.5, so the value is 12.25 / 6.25 = 1.96. The mean below uses
  // the raw residuals instead: (0.5 − 4) / 2 = −1.75.
  EXPECT_EQ(*d->durbin_watson, 3.5 * 3.5 / (1.5 * 1.5 + 2.0 * 2.0));
  EXPECT_EQ(d->mean_residual, -1.75);
  EXPECT_EQ(d->rms, std::sqrt(6.25 / 2.0));
}

TEST(DiagnoseResiduals, ZeroMisfitAndIsolatedPoints) {
  // All weighted residuals zero: no shares and no Durbin–Watson statistic.
  Alternating data;
  for (double& t : data.weighted) t = 0.0;
  auto d = data.diagnose(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sum_of_squares, 0.0);
  EXPECT_EQ(d->rms, 0.0);
  EXPECT_EQ(d->adjacent_pairs, 9u);
  // The statistic divides by the sum of squares, which is 0 here, so it is left empty even though
  // nine pairs exist.
  EXPECT_FALSE(d->durbin_watson);
  for (const ResidualRegion& region : d->regions) {
    EXPECT_EQ(region.share, 0.0);
    EXPECT_EQ(region.max_abs, 0.0);
  }

  // Every other point excluded: never adjacent. With 12 regions over 0 … 9
  // (width 0.75) several regions hold no included point and keep zeros.
  Alternating sparse;
  // Only the even points remain, each with raw residual +2 and weighted residual +1, hence a mean
  // of 2 and a sum of squares of 5.
  for (std::size_t i = 1; i < 10; i += 2) sparse.included.values[i] = false;
  d = sparse.diagnose(12);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->included, 5u);
  EXPECT_EQ(d->adjacent_pairs, 0u);
  // Here the sum of squares is positive, but there is no pair to form a difference from, which
  // also leaves the statistic empty.
  EXPECT_FALSE(d->durbin_watson);
  EXPECT_EQ(d->sum_of_squares, 5.0);
  EXPECT_EQ(d->mean_residual, 2.0);
  // Points 0, 2, 4, 6, 8 fall in regions 0, 2, 5, 8, 10.
  EXPECT_EQ(counts(*d), (std::vector<std::uint64_t>{1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0}));
  for (const std::size_t empty : {1u, 3u, 4u, 6u, 7u, 9u, 11u}) {
    EXPECT_EQ(d->regions[empty].sum_of_squares, 0.0);
    EXPECT_EQ(d->regions[empty].share, 0.0);
    EXPECT_EQ(d->regions[empty].max_abs, 0.0);
  }
  EXPECT_EQ(d->regions[5].share, 0.2);
}

// Membership written independently of the binary search: a point belongs to
// the region whose half-open interval holds it (closed at the last edge).
TEST(DiagnoseResiduals, RandomPatternAgreesWithDirectMembership) {
  // The seed is fixed, but the standard does not fix the algorithm of uniform_real_distribution,
  // so the data may differ between standard libraries. The checks below therefore compare against
  // a recount and not against stored numbers.
  std::mt19937_64 random(20251216);
  // The smallest step is above zero, which keeps x strictly increasing as the routine demands.
  std::uniform_real_distribution<double> step(1e-3, 0.05), value(-30.0, 30.0);
  const std::size_t n = 20000;
  std::vector<double> x(n), residual(n), weighted(n);
  Flags included(n);
  double position = 4.97;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = position;
    position += step(random);
    residual[i] = value(random);
    weighted[i] = residual[i] / (1.0 + std::abs(value(random)));
    // Leaves out about one point in seven, so that exclusion is exercised throughout the axis.
    included.values[i] = random() % 7 != 0;
  }
  const std::size_t r = 37;
  const auto d = diagnose_residuals(x, residual, weighted, included.span(), r);
  ASSERT_TRUE(d);
  std::uint64_t total_count = 0;
  double share_sum = 0.0;
  for (std::size_t k = 0; k < r; ++k) {
    const ResidualRegion& region = d->regions[k];
    if (k > 0) {
      // Compared exactly: neighbouring regions must share the same edge value, or a point could
      // fall into a gap or be counted twice.
      EXPECT_EQ(region.lower, d->regions[k - 1].upper);
    }
    std::uint64_t count = 0;
    double squares = 0.0, max_abs = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Uses the edges the routine reported, so the recount tests that counts and edges agree with
      // each other.
      const bool inside = x[i] >= region.lower && (x[i] < region.upper || (k == r - 1 && x[i] == region.upper));
      if (!inside || !included.values[i]) continue;
      count += 1;
      squares += weighted[i] * weighted[i];
      max_abs = std::max(max_abs, std::abs(weighted[i]));
    }
    EXPECT_EQ(region.count, count) << k;
    // Exact equality depends on the order of addition. This loop adds squares by ascending index,
    // and summing in another order could change the last bits.
    EXPECT_EQ(region.sum_of_squares, squares) << k;
    EXPECT_EQ(region.max_abs, max_abs) << k;
    total_count += region.count;
    share_sum += region.share;
  }
  EXPECT_EQ(d->regions.front().lower, x.front());
  EXPECT_EQ(d->regions.back().upper, x.back());
  // Together with the per-region counts, this shows that no included point was dropped or counted
  // twice.
  EXPECT_EQ(total_count, d->included);
  EXPECT_NEAR(share_sum, 1.0, 1e-12);
}

TEST(DiagnoseResiduals, Refusals) {
  const double lowest = std::numeric_limits<double>::lowest();
  const double highest = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    std::vector<double> x, residual, weighted;
    // Held as char because the table needs a plain copyable list; the loop below converts it to
    // Flags.
    std::vector<char> included;
    std::size_t regions;
    FitDiagnosticsError expected;
  };
  // Cases with two faults fix the order of the checks: short flags with 0 regions must report the
  // length, and a NaN coordinate with 0 regions must report the region count. The overflow cases
  // use finite inputs whose combination is not finite, such as highest − lowest for the span, or
  // 1e200² for the squares.
  const std::vector<Case> cases{
      {"one point", {1.0}, {0.0}, {0.0}, {1}, 1, FitDiagnosticsError::LengthMismatch},
      {"short residual", {1.0, 2.0}, {0.0}, {0.0, 0.0}, {1, 1}, 1, FitDiagnosticsError::LengthMismatch},
      {"long weighted", {1.0, 2.0}, {0.0, 0.0}, {0.0, 0.0, 0.0}, {1, 1}, 1, FitDiagnosticsError::LengthMismatch},
      {"short flags", {1.0, 2.0}, {0.0, 0.0}, {0.0, 0.0}, {1}, 0, FitDiagnosticsError::LengthMismatch},
      {"no regions", {1.0, 2.0}, {0.0, 0.0}, {0.0, 0.0}, {1, 1}, 0, FitDiagnosticsError::InvalidRegionCount},
      {"4097 regions", {1.0, 2.0}, {0.0, 0.0}, {0.0, 0.0}, {1, 1}, 4097, FitDiagnosticsError::InvalidRegionCount},
      {"NaN coordinate and no regions", {1.0, kNaN}, {0.0, 0.0}, {0.0, 0.0}, {1, 1}, 0,
       FitDiagnosticsError::InvalidRegionCount},
      {"NaN coordinate", {1.0, kNaN}, {0.0, 0.0}, {0.0, 0.0}, {1, 1}, 2, FitDiagnosticsError::InvalidArrays},
      {"NaN residual of an excluded point", {1.0, 2.0, 3.0}, {0.0, kNaN, 0.0}, {0.0, 0.0, 0.0}, {1, 0, 1}, 2,
       FitDiagnosticsError::InvalidArrays},
      {"infinite weighted residual", {1.0, 2.0}, {0.0, 0.0}, {0.0, -highest * 2}, {1, 1}, 2,
       FitDiagnosticsError::InvalidArrays},
      {"equal neighbours", {1.0, 2.0, 2.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {1, 1, 1}, 2,
       FitDiagnosticsError::InvalidArrays},
      {"decreasing", {1.0, 0.5}, {0.0, 0.0}, {0.0, 0.0}, {1, 1}, 1, FitDiagnosticsError::InvalidArrays},
      {"span overflow", {lowest, 0.0, highest}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {1, 1, 1}, 3,
       FitDiagnosticsError::SpanOverflow},
      {"nothing included", {1.0, 2.0}, {0.0, 0.0}, {1.0, 1.0}, {0, 0}, 1, FitDiagnosticsError::NoIncludedObservation},
      {"squares overflow", {1.0, 2.0}, {0.0, 0.0}, {1e200, 1.0}, {1, 1}, 1, FitDiagnosticsError::AccumulationOverflow},
      {"residual sum overflow", {1.0, 2.0}, {highest, highest}, {1.0, 1.0}, {1, 1}, 1,
       FitDiagnosticsError::AccumulationOverflow},
      // Σ t² = 1.28e308 is finite, (t1 − t0)² = 2.56e308 is not.
      {"Durbin-Watson overflow", {1.0, 2.0}, {0.0, 0.0}, {8e153, -8e153}, {1, 1}, 1,
       FitDiagnosticsError::AccumulationOverflow},
  };
  for (const Case& c : cases) {
    Flags included(c.included.size());
    for (std::size_t i = 0; i < c.included.size(); ++i) included.values[i] = c.included[i] != 0;
    const auto d = diagnose_residuals(c.x, c.residual, c.weighted, included.span(), c.regions);
    // A case that unexpectedly succeeds ends the test here, since the next line may read error()
    // only when there is no value.
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.expected) << c.what;
  }

  // The largest region count is accepted, and an overflow of the residual sum
  // is only checked over included points.
  const std::vector<double> x{1.0, 2.0}, residual{highest, highest}, weighted{0.0, 1.0};
  Flags included(2);
  // With point 0 excluded the residual sum is a single highest, which is finite; with both
  // included it would overflow as in the table above.
  included.values[0] = false;
  const auto d = diagnose_residuals(x, residual, weighted, included.span(), kMaxDiagnosticRegions);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->regions.size(), 4096u);
  // The remaining point sits at x = 2, the closed upper end of the axis, so it belongs to the last
  // region.
  EXPECT_EQ(d->regions.back().count, 1u);

  // The texts are spelled out in full, so rewording a message or changing the region limit of 4096
  // must be matched here.
  EXPECT_EQ(message(FitDiagnosticsError::LengthMismatch), "diagnostic arrays must have matching lengths of at least two");
  EXPECT_EQ(message(FitDiagnosticsError::InvalidRegionCount), "region count must be between 1 and 4096");
  EXPECT_EQ(message(FitDiagnosticsError::InvalidArrays),
            "diagnostic arrays must be finite and coordinates strictly increasing");
  EXPECT_EQ(message(FitDiagnosticsError::SpanOverflow), "diagnostic coordinate span overflowed");
  EXPECT_EQ(message(FitDiagnosticsError::NoIncludedObservation), "diagnostics require an included observation");
  EXPECT_EQ(message(FitDiagnosticsError::AccumulationOverflow), "diagnostic accumulation overflowed");
}

}  // namespace
}  // namespace velkarinth::workflows
