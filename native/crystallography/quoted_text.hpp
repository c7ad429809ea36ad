// Input text shown in messages: in double quotes, with quotes, backslashes
// and control characters escaped, so that blanks and invisible characters
// show.
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::crystallography {

std::string quoted(std::string_view text);

}  // namespace velkarinth::crystallography
