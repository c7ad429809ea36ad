/*
 * Checks the JSON writer from both ends: the exact text it produces and the documents it refuses
 * to produce. Callers open and close containers, name keys and write values, and finish() then
 * gives either the text or the error met on the way. The same calls serve the compact and the
 * indented layout, and a sink can take the text in pieces instead. Two tests feed the output back
 * through the reader, so both sides must agree on nesting depth and number forms.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "persistence/arrays/sha256.hpp"
#include "persistence/json/json_value.hpp"
#include "persistence/json/json_writer.hpp"

namespace velkarinth::persistence::json {
namespace {

using namespace std::string_literals;

// Shared by both layouts so that they differ only in spacing. The values sit on edges: 10.0 keeps
// its fraction while the integer 2 has none, -0.0 keeps its sign, an empty optional becomes null,
// and the count is the largest 64-bit unsigned value.
void write_sample(Writer& out) {
  out.begin_object();
  write_member(out, "format", "velkarinth-pawley");
  write_member(out, "version", 2);
  out.key("input");
  out.begin_object();
  write_member(out, "x_deg", std::vector<double>{10.0, 10.02, -0.0});
  write_member(out, "mask", std::optional<std::vector<bool>>{});
  write_member(out, "phases", std::vector<std::string>{});
  write_member(out, "fixed", true);
  out.key("empty");
  out.begin_object();
  out.end_object();
  out.end_object();
  write_member(out, "count", std::uint64_t{18446744073709551615u});
  write_member(out, "offset", std::int32_t{-7});
  out.end_object();
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  Writer compact(Layout::Compact);
  write_sample(compact);
  EXPECT_EQ(*compact.finish(),
            R"({"format":"velkarinth-pawley","version":2,"input":{"x_deg":[10.0,10.02,-0.0],"mask":null,)"
            R"("phases":[],"fixed":true,"empty":{}},"count":18446744073709551615,"offset":-7})");
  Writer indented(Layout::Indented);
  write_sample(indented);
  EXPECT_EQ(*indented.finish(), R"({
  "format": "velkarinth-pawley",
  "version": 2,
  "input": {
    "x_deg": [
      10.0,
      10.02,
      -0.0
    ],
    "mask": null,
    "phases": [],
    "fixed": true,
    "empty": {}
  },
  "count": 18446744073709551615,
  "offset": -7
})");
}

TEST(JsonWriter, TextsEscapeOnlyWhatJsonRequires) {
  Writer out(Layout::Compact);
  // The `s` suffix keeps the final NUL in the string; a plain literal would end before it. Control
  // characters below 0x20 are escaped, while 0x7f, the accented letter and U+2028 pass through as
  // they are.
  out.string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa8\0"s);
  EXPECT_EQ(*out.finish(), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f caf\xc3\xa9 \xe2\x80\xa8\\u0000\"");
}

TEST(JsonWriter, RefusesWhatNoReaderTakesBackAndNamesWhere) {
  Writer nan(Layout::Indented);
  nan.begin_object();
  nan.key("rietveld_analyses");
  nan.begin_array();
  nan.begin_object();
  nan.key("checkpoint");
  nan.begin_object();
  nan.key("history");
  nan.begin_array();
  // The NaN comes third and several containers are closed after it, so the error has to survive
  // those calls until finish().
  for (double value : {1.0, 2.0, std::nan("")}) {
    nan.begin_object();
    write_member(nan, "reduced_chi_square", value);
    nan.end_object();
  }
  nan.end_array();
  nan.end_object();
  nan.end_object();
  nan.end_array();
  nan.end_object();
  ASSERT_FALSE(nan.finish().has_value());
  Writer again(Layout::Compact);
  again.begin_array();
  again.number(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(again.finish().error().message(), "cannot write non-finite number at [0]");

  Writer nan_path(Layout::Compact);
  nan_path.begin_object();
  nan_path.key("rietveld_analyses");
  nan_path.begin_array();
  nan_path.begin_object();
  nan_path.key("checkpoint");
  nan_path.begin_object();
  nan_path.key("history");
  nan_path.begin_array();
  nan_path.number(1.0);
  nan_path.number(2.0);
  nan_path.begin_object();
  nan_path.key("reduced_chi_square");
  nan_path.number(std::nan(""));
  EXPECT_EQ(nan_path.finish().error().message(),
            "cannot write non-finite number at rietveld_analyses[0].checkpoint.history[2].reduced_chi_square");

  // Builds one object and depth - 1 arrays inside it. For 127 that is 1 + 126 levels, which the
  // reader also takes back. For 128 the 127th array is one level too many; it sits below 126
  // others, hence the 126 `[0]` steps in the expected path. The key has a space, so the path
  // quotes it in brackets.
  const auto deep = [](int depth) {
    Writer out(Layout::Compact);
    out.begin_object();
    out.key("a b");
    for (int i = 1; i < depth; ++i) out.begin_array();
    for (int i = 1; i < depth; ++i) out.end_array();
    out.end_object();
    return out.finish();
  };
  ASSERT_TRUE(deep(127).has_value());
  JsonValue back;
  EXPECT_TRUE(read_document(*deep(127), [&](Reader& in) { return read_into(in, back); }));
  const auto too_deep = deep(128);
  ASSERT_FALSE(too_deep.has_value());
  std::string path = "[\"a b\"]";
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(too_deep.error().message(), "cannot write JSON nested deeper than 127 levels at " + path);

  Writer text(Layout::Compact);
  text.begin_object();
  text.key("label");
  // 0xC3 opens a two-byte UTF-8 sequence, but `(` is no continuation byte.
  text.string("\xc3(");
  EXPECT_EQ(text.finish().error().message(), "cannot write text that is not UTF-8 at label");
  Writer root(Layout::Compact);
  root.number(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(root.finish().error().message(), "cannot write non-finite number at the root");
}

TEST(JsonWriter, SinkReceivesTheSameBytesInPieces) {
  const auto build = [](Writer& out) {
    out.begin_array();
    for (int i = 0; i < 100000; ++i) out.number(i * 0.001);
    out.end_array();
  };
  Writer whole(Layout::Indented);
  build(whole);
  const std::string text = *whole.finish();
  std::string pieces;
  int calls = 0;
  Sha256 digest;
  // The piece is copied and hashed inside the call, so nothing depends on the view afterwards.
  // With a sink, finish() returns an empty string on success, and more than one call shows that
  // the text was not delivered in one block.
  Writer streamed(Layout::Indented, [&](std::string_view piece) {
    pieces += piece;
    digest.update(piece);
    ++calls;
  });
  build(streamed);
  EXPECT_EQ(*streamed.finish(), "");
  EXPECT_EQ(pieces, text);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(digest.finish_hex(), sha256_hex(text));
}

TEST(JsonWriter, WrittenValuesReadBackAndWriteTheSameText) {
  const std::string original =
      R"({"a":[1,-1,0.5,-0.0,1e-7,1e+300,18446744073709551615,-9223372036854775808,5e-324],"b":{"c":"\u0000\"é","d":[],"e":{}},"f":[true,false,null]})";
  JsonValue value;
  ASSERT_TRUE(read_document(original, [&](Reader& in) { return read_into(in, value); }));
  for (Layout layout : {Layout::Compact, Layout::Indented}) {
    Writer out(layout);
    write_value(out, value);
    const std::string text = *out.finish();
    JsonValue back;
    ASSERT_TRUE(read_document(text, [&](Reader& in) { return read_into(in, back); })) << text;
    EXPECT_EQ(back, value);
    // The original is written compactly, so only this layout can match it byte for byte. The text
    // comparison also pins what equal numbers can hide, such as the sign of -0.0.
    if (layout == Layout::Compact) {
      EXPECT_EQ(text, original);
    }
  }
}

}  // namespace
}  // namespace velkarinth::persistence::json
