/*
 * Decodes UTF-8 one code point at a time and classifies the results. A malformed sequence consumes
 * a single byte, so a caller stepping by `length` always advances and resumes at the next byte.
 */
#include "crystallography/unicode_text.hpp"

#include <algorithm>
#include <iterator>

#include "crystallography/unicode_tables.hpp"

namespace velkarinth::crystallography {

CodePoint decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const CodePoint undecoded{kUndecodedByte + lead, 1};
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u;
  } else {
    return undecoded;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated sequence.
  if (text.size() - pos < length) return undecoded;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return undecoded;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(pos + i) & 0x3Fu);
  }
  // Smallest value that needs each length, indexed by length. C0 80 decodes to 0, below 0x80, so
  // it is refused as overlong.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return undecoded;
  return {value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint c = decode_utf8(text, pos);
    if (!c.is_valid()) return false;
    pos += c.length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_escaped_when_quoted(char32_t c) {
  // Also catches the values that stand for undecoded bytes.
  if (c > 0x10FFFF) return true;
  const auto ranges = escaped_when_quoted_ranges();
  // Finds the first range starting after `c`; as ranges are increasing and disjoint, only the one
  // before it can contain `c`.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

}  // namespace velkarinth::crystallography
