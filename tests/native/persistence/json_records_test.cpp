/*
 * Reads small JSON records through key tables and checks the values as well as the exact wording
 * and position of refusals. One sample record has plain, optional and defaulted keys; the other
 * has a tag that picks among three variants. The reading function matches a key or position to a
 * table index, and a callback stores the value in the member for that index. Helpers run this over
 * a whole text and reduce the outcome to a message, so lists of text and message can cover many
 * faults. The last tests read fixed-length arrays and maps, which need no table.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persistence/json/json_records.hpp"

namespace velkarinth::persistence::json {
namespace {

// A record with one key of each presence.
struct Sample {
  std::string name;
  double scale = 0.0;
  std::optional<std::vector<std::int32_t>> hkl;
  bool refine = true;  // defaulted
};

// The order is a contract: it gives the index handed to the callback in read_into, the element
// order of the positional form and the order of names in the unknown-key message. Moving an entry
// means changing the switch and the expected texts too.
constexpr Field kSampleFields[] = {
    {"name"}, {"scale"}, {"hkl", Presence::Optional}, {"refine", Presence::Defaulted}};
constexpr RecordTable kSampleTable{"struct Sample", kSampleFields};

// The callback only chooses the destination for an index: 2 is `hkl`, the third table entry, and
// `default` takes index 3, `refine`. An absent defaulted key keeps what the member already holds,
// so callers pass a fresh Sample.
Status read_into(Reader& in, Sample& out) {
  return read_record(in, kSampleTable, [&](Reader& value, std::size_t field) -> Status {
    switch (field) {
      case 0: return json::read_into(value, out.name);
      case 1: return json::read_into(value, out.scale);
      case 2: return json::read_into(value, out.hkl);
      default: return json::read_into(value, out.refine);
    }
  });
}

// A tagged record: two variants with keys, one without.
struct Constraint {
  std::size_t variant = 0;
  std::string target;
  double value = 0.0;
  std::array<double, 2> range{};
};

constexpr std::string_view kTags[] = {"fixed", "ranged", "free"};
constexpr VariantTable kConstraintVariants{"internally tagged enum WireConstraint", kTags};
constexpr Field kFixedFields[] = {{"target"}, {"value"}};
constexpr Field kRangedFields[] = {{"target"}, {"range"}, {"value"}};
// Parallel to kTags: the tag's index picks the table, so `ranged` at 1 must meet the Ranged table
// at 1. The last table is empty, and its variant accepts members of other names instead of
// refusing them.
constexpr RecordTable kVariantTables[] = {{"struct variant WireConstraint::Fixed", kFixedFields},
                                          {"struct variant WireConstraint::Ranged", kRangedFields},
                                          {"struct variant WireConstraint::Free", {}}};

// Works in two steps because the tag may follow the members that depend on it: read_tagged yields
// the variant and the body, then read_variant fits the body to that variant's table. With `nested`
// true a number may serve as the tag, so 1 means `ranged`; with false it is a type fault.
Status read_constraint(Reader& in, Constraint& out, bool nested) {
  auto tagged = read_tagged(in, kConstraintVariants, nested);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  out.variant = tagged->variant;
  const RecordTable& table = kVariantTables[tagged->variant];
  return read_variant(in, tagged->body, table, [&](Reader& value, std::size_t field) -> Status {
    // An index means different keys in the two tables: 1 is `value` for Fixed but `range` for
    // Ranged. Going by the key lets one callback serve both, and after `target` and `value` only
    // `range` is left.
    const std::string_view key = table.fields[field].key;
    if (key == "target") return json::read_into(value, out.target);
    if (key == "value") return json::read_into(value, out.value);
    return json::read_into(value, out.range);
  });
}

// Gives an empty string when the text is read without a fault, so a test for success compares with
// "".
template <class Read>
std::string error_of(std::string_view text, Read read) {
  const auto result = read_document(text, read);
  return result ? std::string() : result.error().message();
}

std::string sample_error(std::string_view text) {
  Sample sample;
  return error_of(text, [&](Reader& in) { return read_into(in, sample); });
}

std::string constraint_error(std::string_view text, bool nested = false) {
  Constraint constraint;
  return error_of(text, [&](Reader& in) { return read_constraint(in, constraint, nested); });
}

TEST(JsonRecords, ObjectAndPositionalFormsReadTheSameRecord) {
  for (const char* text : {R"({"refine": false, "hkl": [1, -2, 3], "scale": 2, "name": "a"})",
                           R"(["a", 2.0, [1, -2, 3], false])"}) {
    Sample sample;
    ASSERT_TRUE(read_document(text, [&](Reader& in) { return read_into(in, sample); })) << text;
    EXPECT_EQ(sample.name, "a");
    EXPECT_EQ(sample.scale, 2.0);
    EXPECT_EQ(sample.hkl, (std::vector<std::int32_t>{1, -2, 3}));
    EXPECT_FALSE(sample.refine);
  }
  // Optional: absent or null gives none; defaulted: absent keeps the default,
  // also at the end of the positional form.
  for (const char* text : {R"({"name": "a", "scale": 1})", R"({"name": "a", "scale": 1, "hkl": null})",
                           R"(["a", 1, null])"}) {
    Sample sample;
    ASSERT_TRUE(read_document(text, [&](Reader& in) { return read_into(in, sample); })) << text;
    EXPECT_FALSE(sample.hkl.has_value());
    EXPECT_TRUE(sample.refine);
  }
}

TEST(JsonRecords, KeyAndShapeFaultsOfARecord) {
  // A repeated key is refused at its closing quote, column 18, before the malformed value `x` is
  // looked at, while a missing key shows only at the closing brace, column 12 in the first case.
  // `["a", 1]` fails although `hkl` is optional: the positional form needs a null in its place,
  // and only the defaulted last element may be left out.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"scale": 1})", "missing field `name` at line 1 column 12"},
      {R"({"name":"a","name":x})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","colour":1})", "unknown field `colour`, expected one of `name`, `scale`, `hkl`, `refine` at line 1 column 20"},
      {R"({"name":"a","scale":1,"refine":null})", "invalid type: null, expected a boolean at line 1 column 35"},
      {R"({"name":"a","scale":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 23"},
      {R"(["a", 1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["a", 1, null, true, 5])", "trailing characters at line 1 column 22"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"name":"a","scale":1,"hkl":[1,2.5]})", "invalid type: floating point `2.5`, expected i32 at line 1 column 34"},
      {R"({"name":"a","scale":1,"hkl":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.message) << c.text;
}

TEST(JsonRecords, UnknownKeysListTheExpectedOnes) {
  // The wording depends on the number of keys: one stands alone, two are joined by `or`, and the
  // four of Sample are listed after `one of`.
  constexpr Field one[] = {{"array"}};
  constexpr Field two[] = {{"target"}, {"value"}};
  const auto message = [](const RecordTable& table) {
    return error_of(R"({"other": 1})", [&](Reader& in) {
      return read_record(in, table, [](Reader& value, std::size_t) { return value.skip(); });
    });
  };
  EXPECT_EQ(message({"struct ArrayReference", one}), "unknown field `other`, expected `array` at line 1 column 8");
  EXPECT_EQ(message({"struct Fixed", two}), "unknown field `other`, expected `target` or `value` at line 1 column 8");
  EXPECT_EQ(record_length_text({"struct ArrayReference", one}), "struct ArrayReference with 1 element");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(3), "3 elements in sequence");
}

TEST(JsonRecords, TaggedRecordsFindTheirTagAnywhere) {
  for (const char* text : {R"({"type": "fixed", "target": "x", "value": 2})",
                           R"({"target": "x", "value": 2, "type": "fixed"})", R"(["fixed", "x", 2])"}) {
    Constraint constraint;
    ASSERT_TRUE(read_document(text, [&](Reader& in) { return read_constraint(in, constraint, false); })) << text;
    EXPECT_EQ(constraint.variant, 0u);
    EXPECT_EQ(constraint.target, "x");
    EXPECT_EQ(constraint.value, 2.0);
  }
  // The variant without keys passes over foreign members, nested ones included, and must still
  // find the tag behind them.
  Constraint free;
  ASSERT_TRUE(read_document(R"({"anything": [1, {"deep": null}], "type": "free"})",
                            [&](Reader& in) { return read_constraint(in, free, false); }));
  EXPECT_EQ(free.variant, 2u);
  // The leading 1 selects `ranged`, so the remaining elements are target "y", range [0, 1.5] and
  // value 3, in the order of kRangedFields.
  Constraint indexed;
  ASSERT_TRUE(read_document(R"([1, "y", [0, 1.5], 3])", [&](Reader& in) { return read_constraint(in, indexed, true); }));
  EXPECT_EQ(indexed.variant, 1u);
  EXPECT_EQ(indexed.range[1], 1.5);
}

TEST(JsonRecords, TaggedRecordFaults) {
  // Faults from fitting a body to its table carry the position of the record's end, since the body
  // is parsed by then: the repeated `target` is reported at column 59, the closing brace. A
  // repeated `type` is caught during parsing, at column 24. A bad value keeps its own place, as
  // with `[1, 2, 3]`, which ends at column 52. Positional lengths leave out the tag, so `["fixed",
  // "x"]` counts 1.
  const struct {
    const char* text;
    bool nested;
    const char* message;
  } cases[] = {
      {R"({})", false, "missing field `type` at line 1 column 2"},
      {R"([])", false, "missing field `type` at line 1 column 2"},
      {R"(null)", false, "invalid type: null, expected internally tagged enum WireConstraint at line 1 column 4"},
      {R"({"type": "Fixed"})", false,
       "unknown variant `Fixed`, expected one of `fixed`, `ranged`, `free` at line 1 column 16"},
      {R"({"type": "fixed", "type": "fixed"})", false, "duplicate field `type` at line 1 column 24"},
      {R"({"type": 0})", false, "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
      {R"({"type": 3})", true, "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 10"},
      {R"({"type": -1})", true, "invalid type: integer `-1`, expected variant identifier at line 1 column 11"},
      {R"({"type": true})", true, "invalid type: boolean `true`, expected variant identifier at line 1 column 13"},
      {R"(["fixed", "x"])", false,
       "invalid length 1, expected struct variant WireConstraint::Fixed with 2 elements at line 1 column 14"},
      {R"(["fixed", "x", 2, 3])", false, "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"({"type": "fixed", "target": "x", "source": "y"})", false,
       "unknown field `source`, expected `target` or `value` at line 1 column 47"},
      {R"({"type": "fixed", "target": "x"})", false, "missing field `value` at line 1 column 32"},
      {R"({"type": "fixed"})", false, "missing field `target` at line 1 column 17"},
      {R"({"target": "a", "type": "fixed", "target": "a", "value": 1})", false,
       "duplicate field `target` at line 1 column 59"},
      // Members are parsed before the variant looks at them: syntax first.
      {R"({"type": "free", "x": [1,]})", false, "trailing comma at line 1 column 26"},
      {R"({"type": "fixed", "target": 5, "value": [})", false, "expected value at line 1 column 42"},
      // Inside parsed values a fixed-length array with extra elements
      // reports its length instead of trailing characters.
      {R"({"type": "ranged", "target": "x", "range": [1, 2, 3], "value": 1})", false,
       "invalid length 3, expected 2 elements in sequence at line 1 column 52"},
      {R"({"type": "ranged", "target": "x", "range": [1], "value": 1})", false,
       "invalid length 1, expected an array of length 2 at line 1 column 46"},
      {R"({"type": "fixed", "target": "x", "value": "2"})", false,
       "invalid type: string \"2\", expected f64 at line 1 column 45"},
  };
  for (const auto& c : cases) EXPECT_EQ(constraint_error(c.text, c.nested), c.message) << c.text;
}

TEST(JsonRecords, FixedLengthArraysInTextReportTrailingCharacters) {
  // Read straight from the text, the array is full after two elements and the third is reported
  // where it stands, at column 8. The length fault for the same elements in a tagged record comes
  // from reading an already parsed value.
  std::array<double, 2> pair{};
  EXPECT_EQ(error_of("[1, 2, 3]", [&](Reader& in) { return read_into(in, pair); }),
            "trailing characters at line 1 column 8");
  EXPECT_EQ(error_of("[1]", [&](Reader& in) { return read_into(in, pair); }),
            "invalid length 1, expected an array of length 2 at line 1 column 3");
  // The wrong bracket is refused before it is consumed, hence column 0.
  EXPECT_EQ(error_of("{}", [&](Reader& in) { return read_into(in, pair); }),
            "invalid type: map, expected an array of length 2 at line 1 column 0");
  EXPECT_EQ(error_of("[1, 2]", [&](Reader& in) { return read_into(in, pair); }), "");
  EXPECT_EQ(pair[1], 2.0);
}

TEST(JsonRecords, MapsKeepTheLaterValueOfARepeatedKey) {
  // `b` arrives as "1" and then "3", and the map ends with "3"; a record would refuse the second
  // `b` as a duplicate field.
  std::map<std::string, std::string> map;
  const auto read = [&](Reader& in) {
    return read_map(in, map, [](Reader& value, std::string& text) { return json::read_into(value, text); });
  };
  ASSERT_EQ(error_of(R"({"b": "1", "a": "2", "b": "3"})", read), "");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(error_of(R"({"a": 1})", read), "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(error_of(R"([])", read), "invalid type: sequence, expected a map at line 1 column 0");
}

}  // namespace
}  // namespace velkarinth::persistence::json
