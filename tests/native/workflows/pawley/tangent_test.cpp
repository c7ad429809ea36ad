/*
 * Checks how rows of linear constraints are stored and how tangent_space turns them into a face: a
 * point that satisfies the rows as equalities, and a projector onto the directions that stay in
 * it. Small cases fix the exact results and the form chosen for the tangent, and a randomised test
 * compares point and projector with a dense pseudo-inverse. Comparisons are exact where no
 * rounding is expected, and signed zeros are checked where they show which row was used.
 */
#include "workflows/pawley/tangent.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pawley_test_support.hpp"
#include "workflows/pawley/inequality_system.hpp"

namespace velkarinth::workflows {
namespace {

using testing::system_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both 0.0 and -0.0 are dropped, so row 0 has the single entry 2.0 and counts as a coordinate row
// on column 2. Row 2 has two entries and therefore no coordinate column.
TEST(InequalitySystem, StoresTheEntriesThatAreNotZero) {
  const InequalitySystem system = system_of(4, {{0.0, -0.0, 2.0, 0.0}, {kNaN, 0.0, 0.0, 0.0}, {1.0, 0.0, -1.0, 0.0}},
                                            {3.0, 0.0, -1.0});
  EXPECT_EQ(system.rows(), 3u);
  EXPECT_EQ(system.coordinate_column(0), 2u);
  EXPECT_EQ(system.coordinate_column(1), 0u);  // a NaN coefficient counts as not zero
  EXPECT_FALSE(system.coordinate_column(2));
  const std::vector<double> z{1.0, 5.0, 0.5, 7.0};
  // Row 2 gives 1 · 1 - 1 · 0.5 = 0.5; its value -1 takes no part in the product.
  EXPECT_EQ(system.dot(2, z), 0.5);
  EXPECT_DOUBLE_EQ(system.norm(2), std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(system.dot(1, z)));
}

TEST(InequalitySystem, FrozenColumnsAddTwoOppositeRows) {
  const InequalitySystem base = system_of(3, {{1.0, 1.0, 0.0}}, {-2.0});
  EXPECT_EQ(freeze_columns(base, {}), base);
  // The order 2, 0 is deliberate input: rows are appended in the order given, +1 before -1 for
  // each column, not sorted by column. Both rows have value 0, so together they hold the
  // coordinate at 0.
  const std::vector<std::size_t> frozen{2, 0};
  const InequalitySystem frozen_system = freeze_columns(base, frozen);
  EXPECT_EQ(frozen_system, system_of(3,
                                     {{1.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0},
                                      {-1.0, 0.0, 0.0}},
                                     {-2.0, 0.0, 0.0, 0.0, 0.0}));
}

// A row blocks when its value is exactly 0, the direction lowers its product, and it is not in the
// list passed last. For row 0 the product is -1, so it blocks until it is listed; for row 2 it is
// +1.
TEST(InequalitySystem, BlockingRowsSitAtTheirLimit) {
  const InequalitySystem system = system_of(2, {{1.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, {0.0, 1e-300, 0.0});
  const std::vector<double> direction{-1.0, 1.0};
  const std::vector<std::size_t> none;
  const std::vector<std::size_t> first{0};
  EXPECT_TRUE(is_blocking_row(system, 0, direction, none));
  EXPECT_FALSE(is_blocking_row(system, 0, direction, first));
  EXPECT_FALSE(is_blocking_row(system, 1, direction, none));  // value not exactly 0
  EXPECT_FALSE(is_blocking_row(system, 2, direction, none));  // moving away from the limit
}

TEST(Tangent, ProjectionOfEachForm) {
  const std::vector<double> v{1.0, -2.0, 3.0};
  EXPECT_EQ(Tangent(Tangent::Whole{}).project(v), v);
  // The indices name the free coordinates, so the others become zero; an empty list leaves no
  // freedom at all.
  EXPECT_EQ(Tangent(Tangent::Coordinates{{0, 2}}).project(v), (std::vector<double>{1.0, 0.0, 3.0}));
  EXPECT_EQ(Tangent(Tangent::Coordinates{}).project(v), (std::vector<double>{0.0, 0.0, 0.0}));

  // Normals (1, 1)/√2 over columns 0 and 2; column 1 free.
  Eigen::MatrixXd normal(1, 2);
  normal << 1.0 / std::sqrt(2.0), 1.0 / std::sqrt(2.0);
  // The part along the unit normal is taken out of columns 0 and 2. For (1, 0, 1) the product is
  // √2, and √2 times the normal is (1, 1), so nothing remains; (1, 7, -1) has product 0 and is
  // kept, with the free 7 untouched.
  const Tangent normals(Tangent::Normals{{1}, {0, 2}, normal});
  const std::vector<double> inside{1.0, 7.0, -1.0};
  const auto kept = normals.project(inside);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(kept[j], inside[j], 1e-15);
  const auto removed = normals.project(std::vector<double>{1.0, 0.0, 1.0});
  for (const double value : removed) EXPECT_NEAR(value, 0.0, 1e-15);
}

TEST(Tangent, FaceOfCoordinateRows) {
  const auto empty = tangent_space(InequalitySystem(3));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->point, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(std::holds_alternative<Tangent::Whole>(empty->tangent.form()));

  // A frozen column (rows +1 and -1 at column 1, value 0) and a row 2·z₀ = 3.
  const auto face = tangent_space(system_of(3, {{0.0, 1.0, 0.0}, {0.0, -1.0, 0.0}, {2.0, 0.0, 0.0}}, {0.0, 0.0, 3.0}));
  ASSERT_TRUE(face);
  // The row is divided by its coefficient, 3 / 2 = 1.5, and column 2, which no row names, is the
  // one free index.
  EXPECT_EQ(face->point[0], 1.5);
  EXPECT_EQ(face->point[1], 0.0);
  EXPECT_TRUE(std::signbit(face->point[1]));  // 0 / -1
  ASSERT_TRUE(std::holds_alternative<Tangent::Coordinates>(face->tangent.form()));
  EXPECT_EQ(std::get<Tangent::Coordinates>(face->tangent.form()).indices, (std::vector<std::size_t>{2}));
}

TEST(Tangent, FaceOfGeneralRows) {
  // The point is the one on z₀ + z₁ = 2 nearest the origin, (1, 1). The direction (1, -1) runs
  // along the line and survives; (1, 1) is normal to it and vanishes.
  const auto line = tangent_space(system_of(2, {{1.0, 1.0}}, {2.0}));
  ASSERT_TRUE(line);
  EXPECT_NEAR(line->point[0], 1.0, 1e-15);
  EXPECT_NEAR(line->point[1], 1.0, 1e-15);
  const auto along = line->tangent.project(std::vector<double>{1.0, -1.0});
  EXPECT_NEAR(along[0], 1.0, 1e-15);
  EXPECT_NEAR(along[1], -1.0, 1e-15);
  const auto across = line->tangent.project(std::vector<double>{1.0, 1.0});
  EXPECT_NEAR(across[0], 0.0, 1e-15);
  EXPECT_NEAR(across[1], 0.0, 1e-15);

  // A row with no entry counts as general; it constrains nothing.
  const auto zero_row = tangent_space(system_of(2, {{0.0, 0.0}}, {0.0}));
  ASSERT_TRUE(zero_row);
  EXPECT_EQ(zero_row->point, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zero_row->tangent.project(std::vector<double>{3.0, -4.0}), (std::vector<double>{3.0, -4.0}));

  // Full column rank: the face is a point.
  const auto point = tangent_space(system_of(2, {{1.0, 1.0}, {1.0, -1.0}}, {2.0, 0.0}));
  ASSERT_TRUE(point);
  EXPECT_NEAR(point->point[0], 1.0, 1e-15);
  EXPECT_NEAR(point->point[1], 1.0, 1e-15);
  // Two independent rows in two dimensions leave no direction, and the projection must be exact
  // zeros, not rounding leftovers.
  EXPECT_EQ(point->tangent.project(std::vector<double>{5.0, 6.0}), (std::vector<double>{0.0, 0.0}));

  // A NaN coefficient in a general row must give a failure instead of a face with undefined
  // values.
  EXPECT_FALSE(tangent_space(system_of(2, {{kNaN, 1.0}}, {1.0})));
}

// The face point and the projector against the minimum-norm solution C⁺c
// and I - C⁺C of the whole row matrix, for random mixtures of coordinate
// rows and rows over several columns.
TEST(Tangent, FaceEqualsTheDensePseudoInverse) {
  std::mt19937_64 generator(20240611);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(pick(generator) % 6);
    // At least one row and at most n, for n from 2 to 7. Rows may still depend on each other or
    // come out all zero.
    const std::size_t k = 1 + static_cast<std::size_t>(pick(generator)) % n;
    std::vector<std::vector<double>> rows;
    std::vector<double> values;
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(n));
    // Eigen's Random does not draw from the generator above, so the seed does not fix this point
    // or the probe below.
    Eigen::VectorXd target = Eigen::VectorXd::Random(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < k; ++i) {
      std::vector<double> row(n, 0.0);
      if (pick(generator) < 50) {
        // The coefficient lies between 0.5 and 1.5, so it is never zero and the row stays a
        // coordinate row.
        row[static_cast<std::size_t>(pick(generator)) % n] = 1.0 + uniform(generator) * 0.5;
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          if (pick(generator) < 40) row[j] = uniform(generator);
        }
      }
      for (std::size_t j = 0; j < n; ++j) c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
      rows.push_back(row);
    }
    // Consistent values: the rows at one point.
    const Eigen::VectorXd at = c * target;
    for (std::size_t i = 0; i < k; ++i) values.push_back(at[static_cast<Eigen::Index>(i)]);
    // Two coordinate rows on one column would have to agree exactly.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> reference(c);
    // For a rank-deficient matrix this solve gives the minimum-norm solution, which is the point
    // the face must report.
    const Eigen::VectorXd expected_point = reference.solve(at);
    const Eigen::MatrixXd projector =
        Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)) -
        reference.pseudoInverse() * c;

    const auto face = tangent_space(system_of(n, rows, values));
    ASSERT_TRUE(face);
    const Eigen::VectorXd probe = Eigen::VectorXd::Random(static_cast<Eigen::Index>(n));
    // One random probe per trial tests the projector through its action, as the tangent's form
    // differs with the mixture of rows.
    const auto projected = face->tangent.project(std::vector<double>(probe.data(), probe.data() + n));
    const Eigen::VectorXd expected_projection = projector * probe;
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_NEAR(face->point[j], expected_point[static_cast<Eigen::Index>(j)], 1e-10) << trial;
      EXPECT_NEAR(projected[j], expected_projection[static_cast<Eigen::Index>(j)], 1e-10) << trial;
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
