// Small text helpers of the CIF reader: ASCII case folding, trimming of
// Unicode white space in UTF-8 text, and the quoted rendering of input text
// in messages (the crystallography helper).
#pragma once

#include <string>
#include <string_view>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::io {

std::string ascii_lower(std::string_view text);
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// Byte length of the Unicode white-space character (White_Space property)
// that starts at text[pos], or 0.
std::size_t whitespace_length_at(std::string_view text, std::size_t pos);
// The text without leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);
// The text with every Unicode white-space character removed.
std::string remove_whitespace(std::string_view text);

using crystallography::quoted;

}  // namespace velkarinth::io
