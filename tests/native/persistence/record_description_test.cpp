// Records described once: the generic reader and writer on a small described
// record, its nested record spliced in, a tagged record and an enumeration;
// the texts they write, the messages that name their keys, defaults left out
// bit for bit, values written in place of a member's own, and a record
// described by its members' names.
#include "persistence/json/record_description.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkarinth::persistence::json::described_test {
namespace {

enum class Shape { Round, Square };

// Nothing here mentions the enumerators, so the names pair with them by position: "round" is Round
// and "square" is Square. Reordering either list alone would change what saved text means.
constexpr auto describe(const Shape*) { return names<Shape>("enum Shape", {"round", "square"}); }

struct Limits {
  double lower = 0.0;
  std::optional<double> upper;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// A plain optional is written as null when empty, as the "upper":null texts below show; dropping
// the key takes Written::UnlessDefault as well.
constexpr auto describe(const Limits*) {
  return record<Limits>("struct Limits", field("lower", &Limits::lower), optional("upper", &Limits::upper));
}

struct Item {
  std::string id;
  std::array<double, 2> xy{};
  Limits limits;
  Shape shape = Shape::Round;
  double tolerance = 1e-11;
  std::optional<std::vector<double>> extra;
  friend bool operator==(const Item&, const Item&) = default;
};

// The limits' keys spliced in after "xy", the tolerance and the extra values
// left out at their defaults, the coordinates as two elements.
constexpr auto describe(const Item*) {
  // The order of these calls is the order of the written keys, of the names in the unknown-field
  // message and of the elements when read from an array. Counting x, y, lower and upper separately
  // gives the 8 elements that message speaks of.
  return record<Item>("struct Item", field("id", &Item::id),
                      elements(&Item::xy, std::array<std::string_view, 2>{"x", "y"}),
                      fields_of(&Item::limits, kDescription<Limits>), field("shape", &Item::shape),
                      defaulted("tolerance", &Item::tolerance, Written::UnlessDefault),
                      optional("extra", &Item::extra, Written::UnlessDefault));
}

struct Dot {
  double size = 0.0;
  friend bool operator==(const Dot&, const Dot&) = default;
};

struct Group {
  std::string name;
  // Naming struct Figure here declares it in the namespace while it is still incomplete. A vector
  // may hold an incomplete element type as a member, but comparing two needs the full type, so
  // Group's operator== is only declared here and is defined after Figure.
  std::vector<struct Figure> members;
  friend bool operator==(const Group&, const Group&);
};

struct Figure {
  std::variant<Dot, Group> value;
  friend bool operator==(const Figure&, const Figure&) = default;
};

bool operator==(const Group& a, const Group& b) { return a.name == b.name && a.members == b.members; }

constexpr auto describe(const Figure*) {
  // The tags follow the order of the variant's alternatives, Dot then Group, and so do the
  // records. The position also serves as a name: index 0 means "dot" in the nested read below.
  return tagged<Figure>("internally tagged enum Figure", {"dot", "group"}, true,
                        record<Dot>("struct variant Figure::Dot", field("size", &Dot::size)),
                        record<Group>("struct variant Figure::Group", field("name", &Group::name),
                                      field("members", &Group::members)));
}

// Keyed by its members' names; the optional weight may be absent or null.
struct Sample {
  std::string name;
  std::optional<double> weight;
  std::vector<double> values;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The member names become the keys in the order given, and a std::optional member gets
// Presence::Optional without being marked. Renaming a member therefore renames its key in the
// text.
VELKARINTH_DESCRIBE(Sample, name, weight, values)

template <class T>
std::string written(const T& value) {
  Writer writer(Layout::Compact);
  write_value(writer, value);
  return writer.finish().value();
}

// Folds success and failure into one string, so a table of cases can compare a single value. The
// value itself lands in out, which callers should look at only after "ok".
template <class T>
std::string read_outcome(std::string_view text, T& out) {
  const auto read = read_document(text, [&](Reader& in) { return read_into(in, out); });
  return read ? std::string("ok") : read.error().message();
}

TEST(RecordDescription, WritesKeysInOrderAndLeavesDefaultsOut) {
  // The tolerance equals its initializer and extra is empty, so both keys vanish, while upper is
  // empty too but stays as null.
  Item item{"a", {1.0, 2.0}, {0.5, std::nullopt}, Shape::Square, 1e-11, std::nullopt};
  EXPECT_EQ(written(item), R"({"id":"a","x":1.0,"y":2.0,"lower":0.5,"upper":null,"shape":"square"})");
  item.tolerance = 2e-11;
  // An empty vector inside the optional differs from an empty optional, so the key comes back as
  // "extra":[].
  item.extra = std::vector<double>{};
  EXPECT_EQ(written(item),
            R"({"id":"a","x":1.0,"y":2.0,"lower":0.5,"upper":null,"shape":"square","tolerance":2e-11,"extra":[]})");
  // A default of 0.0 is told from -0.0.
  struct Signed {
    // Since -0.0 == 0.0 is true, a default check by == would drop the key and lose the sign on the
    // next read.
    double zero = 0.0;
  };
  constexpr auto signed_description =
      record<Signed>("struct Signed", defaulted("zero", &Signed::zero, Written::UnlessDefault));
  Writer writer(Layout::Compact);
  write_described(writer, signed_description, Signed{-0.0});
  EXPECT_EQ(writer.finish().value(), R"({"zero":-0.0})");
}

TEST(RecordDescription, ReadsWhatItWritesAndNamesItsKeys) {
  // Tolerance and extra both differ from their defaults here, so the text carries all eight keys
  // and the comparison covers each member.
  const Item item{"b", {3.0, -4.5}, {1.0, 2.0}, Shape::Round, 3e-11, std::vector<double>{7.0}};
  Item back;
  ASSERT_EQ(read_outcome(written(item), back), "ok");
  EXPECT_EQ(back, item);

  struct Case {
    std::string text;
    std::string message;
  };
  // The columns point at the last character read: 56 is the closing quote of "colour", 42 the
  // closing brace once y is found missing. For arrays the length is the position of the first
  // element that could not be filled. Six values up to "square" leave tolerance at position 6 to
  // its default, then extra at position 7 fails, hence "invalid length 7".
  const Case cases[] = {
      {R"({"id":"c","x":1,"y":2,"lower":0,"shape":"round"})", "ok"},
      {R"({"id":"c","x":1,"y":2,"lower":0,"shape":"round","colour":1})",
       "unknown field `colour`, expected one of `id`, `x`, `y`, `lower`, `upper`, `shape`, `tolerance`, `extra` "
       "at line 1 column 56"},
      {R"({"id":"c","x":1,"lower":0,"shape":"round"})", "missing field `y` at line 1 column 42"},
      {R"({"id":"c","x":1,"y":2,"lower":0,"shape":"oval"})",
       "unknown variant `oval`, expected `round` or `square` at line 1 column 46"},
      {R"(["c",1,2,0,null])", "invalid length 5, expected struct Item with 8 elements at line 1 column 16"},
      // Positionally only the defaulted fields may be left off.
      {R"(["c",1,2,0,null,"square"])", "invalid length 7, expected struct Item with 8 elements at line 1 column 25"},
      {R"(["c",1,2,0,null,"square",2e-11,[1]])", "ok"},
  };
  for (const Case& c : cases) {
    Item read;
    EXPECT_EQ(read_outcome(c.text, read), c.message) << c.text;
  }
  Item defaults;
  ASSERT_EQ(read_outcome(R"({"id":"c","x":1,"y":2,"lower":0,"shape":"round"})", defaults), "ok");
  EXPECT_EQ(defaults.tolerance, 1e-11);
  EXPECT_FALSE(defaults.extra);
}

TEST(RecordDescription, TaggedRecordsNest) {
  const Figure figure{Group{"outer", {Figure{Dot{1.5}}, Figure{Group{"inner", {Figure{Dot{2.0}}}}}}}};
  const std::string text = written(figure);
  EXPECT_EQ(text,
            R"({"type":"group","name":"outer","members":[{"type":"dot","size":1.5},)"
            R"({"type":"group","name":"inner","members":[{"type":"dot","size":2.0}]}]})");
  Figure back;
  ASSERT_EQ(read_outcome(text, back), "ok");
  EXPECT_EQ(back, figure);
  // Inside the members (a parsed value) a variant may be named by position.
  Figure by_index;
  // In [0,4.0] the 0 picks the first tag, "dot", and 4.0 fills size, the only field of that
  // record.
  ASSERT_EQ(read_outcome(R"({"type":"group","name":"g","members":[[0,4.0]]})", by_index), "ok");
  EXPECT_EQ(by_index, (Figure{Group{"g", {Figure{Dot{4.0}}}}}));
  Figure unknown;
  EXPECT_EQ(read_outcome(R"({"type":"line"})", unknown),
            "unknown variant `line`, expected `dot` or `group` at line 1 column 14");
}

TEST(RecordDescription, SubstitutesAreWrittenInPlaceOfTheirMembers) {
  const Item item{"d", {1.0, 2.0}, {}, Shape::Round, 1e-11, std::nullopt};
  const std::optional<std::vector<double>> elsewhere = std::vector<double>{9.0};
  const std::string id = "other";
  Writer writer(Layout::Compact);
  // The item's own extra is empty and would be left out, so the key appearing with [9.0] shows
  // that the default check looks at the substitute. The callback for id writes only the value; the
  // key still comes from the description.
  write_described(writer, kDescription<Item>, item, substitute(&Item::extra, elsewhere),
                  write_with(&Item::id, [&](Writer& out) { out.string(id); }));
  EXPECT_EQ(writer.finish().value(),
            R"({"id":"other","x":1.0,"y":2.0,"lower":0.0,"upper":null,"shape":"round","extra":[9.0]})");
}

TEST(RecordDescription, MemberNamesAreKeysAndOptionalMembersMayBeLeftOut) {
  EXPECT_EQ(kDescription<Sample>.name, "struct Sample");
  const Field expected[] = {{"name", Presence::Required}, {"weight", Presence::Optional}, {"values", Presence::Required}};
  ASSERT_EQ(kDescription<Sample>.keys.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(kDescription<Sample>.keys[i].key, expected[i].key);
    EXPECT_EQ(kDescription<Sample>.keys[i].presence, expected[i].presence) << expected[i].key;
  }
  EXPECT_EQ(written(Sample{"s", std::nullopt, {1.0}}), R"({"name":"s","weight":null,"values":[1.0]})");

  struct Case {
    std::string text;
    std::string message;
    Sample value;
  };
  // Optional helps only in an object: a missing weight reads as empty there, but the array ["s"]
  // fails at position 1, which is weight. The value column is ignored for cases expecting an
  // error.
  const Case cases[] = {
      {R"({"name":"s","weight":0.5,"values":[1]})", "ok", {"s", 0.5, {1.0}}},
      {R"({"name":"s","weight":null,"values":[]})", "ok", {"s", std::nullopt, {}}},
      {R"({"values":[],"name":"s"})", "ok", {"s", std::nullopt, {}}},
      {R"(["s",null,[2]])", "ok", {"s", std::nullopt, {2.0}}},
      {R"({"name":"s","weight":2})", "missing field `values` at line 1 column 23", {}},
      {R"(["s"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5", {}},
  };
  for (const Case& c : cases) {
    Sample read;
    ASSERT_EQ(read_outcome(c.text, read), c.message) << c.text;
    if (c.message == "ok") {
      EXPECT_EQ(read, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace velkarinth::persistence::json::described_test
