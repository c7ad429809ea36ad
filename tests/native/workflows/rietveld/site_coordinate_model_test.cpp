/*
 * Checks which free directions a site model reports for an atom at a given position under a set of
 * symmetry operations. Each case passes operations, a position and a tolerance to
 * SiteCoordinateModel::create, and expect_directions compares the basis and names with the
 * expected unit vectors. A separate test uses its own fixing check, fixes, to confirm that steps
 * along the reported directions preserve the site symmetry. The cases come from tabulated
 * positions and from small hand-built operation lists, and the last test covers the inputs that
 * creation must refuse.
 */
#include "workflows/rietveld/site_coordinate_model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "rietveld_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::IntegratedIntensityCorrectionModel;
using crystallography::Rational;
using crystallography::SymmetryOperation;
using rietveld_test::failure;
using rietveld_test::group_of;
using Position = std::array<double, 3>;
using Direction = std::array<double, 3>;

// These are the components of unit vectors along (1, 1, 0) and (1, 1, 1): about 0.7071 and 0.5774.
const double kRoot2 = std::sqrt(0.5);
const double kRoot3 = std::sqrt(1.0 / 3.0);

// x ↦ R·x + t with t = (n0/d, n1/d, n2/d).
SymmetryOperation operation(crystallography::IntegerRotation r, std::array<std::int64_t, 3> numerators = {},
                            std::int64_t denominator = 1) {
  crystallography::ExactTranslation t{};
  for (std::size_t k = 0; k < 3; ++k) t[k] = Rational::create(numerators[k], denominator).value();
  return SymmetryOperation::create(r, t).value();
}

const SymmetryOperation kIdentity = SymmetryOperation::identity();
const SymmetryOperation kTwoFoldZ = operation({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
const SymmetryOperation kShiftedTwoFoldZ = operation({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {1, 1, 0}, 2);
const SymmetryOperation kDiagonalMirror = operation({{{0, 1, 0}, {1, 0, 0}, {0, 0, 1}}});
const SymmetryOperation kMirrorZ = operation({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}});
const SymmetryOperation kInversion = operation({{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}});

// The test's own stabiliser: every operation mapping p within `tolerance`
// of a lattice translate of itself.
bool fixes(const SymmetryOperation& op, const Position& p, double tolerance) {
  // d is component k of R·p + t − p, and the position counts as fixed when d lies near an integer,
  // not only near zero. For the two-fold along z and x = 1, d is −1 − 1 = −2, which rounds to −2
  // and leaves no residue. A residue equal to the tolerance still passes.
  for (std::size_t k = 0; k < 3; ++k) {
    double d = op.translation()[k].to_double() - p[k];
    for (std::size_t j = 0; j < 3; ++j) d += op.rotation()[k][j] * p[j];
    if (std::abs(d - std::round(d)) > tolerance) return false;
  }
  return true;
}

// The two ASSERT lines guard the indexing that follows: on a wrong size they leave this helper
// before an element is read. They do not end the calling test, which goes on with its next case.
void expect_directions(const SiteCoordinateModel& model, const std::vector<Direction>& expected, const char* what) {
  ASSERT_EQ(model.free_count(), expected.size()) << what;
  const std::size_t k = expected.size();
  ASSERT_EQ(model.basis().size(), 3 * k) << what;
  EXPECT_EQ(model.constrained(), k < 3) << what;
  for (std::size_t c = 0; c < k; ++c) {
    // With three free directions the coordinates keep their axis names; with fewer, a direction
    // may mix axes, so they are numbered instead.
    static const char* const kGeneral[] = {"x", "y", "z"};
    static const char* const kSpecial[] = {"q0", "q1", "q2"};
    EXPECT_EQ(model.names()[c], k == 3 ? kGeneral[c] : kSpecial[c]) << what;
    double length = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
      // The basis is stored by rows, one row per axis and one column per direction. With k = 2,
      // axis 2 of direction 1 is entry 2·2 + 1 = 5.
      const double entry = model.basis()[a * k + c];
      length += entry * entry;
      EXPECT_NEAR(entry, expected[c][a], 1e-4) << what << " direction " << c << " axis " << a;
      // Zero components are exactly zero, never a rounding residue.
      if (expected[c][a] == 0.0) {
        EXPECT_EQ(entry, 0.0) << what;
      }
    }
    // The components above are compared loosely because some expected values are typed as
    // decimals; the unit length is held to rounding error. It is the length of the fractional
    // components, without the cell metric: (1, 2, 0) becomes (0.4472, 0.8944, 0) even in a
    // hexagonal group.
    EXPECT_NEAR(length, 1.0, 1e-15) << what;
  }
}

struct WyckoffCase {
  const char* group;
  const char* label;
  Position position;
  std::vector<Direction> directions;
};

// International Tables, Vol. A: the free parameters of each Wyckoff position.
std::vector<WyckoffCase> wyckoff_cases() {
  // The values are unequal and away from fractions such as 0, 1/4 and 1/2, so that a position has
  // only the symmetry its form gives it. Round values could land on a more special position and
  // lose directions.
  const double x = 0.137, y = 0.291, z = 0.083;
  return {
      {"P n m a", "4c (x, 1/4, z)", {x, 0.25, z}, {{1, 0, 0}, {0, 0, 1}}},
      {"P n m a", "8d (x, y, z)", {x, y, z}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"P n m a", "4a (0, 0, 0)", {0, 0, 0}, {}},
      {"P 63/m m c", "2c (1/3, 2/3, 1/4)", {1.0 / 3.0, 2.0 / 3.0, 0.25}, {}},
      {"P 63/m m c", "4f (1/3, 2/3, z)", {1.0 / 3.0, 2.0 / 3.0, z}, {{0, 0, 1}}},
      {"P 63/m m c", "6h (x, 2x, 1/4)", {x, 2 * x, 0.25}, {{0.4472136, 0.8944272, 0}}},
      {"P 63/m m c", "12k (x, 2x, z)", {x, 2 * x, z}, {{0.4472136, 0.8944272, 0}, {0, 0, 1}}},
      {"F m -3 m", "8c (1/4, 1/4, 1/4)", {0.25, 0.25, 0.25}, {}},
      {"F m -3 m", "24e (x, 0, 0)", {x, 0, 0}, {{1, 0, 0}}},
      {"F m -3 m", "32f (x, x, x)", {x, x, x}, {{kRoot3, kRoot3, kRoot3}}},
      {"F m -3 m", "48h (0, y, y)", {0, y, y}, {{0, kRoot2, kRoot2}}},
      {"F m -3 m", "96k (x, x, z)", {x, x, z}, {{kRoot2, kRoot2, 0}, {0, 0, 1}}},
  };
}

TEST(SiteCoordinateModel, WyckoffPositionsOfTheInternationalTables) {
  for (const auto& c : wyckoff_cases()) {
    const auto group = group_of(c.group);
    const auto model = SiteCoordinateModel::create(group.operations(), c.position, 1e-4);
    ASSERT_TRUE(model) << failure(model);
    expect_directions(*model, c.directions, c.label);
  }
}

// A site moved along its directions keeps every operation that fixed it.
TEST(SiteCoordinateModel, MovesAlongTheDirectionsKeepTheSiteSymmetry) {
  // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937_64 random(27);
  std::uniform_real_distribution<double> step(-0.2, 0.2);
  for (const auto& c : wyckoff_cases()) {
    const auto group = group_of(c.group);
    const auto model = SiteCoordinateModel::create(group.operations(), c.position, 1e-4).value();
    std::vector<SymmetryOperation> stabiliser;
    for (const auto& op : group.operations()) {
      if (fixes(op, c.position, 1e-4)) stabiliser.push_back(op);
    }
    // An empty stabiliser would let the checks below pass without testing anything; the identity
    // of the group should always be in it.
    ASSERT_FALSE(stabiliser.empty());
    for (int trial = 0; trial < 5; ++trial) {
      Position moved = c.position;
      for (std::size_t d = 0; d < model.free_count(); ++d) {
        const double q = step(random);
        // The moved position is p plus the sum of q times each direction. A site without free
        // directions stays where it is, and the trials then confirm only that the stabiliser fixes
        // it to 1e-12.
        for (std::size_t a = 0; a < 3; ++a) moved[a] += model.component(a, d) * q;
      }
      // Steps reach 0.2, far beyond the 1e-4 used to pick the stabiliser, so a slightly wrong
      // direction would show here as a residue well above 1e-12.
      for (const auto& op : stabiliser) EXPECT_TRUE(fixes(op, moved, 1e-12)) << c.label;
    }
  }
}

TEST(SiteCoordinateModel, WorkedDirections) {
  struct Case {
    std::vector<SymmetryOperation> operations;
    Position position;
    std::vector<Direction> directions;
    const char* label;
  };
  // The first case gives d = −0.2 and −0.4 on x and y, so the two-fold does not fix the site and
  // three directions remain. For the mirror cases, z = 5e-5 doubles without rounding to the
  // tolerance 1e-4 and is still fixed, while z = 6e-5 gives 1.2e-4 and is free.
  const std::vector<Case> cases = {
      {{kIdentity, kTwoFoldZ}, {0.1, 0.2, 0.3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "two-fold not through the site"},
      {{kIdentity, kTwoFoldZ}, {0.0, 0.0, 0.3}, {{0, 0, 1}}, "on the two-fold (-x, -y, z)"},
      {{kIdentity, kShiftedTwoFoldZ}, {0.25, 0.25, 0.1}, {{0, 0, 1}}, "on (-x + 1/2, -y + 1/2, z)"},
      {{kIdentity, kDiagonalMirror}, {0.2, 0.2, 0.3}, {{kRoot2, kRoot2, 0}, {0, 0, 1}}, "on the mirror (y, x, z)"},
      {{kIdentity, kInversion}, {0.0, 0.0, 0.0}, {}, "inversion centre at the origin"},
      {{kIdentity, kInversion}, {0.5, 0.0, 0.5}, {}, "inversion centre at (1/2, 0, 1/2)"},
      // Fixed only through a lattice translation.
      {{kIdentity, kTwoFoldZ}, {1.0, 0.0, 0.3}, {{0, 0, 1}}, "x = 1 on the two-fold"},
      {{kIdentity, kTwoFoldZ}, {0.5, -0.5, 0.3}, {{0, 0, 1}}, "(1/2, -1/2, z) on the two-fold"},
      // Within the tolerance of the mirror z = 0 (d = -2z), or just past it.
      {{kIdentity, kMirrorZ}, {0.1, 0.2, 1e-5}, {{1, 0, 0}, {0, 1, 0}}, "2e-5 from the mirror"},
      {{kIdentity, kMirrorZ}, {0.1, 0.2, 5e-5}, {{1, 0, 0}, {0, 1, 0}}, "1e-4 from the mirror, inclusive"},
      {{kIdentity, kMirrorZ}, {0.1, 0.2, 6e-5}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "1.2e-4 from the mirror"},
      // No fixing operation at all: treated as a general position.
      {{}, {0.1, 0.2, 0.3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, "no operations"},
  };
  for (const auto& c : cases) {
    const auto model = SiteCoordinateModel::create(c.operations, c.position, 1e-4);
    ASSERT_TRUE(model) << failure(model);
    expect_directions(*model, c.directions, c.label);
  }
  // A general position must give the plain identity matrix, compared exactly, so that x, y and z
  // are the coordinates themselves.
  const auto general = SiteCoordinateModel::create(std::vector{kIdentity}, {0.1, 0.2, 0.3}, 1e-4).value();
  EXPECT_EQ(general.basis(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_FALSE(general.constrained());
  // A fully fixed site is a valid model with nothing to refine: zero directions, empty lists, yet
  // constrained.
  const auto centre = SiteCoordinateModel::create(std::vector{kIdentity, kInversion}, {0, 0, 0}, 1e-4).value();
  EXPECT_TRUE(centre.names().empty());
  EXPECT_TRUE(centre.basis().empty());
  EXPECT_TRUE(centre.constrained());
}

TEST(SiteCoordinateModel, InvalidCoordinatesOrTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector operations{kIdentity, kTwoFoldZ};
  // Each case breaks one condition only: the tolerance must be finite and above zero, and each
  // coordinate must be finite.
  const std::vector<std::pair<Position, double>> cases = {
      {{0.1, 0.2, 0.3}, 0.0}, {{0.1, 0.2, 0.3}, -1e-4}, {{0.1, 0.2, 0.3}, nan}, {{0.1, 0.2, 0.3}, inf},
      {{nan, 0.2, 0.3}, 1e-4}, {{0.1, inf, 0.3}, 1e-4}, {{0.1, 0.2, -inf}, 1e-4},
  };
  for (const auto& [position, tolerance] : cases) {
    const auto model = SiteCoordinateModel::create(operations, position, tolerance);
    // The error is read only after creation is known to have failed. The cases share one kind and
    // one message, so the message does not tell which argument was wrong.
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), RietveldParameterError::Kind::InvalidSiteCoordinateModel);
    EXPECT_EQ(model.error().message(), "Rietveld site coordinate model is invalid");
  }
}

}  // namespace
}  // namespace velkarinth::workflows
