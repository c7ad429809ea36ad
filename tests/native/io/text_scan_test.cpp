/*
 * Calls the scanning helpers directly on literals: number parsing, trimming, splitting into words
 * and lines, and UTF-8 validation. The parsers must use up the whole text and answer a refusal
 * with an empty optional, never with a partial value.
 */
#include "io/text_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkarinth::io {
namespace {

TEST(TextScan, NumberGrammar) {
  const struct {
    const char* text;
    bool special;
    // Empty means refused. Overflow is not a refusal: 1e400 gives infinity and 1e-400 gives 0,
    // while the word inf needs the special flag.
    std::optional<double> value;
  } cases[] = {
      {"1", false, 1.0},        {"+1.5", false, 1.5},   {"-2e3", false, -2000.0}, {".5", false, 0.5},
      {"5.", false, 5.0},       {"1E-2", false, 0.01},  {"1e400", false, HUGE_VAL}, {"-1e400", false, -HUGE_VAL},
      {"1e-400", false, 0.0},   {"0.0001e-330", false, 0.0}, {"123456e-320", false, 123456e-320},
      {"1.0D-02", false, {}},   {"0x10", false, {}},    {"1e", false, {}},        {".", false, {}},
      {"", false, {}},          {"+", false, {}},       {" 1", false, {}},        {"1 ", false, {}},
      {"inf", false, {}},       {"inf", true, HUGE_VAL}, {"-Infinity", true, -HUGE_VAL}, {"nan(1)", true, {}},
      {"e5", true, {}},         {"1,5", true, {}},
  };
  for (const auto& c : cases) {
    const auto value = parse_decimal(c.text, c.special);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(*value, *c.value) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot be checked by the table's comparison.
  const auto nan = parse_decimal("NaN", true);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(TextScan, UnsignedIntegers) {
  EXPECT_EQ(parse_unsigned("+42"), 42u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  // One past the maximum is refused, not wrapped to 0.
  EXPECT_FALSE(parse_unsigned("18446744073709551616"));
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_FALSE(parse_unsigned("4294967296", UINT32_MAX));
  for (const char* bad : {"", "+", "-0", "1.0", "1 ", "++1", "0x1"}) EXPECT_FALSE(parse_unsigned(bad)) << bad;
}

TEST(TextScan, UnicodeWhiteSpaceAndLines) {
  EXPECT_EQ(trim("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  // The literal is split because "b" is a hex digit and would extend the escape before it.
  EXPECT_EQ(split_words("a\xE2\x80\x83" "b  c"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  // A carriage return is dropped only when a newline follows it.
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(TextScan, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a cut sequence, an overlong form, a surrogate, a value above U+10FFFF, an impossible
  // byte and another cut sequence.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace velkarinth::io
