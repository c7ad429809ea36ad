/*
 * Feeds short JSON texts to the reader and checks the values or the exact error messages,
 * positions included. Syntax cases go through read_document into a JsonValue, which takes any
 * shape, so only faults in the text itself can fail. Typed cases call one read method directly on
 * a Reader, so the wanted type matters as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_value.hpp"

namespace velkarinth::persistence::json {
namespace {

using namespace std::string_literals;

// Drops the value and keeps the error, so that reads of different types can all be stored in one
// Status.
template <class T>
Status assign_ignored(std::expected<T, JsonError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// The message of reading `text` as one value of any shape, or "" on success.
std::string any_value_error(std::string_view text) {
  // The value is filled only to make the reader walk the whole text; it is not returned.
  JsonValue value;
  const auto result = read_document(text, [&](Reader& in) { return read_into(in, value); });
  return result ? std::string() : result.error().message();
}

TEST(JsonReader, SyntaxFaultsAreNamedWithTheirPosition) {
  // Columns count bytes from 1, and a newline starts the count again. Text that ends too soon is
  // reported at its last byte, so empty text gives column 0. Bad UTF-8 is reported at the closing
  // quote: three bad bytes after the opening quote put it at column 5.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(any_value_error(c.text), c.message) << c.text;
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  // The raw literal passes the backslashes on untouched, so the reader decodes the escapes and not
  // the compiler. The pair d83d, de00 joins into the single code point U+1F600, four bytes in
  // UTF-8.
  Reader reader(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000")");
  const auto text = reader.read_string();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The s suffix keeps the final zero byte in the expected string; a plain C string would end
  // before it.
  EXPECT_EQ(*text, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0"s);
  // Here the accented letters are already UTF-8 bytes in the text, and they must come through
  // unchanged.
  Reader raw("\"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(*raw.read_string(), "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(JsonReader, NestingStopsAtTheDepthBudget) {
  // Builds lists inside lists: a depth of 2 gives [[]].
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(any_value_error(nested(127)), "");
  // The 128th opening bracket is the one refused, so the column equals the depth.
  EXPECT_EQ(any_value_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects use up the same budget as lists. Only the first 24 characters, the reason without its
  // position, are compared below.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(any_value_error(objects + "1" + std::string(128, '}')).substr(0, 24), "recursion limit exceeded");
  // The budget is given back on leaving: many shallow values in a row read.
  std::string wide = "[";
  // In total 30,000 inner lists are opened, but no more than 101 are open at once, counting the
  // outer one. A budget that was not given back would run out during the second item.
  for (int i = 0; i < 300; ++i) {
    if (i > 0) wide += ',';
    wide += nested(100);
  }
  EXPECT_EQ(any_value_error(wide + "]"), "");
}

TEST(JsonReader, ScalarsOfTheWrongKindNameWhatWasFound) {
  // A number of the wrong form is an "invalid type", even when whole, as 4000.0 is for i32. An
  // integer that is only out of range is an "invalid value". -0 counts as floating point, since no
  // integer keeps its sign. An empty message means the read must succeed.
  const struct {
    const char* text;
    int kind;  // 0 f64, 1 i32, 2 u32, 3 u64, 4 i64, 5 bool, 6 string
    const char* message;
  } cases[] = {
      {"4000.0", 1, "invalid type: floating point `4000.0`, expected i32 at line 1 column 6"},
      {"1e2", 2, "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", 1, "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
      {"5000000000", 1, "invalid value: integer `5000000000`, expected i32 at line 1 column 10"},
      {"-2147483649", 1, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"-1", 3, "invalid value: integer `-1`, expected usize at line 1 column 2"},
      {"4294967296", 2, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"9223372036854775808", 4, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"null", 0, "invalid type: null, expected f64 at line 1 column 4"},
      {"true", 0, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"\"5\"", 0, "invalid type: string \"5\", expected f64 at line 1 column 3"},
      {"\"a\\\"b\\u0007\"", 6, ""},
      {"\"a\\\"b\\u0007\"", 5, "invalid type: string \"a\\\"b\\u{7}\", expected a boolean at line 1 column 12"},
      {"[1]", 0, "invalid type: sequence, expected f64 at line 1 column 0"},
      {" {}", 6, "invalid type: map, expected a string at line 1 column 1"},
      {"1", 5, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"18446744073709551615", 3, ""},
      {"-9223372036854775808", 4, ""},
      {"2147483647", 1, ""},
  };
  for (const auto& c : cases) {
    // The typed methods run without read_document. A list or map is refused at its first byte
    // before it is consumed, so [1] reports column 0.
    Reader in(c.text);
    Status status;
    switch (c.kind) {
      case 0: status = assign_ignored(in.read_f64()); break;
      case 1: status = assign_ignored(in.read_i32()); break;
      case 2: status = assign_ignored(in.read_u32()); break;
      case 3: status = assign_ignored(in.read_u64()); break;
      case 4: status = assign_ignored(in.read_i64()); break;
      case 5: status = assign_ignored(in.read_bool()); break;
      default: status = assign_ignored(in.read_string()); break;
    }
    EXPECT_EQ(status ? std::string() : status.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, IntegersKeepTheirExactValue) {
  // The items are the largest unsigned and the smallest signed 64-bit integers, then 2^53 + 1,
  // then 2^64.
  Reader in("[18446744073709551615, -9223372036854775808, 9007199254740993, 18446744073709551616]");
  std::vector<JsonValue> values;
  ASSERT_TRUE(read_into(in, values).has_value());
  // std::get throws if an item was not read as a number.
  const auto number = [&](std::size_t i) { return std::get<Number>(values[i].value); };
  EXPECT_EQ(number(0).kind, Number::Kind::Unsigned);
  EXPECT_EQ(number(0).unsigned_value, 18446744073709551615u);
  EXPECT_EQ(number(1).kind, Number::Kind::Signed);
  EXPECT_EQ(number(1).signed_value, INT64_MIN);
  // A double would round this to 9007199254740992, so the exact result shows that it never passed
  // through one.
  EXPECT_EQ(number(2).unsigned_value, 9007199254740993u);
  // One past the unsigned range, the number falls back to a double, which holds 2^64 exactly.
  EXPECT_EQ(number(3).kind, Number::Kind::Float);
  EXPECT_EQ(number(3).float_value, 18446744073709551616.0);
}

TEST(JsonReader, WholeTextAllowsOnlyWhiteSpaceAfterTheValue) {
  // Space, tab, carriage return and newline are accepted on both sides of the value.
  EXPECT_EQ(any_value_error(" \t\r\n{\"a\": [1, 2.5, null, true, \"x\"]} \n\t "), "");
  EXPECT_EQ(any_value_error("{} {}"), "trailing characters at line 1 column 4");
  // A form feed is white space in C but not in JSON, so it counts as trailing text.
  EXPECT_EQ(any_value_error("1\f"), "trailing characters at line 1 column 2");
  // A byte order mark is not skipped; its first byte is already refused as the start of a value.
  EXPECT_EQ(any_value_error("\xef\xbb\xbf{}"), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace velkarinth::persistence::json
