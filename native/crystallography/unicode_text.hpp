// Unicode in UTF-8 text: decoding one code point, the White_Space property,
// and the characters that the quoted form of a text escapes (the
// non-printable ones and the combining Grapheme_Extend ones).
#pragma once

#include <cstddef>
#include <string_view>

namespace velkarinth::crystallography {

// A byte that starts no well-formed UTF-8 sequence stands for itself as
// kUndecodedByte + byte, a value above every code point.
inline constexpr char32_t kUndecodedByte = 0x110000;

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken, at least 1
  bool is_valid() const { return value < kUndecodedByte; }
};

// The code point starting at text[pos] (pos < text.size()). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are not
// well-formed.
CodePoint decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Unicode's White_Space property (PropList.txt): 25 code points.
bool is_white_space(char32_t c);

// Whether the quoted form shows `c` as an escape: every character that is
// not printable (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other
// than U+0020) and every Grapheme_Extend character. From the generated
// table in unicode_tables.cpp.
bool is_escaped_when_quoted(char32_t c);

}  // namespace velkarinth::crystallography
