// Scanning helpers shared by the line-oriented readers: white space in the
// Unicode sense, line splitting, words, ASCII-case comparisons, UTF-8
// validation and the strict decimal number grammars of the text formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velkarinth::io {

// Length in bytes of the white-space character (Unicode White_Space) that
// starts `text`, or 0 when it does not start with one.
std::size_t white_space_length(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }
// The text without the UTF-8 byte-order mark (U+FEFF) an editor may write
// before it.
inline std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// Lines split at line feeds; a carriage return just before a line feed goes
// with it; a last line without a line feed is kept, and nothing follows the
// last line feed ("a\n" is one line, "" none).
std::vector<std::string_view> split_lines(std::string_view text);

// The words of `text` between runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

bool is_valid_utf8(std::string_view text);
// The length in bytes of the longest prefix of `text` that is valid UTF-8:
// where the first byte that breaks it starts (text.size() for valid text).
std::size_t valid_utf8_length(std::string_view text);

// A decimal number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent with e or E. With `allow_special_words`
// the words inf, infinity and nan in any case (after an optional sign) are
// accepted too. No hexadecimal forms, no surrounding blanks. Out-of-range
// magnitudes round to infinity or zero.
std::optional<double> parse_decimal(std::string_view text, bool allow_special_words);

// An unsigned decimal integer: an optional '+', then one or more digits,
// not above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace velkarinth::io
