// Shows a text taken from the input in double quotes, with backslash escapes
// for quotes, backslashes, control characters and bytes that are not UTF-8,
// so that a message can quote any input without breaking its line.
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::model {

// "a\"b" for a"b; \t, \r, \n and \0 by name, other control characters as
// \u{1b}, bytes that do not form UTF-8 as \x{ff}.
std::string quoted_text(std::string_view text);

}  // namespace velkarinth::model
