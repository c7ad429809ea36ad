#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"
#include "symmetry_test_groups.hpp"

namespace velkarinth::crystallography {
namespace {

using namespace testing;

bool absent(const SpaceGroup& group, const Hkl& hkl) {
  auto result = group.is_systematically_absent(hkl);
  EXPECT_TRUE(result) << hkl[0] << " " << hkl[1] << " " << hkl[2] << ": " << message(result.error());
  return result && *result;
}

// Calls f(h, k, l) for every index triple with components in [−n, n].
template <class F>
void for_each_hkl(int n, F f) {
  for (int h = -n; h <= n; ++h)
    for (int k = -n; k <= n; ++k)
      for (int l = -n; l <= n; ++l) f(Hkl{h, k, l});
}

bool odd(int v) { return v % 2 != 0; }
int mod(int v, int m) { return ((v % m) + m) % m; }

TEST(SystematicAbsences, OriginIsNeverAbsent) {
  for (const auto& group : {make_group({SymmetryOperation::identity()}),
                            make_group(close_group({operation(kTwofoldY, {0, 12, 0})})),
                            make_group(close_group({operation(kUnitRotation, {12, 12, 12})}))}) {
    EXPECT_FALSE(absent(group, {0, 0, 0}));
  }
}

TEST(SystematicAbsences, ScrewAxes) {
  // P 1 21 1: (x, y, z) and (−x, y + 1/2, −z).
  const auto p21 = make_group({SymmetryOperation::identity(), operation(kTwofoldY, {0, 12, 0})});
  EXPECT_TRUE(absent(p21, {0, 1, 0}));
  EXPECT_FALSE(absent(p21, {0, 2, 0}));
  EXPECT_FALSE(absent(p21, {1, 1, 0}));
  // 31 along c: phases 0, 1/3, 2/3 on 00l.
  const auto p31 = make_group(close_group({operation(kThreefoldHex, {0, 0, 8})}));
  for (int l = -7; l <= 7; ++l) EXPECT_EQ(absent(p31, {0, 0, l}), l % 3 != 0) << l;
  // 41 along c: 00l present only for l = 4n.
  const auto p41 = make_group(close_group({operation(kFourfoldZ, {0, 0, 6})}));
  for (int l = -9; l <= 9; ++l) EXPECT_EQ(absent(p41, {0, 0, l}), l % 4 != 0) << l;
}

TEST(SystematicAbsences, MonoclinicP21c) {
  // P 1 21/c 1: h0l with l odd and 0k0 with k odd are absent.
  const auto group = make_group(close_group({operation(kTwofoldY, {0, 12, 12}), operation(kInversion)}));
  ASSERT_EQ(group.operations().size(), 4u);
  for_each_hkl(4, [&](const Hkl& m) {
    const bool expected = (m[1] == 0 && odd(m[2])) || (m[0] == 0 && m[2] == 0 && odd(m[1]));
    EXPECT_EQ(absent(group, m), expected) << m[0] << m[1] << m[2];
  });
}

TEST(SystematicAbsences, LatticeCentrings) {
  const auto body = make_group(close_group({operation(kUnitRotation, {12, 12, 12})}));
  const auto face = make_group(close_group({operation(kUnitRotation, {0, 12, 12}), operation(kUnitRotation, {12, 0, 12})}));
  // Centring with the full cubic point group changes nothing.
  const auto im3m = make_group(close_group({operation(kThreefoldDiagonal), operation(kFourfoldZ), operation(kInversion),
                                            operation(kUnitRotation, {12, 12, 12})}));
  for_each_hkl(3, [&](const Hkl& m) {
    const bool body_absent = odd(m[0] + m[1] + m[2]);
    const bool face_absent = odd(m[0] + m[1]) || odd(m[1] + m[2]);
    EXPECT_EQ(absent(body, m), body_absent) << m[0] << m[1] << m[2];
    EXPECT_EQ(absent(im3m, m), body_absent) << m[0] << m[1] << m[2];
    EXPECT_EQ(absent(face, m), face_absent) << m[0] << m[1] << m[2];
  });
}

TEST(SystematicAbsences, DiamondFd3mOriginChoice2) {
  // International Tables, No. 227: hkl with h + k, h + l, k + l = 2n; 0kl
  // with k, l = 2n and k + l = 4n (cubic permutations); hhl with h + l = 2n;
  // h00 with h = 4n. (222) obeys every general condition and is present.
  const auto group = database_group("Fd-3m", "2");
  ASSERT_EQ(group.operations().size(), 192u);
  for_each_hkl(6, [&](const Hkl& m) {
    bool present = !odd(m[0] + m[1]) && !odd(m[1] + m[2]);
    for (int zero = 0; zero < 3; ++zero)
      if (m[zero] == 0) present = present && mod(m[(zero + 1) % 3] + m[(zero + 2) % 3], 4) == 0;
    EXPECT_EQ(absent(group, m), (!present && m != Hkl{0, 0, 0})) << m[0] << m[1] << m[2];
  });
  EXPECT_FALSE(absent(group, {2, 2, 2}));
  EXPECT_TRUE(absent(group, {2, 0, 0}));
  EXPECT_TRUE(absent(group, {6, 0, 0}));
  EXPECT_FALSE(absent(group, {4, 0, 0}));
}

TEST(SystematicAbsences, R3cHexagonalAxes) {
  // International Tables, No. 167, hexagonal axes: hkil with −h + k + l = 3n;
  // h −h 0 l (and its equivalents h0l and 0kl) with l = 2n; hence 000l only
  // for l = 6n.
  const auto group = database_group("R-3c", "H");
  ASSERT_EQ(group.operations().size(), 36u);
  for_each_hkl(6, [&](const Hkl& m) {
    const auto [h, k, l] = m;
    const bool expected = mod(-h + k + l, 3) != 0 || ((h == 0 || k == 0 || h == -k) && odd(l));
    EXPECT_EQ(absent(group, m), (expected && m != Hkl{0, 0, 0})) << h << " " << k << " " << l;
  });
  for (int l = 1; l <= 12; ++l) EXPECT_EQ(absent(group, {0, 0, l}), l % 6 != 0) << l;
}

TEST(SystematicAbsences, PhaseDenominatorBound) {
  // (x, y, z + k/4097) for k = 0 … 4096 is a valid group whose phases on
  // (0, 0, 1) need the 4097th roots of unity.
  std::vector<SymmetryOperation> ops;
  for (std::int64_t k = 0; k < 4097; ++k)
    ops.push_back(*SymmetryOperation::create(kUnitRotation, {Rational{}, Rational{}, *Rational::create(k, 4097)}));
  const auto group = make_group(std::move(ops));
  EXPECT_EQ(group.is_systematically_absent({0, 0, 1}).error(), SymmetryError::PhaseDenominatorTooLarge);
  EXPECT_FALSE(*group.is_systematically_absent({0, 0, 4097}));
}

TEST(SystematicAbsences, TranslationDenominatorsBeyond64BitLcm) {
  // A 2₁ screw along z whose axis sits at (1/p, 1/q) with primes p and q:
  // the lcm of all denominators (2·p·q) leaves 64 bits, so the phases are
  // taken as exact rationals one by one.
  constexpr std::int64_t p = (std::int64_t{1} << 61) - 1;
  constexpr std::int64_t q = (std::int64_t{1} << 31) - 1;
  const auto screw = *SymmetryOperation::create(
      kTwofoldZ, {*Rational::create(1, p), *Rational::create(1, q), *Rational::create(1, 2)});
  const auto group = make_group({SymmetryOperation::identity(), screw});
  for (int l = -4; l <= 4; ++l) EXPECT_EQ(absent(group, {0, 0, l}), odd(l)) << l;
  EXPECT_EQ(group.is_systematically_absent({1, 0, 1}).error(), SymmetryError::PhaseDenominatorTooLarge);
  // 1/p + 1/q needs the denominator p·q.
  EXPECT_EQ(group.is_systematically_absent({1, 1, 1}).error(), SymmetryError::Overflow);
  // (p − 1)/p · (2^31 − 1) leaves 64 bits on the way.
  const auto far = *SymmetryOperation::create(
      kTwofoldZ, {*Rational::create(p - 1, p), *Rational::create(1, q), *Rational::create(1, 2)});
  const auto far_group = make_group({SymmetryOperation::identity(), far});
  EXPECT_EQ(far_group.is_systematically_absent({std::numeric_limits<std::int32_t>::max(), 0, 0}).error(),
            SymmetryError::Overflow);
}

TEST(SystematicAbsences, IndexOverflow) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const auto p3 = make_group(close_group({operation(kThreefoldHex)}));
  EXPECT_EQ(p3.is_systematically_absent({kMax, kMax, 0}).error(), SymmetryError::Overflow);
  // Large indices whose images fit are fine.
  const auto p21 = make_group({SymmetryOperation::identity(), operation(kTwofoldY, {0, 12, 0})});
  EXPECT_TRUE(*p21.is_systematically_absent({0, kMax, 0}));
  EXPECT_FALSE(*p21.is_systematically_absent({0, kMax - 1, 0}));
}

}  // namespace
}  // namespace velkarinth::crystallography
