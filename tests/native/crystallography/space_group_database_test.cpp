// The table of the 530 Hall settings: the standard numbering, setting texts
// and default settings; every setting builds a SpaceGroup whose operation
// count, crystal system and free metric parameters agree with the published
// classification of its International Tables number.
#include "crystallography/space_group_database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"

namespace velkarinth::crystallography {
namespace {

// Translations are doubles summed from twelfths; each must lie within 1e-8
// of a multiple of 1/12 in [0, 1), as the lookup's exact conversion requires.
std::vector<SymmetryOperation> exact_operations(int hall_number) {
  const auto operations = find_hall_setting_operations(hall_number);
  EXPECT_TRUE(operations) << hall_number;
  std::vector<SymmetryOperation> out;
  // EXPECT_TRUE records the failure but does not stop, and the fatal ASSERT macros cannot be used
  // in a function that returns a value. The early return keeps the loop from dereferencing an
  // empty result.
  if (!operations) return out;
  for (const auto& op : *operations) {
    ExactTranslation t{};
    for (int i = 0; i < 3; ++i) {
      // Rounding removes the summation error: a stored 0.333333333 gives 3.999999996 and becomes
      // 4, hence 4/12. The unrounded product is still compared below, so a value off the grid is
      // reported and not silently moved.
      const double twelfths = std::round(op.translation[i] * 12.0);
      EXPECT_NEAR(twelfths, op.translation[i] * 12.0, 1e-8) << "hall " << hall_number;
      // Twelve twelfths would be a full lattice translation, equivalent to 0, so the upper bound
      // is excluded.
      EXPECT_TRUE(twelfths >= 0 && twelfths < 12) << "hall " << hall_number;
      t[i] = *Rational::create(static_cast<std::int64_t>(twelfths), 12);
    }
    auto exact = SymmetryOperation::create(op.rotation, t);
    EXPECT_TRUE(exact) << hall_number;
    if (exact) out.push_back(*exact);
  }
  return out;
}

// Space group numbers run in blocks by crystal system, so ascending upper limits are enough: 146
// passes the limit 142 and stops at 167, Trigonal. There is no range check; callers pass numbers
// from 1 to 230.
CrystalSystem system_of_number(int number) {
  if (number <= 2) return CrystalSystem::Triclinic;
  if (number <= 15) return CrystalSystem::Monoclinic;
  if (number <= 74) return CrystalSystem::Orthorhombic;
  if (number <= 142) return CrystalSystem::Tetragonal;
  if (number <= 167) return CrystalSystem::Trigonal;
  if (number <= 194) return CrystalSystem::Hexagonal;
  return CrystalSystem::Cubic;
}

// Counts the independent entries of the metric tensor: six in the triclinic case, four for
// monoclinic (three lengths and one angle), and one for cubic, where a single length fixes the
// cell.
std::size_t free_parameters_of(CrystalSystem system) {
  switch (system) {
    case CrystalSystem::Triclinic:
      return 6;
    case CrystalSystem::Monoclinic:
      return 4;
    case CrystalSystem::Orthorhombic:
      return 3;
    case CrystalSystem::Cubic:
      return 1;
    default:
      return 2;  // tetragonal, trigonal (hexagonal or rhombohedral axes), hexagonal
  }
}

TEST(SpaceGroupDatabase, StandardNumberingAndSettingTexts) {
  const std::set<std::string_view> settings{
      "",     "b",     "c",     "a",     "b1",    "b2",    "b3",    "-b1",   "-b2",   "-b3",   "c1",
      "c2",   "c3",    "-c1",   "-c2",   "-c3",   "a1",    "a2",    "a3",    "-a1",   "-a2",   "-a3",
      "1",    "2",     "H",     "R",     "cab",   "bca",   "ba-c",  "-cba",  "a-cb",  "1cab",  "2cab",
      "1bca", "2bca",  "1ba-c", "2ba-c", "1-cba", "2-cba", "1a-cb", "2a-cb"};
  std::set<int> numbers;
  for (std::size_t i = 0; i < kHallSettings.size(); ++i) {
    const auto& entry = kHallSettings[i];
    // Hall numbers are the array index plus one, without gaps; inserting or removing an entry
    // shifts all that follow.
    EXPECT_EQ(entry.hall_number, static_cast<int>(i) + 1);
    // The lookup must return the address of the table entry itself, which is why entry is bound by
    // reference above.
    EXPECT_EQ(find_hall_setting(entry.hall_number), &entry);
    EXPECT_TRUE(settings.contains(entry.setting)) << entry.hall_number << " " << entry.setting;
    // Group numbers never decrease along the table, so the settings of one group stand next to
    // each other. The first entry has no predecessor and is compared with 1.
    EXPECT_GE(entry.number, i > 0 ? kHallSettings[i - 1].number : 1) << entry.hall_number;
    // The double prime of Hall notation is written as '=' in this table, as in "-R 3 2=" for entry
    // 458.
    EXPECT_EQ(entry.hall_symbol.find('"'), std::string_view::npos) << entry.hall_number;
    numbers.insert(entry.number);
  }
  // With 230 distinct integers, a minimum of 1 and a maximum of 230, no group can be absent.
  EXPECT_EQ(numbers.size(), 230u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 230);
  // 0 and 531 lie just outside the valid range at either end.
  EXPECT_EQ(find_hall_setting(0), nullptr);
  EXPECT_EQ(find_hall_setting(531), nullptr);
  EXPECT_FALSE(find_hall_setting_operations(531));

  // Entries picked to fix the numbering and the symbol style. In 82 the short symbol stays "P
  // 2_1/c" while the full symbol follows the setting, "P 1 2_1/n 1"; 433 and 434 differ in setting
  // and Hall symbol but share both other symbols.
  const struct {
    int hall_number;
    int number;
    std::string_view setting, hall_symbol, short_symbol, full_symbol;
  } landmarks[] = {
      {1, 1, "", "P 1", "P 1", "P 1"},
      {2, 2, "", "-P 1", "P -1", "P -1"},
      {3, 3, "b", "P 2y", "P 2", "P 1 2 1"},
      {4, 3, "c", "P 2", "P 2", "P 1 1 2"},
      {5, 3, "a", "P 2x", "P 2", "P 2 1 1"},
      {40, 9, "b2", "A -2yab", "C c", "A 1 n 1"},
      {82, 14, "b2", "-P 2yn", "P 2_1/c", "P 1 2_1/n 1"},
      {231, 49, "cab", "-P 2a 2", "P m a a", "P 2/m 2/a 2/a"},
      {304, 64, "", "-C 2ac 2", "C m c e", "C 2/m 2/c 2_1/e"},
      {433, 146, "H", "R 3", "R 3", "R 3"},
      {434, 146, "R", "P 3*", "R 3", "R 3"},
      {458, 166, "H", "-R 3 2=", "R -3 m", "R -3 2/m"},
      {525, 227, "1", "F 4d 2 3 -1d", "F d -3 m", "F 4_1/d -3 2/m"},
      {526, 227, "2", "-F 4vw 2vw 3", "F d -3 m", "F 4_1/d -3 2/m"},
      {530, 230, "", "-I 4bd 2c 3", "I a -3 d", "I 4_1/a -3 2/d"},
  };
  for (const auto& l : landmarks) {
    const auto* entry = find_hall_setting(l.hall_number);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->number, l.number) << l.hall_number;
    EXPECT_EQ(entry->setting, l.setting) << l.hall_number;
    EXPECT_EQ(entry->hall_symbol, l.hall_symbol) << l.hall_number;
    EXPECT_EQ(entry->short_symbol, l.short_symbol) << l.hall_number;
    EXPECT_EQ(entry->full_symbol, l.full_symbol) << l.hall_number;
  }
}

TEST(SpaceGroupDatabase, DefaultSettings) {
  // These groups are tabulated with two origins, and the default is the second one. All other
  // groups default to their first entry.
  const std::set<int> two_origin_choices{48,  50,  59,  68,  70,  85,  86,  88,  125, 126, 129, 130,
                                         133, 134, 137, 138, 141, 142, 201, 203, 222, 224, 227, 228};
  int previous = 0;
  for (int number = 1; number <= 230; ++number) {
    const int h = default_hall_number(number);
    const auto* entry = find_hall_setting(h);
    ASSERT_NE(entry, nullptr) << number;
    EXPECT_EQ(entry->number, number);
    // Defaults rise strictly with the group number, which also rules out two groups sharing one.
    EXPECT_GT(h, previous);
    previous = h;
    if (two_origin_choices.contains(number)) {
      EXPECT_EQ(entry->setting.back(), '2') << number;
      // The entry before the default must belong to the same group: for 227 the default is 526,
      // and 525 holds origin choice 1.
      EXPECT_EQ(find_hall_setting(h - 1)->number, number) << number;
    } else {
      // The test for h == 1 must come first: entry 0 does not exist, and the lookup would return a
      // null pointer that is then dereferenced.
      EXPECT_TRUE(h == 1 || find_hall_setting(h - 1)->number != number) << number;
    }
  }
  EXPECT_EQ(default_hall_number(14), 81);
  EXPECT_EQ(default_hall_number(48), 229);
  EXPECT_EQ(default_hall_number(146), 433);
  EXPECT_EQ(default_hall_number(227), 526);
  // Zero marks a number outside 1 to 230; it is not a valid Hall number either, so it cannot be
  // mistaken for a setting.
  EXPECT_EQ(default_hall_number(0), 0);
  EXPECT_EQ(default_hall_number(231), 0);
}

TEST(SpaceGroupDatabase, EveryHallSettingBuilds) {
  std::size_t rhombohedral_settings = 0;
  for (const auto& entry : kHallSettings) {
    const int hall = entry.hall_number;
    auto operations = exact_operations(hall);
    // Taken before the move below, after which the vector's size can no longer be relied on.
    const std::size_t count = operations.size();
    auto group = SpaceGroup::create(std::move(operations));
    ASSERT_TRUE(group) << "hall " << hall << ": " << message(group.error());
    // The count must come through unchanged, so each stored list has to be complete and free of
    // duplicates as it stands.
    EXPECT_EQ(group->operations().size(), count) << "hall " << hall;
    const CrystalSystem expected = system_of_number(entry.number);
    // create receives only the operations, so the system is derived from the symmetry itself and
    // compared independently with the tabulated number.
    EXPECT_EQ(group->crystal_system(), expected)
        << "hall " << hall << " (No. " << entry.number << ") gave " << name(group->crystal_system());
    const auto& constraints = group->metric_constraints();
    EXPECT_EQ(constraints.free_parameter_count(), free_parameters_of(expected)) << "hall " << hall;
    if (entry.setting == "R") {
      ++rhombohedral_settings;
      // The parameter count of 2 is the same for hexagonal axes, so the basis itself is checked:
      // one vector ties the three diagonal entries together (a = b = c), the other the three
      // off-diagonal ones (equal angles).
      EXPECT_EQ(constraints.basis(), (std::vector<MetricVector>{{1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 1}}))
          << "hall " << hall;
    }
  }
  // The seven rhombohedral groups, each in rhombohedral axes.
  EXPECT_EQ(rhombohedral_settings, 7u);
}

TEST(SpaceGroupDatabase, PublishedOperationCounts) {
  struct Case {
    int hall_number;
    std::size_t operations;
    std::size_t rotations;
  };
  // F m -3 m, I a -3 d, R -3 m in hexagonal and rhombohedral axes, C m c e.
  const Case cases[] = {{523, 192, 48}, {530, 96, 48}, {458, 36, 12}, {459, 12, 12}, {304, 16, 8}};
  // Operations divided by rotations gives the number of centring translations: 192/48 = 4 for F,
  // 96/48 = 2 for I, 36/12 = 3 for R in hexagonal axes, 12/12 = 1 in rhombohedral axes and 16/8 =
  // 2 for C.
  for (const auto& c : cases) {
    auto group = SpaceGroup::create(exact_operations(c.hall_number));
    ASSERT_TRUE(group) << c.hall_number;
    EXPECT_EQ(group->operations().size(), c.operations) << c.hall_number;
    EXPECT_EQ(group->rotations().size(), c.rotations) << c.hall_number;
  }
}

}  // namespace
}  // namespace velkarinth::crystallography
