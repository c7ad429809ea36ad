/*
 * Folds ASCII case and strips white space from UTF-8 text byte by byte. Trimming and removal both
 * rest on whitespace_length_at, which gives the byte width of the white-space character at a
 * position, or 0 when there is none, so a new character needs adding only there.
 */
#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

// Independent of the locale; bytes of multi-byte characters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// char may be signed, and then a byte such as 0xe2 would compare as negative and match none of the
// constants.
unsigned char byte_at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

// Trailing white space: the lengths 1, 2 and 3 are tried, each decoded from
// its own start so that a continuation byte is never taken for a start.
std::size_t whitespace_length_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (whitespace_length_at(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t whitespace_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const unsigned char b0 = byte_at(text, pos);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  // The lengths left are checked before further bytes are read, so a sequence cut off by the end
  // of the text counts as no white space.
  const std::size_t left = text.size() - pos;
  if (b0 == 0xc2 && left >= 2) {
    const unsigned char b1 = byte_at(text, pos + 1);
    return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (left < 3) return 0;
  const unsigned char b1 = byte_at(text, pos + 1);
  const unsigned char b2 = byte_at(text, pos + 2);
  if (b0 == 0xe1) return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xe3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b0 != 0xe2) return 0;
  if (b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) ? 3 : 0;
  }
  return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;  // U+205F
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (const std::size_t n = whitespace_length_at(text, begin)) begin += n;
  std::size_t end = text.size();
  // Text made up of white space leaves begin at the end already, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    const std::size_t n = whitespace_length_before(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = whitespace_length_at(text, i)) {
      i += n;
    } else {
      // Copying single bytes keeps multi-byte characters whole: a continuation byte (0x80 to 0xbf)
      // is never one of the lead bytes whitespace_length_at accepts.
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace velkarinth::io
