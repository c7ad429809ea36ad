/*
 * Checks how a reflection index spreads into its symmetry-equivalent set under groups closed from
 * a few generators. The orbit is the sorted list of distinct images; the family adds its size, a
 * representative, the largest member and a text key made from the representative. The boolean
 * argument also brings in each image's Friedel mate (-h, -k, -l), which can enlarge the set and
 * changes how the representative is chosen.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "crystallography/space_group.hpp"
#include "symmetry_test_groups.hpp"

namespace velkarinth::crystallography {
namespace {

using namespace testing;
using Members = std::vector<Hkl>;

TEST(ReflectionFamily, CentrosymmetricTriclinic) {
  const auto p_1 = make_group(close_group({operation(kInversion)}));
  EXPECT_EQ(*p_1.reflection_orbit({1, 0, 0}, false), (Members{{-1, 0, 0}, {1, 0, 0}}));
  const auto plain = p_1.reflection_family({1, 0, 0}, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->multiplicity, 2u);
  EXPECT_EQ(plain->representative, (Hkl{-1, 0, 0}));
  EXPECT_EQ(plain->key, "hkl:-1,0,0");
  EXPECT_EQ(plain->largest_member, (Hkl{1, 0, 0}));
  const auto merged = p_1.reflection_family({1, 0, 0}, true);
  ASSERT_TRUE(merged);
  // The inversion already supplies the mates, so merging leaves the members alone and only moves
  // the representative, and with it the key, from the smallest member to one whose first non-zero
  // index is positive.
  EXPECT_EQ(merged->members, plain->members);
  EXPECT_EQ(merged->representative, (Hkl{1, 0, 0}));
  EXPECT_EQ(merged->largest_member, (Hkl{1, 0, 0}));
  EXPECT_EQ(merged->key, "hkl:1,0,0");
}

TEST(ReflectionFamily, FriedelMatesInP1) {
  const auto p1 = make_group({SymmetryOperation::identity()});
  const auto family = p1.reflection_family({0, -1, 2}, true);
  ASSERT_TRUE(family);
  EXPECT_EQ(family->members, (Members{{0, -1, 2}, {0, 1, -2}}));
  EXPECT_EQ(family->multiplicity, 2u);
  EXPECT_EQ(family->representative, (Hkl{0, 1, -2}));
  EXPECT_EQ(family->key, "hkl:0,1,-2");
  // The origin is its own mate and must be counted once.
  EXPECT_EQ(p1.reflection_family({0, 0, 0}, true)->multiplicity, 1u);
}

TEST(ReflectionFamily, CubicMultiplicities) {
  // Published powder multiplicities of m-3m.
  const auto m3m = make_group(close_group({operation(kThreefoldDiagonal), operation(kFourfoldZ), operation(kInversion)}));
  struct Case {
    Hkl hkl;
    std::size_t multiplicity;
  };
  const Case cases[] = {{{1, 0, 0}, 6}, {{1, 1, 0}, 12}, {{1, 1, 1}, 8}, {{2, 1, 0}, 24}, {{3, 2, 1}, 48}};
  for (const auto& c : cases) {
    // This group contains the inversion, so both settings must give the same count.
    for (bool merge : {false, true}) {
      const auto family = m3m.reflection_family(c.hkl, merge);
      ASSERT_TRUE(family);
      EXPECT_EQ(family->multiplicity, c.multiplicity) << c.hkl[0] << c.hkl[1] << c.hkl[2];
      EXPECT_TRUE(std::is_sorted(family->members.begin(), family->members.end()));
    }
  }
  // Starts from a member that is neither the representative nor the largest, so both must come
  // from the whole orbit rather than from the input.
  const auto f321 = m3m.reflection_family({1, 3, 2}, true);
  EXPECT_EQ(f321->representative, (Hkl{1, -3, -2}));
  EXPECT_EQ(f321->largest_member, (Hkl{3, 2, 1}));
  // Without a centre of symmetry Friedel merging doubles the orbit: 4 in P4.
  const auto p4 = make_group(close_group({operation(kFourfoldZ)}));
  EXPECT_EQ(p4.reflection_family({1, 2, 3}, false)->multiplicity, 4u);
  EXPECT_EQ(p4.reflection_family({1, 2, 3}, true)->multiplicity, 8u);
}

TEST(ReflectionFamily, CentringCopiesGiveOneImage) {
  // The second generator only adds a translation, which leaves hkl unchanged, so operations that
  // share a rotation must collapse into one member.
  const auto c2 = make_group(close_group({operation(kTwofoldY), operation(kUnitRotation, {12, 12, 0})}));
  EXPECT_EQ(*c2.reflection_orbit({1, 1, 1}, false), (Members{{-1, 1, -1}, {1, 1, 1}}));
}

TEST(ReflectionFamily, IndicesOutside32BitsOverflow) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto p1 = make_group({SymmetryOperation::identity()});
  // The orbit itself fits; its Friedel mate does not.
  EXPECT_EQ(*p1.reflection_orbit({kMin, 0, 0}, false), (Members{{kMin, 0, 0}}));
  // The mate would need +2^31, one above kMax.
  EXPECT_EQ(p1.reflection_orbit({kMin, 0, 0}, true).error(), SymmetryError::Overflow);
  EXPECT_EQ(p1.reflection_family({0, 1, kMin}, true).error(), SymmetryError::Overflow);
  // The image under the inversion of −2^31 leaves 32 bits.
  const auto p_1 = make_group(close_group({operation(kInversion)}));
  EXPECT_EQ(p_1.reflection_orbit({kMin, 0, 0}, false).error(), SymmetryError::Overflow);
  // The hexagonal 3-fold sends (h, k) to (k, −h − k): −(2^31 − 1) − 2 leaves
  // 32 bits.
  const auto p3 = make_group(close_group({operation(kThreefoldHex)}));
  EXPECT_EQ(p3.reflection_orbit({kMax, 2, 0}, false).error(), SymmetryError::Overflow);
  // One less in k just fits: -(2^31 - 1) - 1 is exactly kMin. Merging stays off because the mate
  // of that image would overflow.
  EXPECT_TRUE(p3.reflection_orbit({kMax, 1, 0}, false));
  // The images hold only 0 and ±kMax, so their mates fit too.
  EXPECT_TRUE(p3.reflection_orbit({kMax, 0, 0}, true));
}

}  // namespace
}  // namespace velkarinth::crystallography
