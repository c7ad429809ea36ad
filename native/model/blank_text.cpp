/*
 * Decodes the text one code point at a time and stops at the first that is not white space.
 */
#include "model/blank_text.hpp"

#include "crystallography/unicode_text.hpp"

namespace velkarinth::model {

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(text, i);
    if (!crystallography::is_white_space(c.value)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace velkarinth::model
