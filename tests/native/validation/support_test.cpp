// What the runners share: the check builder, note numbers, displayed text
// and the Pearson correlation against hand-derived values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "validation/support.hpp"

namespace velkarinth::validation {
namespace {

// Each helper is called with small literal inputs, and the results are compared with values worked
// out by hand. The helpers that can fail return either a value or an error, so a test dereferences
// the result for a good input and reads error() for a bad one. No state passes between the tests,
// so they can run in any order.
TEST(ValidationSupport, CheckBuilder) {
  const auto passed = check("gate", true, "The gate holds.", 0.5, "x <= 1");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, ValidationStatus::Passed);
  EXPECT_EQ(passed->criterion, "x <= 1");
  // A gate that does not hold is still a value, with status Failed; errors are kept for malformed
  // arguments. The measurement may be absent, and measured then stays empty.
  const auto failed = check("gate", false, "The gate holds.", std::nullopt, "x <= 1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, ValidationStatus::Failed);
  EXPECT_FALSE(failed->measured);
  EXPECT_EQ(check("gate", true, "The gate holds.", std::nan(""), "x <= 1").error().message(),
            "validation measurement must be finite");
  EXPECT_EQ(check("gate", true, "The gate holds.", 1.0, "").error().message(),
            "validation criterion must be present and non-empty");
}

TEST(ValidationSupport, RunGuardedTurnsMemoryExhaustionIntoTheRunnersError) {
  const auto out_of_memory = [] { return std::string("out of memory"); };
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto exhausted = run_guarded([]() -> std::expected<int, std::string> { throw std::bad_alloc(); }, out_of_memory);
  EXPECT_EQ(exhausted.error(), "out of memory");
  EXPECT_EQ(*run_guarded([]() -> std::expected<int, std::string> { return 7; }, out_of_memory), 7);
}

TEST(ValidationSupport, FixedDecimal) {
  // The digits after the sixth place are 789, so ...456 rounds up to ...457.
  EXPECT_EQ(fixed_decimal(0.123456789, 6), "0.123457");
  EXPECT_EQ(fixed_decimal(4.156826, 9), "4.156826000");
  EXPECT_EQ(fixed_decimal(-0.0, 9), "-0.000000000");
  EXPECT_EQ(fixed_decimal(1e20, 2), "100000000000000000000.00");
  // Half a unit in the eighth place is 5e-9; 0.5e-9 is below it and rounds to zero.
  EXPECT_EQ(fixed_decimal(0.5e-9, 8), "0.00000000");
  EXPECT_EQ(fixed_decimal(std::nan(""), 8), "NaN");
  EXPECT_EQ(fixed_decimal(-std::numeric_limits<double>::infinity(), 8), "-inf");
}

TEST(ValidationSupport, DisplayTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(display_text("caf\xC3\xA9.cif"), "caf\xC3\xA9.cif");
  // E9 opens a three-byte sequence, but the dot after it cannot continue one. Only E9 becomes
  // U+FFFD (EF BF BD), and the dot is kept.
  EXPECT_EQ(display_text("caf\xE9.cif"), "caf\xEF\xBF\xBD.cif");
  EXPECT_EQ(display_path(std::filesystem::path("/data/\xFF\xFE")), "/data/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ValidationSupport, VerifiedFileByName) {
  const std::vector<VerifiedFile> files = {{"/d/a.xy", "1"}, {"/d/b.prm", "2"}};
  EXPECT_EQ((*verified_file(files, "b.prm"))->bytes, "2");
  EXPECT_EQ(verified_file(files, "c.cif").error().message(), R"(validation dataset has no file "c.cif")");
}

TEST(ValidationSupport, PearsonCorrelation) {
  // x = 1, 2, 3 and y = 2, 4, 7: Sxy = 5, Sxx = 2, Syy = 114/9, r = 15 / √228.
  const std::vector<double> x = {1.0, 2.0, 3.0};
  const std::vector<double> y = {2.0, 4.0, 7.0};
  // 5 / √(2 × 114/9) multiplied above and below by 3 gives 15 / √228, about 0.9934.
  EXPECT_NEAR(*pearson_correlation(x, y), 15.0 / std::sqrt(228.0), 1e-15);
  // A masked pair takes no part at all: the outlier changes nothing.
  const std::vector<double> x_out = {1.0, 100.0, 2.0, 3.0};
  const std::vector<double> y_out = {2.0, -50.0, 4.0, 7.0};
  const std::vector<std::uint8_t> mask = {1, 0, 1, 1};
  EXPECT_EQ(*pearson_correlation(x_out, y_out, mask), *pearson_correlation(x, y));
  // Perfectly aligned and opposed series.
  EXPECT_NEAR(*pearson_correlation(x, std::vector<double>{10.0, 20.0, 30.0}), 1.0, 1e-15);
  EXPECT_NEAR(*pearson_correlation(x, std::vector<double>{3.0, 2.0, 1.0}), -1.0, 1e-15);
}

TEST(ValidationSupport, PearsonCorrelationFailures) {
  const std::vector<double> three = {1.0, 2.0, 3.0};
  const std::vector<double> four = {1.0, 2.0, 3.0, 4.0};
  const std::vector<double> constant = {5.0, 5.0, 5.0};
  using Failure = CorrelationFailure;
  EXPECT_EQ(pearson_correlation(three, four).error(), Failure::LengthMismatch);
  // The mask's length counts too: two entries cannot select from three pairs.
  EXPECT_EQ(pearson_correlation(three, three, std::vector<std::uint8_t>{1, 1}).error(), Failure::LengthMismatch);
  EXPECT_EQ(pearson_correlation(three, three, std::vector<std::uint8_t>{0, 0, 0}).error(), Failure::EmptySelection);
  EXPECT_EQ(pearson_correlation({}, {}).error(), Failure::EmptySelection);
  EXPECT_EQ(pearson_correlation(three, constant).error(), Failure::NotFinite);
  // The one selected pair (2, 2) is its own mean, so both spreads are zero and r is 0 / 0.
  EXPECT_EQ(pearson_correlation(three, three, std::vector<std::uint8_t>{0, 1, 0}).error(), Failure::NotFinite);
  // The values are finite, but their squared deviations, near 1e600, exceed the largest double.
  const std::vector<double> huge = {1e300, -1e300, 1e300};
  EXPECT_EQ(pearson_correlation(huge, huge).error(), Failure::NotFinite);  // ∞ / ∞
}

}  // namespace
}  // namespace velkarinth::validation
