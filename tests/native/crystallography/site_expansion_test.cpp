#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "crystallography/space_group.hpp"
#include "symmetry_test_groups.hpp"

namespace velkarinth::crystallography {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SiteExpansion, InvalidInputs) {
  const auto p1 = make_group({SymmetryOperation::identity()});
  const std::vector<FractionalPosition> none;
  for (double tolerance : {0.0, 0.5, -0.1, kNaN, kInf}) {
    EXPECT_EQ(p1.expand_sites(none, tolerance).error(), SymmetryError::InvalidTolerance) << tolerance;
  }
  EXPECT_EQ(message(SymmetryError::InvalidTolerance),
            "coordinate tolerance must be finite and lie strictly within (0, 0.5)");
  // Every site is checked before any work, and the tolerance first.
  const std::vector<FractionalPosition> sites{{0.1, 0.2, 0.3}, {0.0, kNaN, 0.0}};
  EXPECT_EQ(p1.expand_sites(sites, 1e-4).error(), SymmetryError::NonFiniteCoordinate);
  EXPECT_EQ(p1.expand_sites(sites, 0.0).error(), SymmetryError::InvalidTolerance);
  EXPECT_EQ(message(SymmetryError::NonFiniteCoordinate), "fractional coordinates must be finite");
  EXPECT_TRUE(p1.expand_sites(none, 1e-4)->positions.empty());
}

TEST(SiteExpansion, CentrosymmetricTriclinic) {
  const auto p_1 = make_group(close_group({operation(kInversion)}));
  // The inversion precedes the identity, so it keeps the special position.
  const std::vector<FractionalPosition> sites{{0.0, 0.0, 0.0}, {0.1, 0.2, 0.3}};
  const auto expanded = p_1.expand_sites(sites, 1e-4);
  ASSERT_TRUE(expanded);
  ASSERT_EQ(expanded->positions.size(), 3u);
  EXPECT_EQ(expanded->positions[0], (FractionalPosition{0.0, 0.0, 0.0}));
  EXPECT_EQ(expanded->rotations[0], kInversion);
  EXPECT_EQ(expanded->site_indices, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(expanded->positions[1], (FractionalPosition{0.1, 0.2, 0.3}));
  EXPECT_EQ(expanded->rotations[1], kUnitRotation);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(expanded->positions[2][i], 1.0 - sites[1][i], 1e-15);
  EXPECT_EQ(expanded->rotations[2], kInversion);
}

TEST(SiteExpansion, PeriodicNeighboursMerge) {
  const auto p_1 = make_group(close_group({operation(kInversion)}));
  // (0.5, 0.5, 1e-7) and its inverse (0.5, 0.5, 1 − 1e-7) are 2e-7 apart
  // across the cell edge.
  const std::vector<FractionalPosition> special{{0.5, 0.5, 1e-7}};
  const auto merged = p_1.expand_sites(special, 1e-6);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->positions.size(), 1u);
  // The inversion comes first in the operation order and keeps its image.
  EXPECT_EQ(merged->positions[0][2], 1.0 - 1e-7);
  EXPECT_EQ(merged->rotations[0], kInversion);
  EXPECT_EQ(p_1.expand_sites(special, 1e-8)->positions.size(), 2u);
  // Every axis must be close: 0.3 and 0.7 are 0.4 apart.
  const std::vector<FractionalPosition> general{{0.3, 0.4, 1e-7}};
  EXPECT_EQ(p_1.expand_sites(general, 0.3)->positions.size(), 2u);
  EXPECT_EQ(p_1.expand_sites(general, 0.45)->positions.size(), 1u);
}

TEST(SiteExpansion, NegativeZeroSortsFirst) {
  // x = −2.0 under the identity reduces to −0.0 (fmod keeps the sign), under
  // the inversion to +0.0; the sort uses the IEEE total order, so the
  // identity's image comes first although the inversion precedes it.
  const auto p_1 = make_group(close_group({operation(kInversion)}));
  const std::vector<FractionalPosition> site{{-2.0, 0.25, 0.25}};
  const auto expanded = p_1.expand_sites(site, 1e-4);
  ASSERT_TRUE(expanded);
  ASSERT_EQ(expanded->positions.size(), 2u);
  EXPECT_TRUE(std::signbit(expanded->positions[0][0]));
  EXPECT_EQ(expanded->positions[0][1], 0.25);
  EXPECT_EQ(expanded->rotations[0], kUnitRotation);
  EXPECT_FALSE(std::signbit(expanded->positions[1][0]));
  EXPECT_EQ(expanded->positions[1][1], 0.75);
}

TEST(SiteExpansion, CubicMultiplicities) {
  // Fm-3m: 4a has 4 images, 8c has 8, 24d has 24, the general position 192.
  auto ops = close_group({operation(kThreefoldDiagonal), operation(kFourfoldZ), operation(kInversion),
                          operation(kUnitRotation, {0, 12, 12}), operation(kUnitRotation, {12, 0, 12})});
  const auto fm3m = make_group(ops);
  ASSERT_EQ(fm3m.operations().size(), 192u);
  const std::vector<FractionalPosition> sites{
      {0.0, 0.0, 0.0}, {0.25, 0.25, 0.25}, {0.0, 0.25, 0.25}, {0.11, 0.23, 0.37}};
  const auto expanded = fm3m.expand_sites(sites, 1e-6);
  ASSERT_TRUE(expanded);
  std::vector<std::size_t> counts(sites.size(), 0);
  for (std::size_t s : expanded->site_indices) ++counts[s];
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 8, 24, 192}));
}

TEST(SiteExpansion, DiamondWyckoffMultiplicities) {
  // Fd-3m, origin choice 2 (International Tables, No. 227): 8a, 16c, 32e,
  // 48f, 96g and the general position 192i.
  const auto group = database_group("Fd-3m", "2");
  const std::vector<FractionalPosition> sites{{0.125, 0.125, 0.125}, {0.0, 0.0, 0.0},     {0.3, 0.3, 0.3},
                                              {0.3, 0.125, 0.125},   {0.3, 0.3, 0.17}, {0.11, 0.23, 0.37}};
  const auto expanded = group.expand_sites(sites, 1e-6);
  ASSERT_TRUE(expanded);
  std::vector<std::size_t> counts(sites.size(), 0);
  for (std::size_t s : expanded->site_indices) ++counts[s];
  EXPECT_EQ(counts, (std::vector<std::size_t>{8, 16, 32, 48, 96, 192}));
  // Every image lies in [0, 1) and is a distinct point of the cell.
  for (const auto& p : expanded->positions)
    for (double c : p) EXPECT_TRUE(c >= 0.0 && c < 1.0) << c;
}

}  // namespace
}  // namespace velkarinth::crystallography
