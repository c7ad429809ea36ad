/*
 * Checks the reflection list a refinement can keep while its cell moves inside a box of lattice
 * bounds. A domain combines a parameterization, its bounds, a wavelength and a 2θ window. For a
 * given cell it derives a d-range wide enough for what may become visible elsewhere in the box,
 * lists the reflections there that have a Bragg angle, and flags those in the window. Intensities
 * pass from one list to the next by reflection identifier. One test compares the list with a
 * brute-force search, and others pin formulas, limits and refusals.
 */
#include "workflows/lattice/lattice_reflection_domain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lattice_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::Hkl;
using crystallography::UnitCell;
using lattice_test::bounds_of;
using lattice_test::failure;
using lattice_test::kInf;
using lattice_test::kLambda;
using lattice_test::kNaN;
using lattice_test::parameterization_of;

// Large enough that the candidate limit does not interfere, except in the tests that lower it on
// purpose.
constexpr std::uint64_t kCandidates = 10'000'000;
constexpr const char* kInvalidDomain = "lattice reflection domain is invalid";
constexpr const char* kOutside = "lattice cell lies outside the reflection-domain bounds";

const UnitCell kCube{5.43, 5.43, 5.43, 90, 90, 90};

// Holds a valid set of settings, so a test can change one field and attribute the outcome to it.
// The window is in degrees of 2θ.
struct DomainSettings {
  double wavelength = kLambda;
  std::array<double, 2> window = {20, 120};
  double initial_intensity = 1.0;
  bool merge_friedel = true;
  std::uint64_t max_candidates = kCandidates;
  double guard_scale = 1.0;
};

// The bounds must be built before the parameterization is moved into the domain, because bounds_of
// still reads it.
std::expected<LatticeReflectionDomain, LatticeError> domain_with(const char* symbol, const UnitCell& reference,
                                                                 std::vector<double> lower,
                                                                 std::vector<double> upper,
                                                                 const DomainSettings& s = {}) {
  auto parameterization = parameterization_of(symbol, reference);
  auto bounds = bounds_of(parameterization, std::move(lower), std::move(upper));
  return LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), s.wavelength, s.window,
                                         s.initial_intensity, s.merge_friedel, s.max_candidates, s.guard_scale);
}

// The default box runs from a = 5.3 to 5.6, around the 5.43 Å reference. Several expected numbers
// below depend on it.
LatticeReflectionDomain cubic_domain(const char* symbol = "P m -3 m", const DomainSettings& s = {}) {
  auto domain = domain_with(symbol, kCube, {5.3}, {5.6}, s);
  EXPECT_TRUE(domain) << domain.error().message();
  return std::move(*domain);
}

// Without an earlier map every listed reflection counts as new. A failed generation is reported
// and gives an empty list, so the calling test continues to its own checks.
GeneratedLatticeDomain generated(const LatticeReflectionDomain& domain, const UnitCell& cell,
                                 const ReflectionIntensities* earlier = nullptr) {
  auto list = domain.generate(cell, earlier);
  EXPECT_TRUE(list) << list.error().message();
  return list ? std::move(*list) : GeneratedLatticeDomain{};
}

// Turns the parallel id and intensity columns into the map that generate accepts, so a list can be
// compared with the map it was built from.
ReflectionIntensities intensities_of(const GeneratedLatticeDomain& list) {
  ReflectionIntensities map;
  for (std::size_t i = 0; i < list.reflection_ids.size(); ++i) map[list.reflection_ids[i]] = list.intensities[i];
  return map;
}

double degrees_to_radians(double deg) { return deg * std::numbers::pi / 180; }

TEST(LatticeReflectionDomain, GuardedRangeOfACubicBox) {
  const auto domain = cubic_domain();
  const auto range = domain.guarded_d_range(kCube);
  ASSERT_TRUE(range) << range.error().message();
  // Cubic: G* = I/a², S = 3·a_hi², A = a_lo⁶ and V = 1, so d_min =
  // d_vis_min·a/(√3·a_hi) and d_max = d_vis_max·a·3·a_hi²/(2·a_lo³).
  const double d_vis_min = kLambda / (2 * std::sin(degrees_to_radians(60)));
  // The low edge of the window, 2θ = 20° or θ = 10°, sets the largest visible d = 0.77/0.1736 =
  // 4.434 Å. The high edge, θ = 60°, sets the smallest at 0.889 Å.
  const double d_vis_max = kLambda / (2 * std::sin(degrees_to_radians(10)));
  EXPECT_NEAR(range->d_min_angstrom, d_vis_min * 5.43 / (std::sqrt(3.0) * 5.6), 1e-12);
  EXPECT_NEAR(range->d_max_angstrom, d_vis_max * 5.43 * 3 * 5.6 * 5.6 / (2 * 5.3 * 5.3 * 5.3), 1e-12);
  EXPECT_NEAR(range->d_min_angstrom, 0.4978, 1e-4);
  EXPECT_NEAR(range->d_max_angstrom, 7.608, 1e-3);

  DomainSettings wide;
  wide.guard_scale = 1.5;
  const auto widened = cubic_domain("P m -3 m", wide).guarded_d_range(kCube);
  ASSERT_TRUE(widened);
  // A guard scale of 1.5 widens both ends: 0.4978 falls to 0.332 Å and 7.608 rises to 11.41 Å.
  EXPECT_NEAR(widened->d_min_angstrom, range->d_min_angstrom / 1.5, 1e-12);
  EXPECT_NEAR(widened->d_max_angstrom, range->d_max_angstrom * 1.5, 1e-11);
}

TEST(LatticeReflectionDomain, TheListHoldsInvisibleReflectionsWithABraggAngle) {
  const auto domain = cubic_domain();
  const auto list = generated(domain, kCube);
  ASSERT_FALSE(list.reflection_ids.empty());
  const std::size_t n = list.reflection_ids.size();
  for (const auto* column : {&list.d_spacings, &list.two_theta_deg, &list.intensities}) EXPECT_EQ(column->size(), n);
  EXPECT_EQ(list.hkl.size(), n);
  EXPECT_EQ(list.multiplicities.size(), n);
  EXPECT_EQ(list.visible.size(), n);
  // The list must report the same range that guarded_d_range gives for the same cell, compared
  // exactly.
  EXPECT_EQ(list.guarded_d_range, *domain.guarded_d_range(kCube));

  bool low_invisible = false;
  bool high_invisible = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = list.d_spacings[i];
    // At d = λ/2 = 0.77 sin θ reaches 1. The guarded range goes down to 0.4978 Å, so here this
    // limit, not the guard, cuts off the short spacings.
    EXPECT_GT(d, kLambda / 2);
    EXPECT_GE(d, list.guarded_d_range.d_min_angstrom);
    EXPECT_LE(d, list.guarded_d_range.d_max_angstrom);
    // Visibility depends on the window alone, with both ends included.
    EXPECT_EQ(list.visible[i] == 1, list.two_theta_deg[i] >= 20 && list.two_theta_deg[i] <= 120);
    // 0.889 and 4.43 are the visible d limits of the 120° and 20° window edges. Reflections
    // outside them must be kept but flagged 0.
    if (d < 0.889) low_invisible = low_invisible || list.visible[i] == 0;
    if (d > 4.43) high_invisible = high_invisible || list.visible[i] == 0;
    const Hkl& h = list.hkl[i];
    EXPECT_EQ(list.reflection_ids[i], "hkl:" + std::to_string(h[0]) + "," + std::to_string(h[1]) + "," +
                                          std::to_string(h[2]));
    EXPECT_NEAR(d, 5.43 / std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]), 1e-12);
  }
  EXPECT_TRUE(low_invisible);   // 0.77 < d < 0.889: 2θ above 120°
  EXPECT_TRUE(high_invisible);  // (100) at d = 5.43: 2θ = 16.3°
  // Descending d means ascending 2θ. Neighbours may be equal: (3, 0, 0) and (2, 2, 1) both have h²
  // + k² + l² = 9.
  EXPECT_TRUE(std::ranges::is_sorted(list.d_spacings, std::greater<>()));
}

// Every reflection that is visible at some cell of the box must be listed at
// any generating cell of the box (here all reflections of these boxes keep a
// Bragg angle there). Brute force over all index triples at random cells.
TEST(LatticeReflectionDomain, TheGuardedListHoldsEveryReflectionVisibleInsideTheBox) {
  struct Case {
    const char* symbol;
    UnitCell reference;
    double fraction;
    double margin_deg;
  };
  const std::vector<Case> cases = {
      {"P m -3 m", kCube, 0.03, 1.0},
      {"P 1 21/c 1", {5.1, 6.3, 7.2, 90, 103, 90}, 0.03, 3.0},
      {"P -1", {5.1, 6.3, 7.2, 81, 84, 97}, 0.02, 2.0},
  };
  // A fixed seed repeats the engine's sequence from run to run, though the distribution may map it
  // to different cells under another standard library.
  std::mt19937_64 random(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto parameterization = parameterization_of(c.symbol, c.reference);
    auto bounds = LatticeBounds::around(parameterization, c.fraction, c.margin_deg);
    ASSERT_TRUE(bounds) << bounds.error().message();
    // Friedel mates are kept apart here, and the family lookup in the search must use the same
    // setting or its keys would not match the list.
    const auto domain = LatticeReflectionDomain::create(parameterization, *bounds, kLambda, {20, 120}, 0.0, false,
                                                        kCandidates, 1.0);
    ASSERT_TRUE(domain) << domain.error().message();
    const auto& group = parameterization.space_group();

    // Draws each variable between its own bounds, so ties and fixed angles hold and the cell lies
    // in the box.
    const auto random_cell = [&] {
      std::vector<double> values;
      for (std::size_t k = 0; k < bounds->lower().size(); ++k) {
        values.push_back(std::uniform_real_distribution<double>(bounds->lower()[k], bounds->upper()[k])(random));
      }
      return *parameterization.to_cell(values);
    };
    // The first pass generates at the reference and the second at a random cell, since the
    // guarantee must not depend on where in the box the list is made.
    for (int generation = 0; generation < 2; ++generation) {
      const UnitCell generating = generation == 0 ? c.reference : random_cell();
      const auto list = generated(*domain, generating);
      const std::set<std::string> listed(list.reflection_ids.begin(), list.reflection_ids.end());
      for (int trial = 0; trial < 12; ++trial) {
        const UnitCell cell = random_cell();
        const auto geometry = cell.geometry();
        ASSERT_TRUE(geometry);
        // |h| <= |a|·|d*| and d* <= 2/λ.
        const auto edges = cell_parameters(cell);
        // For a longest edge of 7.2 Å, 2 · 7.2/1.54 = 9.35, so indices from −10 to 10 cover
        // whatever can diffract.
        const int n = static_cast<int>(std::ceil(2 * std::max({edges[0], edges[1], edges[2]}) / kLambda));
        for (int h = -n; h <= n; ++h) {
          for (int k = -n; k <= n; ++k) {
            for (int l = -n; l <= n; ++l) {
              const Hkl hkl{h, k, l};
              if (hkl == Hkl{0, 0, 0}) continue;
              // q_squared is 1/d², so s = λ/(2d) = sin θ. Values of 1 or more have no Bragg angle
              // and are skipped before asin.
              const double s = kLambda * std::sqrt(geometry->q_squared(hkl)) / 2;
              if (s >= 1) continue;
              const double two_theta = 2 * std::asin(s) * 180 / std::numbers::pi;
              if (two_theta < 20 || two_theta > 120) continue;
              // Extinct reflections are not expected in the list, so they must be left out of the
              // search too.
              if (*group.is_systematically_absent(hkl)) continue;
              const auto family = group.reflection_family(hkl, false);
              ASSERT_TRUE(family);
              // Lookup goes by the family key: the search visits each equivalent triple, while the
              // list names a family once.
              EXPECT_TRUE(listed.contains(family->key)) << family->key << " at 2θ " << two_theta;
            }
          }
        }
      }
    }
  }
}

TEST(LatticeReflectionDomain, IntensitiesFollowReflectionsByIdentifier) {
  DomainSettings settings;
  settings.initial_intensity = 7.0;
  const auto domain = cubic_domain("P m -3 m", settings);
  const auto first = generated(domain, kCube);
  EXPECT_EQ(first.added_reflection_ids, first.reflection_ids);
  EXPECT_TRUE(first.removed_reflection_ids.empty());
  EXPECT_EQ(first.preserved_reflection_count, 0u);
  EXPECT_TRUE(std::ranges::all_of(first.intensities, [](double v) { return v == 7.0; }));

  // The same cell with the map of the list: nothing enters or leaves.
  ReflectionIntensities earlier;
  // The values 0.5, 1.5, 2.5 and so on are all different, so an intensity attached to the wrong
  // reflection is noticed.
  for (std::size_t i = 0; i < first.reflection_ids.size(); ++i) earlier[first.reflection_ids[i]] = 0.5 + i;
  const auto again = generated(domain, kCube, &earlier);
  EXPECT_TRUE(again.added_reflection_ids.empty());
  EXPECT_TRUE(again.removed_reflection_ids.empty());
  EXPECT_EQ(again.preserved_reflection_count, first.reflection_ids.size());
  EXPECT_EQ(intensities_of(again), earlier);

  // Two listed reflections forgotten and two unknown ones remembered.
  ReflectionIntensities partial = earlier;
  partial.erase(first.reflection_ids[0]);
  partial.erase(first.reflection_ids[3]);
  // Neither can be listed at a = 5.43: d is 0.348 Å for (9, 9, 9) and 0.543 Å for (10, 0, 0), both
  // under λ/2 = 0.77.
  partial["hkl:9,9,9"] = 1.0;
  partial["hkl:10,0,0"] = 2.0;
  const auto next = generated(domain, kCube, &partial);
  EXPECT_EQ(next.added_reflection_ids, (std::vector<std::string>{first.reflection_ids[0], first.reflection_ids[3]}));
  // Added ids come in list order, but removed ids come in text order, where "10" sorts before "9".
  EXPECT_EQ(next.removed_reflection_ids, (std::vector<std::string>{"hkl:10,0,0", "hkl:9,9,9"}));
  EXPECT_EQ(next.preserved_reflection_count, first.reflection_ids.size() - 2);
  EXPECT_EQ(next.intensities[0], 7.0);
  // Reflection 1 was not erased, so it keeps 0.5 + 1 = 1.5, while the erased reflection 0 restarts
  // at the initial 7.0.
  EXPECT_EQ(next.intensities[1], 1.5);

  // A moved cell: the list changes, carried intensities stay with their ids.
  const auto moved = generated(domain, {5.6, 5.6, 5.6, 90, 90, 90}, &earlier);
  // At a = 5.6 new reflections pass the Bragg limit: for h² + k² + l² = 50, d grows from 0.768 to
  // 0.792 Å and crosses 0.77. They start at 7.0 and the others keep their value.
  for (std::size_t i = 0; i < moved.reflection_ids.size(); ++i) {
    const auto found = earlier.find(moved.reflection_ids[i]);
    EXPECT_EQ(moved.intensities[i], found != earlier.end() ? found->second : 7.0);
  }
  // The counts must balance: a listed reflection is either preserved or added, and an earlier one
  // is either preserved or removed.
  EXPECT_EQ(moved.preserved_reflection_count + moved.added_reflection_ids.size(), moved.reflection_ids.size());
  EXPECT_EQ(moved.preserved_reflection_count + moved.removed_reflection_ids.size(), earlier.size());

  for (double bad : {kNaN, kInf, -1.0}) {
    ReflectionIntensities invalid = earlier;
    // One bad entry is enough to refuse the whole map.
    invalid.begin()->second = bad;
    EXPECT_EQ(failure(domain.generate(kCube, &invalid)),
              "transferred reflection intensities must be finite and non-negative");
  }
  ReflectionIntensities negative_zero = earlier;
  // Negative zero compares equal to zero, so a test for v < 0 lets it through.
  negative_zero.begin()->second = -0.0;
  EXPECT_TRUE(domain.generate(kCube, &negative_zero));
}

TEST(LatticeReflectionDomain, TheWindowEndsAreVisible) {
  const auto list = generated(cubic_domain(), kCube);
  // Reflections 2 and 6 become the window's ends.
  DomainSettings exact;
  // The list is sorted by rising 2θ, so entries 2 and 6 can serve as lower and upper ends. Using
  // the computed angles makes the comparison land exactly on equality.
  exact.window = {list.two_theta_deg[2], list.two_theta_deg[6]};
  const auto domain = cubic_domain("P m -3 m", exact);
  const auto windowed = generated(domain, kCube);
  // Another window changes the guarded range, and with it possibly the positions in the list, so
  // reflections are found by id and not by index.
  const auto at = [&](const std::string& id) {
    return std::ranges::find(windowed.reflection_ids, id) - windowed.reflection_ids.begin();
  };
  EXPECT_EQ(windowed.visible[at(list.reflection_ids[2])], 1);
  EXPECT_EQ(windowed.visible[at(list.reflection_ids[6])], 1);
  // Entries 1 and 7 are the direct neighbours outside the window, which shows that the ends are
  // not widened.
  EXPECT_EQ(windowed.visible[at(list.reflection_ids[1])], 0);
  EXPECT_EQ(windowed.visible[at(list.reflection_ids[7])], 0);
}

TEST(LatticeReflectionDomain, CellsOutsideTheBoundsAreRefused) {
  const auto domain = cubic_domain();
  // There is no tolerance at the bounds: an excess of 1e-12 Å is refused, while the bounds
  // themselves are accepted below.
  for (double a : {5.3 - 1e-12, 5.6 + 1e-12}) {
    const UnitCell outside{a, a, a, 90, 90, 90};
    EXPECT_EQ(failure(domain.validate_cell(outside)), kOutside);
    EXPECT_EQ(failure(domain.generate(outside, nullptr)), kOutside);
  }
  for (double a : {5.3, 5.6}) {
    const auto values = domain.validate_cell({a, a, a, 90, 90, 90});
    ASSERT_TRUE(values);
    // On success the check returns the independent variables, here the single a, not the six cell
    // parameters.
    EXPECT_EQ(*values, std::vector<double>{a});
  }
  // The parameterisation's refusal comes first, even outside the bounds.
  EXPECT_EQ(failure(domain.validate_cell({5.3, 5.3, 7, 90, 90, 90})), "cell is incompatible with lattice setting");
  EXPECT_EQ(failure(domain.generate({5.3, 5.3, 7, 90, 90, 90}, nullptr)),
            "cell is incompatible with lattice setting");
}

TEST(LatticeReflectionDomain, GenerationFailures) {
  DomainSettings few;
  few.max_candidates = 10;
  const auto limited = cubic_domain("P m -3 m", few);
  // With d down to 0.4978 Å at a = 5.43, indices up to 10 occur on each axis, so the candidates
  // far outnumber the limit of 10.
  EXPECT_EQ(failure(limited.generate(kCube, nullptr)), "safe reflection candidate box exceeds the configured limit");

  // a = 0.5 at λ = 1.54: every d lies below λ/2.
  const auto tiny = domain_with("P m -3 m", {0.5, 0.5, 0.5, 90, 90, 90}, {0.45}, {0.55});
  // Creation succeeds because the settings and the box are valid. That no reflection can diffract
  // shows only on generation, where the largest spacing, d(100) = 0.5 Å, is below λ/2 = 0.77.
  ASSERT_TRUE(tiny) << tiny.error().message();
  EXPECT_EQ(failure(tiny->generate({0.5, 0.5, 0.5, 90, 90, 90}, nullptr)),
            "no physical reflections lie in the guarded CW domain");
}

TEST(LatticeReflectionDomain, CreationChecksTheSettings) {
  // Applies one change to otherwise valid settings and returns the refusal message, or "ok" when
  // the domain is created.
  const auto invalid = [](auto change) {
    DomainSettings s;
    change(s);
    return failure(domain_with("P m -3 m", kCube, {5.3}, {5.6}, s));
  };
  EXPECT_EQ(invalid([](DomainSettings& s) { s.wavelength = 0; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.wavelength = kNaN; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.initial_intensity = -1; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.initial_intensity = kInf; }), kInvalidDomain);
  // The window must lie strictly inside 0 to 180°, where sin θ is neither 0 nor 1. The last window
  // below, 0.001 to 179.999, is still accepted.
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {0, 100}; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {10, 180}; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {50, 50}; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {60, 40}; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {kNaN, 40}; }), kInvalidDomain);
  // A scale below 1 would shrink the guarded range and could lose reflections that become visible
  // inside the box.
  EXPECT_EQ(invalid([](DomainSettings& s) { s.guard_scale = 0.99; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.guard_scale = kInf; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.max_candidates = 0; }), kInvalidDomain);
  EXPECT_EQ(invalid([](DomainSettings& s) { s.initial_intensity = -0.0; }), "ok");
  EXPECT_EQ(invalid([](DomainSettings& s) { s.window = {0.001, 179.999}; }), "ok");

  // Bounds made for another parameterisation.
  auto cubic = parameterization_of("P m -3 m", kCube);
  auto other = parameterization_of("P m -3 m", {6, 6, 6, 90, 90, 90});
  // Both settings have the same single variable, but the box from 5.9 to 6.1 misses the 5.43
  // reference, so creation must check the pair again.
  EXPECT_EQ(failure(LatticeReflectionDomain::create(cubic, bounds_of(other, {5.9}, {6.1}), kLambda, {20, 120}, 1,
                                                    true, kCandidates, 1)),
            "lattice bounds must be finite, ordered, physical, and contain the reference");
}

TEST(LatticeReflectionDomain, AngleBoundsThatAllowAFlatCellAreTooBroad) {
  // Every corner is a physical cell, but the box as a whole admits
  // 1 − Σcos² + 2Πcos ≈ −0.23 at its worst.
  const UnitCell reference{5, 6, 7, 60, 55, 46.5};
  auto parameterization = parameterization_of("P -1", reference);
  auto bounds = LatticeBounds::create(parameterization, {4.5, 5.5, 6.5, 50, 47, 45}, {5.5, 6.5, 7.5, 75, 65, 48});
  ASSERT_TRUE(bounds) << bounds.error().message();
  // The −0.23 combines extremes that no single cell has: Σcos² at the lowest angles 50, 47 and 45
  // is 1.378, and 2Πcos at the highest, 75, 65 and 48, is 0.146. Without a positive lower limit on
  // the volume the d-range has no finite upper end, so bounds that were accepted on their own are
  // refused here.
  EXPECT_EQ(failure(LatticeReflectionDomain::create(parameterization, *bounds, kLambda, {20, 120}, 1, true,
                                                    kCandidates, 1)),
            "lattice angle bounds are too broad for a finite guarded domain");
}

TEST(LatticeReflectionDomain, AnotherWavelength) {
  const auto domain = cubic_domain();
  // A new wavelength is validated as in creation, so a domain cannot be switched to an invalid
  // one.
  EXPECT_EQ(failure(domain.with_wavelength(0)), kInvalidDomain);
  const auto same = domain.with_wavelength(kLambda);
  ASSERT_TRUE(same);
  // Setting the same wavelength gives an equal domain. The call returns a new object, and the
  // original stays usable for the comparisons below.
  EXPECT_EQ(*same, domain);
  const auto other = domain.with_wavelength(0.7);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, domain);
  EXPECT_EQ(other->wavelength_angstrom(), 0.7);
  EXPECT_EQ(other->parameterization(), domain.parameterization());
  EXPECT_EQ(other->bounds(), domain.bounds());
}

}  // namespace
}  // namespace velkarinth::workflows
