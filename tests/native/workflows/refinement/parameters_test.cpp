/*
 * Checks which parameter keys, specs, bounds and sets are accepted, and pins the wording of the
 * errors for those refused. Keys feed specs and specs feed a set, which then hands out values or
 * builds a changed copy of itself. The factories return either an object or an error, and two
 * helpers unwrap input that is known to be good. Several inputs break two rules at once, so the
 * error that comes back also proves the order in which the rules are applied.
 */
#include "workflows/refinement/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unwraps at once, so it suits only segments that pass the rule; tests of refused segments call
// create themselves.
ParameterKey key(const std::string& module, const std::string& owner, const std::string& name) {
  return ParameterKey::create(module, owner, name).value();
}

// Module, owner and unit are fixed, so two specs from here share a key exactly when their names
// match. The infinite default bounds let any finite value through, which keeps tests about order
// or lookup free of range errors.
ParameterSpec spec(const std::string& name, double value, double lower = -kInf, double upper = kInf,
                   double scale = 1.0, bool refine = true) {
  return ParameterSpec::create(key("m", "o", name), "deg", value, lower, upper, scale, refine).value();
}

TEST(ParameterKey, SegmentRule) {
  struct Case {
    std::string segment;
    bool accepted;
  };
  // Blanks and control characters inside a segment are not judged alike: a space or vertical tab
  // may stand in the middle, while tab, line feed, carriage return and square brackets are refused
  // there. In the NO-BREAK SPACE row the literal is split before the letter a, because a hex
  // escape would otherwise swallow that letter as another digit.
  const Case cases[] = {
      {"a", true},
      {"a b", true},
      {"a.b", true},
      {"a\vb", true},                // a control character inside the segment
      {"\xe2\x80\x8bx", true},       // ZERO WIDTH SPACE is not White_Space
      {"\xc3\xa9t\xc3\xa9", true},
      {"", false},
      {" a", false},
      {"a ", false},
      {"\xc2\xa0" "a", false},       // NO-BREAK SPACE first
      {"a\xc2\xa0", false},          // NO-BREAK SPACE last
      {"a\xe3\x80\x80", false},      // IDEOGRAPHIC SPACE last
      {"\va", false},                // vertical tab is White_Space
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {"a[0", false},
      {"a]", false},
      {"a\xff", false},              // not UTF-8
  };
  for (const auto& c : cases) {
    // The same segment is tried in all three positions, since the rule must not depend on which
    // part of the key it fills.
    for (const char* label : {"module", "owner_id", "name"}) {
      std::string segments[3] = {"m", "o", "n"};
      // Puts the case into the slot its label names and leaves the other two valid. For owner_id
      // and "a[0" the call becomes create("m", "a[0", "n"), so a refusal can come from that slot
      // alone.
      segments[std::string(label) == "module" ? 0 : std::string(label) == "owner_id" ? 1 : 2] = c.segment;
      const auto created = ParameterKey::create(segments[0], segments[1], segments[2]);
      // A mismatch has to end the test here, because the lines below read the error and that
      // exists only after a refusal.
      ASSERT_EQ(created.has_value(), c.accepted) << label << " " << c.segment;
      if (!c.accepted) {
        EXPECT_EQ(created.error().kind(), ParameterError::Kind::InvalidKeySegment);
        EXPECT_EQ(created.error().message(),
                  "parameter " + std::string(label) + " must be trimmed, non-empty, and delimiter-safe");
      }
    }
  }
}

TEST(ParameterKey, FirstFailingSegmentIsReported) {
  // Module has a leading blank and name a trailing one, yet the module is reported, so checking
  // runs from left to right.
  const auto bad_module_and_name = ParameterKey::create(" m", "o", "n ");
  ASSERT_FALSE(bad_module_and_name);
  EXPECT_EQ(bad_module_and_name.error().segment_label(), "module");
  // The bracketed owner is reported before the empty name, which places owner_id second in the
  // order.
  const auto bad_owner_and_name = ParameterKey::create("m", "[o]", "");
  ASSERT_FALSE(bad_owner_and_name);
  EXPECT_EQ(bad_owner_and_name.error().segment_label(), "owner_id");
}

TEST(ParameterKey, RenderingAndByteOrder) {
  EXPECT_EQ(key("m", "o", "n").text(), "m[o].n");
  EXPECT_EQ(key("lattice", "phase 1", "a_angstrom").text(), "lattice[phase 1].a_angstrom");
  EXPECT_LT(key("a", "z", "z"), key("b", "a", "a"));  // module first
  // The owner decides before the name: "a" sorts before "b" although the names z and a would order
  // the other way.
  EXPECT_LT(key("a", "a", "z"), key("a", "b", "a"));
  EXPECT_LT(key("a", "b", "c"), key("a", "b", "cd"));  // a proper prefix first
  EXPECT_LT(key("z", "o", "n"), key("\xc3\xa9", "o", "n"));  // bytes unsigned: 0xC3 after 'z'
  // No case folding takes place: 'B' is byte 0x42 and so precedes 'a', byte 0x61.
  EXPECT_LT(key("B", "o", "n"), key("a", "o", "n"));
  EXPECT_EQ(key("m", "o", "n"), key("m", "o", "n"));
}

TEST(ParameterSpec, ChecksInOrder) {
  const ParameterKey k = key("m", "o", "n");
  struct Case {
    std::string unit;
    double value, lower, upper, scale;
    std::string message;  // empty: accepted
  };
  // Rows with two faults fix the order: finite value, then unit, then bounds, then scale. For
  // example, 2.5 in [0, 1] with scale 0 reports the bounds. A NaN bound or a reversed pair is
  // reported as a value outside its bounds, since no value can lie within them. Both limits are
  // inclusive, as 0 and 1 pass in [0, 1]. Numbers are printed without an exponent, so 1e21 appears
  // with all its digits.
  const Case cases[] = {
      {"", kNaN, 0.0, 1.0, 1.0, "parameter m[o].n value must be finite"},
      {"deg", kInf, -kInf, kInf, 1.0, "parameter m[o].n value must be finite"},
      {"", 0.5, 0.0, 1.0, 0.0, "parameter m[o].n unit must be non-empty"},
      {"deg", 2.5, 0.0, 1.0, 0.0, "parameter m[o].n value 2.5 lies outside its bounds"},
      {"deg", 1.0, kNaN, 2.0, 1.0, "parameter m[o].n value 1 lies outside its bounds"},
      {"deg", 1.0, 0.0, kNaN, 1.0, "parameter m[o].n value 1 lies outside its bounds"},
      {"deg", -0.001, 0.0, 1.0, 1.0, "parameter m[o].n value -0.001 lies outside its bounds"},
      {"deg", 1e21, 0.0, 1.0, 1.0, "parameter m[o].n value 1000000000000000000000 lies outside its bounds"},
      {"deg", 0.5, 1.0, 0.0, 1.0, "parameter m[o].n value 0.5 lies outside its bounds"},
      {"deg", 0.5, 0.0, 1.0, 0.0, "parameter m[o].n scale must be positive and finite"},
      {"deg", 0.5, 0.0, 1.0, -1.0, "parameter m[o].n scale must be positive and finite"},
      {"deg", 0.5, 0.0, 1.0, kInf, "parameter m[o].n scale must be positive and finite"},
      {"deg", 0.5, 0.0, 1.0, kNaN, "parameter m[o].n scale must be positive and finite"},
      {"deg", 0.5, 0.0, 1.0, 5e-324, ""},
      {"deg", 0.0, 0.0, 1.0, 1.0, ""},
      {"deg", 1.0, 0.0, 1.0, 1.0, ""},
      {"deg", -1e300, -kInf, kInf, 1.0, ""},
  };
  for (const auto& c : cases) {
    const auto created = ParameterSpec::create(k, c.unit, c.value, c.lower, c.upper, c.scale, true);
    if (c.message.empty()) {
      // The streamed error is evaluated only when the assertion fails, so a successful result is
      // not asked for an error it does not hold.
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(created->value(), c.value);
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(created->bounds(), (ParameterBounds{c.lower, c.upper}));
      EXPECT_EQ(created->scale(), c.scale);
    } else {
      ASSERT_FALSE(created) << c.message;
      EXPECT_EQ(created.error().message(), c.message);
    }
  }
  // Built directly, because the reversed and NaN bounds in the table above surface through create
  // with the other message.
  EXPECT_EQ(ParameterError::invalid_bounds().message(), "parameter bounds must be ordered and must not contain NaN");
}

TEST(ParameterBounds, Clip) {
  const ParameterBounds bounds{-1.0, 2.0};
  EXPECT_EQ(bounds.clip(-5.0), -1.0);
  EXPECT_EQ(bounds.clip(0.25), 0.25);
  EXPECT_EQ(bounds.clip(7.0), 2.0);
  EXPECT_EQ(bounds.clip(-kInf), -1.0);
  // NaN must come through instead of turning into a limit. It needs isnan, as NaN compares unequal
  // even to itself.
  EXPECT_TRUE(std::isnan(bounds.clip(kNaN)));
  EXPECT_EQ((ParameterBounds{-kInf, kInf}).clip(1e300), 1e300);
}

TEST(ParameterSet, OrderIndexAndValues) {
  // An empty set is valid, not an error.
  const auto empty = ParameterSet::create({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->values().empty());

  // The names are given out of alphabetical order so that two orders can be told apart: specs and
  // indices keep the order given (z, a, m, hence index 1 for a), while iterating the values
  // follows the keys (a, m, z).
  const auto set = ParameterSet::create({spec("z", 3.0), spec("a", 1.0), spec("m", 2.0)});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->specs()[0].key().name(), "z");
  EXPECT_EQ(set->index_of(key("m", "o", "a")), 1u);
  EXPECT_EQ(set->index_of(key("m", "o", "q")), std::nullopt);
  // A missing key yields a null pointer, so the pointer is tested before it is dereferenced.
  ASSERT_NE(set->spec(key("m", "o", "m")), nullptr);
  EXPECT_EQ(set->spec(key("m", "o", "m"))->value(), 2.0);
  EXPECT_EQ(set->spec(key("x", "o", "m")), nullptr);
  const ParameterValues values = set->values();
  std::vector<std::string> names;
  for (const auto& [k, v] : values) names.push_back(k.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(values.at(key("m", "o", "z")), 3.0);

  // The two entries for a differ in value, yet they clash, because the key alone identifies a
  // parameter.
  const auto duplicate = ParameterSet::create({spec("a", 1.0), spec("b", 1.0), spec("a", 2.0)});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate parameter key m[o].a");
}

TEST(ParameterSet, ReplaceValues) {
  // Here b stands before a, the reverse of key order. The out-of-bounds check further down relies
  // on this to show which order is used.
  const ParameterSet set = ParameterSet::create({spec("b", 0.5, 0.0, 1.0), spec("a", 2.0, 0.0, 10.0)}).value();
  const auto same = set.replace_values({});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, set);

  // A partial replacement: b changes, while a keeps its value and its index.
  const auto replaced = set.replace_values({{key("m", "o", "b"), 1.0}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->specs()[0].value(), 1.0);  // a bound is accepted
  EXPECT_EQ(replaced->specs()[1].value(), 2.0);
  EXPECT_EQ(replaced->index_of(key("m", "o", "a")), 1u);
  EXPECT_EQ(set.specs()[0].value(), 0.5);  // the receiver is unchanged

  // The value 5 for b also exceeds its upper bound of 1, but the unknown key c is reported. Keys
  // are therefore all looked up before values are checked.
  const auto unknown_first = set.replace_values({{key("m", "o", "b"), 5.0}, {key("m", "o", "c"), 0.0}});
  ASSERT_FALSE(unknown_first);
  EXPECT_EQ(unknown_first.error().message(), "cannot replace unknown parameter key m[o].c");

  // Set order decides which out-of-bounds value is reported.
  const auto outside = set.replace_values({{key("m", "o", "a"), -1.0}, {key("m", "o", "b"), 1.5}});
  ASSERT_FALSE(outside);
  // The replacements iterate with a first, and -1 is below a's lower bound of 0; b is still the
  // one named, as it comes first in the set.
  EXPECT_EQ(outside.error().message(), "parameter m[o].b value 1.5 lies outside its bounds");
  // NaN gets its own error kind and is not reported as a value outside the bounds.
  const auto not_finite = set.replace_values({{key("m", "o", "a"), kNaN}});
  ASSERT_FALSE(not_finite);
  EXPECT_EQ(not_finite.error().kind(), ParameterError::Kind::NonFiniteValue);
}

}  // namespace
}  // namespace velkarinth::workflows
