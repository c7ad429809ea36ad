// The one-pass JSON pull reader of stored records: scalars by the kind a
// record expects, arrays and objects element by element, values kept as
// spans of the text until a tagged record knows its variant, and the first
// fault named with its line and column.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/json/json_error.hpp"

namespace velkarinth::persistence::json {

// A number as read: an integer literal that fits 64 bits keeps its exact
// value (Unsigned when not negative, Signed when negative); every other
// number, "-0" and integers beyond 64 bits included, is the nearest double.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  double as_double() const;
};

// One complete, well-formed value of a reader's text, kept as the span of
// its bytes with the nesting budget left where it stood.
struct RawValue {
  std::size_t begin = 0;
  std::size_t end = 0;
  int depth_budget = 0;
};

// What the next value is, from its first byte.
enum class ValueKind { Null, Boolean, Number, String, Array, Object, Invalid, End };

class Reader {
 public:
  // Entering an array or object takes one unit; the 128th nested level fails
  // with "recursion limit exceeded", so 127 levels read.
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view text) : Reader(text, 0, text.size(), kDepthBudget, false) {}

  // A reader of a kept value: the same text and positions, under the rules of
  // parsed values (a fixed-length sequence with extra elements reports its
  // length instead of "trailing characters").
  Reader reader_of(const RawValue& value) const { return Reader(text_, value.begin, value.end, value.depth_budget, true); }
  bool is_buffered() const { return buffered_; }

  // Skips white space and tells what comes next.
  ValueKind peek();

  // Scalars. A value of another kind fails with "invalid type: {}, expected
  // {}" naming what was found and the expected text in brackets; integers
  // outside their type fail with "invalid value: ...". Fractional and
  // exponent forms are no integers.
  std::expected<double, JsonError> read_f64();           // "f64", any number
  std::expected<std::int32_t, JsonError> read_i32();     // "i32"
  std::expected<std::int64_t, JsonError> read_i64();     // "i64"
  std::expected<std::uint32_t, JsonError> read_u32();    // "u32"
  std::expected<std::uint64_t, JsonError> read_u64();    // "usize"
  std::expected<bool, JsonError> read_bool();            // "a boolean"
  std::expected<std::string, JsonError> read_string(std::string_view expected = "a string");
  // The string's text, valid until the next call on this reader.
  std::expected<std::string_view, JsonError> read_string_view(std::string_view expected = "a string");
  std::expected<Number, JsonError> read_number(std::string_view expected);
  // Consumes a `null` and gives true when the next value is one.
  std::expected<bool, JsonError> read_null_if_present();

  // Arrays: begin_array, then next_element before each element (true when
  // one follows; false once the closing bracket is consumed). end_array
  // closes an array whose elements were all taken, failing with "trailing
  // characters" when more follow.
  std::expected<void, JsonError> begin_array(std::string_view expected);
  std::expected<bool, JsonError> next_element();
  std::expected<void, JsonError> end_array();

  // Objects: begin_object, then next_key before each member; the key (escapes
  // decoded, valid until the next call) and its colon are consumed, the value
  // is the caller's to read. Gives nothing once the closing brace is consumed.
  std::expected<void, JsonError> begin_object(std::string_view expected);
  std::expected<std::optional<std::string_view>, JsonError> next_key();

  // Reads one value of any kind, checking its syntax, and gives its span.
  std::expected<RawValue, JsonError> capture();
  std::expected<void, JsonError> skip();

  // After the root value only white space may follow.
  std::expected<void, JsonError> finish();

  // Bytes of the text consumed so far.
  std::size_t offset() const { return pos_; }

  // Errors at the reader's position (bytes consumed so far), or just after the
  // last key read (key errors), or counting the next byte too.
  JsonError error(std::string text) const { return error_at(std::move(text), pos_); }
  JsonError key_error(std::string text) const { return error_at(std::move(text), key_end_); }
  JsonError peek_error(std::string text) const { return error_at(std::move(text), pos_ < end_ ? pos_ + 1 : end_); }
  JsonError error_at(std::string text, std::size_t offset) const;

  // "invalid type: {found}, expected {expected}" for the next value, which is
  // consumed as far as needed to describe it (a string or number whole, an
  // array or object not at all). A syntax fault met on the way wins.
  JsonError invalid_type(std::string_view expected);

 private:
  Reader(std::string_view text, std::size_t begin, std::size_t end, int depth_budget, bool buffered)
      : text_(text), pos_(begin), end_(end), depth_budget_(depth_budget), buffered_(buffered) {}

  void skip_white_space();
  std::expected<void, JsonError> enter();
  void leave();
  std::expected<void, JsonError> parse_ident(std::string_view rest);
  std::expected<std::string_view, JsonError> parse_string();
  std::expected<Number, JsonError> parse_number();
  std::expected<void, JsonError> skip_value();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t key_end_ = 0;
  int depth_budget_ = kDepthBudget;
  int level_ = 0;
  bool buffered_ = false;
  // Whether the open container at each level has had no element yet.
  std::array<bool, kDepthBudget + 1> first_{};
  std::string scratch_;
};

// The descriptions of found values in invalid-type and invalid-value
// messages: "integer `5`", "floating point `4000.0`", "string \"x\"",
// "boolean `true`", "null", "sequence", "map".
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);

}  // namespace velkarinth::persistence::json
