#include "crystallography/space_group.hpp"

#include <gtest/gtest.h>

#include "symmetry_test_groups.hpp"

namespace velkarinth::crystallography {
namespace {

using namespace testing;

TEST(SpaceGroup, ChecksRunInOrder) {
  EXPECT_EQ(SpaceGroup::create({}).error(), SymmetryError::EmptyGroup);
  EXPECT_EQ(message(SymmetryError::EmptyGroup), "space group must contain at least one operation");
  // A duplicate identity is reported before the identity and closure tests,
  // even alongside an operation that breaks closure.
  EXPECT_EQ(SpaceGroup::create({SymmetryOperation::identity(), operation(kFourfoldZ), SymmetryOperation::identity()})
                .error(),
            SymmetryError::DuplicateOperation);
  EXPECT_EQ(message(SymmetryError::DuplicateOperation), "space-group operations must be unique modulo translations");
  // Translations equal after reduction are duplicates: 1/2 and 13/24 + 11/24.
  EXPECT_EQ(SpaceGroup::create({operation(kUnitRotation, {12, 0, 0}), operation(kUnitRotation, {36, 0, 0})}).error(),
            SymmetryError::DuplicateOperation);
  EXPECT_EQ(SpaceGroup::create({operation(kTwofoldZ)}).error(), SymmetryError::MissingIdentity);
  EXPECT_EQ(message(SymmetryError::MissingIdentity), "space-group operations must include the exact identity");
  EXPECT_EQ(SpaceGroup::create({SymmetryOperation::identity(), operation(kFourfoldZ)}).error(),
            SymmetryError::NotClosed);
  EXPECT_EQ(message(SymmetryError::NotClosed), "space-group operation set is not closed under composition");
  // A translation that generates no finite group is not closed either.
  EXPECT_EQ(SpaceGroup::create({SymmetryOperation::identity(), operation(kUnitRotation, {8, 0, 0})}).error(),
            SymmetryError::NotClosed);
}

TEST(SpaceGroup, CrystalSystemRules) {
  struct Case {
    const char* label;
    std::vector<SymmetryOperation> generators;
    CrystalSystem system;
    std::size_t free_parameters;
    std::size_t rotations;
  };
  const Case cases[] = {
      {"1", {}, CrystalSystem::Triclinic, 6, 1},
      {"-1", {operation(kInversion)}, CrystalSystem::Triclinic, 6, 2},
      {"P 1 21/c 1", {operation(kTwofoldY, {0, 12, 12}), operation(kInversion)}, CrystalSystem::Monoclinic, 4, 4},
      {"P 2 2 2", {operation(kTwofoldZ), operation(kTwofoldY)}, CrystalSystem::Orthorhombic, 3, 4},
      {"P 4", {operation(kFourfoldZ)}, CrystalSystem::Tetragonal, 2, 4},
      {"P -4", {operation(kFourfoldZ), operation(kInversion)}, CrystalSystem::Tetragonal, 2, 8},
      {"m-3m", {operation(kThreefoldDiagonal), operation(kFourfoldZ), operation(kInversion)}, CrystalSystem::Cubic, 1,
       48},
      {"-3 rhombohedral", {operation(kThreefoldDiagonal), operation(kInversion)}, CrystalSystem::Trigonal, 2, 6},
      {"P 6", {operation(kSixfoldHex)}, CrystalSystem::Hexagonal, 2, 6},
      {"P -6", {operation({{{-1, 1, 0}, {-1, 0, 0}, {0, 0, -1}}})}, CrystalSystem::Hexagonal, 2, 6},
      {"P -3 m 1", {operation(kThreefoldHex), operation(kInversion), operation(kSwapXY)}, CrystalSystem::Trigonal, 2,
       12},
      {"P 31", {operation(kThreefoldHex, {0, 0, 8})}, CrystalSystem::Trigonal, 2, 3},
  };
  for (const auto& c : cases) {
    const auto group = make_group(close_group(c.generators));
    EXPECT_EQ(group.crystal_system(), c.system) << c.label << " gave " << name(group.crystal_system());
    EXPECT_EQ(group.metric_constraints().free_parameter_count(), c.free_parameters) << c.label;
    EXPECT_EQ(group.rotations().size(), c.rotations) << c.label;
    EXPECT_TRUE(std::is_sorted(group.operations().begin(), group.operations().end())) << c.label;
  }
  EXPECT_EQ(name(CrystalSystem::Orthorhombic), "Orthorhombic");
}

TEST(SpaceGroup, CentringCopiesShareOneRotation) {
  // C 1 2 1: the 2-fold about b and the C centring (1/2, 1/2, 0).
  const auto group = make_group(close_group({operation(kTwofoldY), operation(kUnitRotation, {12, 12, 0})}));
  EXPECT_EQ(group.operations().size(), 4u);
  EXPECT_EQ(group.rotations().size(), 2u);
  EXPECT_EQ(group.crystal_system(), CrystalSystem::Monoclinic);
  // Equal inputs in another order build equal groups.
  auto reversed = close_group({operation(kTwofoldY), operation(kUnitRotation, {12, 12, 0})});
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(make_group(reversed), group);
}

}  // namespace
}  // namespace velkarinth::crystallography
