/*
 * Checks how CIF numbers and text tags are read. Most number cases go through parse_text, which
 * wraps raw text as a CIF text value and hands it to parse_number, so they cover the value, the
 * uncertainty in parentheses, the exponent and the exact error messages. Unknown and missing
 * values call parse_number directly, because there the result depends on the strict flag and the
 * warning has to be inspected. The remaining tests look up tags in a small parsed document and
 * call the quoting and white-space helpers on their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "io/cif/number.hpp"
#include "io/cif/syntax.hpp"
#include "io/cif/text.hpp"

namespace velkarinth::io {
namespace {

// The diagnostics are local and dropped on return, so a test that checks warnings has to call
// parse_number itself. The fixed tag is the one quoted in the expected messages below.
std::expected<std::optional<ParsedNumber>, CifIoError> parse_text(std::string_view text, bool strict = true) {
  CifDiagnostics diagnostics;
  return parse_number(CifValue::make_text(text), "_cell_length_a", diagnostics, strict, std::nullopt);
}

// An empty uncertainty means that the text has no parentheses, which the test tells apart from a
// value of zero.
struct GoodNumber {
  const char* text;
  double value;
  std::optional<double> uncertainty;
};

TEST(CifNumber, ReadsValuesAndUncertainties) {
  // An uncertainty counts in units of the last written digit and scales with the exponent:
  // 1.234(5)e2 gives 5 × 0.001 × 100 = 0.5, and 12(3), without decimals, gives 3. Underflow is
  // accepted, so 1e-999 reads as 0.
  const GoodNumber cases[] = {
      {"5.43(2)", 5.43, 0.02},     {"1.234(5)", 1.234, 0.005}, {"12(3)", 12.0, 3.0},
      {"1.234(5)e2", 123.4, 0.5},  {"5e-1", 0.5, {}},          {"1e3", 1000.0, {}},
      {"1.5(2)e-1", 0.15, 0.02},   {"-0.09500", -0.095, {}},   {"+2.5E+1", 25.0, {}},
      {"0.", 0.0, {}},             {".5", 0.5, {}},            {"0.0021(71)", 0.0021, 0.0071},
      {"1e-999", 0.0, {}},         {"4.76050(5)", 4.7605, 0.00005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto number = parse_text(c.text);
    ASSERT_TRUE(number) << number.error().message();
    ASSERT_TRUE(number->has_value());
    // The tolerance is relative for values above 1 and absolute below: 1000 may be off by 1e-9, 0
    // by 1e-12.
    EXPECT_NEAR((*number)->value, c.value, 1e-12 * std::max(1.0, std::abs(c.value)));
    ASSERT_EQ((*number)->standard_uncertainty.has_value(), c.uncertainty.has_value());
    if (c.uncertainty) {
      EXPECT_NEAR(*(*number)->standard_uncertainty, *c.uncertainty, 1e-15 + 1e-12 * *c.uncertainty);
    }
  }
}

// The power of ten is built from the integer exponent, not by re-reading the
// decimal text: 1.5e-1 is 1.5 × (1/10).
TEST(CifNumber, ScalesByRepeatedSquaring) {
  EXPECT_EQ((*parse_text("1.5e-1"))->value, 1.5 * (1.0 / 10.0));
  // 1e22 is the largest power of ten that a double holds exactly, so the product is rounded only
  // once and exact equality can be required.
  EXPECT_EQ((*parse_text("3e22"))->value, 3.0 * 1e22);
}

TEST(CifNumber, RefusesMalformedText) {
  // The message tells which part failed. 1e99999999999 is refused for its exponent, while 1e999
  // has a valid exponent and fails because the result is not finite. In the last case the value is
  // just 1; it is the uncertainty that overflows, with the same message.
  const std::pair<const char*, const char*> cases[] = {
      {"1.5e", "invalid CIF exponent in \"1.5e\""},
      {"1e+", "invalid CIF exponent in \"1e+\""},
      {"1e3.5", "invalid CIF exponent in \"1e3.5\""},
      {"1e99999999999", "invalid CIF exponent in \"1e99999999999\""},
      {"1.5)", "invalid CIF uncertainty in \"1.5)\""},
      {"1.5(2)e)", "invalid CIF exponent in \"1.5(2)e)\""},
      {"1.5(a)", "CIF value for _cell_length_a is not a number: \"1.5(a)\""},
      {"1.5()", "CIF value for _cell_length_a is not a number: \"1.5()\""},
      {"abc", "CIF value for _cell_length_a is not a number: \"abc\""},
      {"1.2.3", "CIF value for _cell_length_a is not a number: \"1.2.3\""},
      {"0x10", "CIF value for _cell_length_a is not a number: \"0x10\""},
      {" 1", "CIF value for _cell_length_a is not a number: \" 1\""},
      {"", "CIF value for _cell_length_a is not a number: \"\""},
      {"1e999", "CIF value for _cell_length_a is not finite"},
      {"nan", "CIF value for _cell_length_a is not finite"},
      {"-Infinity", "CIF value for _cell_length_a is not finite"},
      {"1(99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "999999999999999)",
       "CIF value for _cell_length_a is not finite"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Lenient mode does not forgive malformed text: both modes give the same error.
    for (const bool strict : {true, false}) {
      const auto number = parse_text(text, strict);
      ASSERT_FALSE(number);
      EXPECT_EQ(number.error().kind(), CifIoError::Kind::Invalid);
      EXPECT_EQ(number.error().message(), message);
    }
  }
}

TEST(CifNumber, UnknownAndMissingWarnInBothModes) {
  for (const bool strict : {true, false}) {
    for (const auto& [value, label] : {std::pair{CifValue::unknown(), "unknown"}, std::pair{CifValue::missing(), "missing"}}) {
      CifDiagnostics diagnostics;
      const auto number = parse_number(value, "_atom_site_occupancy", diagnostics, strict, 3);
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_EQ(diagnostics[0].code, std::string(label) + "_cif_value");
      EXPECT_EQ(diagnostics[0].message, std::string(label) + " CIF value for _atom_site_occupancy");
      EXPECT_EQ(diagnostics[0].tag, "_atom_site_occupancy");
      EXPECT_EQ(diagnostics[0].row, 3u);
      EXPECT_EQ(diagnostics[0].severity, CifDiagnosticSeverity::Warning);
      // The warning is there even when the strict read fails. A lenient read succeeds with an
      // empty optional, so its caller has to test the result first and then the number inside it.
      if (strict) {
        ASSERT_FALSE(number);
        EXPECT_EQ(number.error().message(), std::string("required CIF value for _atom_site_occupancy is ") + label);
      } else {
        ASSERT_TRUE(number);
        EXPECT_FALSE(number->has_value());
      }
    }
  }
  // A quoted ? is text, and text that is not a number.
  CifDiagnostics diagnostics;
  EXPECT_FALSE(parse_number(CifValue::make_text("?"), "_t", diagnostics, false, std::nullopt));
  // The refusal is carried by the error alone; unlike an unknown value, it leaves no warning.
  EXPECT_TRUE(diagnostics.empty());
}

TEST(CifFirstTagText, OnlyTheFirstPresentTagCounts) {
  const auto document = parse_document(
      "data_x\n_a ?\n_b 'P n m a'\n_c '  '\n_d text\nloop_ _e ' padded ' second\n",
      {1000, 10, 10, 10});
  ASSERT_TRUE(document) << document.error().message();
  const auto& block = document->blocks[0];
  // Tag names match without regard to case, so _A finds _a. That tag is present, so its unknown
  // value ends the search and the usable _b is not tried.
  const std::string_view a_then_b[] = {"_A", "_b"};
  EXPECT_FALSE(first_tag_text(block, a_then_b));
  const std::string_view b_then_d[] = {"_b", "_d"};
  const auto found = first_tag_text(block, b_then_d);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tag, "_b");
  EXPECT_EQ(found->text, "P n m a");
  // Blank text ends the search in the same way: the result is empty, not the text of _d.
  const std::string_view c_then_d[] = {"_c", "_d"};
  EXPECT_FALSE(first_tag_text(block, c_then_d));
  // An absent tag is passed over. A looped tag gives the value of its first row, trimmed.
  const std::string_view absent_then_loop[] = {"_zz", "_e"};
  EXPECT_EQ(first_tag_text(block, absent_then_loop)->text, "padded");
}

TEST(CifText, QuotedRenderingEscapes) {
  EXPECT_EQ(quoted("O1"), "\"O1\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // A control character without a short escape is written as its code point in hexadecimal.
  // Letters outside ASCII pass through as they are.
  EXPECT_EQ(quoted("\n\t\x1b"), "\"\\n\\t\\u{1b}\"");
  EXPECT_EQ(quoted("Å'"), "\"Å'\"");
}

TEST(CifText, TrimsUnicodeWhiteSpace) {
  // The bytes are the UTF-8 forms of U+00A0 and U+3000. Trimming has to compare whole sequences,
  // not single bytes, and it keeps the space between x and y.
  EXPECT_EQ(trim_whitespace("\xc2\xa0 x y\t\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_whitespace("\xe2\x80\x83"), "");
  EXPECT_EQ(remove_whitespace(" -x + 1/2\xc2\xa0"), "-x+1/2");
  // A lone lead byte is not white space.
  EXPECT_EQ(trim_whitespace("a\xe2\x80"), "a\xe2\x80");
}

}  // namespace
}  // namespace velkarinth::io
