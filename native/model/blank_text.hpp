// Whether a label, provider name or metadata key is blank: nothing left after
// removing leading and trailing Unicode white space (the White_Space
// property, read from UTF-8).
#pragma once

#include <string_view>

namespace velkarinth::model {

// True for the empty text and for text made only of white-space characters.
// A byte sequence that is not UTF-8 counts as content.
bool is_blank(std::string_view text);

}  // namespace velkarinth::model
