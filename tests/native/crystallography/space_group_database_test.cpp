// Every Hall setting of spglib's database builds a SpaceGroup whose operation
// count, crystal system and free metric parameters agree with the published
// classification of its International Tables number.
#include <spglib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"

namespace velkarinth::crystallography {
namespace {

constexpr int kHallSettings = 530;

struct DatabaseGroup {
  SpglibSpacegroupType type;
  std::size_t operation_count;
  std::vector<SymmetryOperation> operations;
};

// Translations are stored as doubles; every crystallographic one is an exact
// multiple of 1/24, which the rounding below checks bit for bit.
DatabaseGroup read_setting(int hall_number) {
  int rotations[192][3][3];
  double translations[192][3];
  DatabaseGroup out{spg_get_spacegroup_type(hall_number), 0, {}};
  const int count = spg_get_symmetry_from_database(rotations, translations, hall_number);
  EXPECT_GT(count, 0) << hall_number;
  out.operation_count = static_cast<std::size_t>(count);
  for (int n = 0; n < count; ++n) {
    IntegerRotation r{};
    ExactTranslation t{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[i][j] = rotations[n][i][j];
      const double twenty_fourths = std::round(translations[n][i] * 24.0);
      EXPECT_EQ(twenty_fourths / 24.0, translations[n][i]) << "hall " << hall_number << " op " << n;
      t[i] = *Rational::create(static_cast<std::int64_t>(twenty_fourths), 24);
    }
    auto op = SymmetryOperation::create(r, t);
    EXPECT_TRUE(op) << hall_number;
    if (op) out.operations.push_back(*op);
  }
  return out;
}

CrystalSystem system_of_number(int number) {
  if (number <= 2) return CrystalSystem::Triclinic;
  if (number <= 15) return CrystalSystem::Monoclinic;
  if (number <= 74) return CrystalSystem::Orthorhombic;
  if (number <= 142) return CrystalSystem::Tetragonal;
  if (number <= 167) return CrystalSystem::Trigonal;
  if (number <= 194) return CrystalSystem::Hexagonal;
  return CrystalSystem::Cubic;
}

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

TEST(SpaceGroupDatabase, EveryHallSettingBuilds) {
  std::size_t rhombohedral_settings = 0;
  for (int hall = 1; hall <= kHallSettings; ++hall) {
    auto setting = read_setting(hall);
    const int number = setting.type.number;
    auto group = SpaceGroup::create(std::move(setting.operations));
    ASSERT_TRUE(group) << "hall " << hall << ": " << message(group.error());
    EXPECT_EQ(group->operations().size(), setting.operation_count) << "hall " << hall;
    const CrystalSystem expected = system_of_number(number);
    EXPECT_EQ(group->crystal_system(), expected)
        << "hall " << hall << " (No. " << number << ") gave " << name(group->crystal_system());
    const auto& constraints = group->metric_constraints();
    EXPECT_EQ(constraints.free_parameter_count(), free_parameters_of(expected)) << "hall " << hall;
    if (std::string(setting.type.choice) == "R") {
      ++rhombohedral_settings;
      EXPECT_EQ(constraints.basis(), (std::vector<MetricVector>{{1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 1}}))
          << "hall " << hall;
    }
  }
  // The seven rhombohedral groups, each in rhombohedral axes.
  EXPECT_EQ(rhombohedral_settings, 7u);
}

TEST(SpaceGroupDatabase, PublishedOperationCounts) {
  struct Case {
    const char* symbol;  // spglib's short symbol
    const char* choice;
    std::size_t operations;
    std::size_t rotations;
  };
  const Case cases[] = {{"Fm-3m", "", 192, 48}, {"Ia-3d", "", 96, 48}, {"R-3m", "H", 36, 12}, {"R-3m", "R", 12, 12}};
  for (const auto& c : cases) {
    int found = 0;
    for (int hall = 1; hall <= kHallSettings; ++hall) {
      const auto type = spg_get_spacegroup_type(hall);
      if (std::string(type.international_short) != c.symbol || std::string(type.choice) != c.choice) continue;
      ++found;
      auto group = SpaceGroup::create(read_setting(hall).operations);
      ASSERT_TRUE(group) << c.symbol;
      EXPECT_EQ(group->operations().size(), c.operations) << c.symbol << " " << c.choice;
      EXPECT_EQ(group->rotations().size(), c.rotations) << c.symbol << " " << c.choice;
    }
    EXPECT_EQ(found, 1) << c.symbol << " " << c.choice;
  }
}

}  // namespace
}  // namespace velkarinth::crystallography
