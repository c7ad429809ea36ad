/*
 * Walks a JSON text once from front to back and hands each value straight to the caller, without
 * building a tree. peek classifies the next value by its first byte, and the typed reads,
 * begin_array, begin_object and skip_value decide from that; a mismatch goes to invalid_type for
 * its message. After a begin call the caller alternates next_element or next_key with reading one
 * value, until the call reports the end and closes that level. All of them move one cursor, pos_,
 * and share the level and depth counters, so calls have to follow the nesting of the text.
 */
#include "persistence/json/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crystallography/quoted_text.hpp"
#include "crystallography/unicode_text.hpp"
#include "persistence/json/json_number.hpp"

namespace velkarinth::persistence::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

// JSON's four blanks only; std::isspace would also accept vertical tab and form feed.
bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, which the caller has to test before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes in one to four bytes by size: 0x20AC takes the three-byte branch and becomes E2 82 AC.
// Surrogates are not checked here; parse_string has already paired or refused them.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(const Number& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_number(found), expected);
}

// An integer literal within [min, max], else invalid value (integers) or
// invalid type (floats).
template <class Integer>
std::expected<Integer, JsonError> to_integer(Reader& reader, const Number& number, std::string_view expected) {
  using Limits = std::numeric_limits<Integer>;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      // Widening the maximum to 64 bits loses nothing, as it is never negative. 3000000000 passes
      // for uint32_t but fails for int32_t, whose maximum is 2147483647.
      if (number.unsigned_value <= static_cast<std::uint64_t>(Limits::max())) {
        return static_cast<Integer>(number.unsigned_value);
      }
      break;
    case Number::Kind::Signed:
      // parse_number makes a Signed number only from a negative literal, so the lower bound is the
      // only one to test. For an unsigned target the branch is compiled out and -1 becomes an
      // invalid value.
      if constexpr (Limits::is_signed) {
        if (number.signed_value >= static_cast<std::int64_t>(Limits::min())) return static_cast<Integer>(number.signed_value);
      }
      break;
    case Number::Kind::Float:
      // No rounding or conversion: 1.0 is refused, and so are -0 and integers too large for 64
      // bits, which parse_number delivers as Float.
      return std::unexpected(reader.error(invalid_type_text(describe_number(number), expected)));
  }
  return std::unexpected(reader.error(invalid_value_text(number, expected)));
}

template <class Integer>
std::expected<Integer, JsonError> read_integer(Reader& reader, std::string_view expected) {
  auto number = reader.read_number(expected);
  if (!number) return std::unexpected(std::move(number.error()));
  return to_integer<Integer>(reader, *number, expected);
}

}  // namespace

// Integers beyond 2^53 in magnitude may lose low bits in the conversion.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(unsigned_value);
    case Kind::Signed:
      return static_cast<double>(signed_value);
    case Kind::Float:
      break;
  }
  return float_value;
}

// Shows the parsed value, not the source spelling: 1e2 appears as `100.0`. format_number needs a
// finite value, which parse_number ensures by refusing literals out of range.
std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", number.signed_value);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_number(number.float_value));
}

std::string describe_string(std::string_view text) { return "string " + crystallography::quoted(text); }

JsonError Reader::error_at(std::string text, std::size_t offset) const {
  const std::string_view before = text_.substr(0, offset);
  const auto line = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t last_line_feed = before.rfind('\n');
  const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  return JsonError::at(std::move(text), {line, offset - line_start});
}

void Reader::skip_white_space() {
  while (pos_ < end_ && is_white_space(text_[pos_])) ++pos_;
}

// Consumes white space but not the value, so calling it twice is harmless and callers find pos_ on
// the value's first byte. Only that byte is judged: "nope" counts as Null until parse_ident
// rejects it.
ValueKind Reader::peek() {
  skip_white_space();
  if (pos_ == end_) return ValueKind::End;
  switch (text_[pos_]) {
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      return text_[pos_] == '-' || is_digit(text_[pos_]) ? ValueKind::Number : ValueKind::Invalid;
  }
}

// Checks the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed before the error is made, so the position includes it. What follows the literal is left
// to the next call: in "nullx" the x fails there.
std::expected<void, JsonError> Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == end_) return std::unexpected(error(std::string(kEofValue)));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// The view stays valid only while its storage does: one into scratch_ is overwritten by the next
// string with an escape, even a skipped one. Callers that keep the text have to copy it.
std::expected<std::string_view, JsonError> Reader::parse_string() {
  // At the opening quote. The text is returned in place unless an escape
  // forces a decoded copy into scratch_. Escapes are ASCII, so the raw bytes
  // between the quotes are UTF-8 exactly when the decoded text is.
  ++pos_;
  const std::size_t start = pos_;
  // Start of the raw bytes not yet copied to scratch_; `start` stays at the first byte for the
  // UTF-8 check over the whole string.
  std::size_t segment = pos_;
  bool copied = false;
  bool ascii = true;
  for (;;) {
    while (pos_ < end_) {
      // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
      // pass for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) ascii = false;
      ++pos_;
    }
    if (pos_ == end_) return std::unexpected(error(std::string(kEofString)));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      const std::string_view tail = text_.substr(segment, pos_ - segment);
      const std::string_view raw = text_.substr(start, pos_ - start);
      ++pos_;
      // Pure ASCII skips the validation. The closing quote is already consumed, so the error is
      // placed after the string, not at the bad byte.
      if (!ascii && !crystallography::is_valid_utf8(raw)) return std::unexpected(error("invalid unicode code point"));
      if (!copied) return tail;
      scratch_.append(tail);
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash: switch to (or continue) the decoded copy.
    if (!copied) {
      scratch_.clear();
      copied = true;
    }
    // Flushes the run before the backslash ahead of the decoded character, which keeps the order:
    // for ab\ncd, scratch_ receives "ab", the line feed, and at the closing quote "cd".
    scratch_.append(text_.substr(segment, pos_ - segment));
    ++pos_;
    if (pos_ == end_) return std::unexpected(error(std::string(kEofString)));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        const auto hex4 = [&]() -> std::expected<std::uint32_t, JsonError> {
          // With fewer than four bytes left the escape cannot be complete, so the cursor jumps to
          // the end and the error is reported there.
          if (end_ - pos_ < 4) {
            pos_ = end_;
            return std::unexpected(error(std::string(kEofString)));
          }
          std::uint32_t value = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(text_[pos_++]);
            if (digit < 0) return std::unexpected(error("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(digit);
          }
          return value;
        };
        auto first = hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        std::uint32_t code_point = *first;
        // A low surrogate can only be the second half of a pair, so one in first place is an
        // error.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          for (const char expected : {'\\', 'u'}) {
            if (pos_ == end_) return std::unexpected(error(std::string(kEofString)));
            if (text_[pos_] != expected) return std::unexpected(error("unexpected end of hex escape"));
            ++pos_;
          }
          auto second = hex4();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // The highest pair reaches 0x10FFFF, so four UTF-8 bytes suffice.
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(scratch_, code_point);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
    // The next raw run starts after the escape; otherwise its source bytes would be copied as
    // well.
    segment = pos_;
  }
}

// Checks the grammar and keeps integers exact where 64 bits allow: Unsigned from zero up, Signed
// below zero. Anything with a fraction or exponent, and any larger integer, becomes a Float:
// 18446744073709551615 is Unsigned, 18446744073709551616 is not.
std::expected<Number, JsonError> Reader::parse_number() {
  // At '-' or a digit.
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == end_) return std::unexpected(error(std::string(kEofValue)));
  const char lead = text_[pos_++];
  if (!is_digit(lead)) return std::unexpected(error("invalid number"));
  std::uint64_t magnitude = static_cast<std::uint64_t>(lead - '0');
  bool overflow = false;
  if (lead == '0') {
    // A zero must be the whole integer part, so 01 is refused. is_above_range relies on this rule
    // too.
    if (pos_ < end_ && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    while (pos_ < end_ && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_++] - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. With magnitude
      // 1844674407370955161 the digit 5 still fits and 6 does not. Once the flag is set, the
      // wrapped magnitude is no longer used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
    }
  }
  bool integral = true;
  if (pos_ < end_ && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ == end_) return std::unexpected(error(std::string(kEofValue)));
    // At least one digit has to follow the point, so "1." and "1.e5" are refused.
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < end_ && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < end_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An exponent makes a Float even when the value is whole, so 1e3 cannot be read as an integer.
    integral = false;
    ++pos_;
    if (pos_ < end_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == end_) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(text_[pos_++])) return std::unexpected(error("invalid number"));
    while (pos_ < end_ && is_digit(text_[pos_])) ++pos_;
  }
  Number number;
  if (integral && !overflow) {
    if (!negative) {
      number.kind = Number::Kind::Unsigned;
      number.unsigned_value = magnitude;
      return number;
    }
    // The bound is 2^63, one more than the int64_t maximum, so that the minimum is kept exactly.
    // Zero is left out because an integer has no negative zero: -0 goes on to become the Float
    // -0.0.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      number.kind = Number::Kind::Signed;
      // Negating while unsigned avoids signed overflow: for 2^63 the subtraction gives 2^63 again,
      // which converts to the int64_t minimum.
      number.signed_value = static_cast<std::int64_t>(0 - magnitude);
      return number;
    }
  }
  // The token has passed the grammar above, as parse_decimal_number requires. 1e400 yields nothing
  // and is an error, while 1e-400 quietly becomes zero.
  const auto value = parse_decimal_number(text_.substr(start, pos_ - start));
  if (!value) return std::unexpected(error("number out of range"));
  number.kind = Number::Kind::Float;
  number.float_value = *value;
  return number;
}

// Makes the error for a value of the wrong kind, to be called when peek has not given the wanted
// one. Scalars are parsed first, so a syntax error such as a cut-off "nul" wins over the type
// mismatch, and the position lies behind the value. Arrays and objects are named without being
// entered.
JsonError Reader::invalid_type(std::string_view expected) {
  switch (peek()) {
    case ValueKind::End:
      return peek_error(std::string(kEofValue));
    case ValueKind::Invalid:
      return peek_error("expected value");
    case ValueKind::Null: {
      ++pos_;
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      return error(invalid_type_text("null", expected));
    }
    case ValueKind::Boolean: {
      const bool value = text_[pos_++] == 't';
      if (auto ok = parse_ident(value ? "rue" : "alse"); !ok) return ok.error();
      return error(invalid_type_text(value ? "boolean `true`" : "boolean `false`", expected));
    }
    case ValueKind::Number: {
      auto number = parse_number();
      if (!number) return number.error();
      return error(invalid_type_text(describe_number(*number), expected));
    }
    case ValueKind::String: {
      auto text = parse_string();
      if (!text) return text.error();
      return error(invalid_type_text(describe_string(*text), expected));
    }
    case ValueKind::Array:
      return error(invalid_type_text("sequence", expected));
    case ValueKind::Object:
      break;
  }
  return error(invalid_type_text("map", expected));
}

std::expected<Number, JsonError> Reader::read_number(std::string_view expected) {
  if (peek() != ValueKind::Number) return std::unexpected(invalid_type(expected));
  return parse_number();
}

// Integer literals are accepted as well: 1 reads as 1.0.
std::expected<double, JsonError> Reader::read_f64() {
  auto number = read_number("f64");
  if (!number) return std::unexpected(std::move(number.error()));
  return number->as_double();
}

std::expected<std::int32_t, JsonError> Reader::read_i32() { return read_integer<std::int32_t>(*this, "i32"); }
std::expected<std::int64_t, JsonError> Reader::read_i64() { return read_integer<std::int64_t>(*this, "i64"); }
std::expected<std::uint32_t, JsonError> Reader::read_u32() { return read_integer<std::uint32_t>(*this, "u32"); }
std::expected<std::uint64_t, JsonError> Reader::read_u64() { return read_integer<std::uint64_t>(*this, "usize"); }

std::expected<bool, JsonError> Reader::read_bool() {
  if (peek() != ValueKind::Boolean) return std::unexpected(invalid_type("a boolean"));
  const bool value = text_[pos_++] == 't';
  if (auto ok = parse_ident(value ? "rue" : "alse"); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

std::expected<std::string_view, JsonError> Reader::read_string_view(std::string_view expected) {
  if (peek() != ValueKind::String) return std::unexpected(invalid_type(expected));
  return parse_string();
}

// The copy makes the result independent of scratch_ and of the source text.
std::expected<std::string, JsonError> Reader::read_string(std::string_view expected) {
  auto text = read_string_view(expected);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// On false the value is still unread, and the caller goes on with the read for its real type. End
// of text and invalid bytes also give false, so that read reports them.
std::expected<bool, JsonError> Reader::read_null_if_present() {
  if (peek() != ValueKind::Null) return false;
  ++pos_;
  if (auto ok = parse_ident("ull"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

// Opens one level, against a budget that also bounds the recursion of skip_value. A budget of 3
// allows two open levels, and the third attempt reaches 0 and fails. The failed attempt gives its
// unit back, as no leave will follow it.
std::expected<void, JsonError> Reader::enter() {
  // At the opening bracket or brace.
  if (--depth_budget_ == 0) {
    ++depth_budget_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  ++pos_;
  // Each level has its own flag, so an inner array does not disturb the comma state of the outer
  // one.
  first_[static_cast<std::size_t>(++level_)] = true;
  return {};
}

// Undoes enter at the closing bracket or brace; the counters stay right only if each successful
// enter is matched by one leave.
void Reader::leave() {
  ++pos_;
  ++depth_budget_;
  --level_;
}

std::expected<void, JsonError> Reader::begin_array(std::string_view expected) {
  if (peek() != ValueKind::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

// True means an element follows and the caller has to consume it before calling again; false means
// the bracket was consumed and the level closed. Calling once more after false would act on the
// enclosing level.
std::expected<bool, JsonError> Reader::next_element() {
  skip_white_space();
  if (pos_ == end_) return std::unexpected(peek_error("EOF while parsing a list"));
  bool& first = first_[static_cast<std::size_t>(level_)];
  if (text_[pos_] == ']') {
    leave();
    return false;
  }
  // The first element needs no comma. For "[,1]" this returns true, and reading the value then
  // fails at the comma.
  if (first) {
    first = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_white_space();
  if (pos_ == end_) return std::unexpected(peek_error(std::string(kEofValue)));
  // Caught here so that "[1,]" is reported as a trailing comma, not as a missing value.
  if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Closes an array whose elements the caller has counted itself, where next_element has not yet
// returned false. After two elements of [1,2,3] the comma leads to "trailing characters"; [1,2,]
// is told apart as a trailing comma.
std::expected<void, JsonError> Reader::end_array() {
  skip_white_space();
  if (pos_ == end_) return std::unexpected(peek_error("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    leave();
    return {};
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skip_white_space();
    if (pos_ < end_ && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, JsonError> Reader::begin_object(std::string_view expected) {
  if (peek() != ValueKind::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

// Gives the next key with the cursor behind the colon, so the caller must read or skip the value
// before asking again. nullopt means the brace was consumed and the level closed. Repeated keys
// are handed out as they come; detecting them is up to the caller. A key with escapes lives in
// scratch_, and reading its value may overwrite it.
std::expected<std::optional<std::string_view>, JsonError> Reader::next_key() {
  skip_white_space();
  if (pos_ == end_) return std::unexpected(peek_error("EOF while parsing an object"));
  bool& first = first_[static_cast<std::size_t>(level_)];
  if (text_[pos_] == '}') {
    leave();
    return std::nullopt;
  }
  if (first) {
    first = false;
  } else {
    if (text_[pos_] != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_white_space();
    if (pos_ == end_) return std::unexpected(peek_error(std::string(kEofValue)));
    if (text_[pos_] == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // Remembers the place just behind the key's closing quote, because pos_ moves on past the colon.
  key_end_ = pos_;
  skip_white_space();
  if (pos_ == end_) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return *key;
}

// Passes over one value of any kind with the same checks as reading it, so malformed text inside a
// skipped value still fails. Nested values recurse, and enter limits how deep.
std::expected<void, JsonError> Reader::skip_value() {
  switch (peek()) {
    case ValueKind::End:
      return std::unexpected(peek_error(std::string(kEofValue)));
    case ValueKind::Invalid:
      return std::unexpected(peek_error("expected value"));
    case ValueKind::Null:
      ++pos_;
      return parse_ident("ull");
    case ValueKind::Boolean: {
      const bool value = text_[pos_++] == 't';
      return parse_ident(value ? "rue" : "alse");
    }
    case ValueKind::Number: {
      auto number = parse_number();
      if (!number) return std::unexpected(std::move(number.error()));
      return {};
    }
    case ValueKind::String: {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return {};
    }
    case ValueKind::Array: {
      if (auto ok = enter(); !ok) return ok;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // next_element has already consumed the bracket and restored the depth, so nothing is left
        // to close.
        if (!*more) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case ValueKind::Object:
      break;
  }
  if (auto ok = enter(); !ok) return ok;
  for (;;) {
    auto key = next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    if (auto ok = skip_value(); !ok) return ok;
  }
}

// Notes where a value lies instead of decoding it, after checking its syntax. Leading white space
// is skipped first: for " [1, 2] " the range is bytes 1 to 7, end excluded. The budget is stored
// as it stood before the value was entered.
std::expected<RawValue, JsonError> Reader::capture() {
  skip_white_space();
  RawValue value{pos_, pos_, depth_budget_};
  if (auto ok = skip_value(); !ok) return std::unexpected(std::move(ok.error()));
  value.end = pos_;
  return value;
}

std::expected<void, JsonError> Reader::skip() { return skip_value(); }

// To be called after the outermost value: only white space may remain, so "1 2" fails at the 2.
std::expected<void, JsonError> Reader::finish() {
  skip_white_space();
  if (pos_ != end_) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace velkarinth::persistence::json
