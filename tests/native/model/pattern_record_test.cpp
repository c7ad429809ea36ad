/*
 * Tests how PatternRecord and TofPatternRecord check and keep a pattern: coordinates with optional
 * observed values, uncertainties, mask and background. Creation reports one violated rule, with
 * coordinates checked before observed values, those before uncertainties, and the mask before the
 * background. The remaining tests compare records by value and move the arrays back out of one.
 */
#include "model/pattern_record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velkarinth::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Values = std::vector<double>;

TEST(PatternRecord, AbsentBackgroundBecomesZeros) {
  // The omitted background is filled with one zero per coordinate, three here, so readers of the
  // record need not handle its absence.
  const auto record = PatternRecord::create({10.0, 10.5, 11.0}, Values{1, 2, 3}, Values{1, 1, 2}, PatternMask{1, 0, 1});
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->background_y(), (Values{0, 0, 0}));
  EXPECT_EQ(record->sample_count(), 3u);
  EXPECT_EQ(*record->mask(), (PatternMask{1, 0, 1}));
}

TEST(PatternRecord, EmptyAndSinglePointPatternsAreValid) {
  // There is no minimum number of points; with none or one, strict increase holds trivially.
  EXPECT_TRUE(PatternRecord::create({}));
  EXPECT_TRUE(PatternRecord::create({5.0}, Values{1.0}));
  EXPECT_TRUE(TofPatternRecord::create({}));
}

// Each case breaks one rule, sometimes several: the first rule in the
// checking order decides.
TEST(PatternRecord, FirstViolatedRuleWins) {
  // The members follow the parameter order of create. An empty pair of braces for an optional
  // means the array is absent, not that it has no elements.
  const struct {
    Values x;
    std::optional<Values> observed, sigma;
    std::optional<PatternMask> mask;
    std::optional<Values> background;
    const char* message;
  } cases[] = {
      {{1, kNaN}, {}, {}, {}, {}, "x_deg must contain finite values"},
      {{1, kInf, 0}, {}, {}, {}, {}, "x_deg must contain finite values"},
      {{1, 1}, Values{1}, {}, {}, {}, "pattern coordinates must be strictly increasing"},
      {{2, 1}, {}, {}, {}, {}, "pattern coordinates must be strictly increasing"},
      {{1, 2}, Values{1}, {}, {}, {}, "observed_y must match the pattern sample count"},
      {{1, 2}, Values{1, kNaN}, Values{0}, {}, {}, "observed_y must contain finite values"},
      {{1, 2}, Values{1, 1}, Values{1}, {}, {}, "uncertainty must match the pattern sample count"},
      {{1, 2}, {}, Values{1, kInf}, {}, {}, "uncertainty must contain finite values"},
      {{1, 2}, {}, Values{1, 0}, {}, {}, "uncertainty must contain positive values"},
      {{1, 2}, {}, Values{1, -2}, {}, {}, "uncertainty must contain positive values"},
      {{1, 2}, {}, {}, PatternMask{1}, Values{0}, "mask must match the pattern sample count"},
      {{1, 2}, {}, {}, {}, Values{0}, "background_y must match the pattern sample count"},
      {{1, 2}, {}, {}, {}, Values{0, kNaN}, "background_y must contain finite values"},
  };
  for (const auto& c : cases) {
    // With x of {1, inf, 0} the last step also goes down, yet the finite-value message wins, so
    // finiteness is checked over the whole array before order. Likewise {1, 1} with a single
    // observed value reports the coordinates, not the wrong length.
    const auto record = PatternRecord::create(c.x, c.observed, c.sigma, c.mask, c.background);
    ASSERT_FALSE(record) << c.message;
    EXPECT_EQ(record.error().message(), c.message);
  }
}

TEST(TofPatternRecord, SameRulesUnderItsOwnCoordinateName) {
  const auto bad = TofPatternRecord::create({1000.0, kNaN});
  ASSERT_FALSE(bad);
  // The message names the time-of-flight coordinate, while the rule and the error kind are the
  // shared ones.
  EXPECT_EQ(bad.error().message(), "tof_us must contain finite values");
  EXPECT_EQ(bad.error().kind(), DomainError::Kind::NonFinite);
  // No sign requirement on the times of flight.
  const auto negative = TofPatternRecord::create({-5.0, -1.0, 3.0}, Values{1, 2, 3});
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->tof_us(), (Values{-5, -1, 3}));
  const auto dec = TofPatternRecord::create({3.0, 2.0});
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().kind(), DomainError::Kind::CoordinatesNotIncreasing);
}

TEST(PatternRecord, EqualityComparesNumbersByValue) {
  const auto a = PatternRecord::create({1, 2}, Values{0.0, 1.0});
  const auto b = PatternRecord::create({1, 2}, Values{-0.0, 1.0});
  const auto c = PatternRecord::create({1, 2});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  // Absent observed values differ from present ones; the zero backgrounds filled in on both sides
  // are equal and play no part.
  EXPECT_NE(*a, *c);
}

TEST(PatternRecord, ReleaseHandsOverTheArrays) {
  auto record = PatternRecord::create({1, 2}, Values{3, 4}, std::nullopt, PatternMask{1, 0});
  ASSERT_TRUE(record);
  // Taken before the release: finding the same address afterwards proves that the coordinate
  // buffer was moved and not copied.
  const double* data = record->x_deg().data();
  // The release consumes the record, which is why it is called on an rvalue and the record is not
  // read again.
  PatternArrays arrays = std::move(*record).release();
  EXPECT_EQ(arrays.coordinates.data(), data);
  EXPECT_EQ(arrays.observed_y, (Values{3, 4}));
  EXPECT_FALSE(arrays.uncertainty);
  EXPECT_EQ(arrays.mask, (PatternMask{1, 0}));
  // The filled-in background comes out as real zeros, whereas the uncertainty, which was not given
  // either, stays absent.
  EXPECT_EQ(arrays.background_y, (Values{0, 0}));
}

}  // namespace
}  // namespace velkarinth::model
