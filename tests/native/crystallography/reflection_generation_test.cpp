#include "crystallography/reflection_generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "crystallography/space_group_lookup.hpp"

namespace velkarinth::crystallography {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kManyCandidates = 100'000'000;

SpaceGroup group_of(const char* symbol) {
  auto info = space_group_by_symbol(symbol);
  EXPECT_TRUE(info) << symbol;
  return std::move(info->space_group);
}

PreparedReflectionGenerator generator_of(const char* symbol, bool merge_friedel = false,
                                         std::uint64_t max_candidates = kManyCandidates) {
  auto generator = PreparedReflectionGenerator::create(group_of(symbol), merge_friedel, max_candidates);
  EXPECT_TRUE(generator);
  return std::move(*generator);
}

std::vector<GeneratedReflection> generate_ok(const PreparedReflectionGenerator& generator, const UnitCell& cell,
                                             const ReflectionRange& range) {
  auto list = generator.generate(cell, range);
  EXPECT_TRUE(list) << (list ? "" : std::string(list.error().message()));
  return list ? std::move(*list) : std::vector<GeneratedReflection>{};
}

ReflectionGenerationError::Kind error_kind(const PreparedReflectionGenerator& generator, const UnitCell& cell,
                                           const ReflectionRange& range) {
  const auto list = generator.generate(cell, range);
  EXPECT_FALSE(list);
  return list ? ReflectionGenerationError::Kind::Cell : list.error().kind();
}

// |h|, |k|, |l| in descending order: the cubic family name "hkl".
std::string cubic_name(const Hkl& hkl) {
  std::array<int, 3> a{std::abs(hkl[0]), std::abs(hkl[1]), std::abs(hkl[2])};
  std::sort(a.begin(), a.end(), std::greater<>());
  return std::to_string(a[0]) + std::to_string(a[1]) + std::to_string(a[2]);
}

std::string key_of(const Hkl& hkl) {
  return "hkl:" + std::to_string(hkl[0]) + "," + std::to_string(hkl[1]) + "," + std::to_string(hkl[2]);
}

constexpr UnitCell kCubic4{4, 4, 4, 90, 90, 90};

// The lattice points of a cube of edge 4 Å with d ≥ 1 Å are those of a ball of
// radius 4 in index space: 257 with the origin, in 15 families of m-3m.
TEST(ReflectionGeneration, CubicBallOfRadiusFour) {
  const auto list = generate_ok(generator_of("P m -3 m"), kCubic4, DSpacingRange{1, 100});
  ASSERT_EQ(list.size(), 15u);
  std::uint64_t total = 0;
  for (const auto& r : list) total += r.multiplicity;
  EXPECT_EQ(total, 256u);
  const std::vector<std::string> names{"100", "110", "111", "200", "210", "211", "220", "300",
                                       "221", "310", "311", "222", "320", "321", "400"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(cubic_name(list[i].hkl), names[i]) << i;
    EXPECT_EQ(list[i].id, key_of(list[i].hkl));
  }
  // Without Friedel merging the representative is the smallest member.
  EXPECT_EQ(list[0].hkl, (Hkl{-1, 0, 0}));
  EXPECT_EQ(list[0].largest_member, (Hkl{1, 0, 0}));
  EXPECT_EQ(list[0].multiplicity, 6u);
  EXPECT_EQ(list[7].hkl, (Hkl{-3, 0, 0}));   // {300} before {221}: equal d, smaller hkl
  EXPECT_EQ(list[8].hkl, (Hkl{-2, -2, -1}));
  EXPECT_EQ(list[7].d_star_inverse_angstrom, list[8].d_star_inverse_angstrom);
  EXPECT_NEAR(list[14].d_spacing_angstrom, 1.0, 1e-15);
}

// NIST SRM 640 silicon with Cu Kα1: the certified lines and their 2θ, plus
// (222) and (442), allowed by Fd-3m but extinct for atoms on 8a; (200) and
// (600) are absent.
TEST(ReflectionGeneration, SiliconStandardWithCopperKAlphaOne) {
  const UnitCell si{5.431020511, 5.431020511, 5.431020511, 90, 90, 90};
  const auto list = generate_ok(generator_of("F d -3 m"), si, ConstantWavelengthRange{20, 140, 1.5405929});
  const struct {
    const char* name;
    double two_theta;  // certificate value where checked, else 0
  } expected[] = {
      {"111", 28.442}, {"220", 47.302}, {"311", 56.121}, {"222", 0}, {"400", 69.129},
      {"331", 0},      {"422", 0},      {"511", 0},      {"333", 0}, {"440", 0},
      {"531", 0},      {"442", 0},      {"620", 0},      {"533", 136.888},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(cubic_name(list[i].hkl), expected[i].name) << i;
    if (expected[i].two_theta == 0) continue;
    const double two_theta =
        2.0 * std::asin(1.5405929 * list[i].d_star_inverse_angstrom / 2.0) * 57.29577951308232;
    EXPECT_NEAR(two_theta, expected[i].two_theta, 0.0006) << expected[i].name;
  }
  EXPECT_EQ(list[0].multiplicity, 8u);
  EXPECT_EQ(list[1].multiplicity, 12u);
  // (511) and (333) share their d exactly and sort by hkl.
  EXPECT_EQ(list[7].d_star_inverse_angstrom, list[8].d_star_inverse_angstrom);
}

TEST(ReflectionGeneration, FamiliesAtTheirRepresentative) {
  const UnitCell triclinic{4, 5, 6, 80, 85, 95};
  // (1, 0, 0) alone: d = 1/|a*| lies between 3.9 and 4.1 Å, nothing else does.
  const DSpacingRange near_a{3.9, 4.1};
  const auto plain = generate_ok(generator_of("P -1"), triclinic, near_a);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].hkl, (Hkl{-1, 0, 0}));
  EXPECT_EQ(plain[0].id, "hkl:-1,0,0");
  EXPECT_EQ(plain[0].largest_member, (Hkl{1, 0, 0}));
  EXPECT_EQ(plain[0].multiplicity, 2u);
  const auto merged = generate_ok(generator_of("P -1", true), triclinic, near_a);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].hkl, (Hkl{1, 0, 0}));
  EXPECT_EQ(merged[0].largest_member, (Hkl{1, 0, 0}));
  // P1 without merging: every index is its own family, (0, 0, 0) never listed.
  const auto p1 = generate_ok(generator_of("P 1"), kCubic4, DSpacingRange{1.9, 100});
  EXPECT_EQ(p1.size(), 32u);  // 6 + 12 + 8 + 6 lattice points with 1 <= |n|^2 <= 4
  for (const auto& r : p1) {
    EXPECT_NE(r.hkl, (Hkl{0, 0, 0}));
    EXPECT_EQ(r.multiplicity, 1u);
  }
}

// Against the plain definition: every index in the ball, its family computed,
// kept at its representative when not absent.
TEST(ReflectionGeneration, EveryFamilyOnceAtItsRepresentative) {
  const struct {
    const char* symbol;
    UnitCell cell;
  } cases[] = {
      {"P 1", {5, 6, 7, 80, 95, 100}},        {"P 1 21 1", {5, 6, 7, 90, 95, 90}},
      {"P 31 2 1", {5, 5, 7, 90, 90, 120}},   {"R -3 m:R", {6, 6, 6, 70, 70, 70}},
      {"P 63/m m c", {4, 4, 6, 90, 90, 120}}, {"I 41/a m d", {5, 5, 9, 90, 90, 90}},
      {"F d -3 m", {8, 8, 8, 90, 90, 90}},
  };
  const double d_min = 1.2;
  for (const auto& c : cases) {
    const auto group = group_of(c.symbol);
    const auto geometry = c.cell.geometry();
    ASSERT_TRUE(geometry);
    for (const bool merge : {false, true}) {
      std::map<std::string, std::uint64_t> expected;
      for (int h = -10; h <= 10; ++h)
        for (int k = -10; k <= 10; ++k)
          for (int l = -10; l <= 10; ++l) {
            const Hkl hkl{h, k, l};
            if (hkl == Hkl{0, 0, 0} || geometry->q_squared(hkl) > 1 / (d_min * d_min)) continue;
            const auto family = group.reflection_family(hkl, merge);
            ASSERT_TRUE(family);
            if (family->representative != hkl || *group.is_systematically_absent(hkl)) continue;
            expected[family->key] = family->multiplicity;
          }
      const auto list = generate_ok(*PreparedReflectionGenerator::create(group, merge, kManyCandidates), c.cell,
                                    DSpacingRange{d_min, 100});
      std::map<std::string, std::uint64_t> found;
      for (const auto& r : list) {
        EXPECT_TRUE(found.emplace(r.id, r.multiplicity).second) << c.symbol << " " << r.id;
        EXPECT_EQ(r.id, key_of(r.hkl));
      }
      EXPECT_EQ(found, expected) << c.symbol << " merge " << merge;
      for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LE(list[i - 1].d_star_inverse_angstrom, list[i].d_star_inverse_angstrom);
    }
  }
}

TEST(ReflectionGeneration, SystematicAbsences) {
  // P 1 21 1: (0, k, 0) with k odd is absent, with its equivalents.
  const UnitCell monoclinic{4, 5, 6, 90, 100, 90};
  const auto list = generate_ok(generator_of("P 1 21 1"), monoclinic, DSpacingRange{2.4, 100});
  bool has_010 = false;
  bool has_020 = false;
  for (const auto& r : list) {
    has_010 |= r.hkl[0] == 0 && std::abs(r.hkl[1]) == 1 && r.hkl[2] == 0;
    has_020 |= r.hkl[0] == 0 && std::abs(r.hkl[1]) == 2 && r.hkl[2] == 0;
  }
  EXPECT_FALSE(has_010);
  EXPECT_TRUE(has_020);
  // Body centring: h + k + l even only.
  for (const auto& r : generate_ok(generator_of("I m -3 m"), kCubic4, DSpacingRange{1, 100}))
    EXPECT_EQ((r.hkl[0] + r.hkl[1] + r.hkl[2]) % 2, 0) << r.id;
}

TEST(ReflectionGeneration, DerivativesAndPositionsOfEveryKind) {
  const auto generator = generator_of("P m -3 m");
  const auto geometry = kCubic4.geometry();
  ASSERT_TRUE(geometry);
  const auto list = generate_ok(generator, kCubic4, DSpacingRange{1, 100});
  for (const auto& r : list) {
    const auto d = geometry->d_spacing_and_derivatives(r.hkl);
    ASSERT_TRUE(d);
    EXPECT_EQ(r.d_spacing_angstrom, d->value);
    EXPECT_EQ(r.d_spacing_derivatives, d->derivatives);
    EXPECT_NEAR(r.d_star_inverse_angstrom, std::sqrt(geometry->q_squared(r.hkl)), 1e-15);
  }
  // {100} at d = 4 Å exactly on each bound of each kind.
  const double two_pi = 6.283185307179586;
  const double lambda = 1.5405929;
  const double two_theta = 2.0 * std::asin(lambda * 0.25 / 2.0) * 57.29577951308232;
  const double tof = ((1000.0 * 4 + 5.0) + 0.5 * 4 * 4) + 0.1 / 4;
  const ReflectionRange on_bounds[] = {
      DSpacingRange{4, 4},
      DSpacingRange{3.5, 4},
      QRange{two_pi * 0.25, two_pi * 0.25},
      ConstantWavelengthRange{two_theta, two_theta, lambda},
      ConstantWavelengthRange{0, two_theta, lambda},
      TofRange{tof, tof, 1, 100, 5, 1000, 0.5, 0.1},
      TofRange{0, tof, 3, 4, 5, 1000, 0.5, 0.1},
  };
  for (const auto& range : on_bounds) {
    const auto found = generate_ok(generator, kCubic4, range);
    ASSERT_EQ(found.size(), 1u) << range.index();
    EXPECT_EQ(cubic_name(found[0].hkl), "100");
  }
  // The TOF d bounds limit the search: {100} (d = 4 Å) is outside [1, 3.9].
  EXPECT_FALSE(generate_ok(generator, kCubic4, TofRange{0, 1e9, 3.9, 100, 5, 1000, 0.5, 0.1}).empty());
  EXPECT_TRUE(generate_ok(generator, kCubic4, TofRange{tof, tof, 1, 3.9, 5, 1000, 0.5, 0.1}).empty());
}

TEST(ReflectionGeneration, EmptyResults) {
  const auto generator = generator_of("P m -3 m");
  // No d above the cell edge; 2θ that would need sin θ > 1 is left out.
  EXPECT_TRUE(generate_ok(generator, kCubic4, DSpacingRange{4.5, 100}).empty());
  EXPECT_TRUE(generate_ok(generator, kCubic4, ConstantWavelengthRange{0, 179, 10}).empty());
  EXPECT_TRUE(generate_ok(generator, kCubic4, QRange{0, 1}).empty());
}

TEST(ReflectionGeneration, InvalidRanges) {
  const auto generator = generator_of("P m -3 m");
  const ReflectionRange invalid[] = {
      DSpacingRange{0, 10},   DSpacingRange{-1, 10},  DSpacingRange{2, 1},      DSpacingRange{kNaN, 10},
      DSpacingRange{1, kNaN}, QRange{-0.1, 1},        QRange{0, 0},             QRange{2, 1},
      QRange{0, kNaN},        ConstantWavelengthRange{10, 180, 1.5},          ConstantWavelengthRange{-1, 100, 1.5},
      ConstantWavelengthRange{10, 100, 0},            ConstantWavelengthRange{100, 10, 1.5},
      ConstantWavelengthRange{10, 100, kNaN},         TofRange{2, 1, 1, 10, 0, 1000, 0, 0},
      TofRange{0, 1, 0, 10, 0, 1000, 0, 0},           TofRange{0, 1, 2, 1, 0, 1000, 0, 0},
      TofRange{0, 1, 1, 10, kNaN, 1000, 0, 0},
  };
  for (const auto& range : invalid) {
    const auto list = generator.generate(kCubic4, range);
    ASSERT_FALSE(list) << range.index();
    EXPECT_EQ(list.error().kind(), ReflectionGenerationError::Kind::InvalidRange);
    EXPECT_EQ(list.error().message(), "reflection range is invalid");
  }
  // Zero lower bounds are valid.
  EXPECT_FALSE(generate_ok(generator, kCubic4, ConstantWavelengthRange{0, 60, 1.5}).empty());
  EXPECT_FALSE(generate_ok(generator, kCubic4, QRange{0, 3}).empty());
}

TEST(ReflectionGeneration, CellAndMetricErrors) {
  const auto tetragonal = generator_of("P 4");
  // a != b breaks the four-fold before the (invalid) range is looked at.
  const auto broken = tetragonal.generate({4, 4.1, 6, 90, 90, 90}, DSpacingRange{0, 1});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ReflectionGenerationError::Kind::IncompatibleMetric);
  EXPECT_EQ(broken.error().message(), "unit-cell metric is incompatible with the symmetry rotations");
  // Within the tolerance of 1e-10 relative to the largest metric component.
  EXPECT_TRUE(tetragonal.generate({4, 4 * (1 + 1e-12), 6, 90, 90, 90}, DSpacingRange{1, 10}));
  // The cell comes first.
  const auto bad_cell = tetragonal.generate({-4, -4, 6, 90, 90, 90}, DSpacingRange{0, 1});
  ASSERT_FALSE(bad_cell);
  EXPECT_EQ(bad_cell.error().kind(), ReflectionGenerationError::Kind::Cell);
  EXPECT_EQ(bad_cell.error().message(), "unit-cell lengths must be positive");
  // A metric trace that overflows.
  EXPECT_EQ(error_kind(generator_of("P 1"), {1e154, 1e154, 1.3e-154, 90, 90, 90}, DSpacingRange{1, 10}),
            ReflectionGenerationError::Kind::InvalidReciprocalMetric);
}

TEST(ReflectionGeneration, CandidateLimit) {
  const auto zero = PreparedReflectionGenerator::create(group_of("P 1"), false, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "reflection candidate limit must be positive");
  // Every axis bound is at least 1: 27 candidates at the least.
  for (const std::uint64_t limit : {1u, 26u}) {
    const auto small = PreparedReflectionGenerator::create(group_of("P 1"), false, limit);
    ASSERT_TRUE(small);
    const auto list = small->generate(kCubic4, DSpacingRange{100, 200});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "safe reflection candidate box exceeds the configured limit");
  }
  // d >= 1 Å on a 4 Å cube: bound ceil(4·1·(1 + 2^-46)) + 1 = 6 per axis, 13³ candidates.
  EXPECT_TRUE(generator_of("P 1", false, 13 * 13 * 13).generate(kCubic4, DSpacingRange{1, 100}));
  EXPECT_EQ(error_kind(generator_of("P 1", false, 13 * 13 * 13 - 1), kCubic4, DSpacingRange{1, 100}),
            ReflectionGenerationError::Kind::CandidateBoxTooLarge);
  // candidate_count tells the box, or the failure generate reports before enumerating.
  EXPECT_EQ(generator_of("P 1", false, 13 * 13 * 13).candidate_count(kCubic4, DSpacingRange{1, 100}),
            std::uint64_t{13 * 13 * 13});
  using Kind = ReflectionGenerationError::Kind;
  for (const auto& [limit, range, kind] : {std::tuple{std::uint64_t{13 * 13 * 13 - 1}, DSpacingRange{1, 100},
                                                      Kind::CandidateBoxTooLarge},
                                           std::tuple{kManyCandidates, DSpacingRange{2, 1}, Kind::InvalidRange}}) {
    const auto count = generator_of("P 1", false, limit).candidate_count(kCubic4, range);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), kind);
  }
  // A bound beyond 32 bits is refused before anything is counted.
  EXPECT_EQ(error_kind(generator_of("P 1", false, std::numeric_limits<std::uint64_t>::max()), kCubic4,
                       DSpacingRange{1e-12, 1}),
            ReflectionGenerationError::Kind::CandidateBoxTooLarge);
}

// A context whose stop flag is set ends generate and generate_reachable with
// "reflection generation stopped" before the first candidate, whatever the
// box; with the flag there but clear, they give the records of a context
// without one.
TEST(ReflectionGeneration, StopFlagEndsTheEnumeration) {
  const auto generator = generator_of("P n m a", true);
  const UnitCell cell{8.48, 5.398, 6.958, 90, 90, 90};
  const ConstantWavelengthRange range{10.0, 150.0, 1.5406};
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  const execution::ExecutionContext context = execution::ExecutionContext().with_stop_flag(flag);
  const auto plain = generate_ok(generator, cell, range);
  ASSERT_GT(plain.size(), 100u);
  const auto clear = generator.generate(cell, range, context);
  ASSERT_TRUE(clear);
  ASSERT_EQ(clear->size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ((*clear)[i].id, plain[i].id);
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*clear)[i].d_spacing_angstrom),
              std::bit_cast<std::uint64_t>(plain[i].d_spacing_angstrom));
  }
  flag->store(true);
  for (const auto& list : {generator.generate(cell, range, context),
                           generator.generate_reachable(cell, range, 1.5406, context),
                           generator.generate(UnitCell{1, 1, 1, 90, 90, 90}, DSpacingRange{1, 2}, context)}) {
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), ReflectionGenerationError::Kind::Stopped);
    EXPECT_EQ(list.error().message(), "reflection generation stopped");
  }
}

// generate_reachable against generate with every reflection of 2d <= λ
// dropped afterwards: the same records, bit for bit and in the same order,
// whether the range reaches 2θ = 180° by far (the guarded range of a moving
// cell), just, or not at all, for Friedel-merged and unmerged families.
TEST(ReflectionGeneration, ReachableReflectionsAreTheGeneratedOnesWithShortDSpacingsDropped) {
  struct Case {
    const char* group;
    bool merge_friedel;
    UnitCell cell;
    ReflectionRange range;
    double wavelength;
  };
  const Case cases[] = {
      // Lead sulfate with D1A's neutrons over a range from 0.43 Å.
      {"P n m a", true, {8.478, 5.397, 6.959, 90, 90, 90}, DSpacingRange{0.4283, 12.08}, 1.909},
      {"P n m a", false, {8.478, 5.397, 6.959, 90, 90, 90}, DSpacingRange{0.4283, 12.08}, 1.909},
      {"F d -3 m", true, {5.431, 5.431, 5.431, 90, 90, 90}, DSpacingRange{0.3, 100}, 1.5406},
      {"P 63/m m c", true, {3.21, 3.21, 5.21, 90, 90, 120}, DSpacingRange{0.25, 50}, 0.7093},
      {"C 1 2/c 1", true, {9.7, 8.9, 5.3, 90, 105.6, 90}, DSpacingRange{0.5, 20}, 2.4},
      {"P -1", false, {5.1, 6.2, 7.3, 81.0, 97.0, 103.0}, DSpacingRange{0.6, 30}, 1.54},
      {"I 41/a m d", true, {3.785, 3.785, 9.514, 90, 90, 90}, QRange{0.5, 14.0}, 1.0},
      // The range ends just beyond λ/2, and well before it.
      {"F m -3 m", true, {4.0, 4.0, 4.0, 90, 90, 90}, DSpacingRange{0.9999999999, 100}, 2.0},
      {"F m -3 m", true, {4.0, 4.0, 4.0, 90, 90, 90}, DSpacingRange{0.5, 100}, 0.5},
      {"P 1", false, {4.0, 4.0, 4.0, 90, 90, 90}, ConstantWavelengthRange{5, 150, 1.5406}, 1.5406},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    const auto generator = generator_of(c.group, c.merge_friedel);
    auto expected = generate_ok(generator, c.cell, c.range);
    std::erase_if(expected, [&](const auto& r) { return !(c.wavelength < 2.0 * r.d_spacing_angstrom); });
    const auto reachable = generator.generate_reachable(c.cell, c.range, c.wavelength);
    ASSERT_TRUE(reachable);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(reachable->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& a = (*reachable)[i];
      const auto& b = expected[i];
      EXPECT_EQ(a.id, b.id);
      EXPECT_EQ(a.hkl, b.hkl);
      EXPECT_EQ(a.largest_member, b.largest_member);
      EXPECT_EQ(a.multiplicity, b.multiplicity);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.d_spacing_angstrom), std::bit_cast<std::uint64_t>(b.d_spacing_angstrom));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.d_star_inverse_angstrom),
                std::bit_cast<std::uint64_t>(b.d_star_inverse_angstrom));
      for (std::size_t k = 0; k < a.d_spacing_derivatives.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.d_spacing_derivatives[k]),
                  std::bit_cast<std::uint64_t>(b.d_spacing_derivatives[k]));
      }
    }
  }
}

// The checks of the whole range come first: its candidate box is refused even
// when the reachable one would fit, and a wavelength that is not finite and
// positive makes the range invalid.
TEST(ReflectionGeneration, ReachableReflectionsKeepTheChecksOfTheWholeRange) {
  EXPECT_TRUE(generator_of("P 1", false, 13 * 13 * 13).generate_reachable(kCubic4, DSpacingRange{1, 100}, 10.0));
  const auto refused =
      generator_of("P 1", false, 13 * 13 * 13 - 1).generate_reachable(kCubic4, DSpacingRange{1, 100}, 10.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ReflectionGenerationError::Kind::CandidateBoxTooLarge);
  const auto generator = generator_of("P 1");
  for (const double wavelength : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    const auto list = generator.generate_reachable(kCubic4, DSpacingRange{1, 100}, wavelength);
    ASSERT_FALSE(list) << wavelength;
    EXPECT_EQ(list.error().kind(), ReflectionGenerationError::Kind::InvalidRange);
  }
  // Beyond every reflection's reach: nothing, not an error.
  const auto none = generator.generate_reachable(kCubic4, DSpacingRange{1, 100}, 9.0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReflectionGeneration, OneGeneratorForManyCells) {
  const auto generator = generator_of("F d -3 m");
  const auto small = generate_ok(generator, {5.4, 5.4, 5.4, 90, 90, 90}, DSpacingRange{1, 100});
  const auto large = generate_ok(generator, {5.5, 5.5, 5.5, 90, 90, 90}, DSpacingRange{1, 100});
  const auto again = generate_ok(generator, {5.4, 5.4, 5.4, 90, 90, 90}, DSpacingRange{1, 100});
  ASSERT_EQ(small.size(), again.size());
  for (std::size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(small[i].hkl, again[i].hkl);
    EXPECT_EQ(small[i].d_spacing_angstrom, again[i].d_spacing_angstrom);
  }
  EXPECT_GE(large.size(), small.size());
}

}  // namespace
}  // namespace velkarinth::crystallography
