#include "crystallography/quoted_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crystallography/unicode_text.hpp"

namespace velkarinth::crystallography {
namespace {

struct QuotedCase {
  std::string text;
  std::string expected;
};

TEST(QuotedText, EscapesByName) {
  const QuotedCase cases[] = {
      {"", R"("")"},
      {"O1", R"("O1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"it's", R"("it's")"},
      {"a b", R"("a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(crystallography::quoted(c.text), c.expected) << c.expected;
}

// Characters that do not show (controls, format characters, separators
// other than U+0020, private use, unassigned, surrogates cannot occur in
// UTF-8) and combining characters appear as \u{hex}; printable characters
// of any script are copied.
TEST(QuotedText, UnicodeEscapes) {
  const QuotedCase cases[] = {
      {"esc\x1b", R"("esc\u{1b}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                    // NEL (Cc)
      {"1\xc2\xa0" "2", R"("1\u{a0}2")"},             // NO-BREAK SPACE (Zs)
      {"\xc2\xad", R"("\u{ad}")"},                    // SOFT HYPHEN (Cf)
      {"\xe2\x80\x8b", R"("\u{200b}")"},              // ZERO WIDTH SPACE (Cf)
      {"\xe2\x80\xa8", R"("\u{2028}")"},              // LINE SEPARATOR (Zl)
      {"\xe3\x80\x80", R"("\u{3000}")"},              // IDEOGRAPHIC SPACE (Zs)
      {"\xee\x80\x80", R"("\u{e000}")"},              // private use (Co)
      {"\xcd\xb8", R"("\u{378}")"},                   // unassigned (Cn)
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},        // noncharacter (Cn)
      {"e\xcc\x81", R"("e\u{301}")"},                 // COMBINING ACUTE ACCENT (Mn)
      {"\xe2\x83\x9d", R"("\u{20dd}")"},              // COMBINING ENCLOSING CIRCLE (Me)
      {"\xe0\xa6\xbe", R"("\u{9be}")"},               // BENGALI VOWEL SIGN AA (Mc, Other_Grapheme_Extend)
      {"\xef\xbe\x9e", R"("\u{ff9e}")"},              // HALFWIDTH KATAKANA VOICED SOUND MARK (Lm, idem)
      {"\xe2\x80\x8c", R"("\u{200c}")"},              // ZERO WIDTH NON-JOINER
      {"\xf3\xa0\x81\x81", R"("\u{e0041}")"},         // TAG LATIN CAPITAL LETTER A
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // é precomposed
      {"\xc3\x85\xce\xb8\xe4\xb8\xad", "\"\xc3\x85\xce\xb8\xe4\xb8\xad\""},  // Å θ 中
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // U+1F600
      {"\xe0\xa6\xbf", "\"\xe0\xa6\xbf\""},           // BENGALI VOWEL SIGN I (Mc, not extending)
  };
  for (const auto& c : cases) EXPECT_EQ(crystallography::quoted(c.text), c.expected) << c.expected;
}

TEST(QuotedText, BytesThatAreNotUtf8) {
  const QuotedCase cases[] = {
      {"bad\xff", R"("bad\x{ff}")"},
      {"\xc3", R"("\x{c3}")"},                         // truncated
      {"\xc3z", R"("\x{c3}z")"},                       // missing continuation
      {"\xc0\xaf", R"("\x{c0}\x{af}")"},               // overlong '/'
      {"\xe0\x80\x80", R"("\x{e0}\x{80}\x{80}")"},     // overlong NUL
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},     // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // above U+10FFFF
      {"\x80\x01", R"("\x{80}\u{1}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(crystallography::quoted(c.text), c.expected) << c.expected;
}

TEST(UnicodeText, DecodesAtTheSequenceBoundaries) {
  struct Case {
    std::string bytes;
    char32_t value;
  };
  const Case cases[] = {
      {"\x7f", 0x7F},          {"\xc2\x80", 0x80},         {"\xdf\xbf", 0x7FF},
      {"\xe0\xa0\x80", 0x800}, {"\xef\xbf\xbf", 0xFFFF},   {"\xf0\x90\x80\x80", 0x10000},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF}, {"\xed\x9f\xbf", 0xD7FF}, {"\xee\x80\x80", 0xE000},
  };
  for (const auto& c : cases) {
    const CodePoint decoded = decode_utf8(c.bytes, 0);
    EXPECT_TRUE(decoded.is_valid());
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.length, c.bytes.size());
    EXPECT_TRUE(is_valid_utf8(c.bytes));
  }
  for (const std::string bytes : {"\xf5\x80\x80\x80", "\xf8", "\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf"}) {
    const CodePoint decoded = decode_utf8(bytes, 0);
    EXPECT_FALSE(decoded.is_valid());
    EXPECT_EQ(decoded.length, 1u);
    EXPECT_EQ(decoded.value, kUndecodedByte + static_cast<unsigned char>(bytes[0]));
    EXPECT_FALSE(is_valid_utf8(bytes));
  }
}

// PropList.txt lists 25 White_Space code points.
TEST(UnicodeText, WhiteSpaceHasTheTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_TRUE(is_white_space(0x202F));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_white_space(0x1C));    // nor the information separators
}

// Whole-range properties of the generated table: the ASCII controls and
// DEL are the only escaped ASCII characters; every surrogate, private-use
// and plane-16 code point is escaped; Latin, Greek and CJK letters are not.
TEST(UnicodeText, EscapedClassOverWholeBlocks) {
  for (char32_t c = 0; c < 0x80; ++c) EXPECT_EQ(is_escaped_when_quoted(c), c < 0x20 || c == 0x7F) << static_cast<std::uint32_t>(c);
  for (char32_t c = 0xD800; c <= 0xF8FF; ++c) ASSERT_TRUE(is_escaped_when_quoted(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c = 0x100000; c <= 0x10FFFF; ++c) ASSERT_TRUE(is_escaped_when_quoted(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) ASSERT_FALSE(is_escaped_when_quoted(c))  << static_cast<std::uint32_t>(c);  // CJK ideographs
  for (char32_t c = 0x0391; c <= 0x03A1; ++c) EXPECT_FALSE(is_escaped_when_quoted(c))  << static_cast<std::uint32_t>(c);  // Greek capitals
  for (char32_t c = 0x0300; c <= 0x036F; ++c) EXPECT_TRUE(is_escaped_when_quoted(c)) << static_cast<std::uint32_t>(c);  // combining marks
  EXPECT_FALSE(is_escaped_when_quoted(0xC5));
  EXPECT_TRUE(is_escaped_when_quoted(0x110000));  // beyond Unicode
}

}  // namespace
}  // namespace velkarinth::crystallography
