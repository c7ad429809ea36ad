/*
 * Walks the input one UTF-8 sequence at a time and copies or escapes each between double quotes.
 * decode_one judges the sequence at the current position, and quoted_text advances by the length
 * it reports, or by a single byte when that length is 0.
 */
#include "model/quoted_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace velkarinth::model {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or length 0 when the bytes there are not UTF-8.
struct Decoded {
  std::size_t length = 0;
  std::uint32_t code_point = 0;
};

// Reads byte 0 unchecked, so `text` must not be empty; the loop in quoted_text sees to that.
Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are refused with the stray continuation
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return {};
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {length, cp};
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_one(text.substr(i));
    if (d.length == 0) {
      // Skipping one byte lets decoding resume at once: E2 28 becomes \x{e2} and then a plain
      // parenthesis.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
      ++i;
      continue;
    }
    const std::uint32_t cp = d.code_point;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace velkarinth::model
