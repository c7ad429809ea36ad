/*
 * Checks how doubles are written as JSON text and read back. Tables fix the layout and the
 * rounding at the edges of the range, and a million random values go through format_number and
 * Reader, then to a Python script as a second opinion. Values that are read back are compared by
 * bits, since == treats 0.0 and -0.0 as equal.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "persistence/json/json_number.hpp"
#include "persistence/json/json_reader.hpp"
#include "persistence_test_support.hpp"

namespace velkarinth::persistence::json {
namespace {

TEST(JsonNumber, CanonicalTextOfDoubles) {
  // Plain decimals run from 0.00001 up to just below 1e16, and exponents are used outside that,
  // with a plus sign when positive. Whole values gain ".0". The input 1234567890123456.7 is held
  // as ...456.75, and its shortest text ends in .8.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {4000.0, "4000.0"},
      {5697.0, "5697.0"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1e-11, "1e-11"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

TEST(JsonNumber, RandomBitPatternsReadBackBitForBitAndMatchPythonRepr) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240601);
  std::vector<double> values;
  std::string texts;
  constexpr int kCount = 1'000'000;
  values.reserve(kCount);
  for (int i = 0; i < kCount;) {
    const double value = std::bit_cast<double>(random());
    // Infinities and NaNs have no JSON number form. Skipping them without counting keeps the total
    // at exactly kCount.
    if (!std::isfinite(value)) continue;
    values.push_back(value);
    const std::string text = format_number(value);
    Reader reader(text);
    const auto back = reader.read_f64();
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
    texts += text;
    texts += '\n';
    ++i;
  }
  // Python's repr() gives the shortest round-trip digits too; the script
  // lays them out by the same rule and compares the texts.
  const test::ScratchDirectory scratch;
  // The raw doubles and the lines of text are in the same order, so they can be paired by
  // position.
  test::write_file(scratch.path() / "values.bin", std::string(reinterpret_cast<const char*>(values.data()),
                                                              values.size() * sizeof(double)));
  test::write_file(scratch.path() / "texts.txt", texts);
  test::expect_python_check("relayout", {scratch.path() / "values.bin", scratch.path() / "texts.txt"});
}

TEST(JsonNumber, DecimalTextReadsToTheNearestDouble) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"-1e-400", -0.0},
      {"1e-400", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"2.4703282292062327e-324", 0.0},  // below half the smallest subnormal
      {"2.4703282292062328e-324", 5e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"9007199254740993", 9007199254740992.0},  // integer literal, ties to even
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"1E2", 100.0},
      {"1e+2", 100.0},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    const auto value = reader.read_f64();
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
  // Too large is an error and never infinity, while too small reads as a signed zero, as above.
  // The last text is 1e309, beyond the largest double, though its written exponent is only 303.
  for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "1000000e303"}) {
    Reader reader(text);
    const auto value = reader.read_f64();
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().text(), "number out of range");
  }
  // text() is the bare reason; message() adds the position.
  Reader reader("1e400");
  EXPECT_EQ(reader.read_f64().error().message(), "number out of range at line 1 column 5");
}

}  // namespace
}  // namespace velkarinth::persistence::json
