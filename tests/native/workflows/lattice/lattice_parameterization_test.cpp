/*
 * Checks how a unit cell is reduced to the independent variables its space-group setting allows,
 * and how a box of bounds over those variables is built. values_from_cell and to_cell must undo
 * each other, with tied edges and fixed angles filled in from the setting and the reference cell,
 * and cell_jacobian must describe the same linear map. Bounds start from a parameterization and
 * must enclose its reference, and the cells at their corners must be physical. The refusal
 * messages are compared literally, so wording and order of checks are part of what is pinned.
 */
#include "workflows/lattice/lattice_parameterization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "lattice_test_support.hpp"
#include "workflows/lattice/lattice_bounds.hpp"

namespace velkarinth::workflows {
namespace {

using crystallography::UnitCell;
using lattice_test::bounds_of;
using lattice_test::failure;
using lattice_test::kInf;
using lattice_test::kNaN;
using lattice_test::group_of;
using lattice_test::kSilicon;
using lattice_test::parameterization_of;


// Expected when a valid cell breaks a tie or a fixed angle of the setting, for example b ≠ a in a
// tetragonal one.
constexpr const char* kIncompatible = "cell is incompatible with lattice setting";
// Expected from creation, either when the free parameters fit none of the lattice kinds or when
// the reference is not reproduced closely enough.
constexpr const char* kUnsupported = "unsupported lattice setting";
constexpr const char* kInvalidValues = "lattice values must match the independent variables and be finite";
constexpr const char* kInvalidBounds = "lattice bounds must be finite, ordered, physical, and contain the reference";

// Flattens a cell to a, b, c, alpha, beta, gamma, so that EXPECT_EQ compares all six numbers
// exactly and prints them on failure.
std::vector<double> cell_vector(const UnitCell& cell) {
  const auto p = cell_parameters(cell);
  return {p.begin(), p.end()};
}

// One expected parameterization. The reference cell fixes the angles that are not variables, and
// the moved cell must differ from it only in what the variables control.
struct SettingCase {
  const char* symbol;
  UnitCell cell;
  // The numbers inside a kind are parameter indices: MonoclinicLattice{1} frees beta and {2} frees
  // gamma, while PlaneUniqueLattice{2, {0, 1}} has c unique and a tied to b.
  LatticeKind kind;
  std::vector<std::string> names;
  // Row r belongs to cell parameter r and each column to a variable. The tetragonal rows start 1
  // 0, 1 0, 0 1: a and b both follow the first variable and c the second, while the rows of the
  // fixed angles are zero.
  std::vector<double> jacobian;  // 6 × p, row-major
  std::vector<double> moved;     // values given to to_cell
  UnitCell moved_cell;           // its cell
};

// One row per crystal system and setting: names, Jacobian, and a cell built
// from other values with the fixed angles kept from the reference.
const std::vector<SettingCase> kSettings = {
    {"P -1", {5, 6, 7, 80, 85, 95}, TriclinicLattice{},
     {"a_angstrom", "b_angstrom", "c_angstrom", "alpha_deg", "beta_deg", "gamma_deg"},
     {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1},
     {5.1, 6.1, 7.1, 81, 86, 96}, {5.1, 6.1, 7.1, 81, 86, 96}},
    {"P 1 21/c 1", {5, 6, 7, 90, 100, 90}, MonoclinicLattice{1},
     {"a_angstrom", "b_angstrom", "c_angstrom", "beta_deg"},
     {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
     {5.1, 6.1, 7.1, 101}, {5.1, 6.1, 7.1, 90, 101, 90}},
    {"P 1 1 21", {5, 6, 7, 90, 90, 110}, MonoclinicLattice{2},
     {"a_angstrom", "b_angstrom", "c_angstrom", "gamma_deg"},
     {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     {5.1, 6.1, 7.1, 111}, {5.1, 6.1, 7.1, 90, 90, 111}},
    {"P n m a", {5, 6, 7, 90, 90, 90}, OrthorhombicLattice{}, {"a_angstrom", "b_angstrom", "c_angstrom"},
     {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {5.1, 6.1, 7.1}, {5.1, 6.1, 7.1, 90, 90, 90}},
    {"I 4/m m m", {4, 4, 9, 90, 90, 90}, PlaneUniqueLattice{2, {0, 1}}, {"a_angstrom", "c_angstrom"},
     {1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
     {4.1, 9.1}, {4.1, 4.1, 9.1, 90, 90, 90}},
    {"P 63/m m c", {3, 3, 5, 90, 90, 120}, PlaneUniqueLattice{2, {0, 1}}, {"a_angstrom", "c_angstrom"},
     {1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
     {3.1, 5.2}, {3.1, 3.1, 5.2, 90, 90, 120}},
    {"R -3 m:H", {5, 5, 13, 90, 90, 120}, PlaneUniqueLattice{2, {0, 1}}, {"a_angstrom", "c_angstrom"},
     {1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
     {5.1, 13.1}, {5.1, 5.1, 13.1, 90, 90, 120}},
    {"R -3 m:R", {7, 7, 7, 60, 60, 60}, RhombohedralLattice{}, {"a_angstrom", "alpha_deg"},
     {1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1},
     {7.1, 61}, {7.1, 7.1, 7.1, 61, 61, 61}},
    {"F d -3 m", kSilicon, CubicLattice{}, {"a_angstrom"}, {1, 1, 1, 0, 0, 0},
     {5.5}, {5.5, 5.5, 5.5, 90, 90, 90}},
};

TEST(LatticeParameterization, NamesJacobianAndCellsFollowTheCrystalSystemAndSetting) {
  for (const SettingCase& setting : kSettings) {
    SCOPED_TRACE(setting.symbol);
    const auto parameterization = parameterization_of(setting.symbol, setting.cell);
    EXPECT_EQ(parameterization.kind(), setting.kind);
    EXPECT_EQ(parameterization.names(), setting.names);
    EXPECT_EQ(parameterization.space_group(), group_of(setting.symbol));
    EXPECT_EQ(cell_vector(parameterization.reference_cell()), cell_vector(setting.cell));

    const auto values = parameterization.values_from_cell(setting.cell);
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), setting.names.size());
    // The round trip is compared exactly, so a conversion that averaged tied edges or recomputed
    // angles with rounding would fail here.
    const auto rebuilt = parameterization.to_cell(*values);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(cell_vector(*rebuilt), cell_vector(setting.cell));

    const auto moved = parameterization.to_cell(setting.moved);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(cell_vector(*moved), cell_vector(setting.moved_cell));
    const auto back = parameterization.values_from_cell(*moved);
    ASSERT_TRUE(back);
    // The inverse direction, starting from values that are not the reference, shows that
    // values_from_cell reads the cell it is given and not the stored one.
    EXPECT_EQ(*back, setting.moved);

    const auto jacobian = parameterization.cell_jacobian(setting.moved);
    ASSERT_TRUE(jacobian);
    EXPECT_EQ(jacobian->rows, 6u);
    EXPECT_EQ(jacobian->columns, setting.names.size());
    // The matrix is requested at the moved values but must equal the constant table, since the map
    // is linear.
    EXPECT_EQ(jacobian->values, setting.jacobian);
    // The cell is linear in the variables: to_cell(x + e_j) − to_cell(x) is
    // column j.
    for (std::size_t j = 0; j < setting.moved.size(); ++j) {
      auto shifted = setting.moved;
      // A step of 0.5 adds no rounding here: each sum stays between the same powers of two as its
      // start (5.1 to 5.6, 61 to 61.5), so the quotient is exactly 0 or 1.
      shifted[j] += 0.5;
      const auto step = parameterization.to_cell(shifted);
      ASSERT_TRUE(step);
      const auto after = cell_parameters(*step);
      const auto before = cell_parameters(*moved);
      for (std::size_t r = 0; r < 6; ++r) EXPECT_DOUBLE_EQ((after[r] - before[r]) / 0.5, (*jacobian)(r, j));
    }
  }
}

TEST(LatticeParameterization, PlaneUniqueVariablesAreNamedByEdgeIndex) {
  // a unique: "a_angstrom" is the unique a, "b_angstrom" the tied b = c.
  auto fourfold_along_a = crystallography::space_group_from_hall_symbol("P 4x");
  // The Hall symbol places the fourfold axis along x, a setting in which a is unique instead of
  // the usual c.
  ASSERT_TRUE(fourfold_along_a) << fourfold_along_a.error().message();
  const auto created = LatticeParameterization::create(*fourfold_along_a, {9, 4, 4, 90, 90, 90});
  ASSERT_TRUE(created) << created.error().message();
  const auto& a_unique = *created;
  EXPECT_EQ(a_unique.kind(), (LatticeKind{PlaneUniqueLattice{0, {1, 2}}}));
  // The tied pair takes the name of its first edge. With edges 1 and 2 tied that is b, so the
  // names are a and b, where a c-unique setting has a and c.
  EXPECT_EQ(a_unique.names(), (std::vector<std::string>{"a_angstrom", "b_angstrom"}));
  const auto a_cell = a_unique.to_cell(std::vector<double>{9.5, 4.5});
  ASSERT_TRUE(a_cell);
  EXPECT_EQ(cell_vector(*a_cell), (std::vector<double>{9.5, 4.5, 4.5, 90, 90, 90}));
  const auto a_jacobian = a_unique.cell_jacobian(std::vector<double>{9.5, 4.5});
  ASSERT_TRUE(a_jacobian);
  // Read in rows of two: a follows the first variable, b and c both follow the second, and the
  // three angles are fixed.
  EXPECT_EQ(a_jacobian->values, (std::vector<double>{1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(LatticeParameterization, SameGroupTypeOnRhombohedralAndHexagonalAxes) {
  // The space-group type alone does not decide the variables. Rhombohedral axes leave one edge and
  // one angle free, hexagonal axes two edges.
  EXPECT_EQ(parameterization_of("R 3:R", {7, 7, 7, 60, 60, 60}).names(),
            (std::vector<std::string>{"a_angstrom", "alpha_deg"}));
  EXPECT_EQ(parameterization_of("R 3:H", {7, 7, 17, 90, 90, 120}).names(),
            (std::vector<std::string>{"a_angstrom", "c_angstrom"}));
}

TEST(LatticeParameterization, CreationRefusals) {
  const auto cubic = [](UnitCell cell) { return failure(LatticeParameterization::create(group_of("F d -3 m"), cell)); };
  // |g12| = a²·cos(90.0001°) ≈ 5e-5 lies far above 1e-10·a².
  EXPECT_EQ(cubic({5.43, 5.43, 5.43, 90, 90, 90.0001}), kIncompatible);
  // Within the metric tolerance and the 2e-9 rebuild test of
  // values_from_cell, but not reproduced within 2e-10.
  EXPECT_EQ(cubic({5.43, 5.43 + 4e-10, 5.43, 90, 90, 90}), kUnsupported);
  // An offset of 1e-11 lies below the 2e-10 limit on reproducing the reference, while the 4e-10
  // above exceeds it. Together they bracket the limit.
  EXPECT_EQ(cubic({5.43, 5.43 + 1e-11, 5.43, 90, 90, 90}), "ok");
  // The cell's own errors come first.
  EXPECT_EQ(cubic({kNaN, 5.43, 5.43, 90, 90, 90}), "unit-cell parameters must be finite");
  EXPECT_EQ(cubic({5.43, 5.43, 5.43, 90, 90, 180}), "unit-cell angles must lie strictly within (0, 180) degrees");

  // A twofold axis along a + b: the invariant metrics have g11 = g22 and
  // g13 = −g23 with g12 free, so two angles move and none is unique.
  auto diagonal = crystallography::space_group_from_hall_symbol("P 2\"");
  ASSERT_TRUE(diagonal) << diagonal.error().message();
  // Guards the meaning of the next check: the group is recognised as monoclinic, so the refusal
  // comes from the setting and not from a wrong crystal system.
  ASSERT_EQ(diagonal->crystal_system(), crystallography::CrystalSystem::Monoclinic);
  // The cell itself obeys the symmetry: a = b, and cos 80° = −cos 100° gives g23 = −g13, with
  // gamma free. Hence the error is about the setting and not an incompatible cell.
  EXPECT_EQ(failure(LatticeParameterization::create(*diagonal, {5, 5, 7, 80, 100, 70})), kUnsupported);
}

TEST(LatticeParameterization, ValueConversionsRefuseWhatTheSettingCannotExpress) {
  const auto cubic = parameterization_of("F d -3 m", kSilicon);
  // An offset of 1e-7 exceeds the 2e-9 rebuild tolerance and 1e-9 stays inside it. Later cells are
  // thus held less tightly than the reference at creation, where 4e-10 is already refused.
  EXPECT_EQ(failure(cubic.values_from_cell({5.43, 5.43, 5.43 + 1e-7, 90, 90, 90})), kIncompatible);
  EXPECT_EQ(failure(cubic.values_from_cell({5.43, 5.43, 5.43 + 1e-9, 90, 90, 90})), "ok");
  EXPECT_EQ(failure(cubic.values_from_cell({5.43, 5.43, 5.43, 90, 90, 0})),
            "unit-cell angles must lie strictly within (0, 180) degrees");
  // A wrong count, too few or too many, and a non-finite entry share one message.
  EXPECT_EQ(failure(cubic.to_cell(std::vector<double>{})), kInvalidValues);
  EXPECT_EQ(failure(cubic.to_cell(std::vector<double>{5.4, 5.4})), kInvalidValues);
  EXPECT_EQ(failure(cubic.to_cell(std::vector<double>{kNaN})), kInvalidValues);
  EXPECT_EQ(failure(cubic.to_cell(std::vector<double>{kInf})), kInvalidValues);
  // −1 has the right count and is finite, so it passes the check on the values and is refused by
  // the cell built from it.
  EXPECT_EQ(failure(cubic.to_cell(std::vector<double>{-1})), "unit-cell lengths must be positive");
  // The Jacobian is constant, yet it is still refused for values that describe no physical cell.
  EXPECT_EQ(failure(cubic.cell_jacobian(std::vector<double>{-1})), "unit-cell lengths must be positive");

  const auto tetragonal = parameterization_of("I 4/m m m", {4, 4, 9, 90, 90, 90});
  EXPECT_EQ(failure(tetragonal.values_from_cell({4, 4.1, 9, 90, 90, 90})), kIncompatible);
  const auto orthorhombic = parameterization_of("P n m a", {5, 6, 7, 90, 90, 90});
  EXPECT_EQ(failure(orthorhombic.values_from_cell({5, 6, 7, 90, 91, 90})), kIncompatible);
}

TEST(LatticeParameterization, EqualityAndCopies) {
  const auto cubic = parameterization_of("F d -3 m", kSilicon);
  const auto copy = cubic;
  EXPECT_EQ(copy, cubic);
  // Equality includes the reference cell and the space group, not just the kind and names: here
  // the reference differs, and in the next line only the group.
  EXPECT_NE(parameterization_of("F d -3 m", {5.5, 5.5, 5.5, 90, 90, 90}), cubic);
  EXPECT_NE(parameterization_of("P m -3 m", kSilicon), cubic);
}

TEST(LatticeBounds, CreationAndValidation) {
  const auto cubic = parameterization_of("F d -3 m", kSilicon);
  const auto bounds = bounds_of(cubic, {5.3}, {5.6});
  EXPECT_EQ(bounds.names(), cubic.names());
  // One variable gives two corners, the lower bound first.
  EXPECT_EQ(bounds.corner_values(), (std::vector<std::vector<double>>{{5.3}, {5.6}}));
  EXPECT_TRUE(bounds.validate_for(cubic));

  const auto create = [&](std::vector<double> lower, std::vector<double> upper) {
    return failure(LatticeBounds::create(cubic, std::move(lower), std::move(upper)));
  };
  // Lower must be strictly below upper, so a variable cannot be frozen by giving it equal bounds.
  EXPECT_EQ(create({5.3}, {5.3}), kInvalidBounds);
  EXPECT_EQ(create({5.6}, {5.3}), kInvalidBounds);
  EXPECT_EQ(create({-kInf}, {5.6}), kInvalidBounds);
  EXPECT_EQ(create({5.3}, {kInf}), kInvalidBounds);
  EXPECT_EQ(create({kNaN}, {5.6}), kInvalidBounds);
  EXPECT_EQ(create({}, {}), kInvalidBounds);
  EXPECT_EQ(create({5.44}, {5.6}), kInvalidBounds);  // misses the reference
  EXPECT_EQ(create({5.43}, {5.6}), "ok");             // the reference on a bound
  // The interval is ordered and contains 5.43, so it passes the checks on the numbers. The refusal
  // comes from the corner cell with a = −1.
  EXPECT_EQ(create({-1}, {5.6}), "unit-cell lengths must be positive");

  const auto hexagonal = parameterization_of("P 63/m m c", {3, 3, 5, 90, 90, 120});
  // The box has one variable and the hexagonal setting two, a and c, so it cannot apply.
  EXPECT_EQ(failure(bounds.validate_for(hexagonal)), kInvalidBounds);
  // Same names, but the reference lies outside the box.
  EXPECT_EQ(failure(bounds.validate_for(parameterization_of("F d -3 m", {5, 5, 5, 90, 90, 90}))), kInvalidBounds);
}

TEST(LatticeBounds, CornersRunOverTheBitsOfTheirNumber) {
  const auto orthorhombic = parameterization_of("P n m a", {5, 6, 7, 90, 90, 90});
  const auto bounds = bounds_of(orthorhombic, {4, 5, 6}, {6, 7, 8});
  // Corner n takes the upper bound of variable k when bit k of n is set. Number 5 is binary 101,
  // so a and c are high and b is low: {6, 5, 8}. The first variable changes fastest.
  EXPECT_EQ(bounds.corner_values(), (std::vector<std::vector<double>>{
                                        {4, 5, 6}, {6, 5, 6}, {4, 7, 6}, {6, 7, 6},
                                        {4, 5, 8}, {6, 5, 8}, {4, 7, 8}, {6, 7, 8}}));
  const auto triclinic = parameterization_of("P -1", {5, 6, 7, 80, 85, 95});
  // Six variables give 2⁶ = 64 corners.
  EXPECT_EQ(bounds_of(triclinic, {4, 5, 6, 70, 75, 85}, {6, 7, 8, 90, 95, 105}).corner_values().size(), 64u);
}

TEST(LatticeBounds, EveryCornerMustBeAPhysicalCell) {
  const auto triclinic = parameterization_of("P -1", {5, 6, 7, 80, 85, 95});
  // The corner alpha = beta = 20, gamma = 170 has no volume.
  EXPECT_EQ(failure(LatticeBounds::create(triclinic, {4, 5, 6, 20, 20, 90}, {6, 7, 8, 90, 90, 170})),
            "unit-cell parameters must define a positive finite volume");
}

TEST(LatticeBounds, AroundTheReference) {
  const auto hexagonal = parameterization_of("P 63/m m c", {3, 3, 5, 90, 90, 120});
  const auto bounds = LatticeBounds::around(hexagonal, 0.05, 2.0);
  ASSERT_TRUE(bounds) << bounds.error().message();
  EXPECT_EQ(bounds->names(), hexagonal.names());
  // The fraction scales lengths, and the angle margin has no effect here because both variables
  // are edges. The bounds are written as products so that they round like the computed ones.
  EXPECT_EQ(bounds->lower(), (std::vector<double>{0.95 * 3, 0.95 * 5}));
  EXPECT_EQ(bounds->upper(), (std::vector<double>{3 * 1.05, 5 * 1.05}));

  const auto monoclinic = parameterization_of("P 1 21/c 1", {5, 6, 7, 90, 100, 90});
  const auto angled = LatticeBounds::around(monoclinic, 0.1, 3.0);
  ASSERT_TRUE(angled);
  // Variable 3 is beta. Angles use the absolute margin in degrees, so 100 gives 97 to 103 whatever
  // the fraction.
  EXPECT_EQ(angled->lower()[3], 97.0);
  EXPECT_EQ(angled->upper()[3], 103.0);

  // An angle near 180 is capped below 180 (at 179.99999999999997), where the
  // corner cell has no volume left.
  const auto obtuse = parameterization_of("P 1 21/c 1", {5, 6, 7, 90, 179, 90});
  EXPECT_EQ(failure(LatticeBounds::around(obtuse, 0.1, 2.0)),
            "unit-cell parameters must define a positive finite volume");
  // Builds the capped upper angle with the lengths at 0.9 times the reference, one corner of the
  // box above, to show that the refusal comes from the cell.
  EXPECT_EQ(failure(obtuse.to_cell(std::vector<double>{4.5, 5.4, 6.3, 179.99999999999997})),
            "unit-cell parameters must define a positive finite volume");

  // The fraction must lie strictly between 0 and 1, since 1 would bring the lower lengths to zero.
  // The margin must be positive and finite, and it is checked although this setting has no free
  // angle.
  for (const auto& [fraction, margin] : std::vector<std::pair<double, double>>{
           {0.0, 2.0}, {1.0, 2.0}, {-0.1, 2.0}, {kNaN, 2.0}, {0.05, 0.0}, {0.05, kInf}, {0.05, kNaN}}) {
    EXPECT_EQ(failure(LatticeBounds::around(hexagonal, fraction, margin)), kInvalidBounds) << fraction << " " << margin;
  }
}

}  // namespace
}  // namespace velkarinth::workflows
