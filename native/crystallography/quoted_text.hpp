// Input text shown in messages: in double quotes, with backslash escapes so
// that blanks, invisible characters and bytes that are not UTF-8 show and a
// message stays on one line.
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::crystallography {

// \" and \\; \t, \r, \n and \0 by name; every other character that is not
// printable or is a combining (Grapheme_Extend) one as \u{hex}, lower-case
// hex without leading zeros (\u{1b}, \u{a0}, \u{301}); a byte that starts no
// well-formed UTF-8 sequence as \x{ff}. Everything else is copied.
std::string quoted(std::string_view text);

}  // namespace velkarinth::crystallography
