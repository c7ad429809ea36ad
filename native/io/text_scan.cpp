/*
 * Scans text held by the caller without copying it: trimming and splitting return views into the
 * input, so that storage must outlive them. White space is recognised from its UTF-8 bytes;
 * trimming from the front and word splitting share one forward test, while trimming from the end
 * matches the same encodings backwards. The two number parsers take a whole token, not a prefix of
 * one, and report a bad token as an empty optional. No state is kept between calls.
 */
#include "io/text_scan.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace velkarinth::io {
namespace {

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The multi-byte White_Space characters: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_multibyte_white_space(std::string_view s) {
  // The cast to unsigned char matters: where char is signed, byte 0xC2 would be negative and equal
  // none of the constants below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
  if (s.size() != 3) return false;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;
  if (b(0) == 0xE2 && b(1) == 0x80) return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;
  if (b(0) == 0xE2 && b(1) == 0x81) return b(2) == 0x9F;
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;
  return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
  // substr clamps at the end of the text, so a sequence cut short arrives with fewer bytes and
  // fails the size tests instead of being read past the end.
  if (lead == 0xC2 && is_multibyte_white_space(text.substr(0, 2))) return 2;
  if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && is_multibyte_white_space(text.substr(0, 3))) return 3;
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = white_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Encodings are tested shortest first. No two-byte form can be the tail of a three-byte one,
    // since its first byte 0xC2 is a lead byte: for U+3000 (E3 80 80) the last two bytes 80 80
    // match nothing, and the three-byte test removes it.
    if (is_ascii_white_space(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
    } else if (text.size() >= 2 && is_multibyte_white_space(text.substr(text.size() - 2))) {
      text.remove_suffix(2);
    } else if (text.size() >= 3 && is_multibyte_white_space(text.substr(text.size() - 3))) {
      text.remove_suffix(3);
    } else {
      break;
    }
  }
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The last line has no line feed, so a carriage return at its end stays: "a\r\nb\r" gives
      // "a" and "b\r".
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  text = trim_start(text);
  while (!text.empty()) {
    // The text starts with a character that is not white space here, so i ends at 1 or more and
    // each pass consumes something.
    std::size_t i = 0;
    while (i < text.size() && white_space_length(text.substr(i)) == 0) ++i;
    words.push_back(text.substr(0, i));
    text = trim_start(text.substr(i));
  }
  return words;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_length(text) == text.size(); }

std::size_t valid_utf8_length(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  // p is captured by reference and moves only past whole valid sequences, so this is the offset
  // where the broken sequence starts, not that of the offending byte within it.
  const auto invalid = [&] { return static_cast<std::size_t>(p - begin); };
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above lie past
    // U+10FFFF, so they end in the invalid branch together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return invalid();
    }
    // Must come before p[1] is read: a sequence cut off by the end of the text is invalid from its
    // lead byte.
    if (static_cast<std::size_t>(end - p) < length) return invalid();
    if (p[1] < low || p[1] > high) return invalid();
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return invalid();
    }
    p += length;
  }
  return text.size();
}

// The sign is taken off first because std::from_chars accepts no leading '+'. It is put back on
// the result, so "-0" gives negative zero.
std::optional<double> parse_decimal(std::string_view text, bool allow_special_words) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (!is_digit(body[0]) && body[0] != '.') {
    if (!allow_special_words) return std::nullopt;
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
      return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_ascii_case(body, "nan")) return negative ? -std::nan("") : std::nan("");
    return std::nullopt;
  }
  // Grammar check: digits [. digits] | . digits, then [eE [sign] digits].
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  // Rejects "." and ".e5", which have a point but no mantissa digit.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  // Trailing characters, even a blank, make the token invalid: "12x" is not read as 12.
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the sign of the decimal exponent of the leading
    // significant digit tells which.
    long long exponent = 0;
    std::size_t e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view digits = body.substr(e + 1);
      const bool minus = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      for (char c : digits) {
        exponent = exponent * 10 + (c - '0');
        // The cap keeps a very long exponent from overflowing long long; by then it far outweighs
        // a mantissa of ordinary length.
        if (exponent > 100000000) break;
      }
      if (minus) exponent = -exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::size_t integer_digits = point == std::string_view::npos ? mantissa.size() : point;
    const std::size_t first_nonzero = mantissa.find_first_of("123456789");
    long long leading = 0;  // decimal exponent of the leading significant digit
    if (first_nonzero != std::string_view::npos) {
      // For "123.4" the first nonzero digit is at 0 with 3 integer digits, giving 2; for "0.001"
      // it is at 4 with 1 integer digit, giving -3.
      leading = first_nonzero < integer_digits
                    ? static_cast<long long>(integer_digits - first_nonzero) - 1
                    : -static_cast<long long>(first_nonzero - integer_digits);
    }
    // "1e400" has the sum 400 and becomes infinity; "0.001e-400" has -403 and becomes zero.
    value = exponent + leading > 0 ? HUGE_VAL : 0.0;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With the default max,
    // 18446744073709551615 passes, since 1844674407370955161 equals (max - 5) / 10; a last digit
    // of 6 lowers that bound by one and is rejected.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velkarinth::io
