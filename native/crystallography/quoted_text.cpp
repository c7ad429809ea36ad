/*
 * Renders text as a double-quoted literal in one pass, decoding one code point at a time and
 * choosing a short escape, a hex escape or a verbatim copy for each.
 */
#include "crystallography/quoted_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "crystallography/unicode_text.hpp"

namespace velkarinth::crystallography {

std::string quoted(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; each escape is longer than its source and may make the
  // string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint c = decode_utf8(text, pos);
    switch (c.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (!c.is_valid()) {
          // An undecodable byte arrives offset by kUndecodedByte, so subtracting gives the raw
          // byte; doubled braces print literally, so 0xff becomes \x{ff}.
          out += fmt::format("\\x{{{:02x}}}", static_cast<std::uint32_t>(c.value - kUndecodedByte));
        } else if (is_escaped_when_quoted(c.value)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.value));
        } else {
          out.append(text.substr(pos, c.length));
        }
    }
    // The loop header has no increment, so termination relies on a decoded length of at least 1,
    // even for an invalid byte.
    pos += c.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace velkarinth::crystallography
