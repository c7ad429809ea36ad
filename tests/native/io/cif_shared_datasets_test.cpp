// The published CIFs of the shared datasets read to their published
// structures, leniently and strictly.
#include <gtest/gtest.h>

#include <filesystem>

#include "crystallography/space_group_lookup.hpp"
#include "io/cif/structure_import.hpp"

namespace velkarinth::io {
namespace {

constexpr CifReadLimits kLimits{1 << 20, 16, 10000, 10000};

// The read and the later check of source.path both use this function, so they compare the same
// path.
std::filesystem::path dataset(const char* relative) {
  return std::filesystem::path(VELKARINTH_DATASETS_DIR) / relative;
}

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave only the helper, and the test body would go on to fail on the absent
// files.
#define SKIP_WITHOUT_DATASETS()                                                                        \
  if (!std::filesystem::is_directory(VELKARINTH_DATASETS_DIR)) {                                      \
    GTEST_SKIP() << "shared datasets folder " << VELKARINTH_DATASETS_DIR << " is absent; not checked"; \
  }

// The lookup result is dereferenced without a check, so the number has to be one the lookup knows.
crystallography::SpaceGroup group_number(int number) { return crystallography::space_group_by_number(number)->space_group; }

struct Expected {
  const char* file;
  const char* block;
  const char* name;
  std::array<double, 6> cell;
  int number;
  // The count covers the whole operation set with its centring copies: 48 × 4 = 192 for the
  // F-centred no. 225, and 12 × 3 = 36 for no. 167 on hexagonal axes.
  std::size_t operations;
  const char* symmetry_source;
  std::vector<std::string> site_ids;
};

TEST(CifSharedDatasets, ReadToThePublishedStructures) {
  SKIP_WITHOUT_DATASETS();
  const Expected cases[] = {
      {"gsasii-pbso4-cw/PbSO4-Wyckoff.cif", "pbso4-phase", "O4 Pb S", {8.48, 5.398, 6.958, 90, 90, 90}, 62, 8,
       "explicit_operations", {"Pb", "S", "O1", "O2", "O3"}},
      {"iucr-qarr-1g/Al2O3.cif", "1000032", "Al2 O3", {4.7605, 4.7605, 12.9956, 90, 90, 120}, 167, 36,
       "explicit_operations", {"Al1", "O1"}},
      {"iucr-qarr-1g/CaF2.cif", "5000222", "Ca F2", {5.4625, 5.4625, 5.4625, 90, 90, 90}, 225, 192,
       "explicit_operations", {"Ca1", "F1"}},
      {"iucr-qarr-1g/ZnO.cif", "9008877", "O Zn", {3.2495, 3.2495, 5.2069, 90, 90, 120}, 186, 12,
       "explicit_operations", {"Zn", "O"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both modes have to give the same structure, and neither may leave a diagnostic.
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "strict" : "lenient");
      const auto read = read_cif_file(dataset(c.file), std::nullopt, strict, kLimits);
      ASSERT_TRUE(read) << read.error().message();
      const auto& s = read->structure;
      EXPECT_EQ(read->block_name, c.block);
      EXPECT_EQ(read->block_names, std::vector<std::string>{c.block});
      EXPECT_EQ(s.name, c.name);
      EXPECT_EQ(s.structure_id, c.block);
      // The doubles are compared exactly, so each number in the file has to parse to the same
      // double as the literal in the table.
      EXPECT_EQ(s.cell, c.cell);
      EXPECT_EQ(s.space_group.operations().size(), c.operations);
      // Equality here asks for the setting that the number lookup returns, not just for the same
      // group type.
      EXPECT_EQ(s.space_group, group_number(c.number));
      EXPECT_EQ(s.metadata.at("symmetry_source"), c.symmetry_source);
      std::vector<std::string> ids;
      for (const auto& site : s.sites) ids.push_back(site.site_id);
      EXPECT_EQ(ids, c.site_ids);
      EXPECT_EQ(s.source.path, dataset(c.file));
      // The streamed message is evaluated only when the expectation fails, and then the list has a
      // front element.
      EXPECT_TRUE(read->diagnostics.empty()) << read->diagnostics.front().message;
    }
  }
}

TEST(CifSharedDatasets, SitesAndDisplacements) {
  SKIP_WITHOUT_DATASETS();
  const auto pbso4 = read_cif_file(dataset("gsasii-pbso4-cw/PbSO4-Wyckoff.cif"), std::nullopt, true, kLimits);
  ASSERT_TRUE(pbso4);
  // Sites keep the order of site_ids in the test above, so index 2 is O1.
  const auto& o1 = pbso4->structure.sites[2];
  EXPECT_EQ(o1.fractional_xyz, (std::array<double, 3>{-0.095, 0.25, 0.6}));
  EXPECT_EQ(o1.u_iso_angstrom2, 0.01);
  EXPECT_EQ(o1.element_symbol, "O");
  EXPECT_EQ(pbso4->structure.metadata.at("space_group_hm"), "P n m a");
  EXPECT_EQ(pbso4->structure.metadata.at("chemical_formula_sum"), "O4 Pb S");
  // Metadata values are strings, even where they hold numbers.
  EXPECT_EQ(pbso4->structure.metadata.at("formula_units_per_cell"), "4");
  EXPECT_EQ(pbso4->structure.metadata.at("formula_mass_g_mol"), "303.26");

  const auto corundum = read_cif_file(dataset("iucr-qarr-1g/Al2O3.cif"), std::nullopt, true, kLimits);
  ASSERT_TRUE(corundum);
  const auto& s = corundum->structure;
  // The uncertainty is in units of the last digit: for c = 12.9956, a 2 in the fourth decimal
  // gives 0.0002. Alpha has none, which is stored as an empty optional and not as zero.
  EXPECT_EQ(s.cell_standard_uncertainties[0], 0.00005);
  EXPECT_EQ(s.cell_standard_uncertainties[2], 0.0002);
  EXPECT_FALSE(s.cell_standard_uncertainties[3]);
  const auto& al = s.sites[0];
  // The type symbol keeps its charge suffix, while charge holds the same information as a signed
  // integer.
  EXPECT_EQ(al.type_symbol, "Al3+");
  EXPECT_EQ(al.charge, 3);
  EXPECT_EQ(al.fractional_xyz[2], 0.35216);
  EXPECT_NEAR(*al.fractional_xyz_standard_uncertainty[2], 0.00003, 1e-18);
  // The values expose a wrong order: 0.0011 is the 12 component, half of the 11 component as a
  // threefold axis along c requires, and it has to move from second place to last.
  ASSERT_TRUE(al.anisotropic_displacement);
  // Written in the order 11, 12, 13, 22, 23, 33; stored as 11, 22, 33, 23, 13, 12.
  EXPECT_EQ(al.anisotropic_displacement->u_cif_angstrom2, (std::array<double, 6>{0.0022, 0.0022, 0.0012, 0, 0, 0.0011}));
  EXPECT_EQ(al.anisotropic_displacement->source_convention, CifDisplacementConvention::UCif);
  const auto& o = s.sites[1];
  EXPECT_EQ(o.charge, -2);
  // Uncertainties are stored in the same order as the values, so index 1 belongs to the 22
  // component.
  EXPECT_NEAR(*o.anisotropic_displacement->standard_uncertainty[1], 0.0149, 1e-15);
  EXPECT_EQ(s.metadata.at("space_group_hall"), "-R 3 2\"c");
  EXPECT_EQ(s.metadata.at("space_group_hm"), "R -3 c :H");
  EXPECT_EQ(s.metadata.at("space_group_number"), "167");

  const auto zno = read_cif_file(dataset("iucr-qarr-1g/ZnO.cif"), std::nullopt, true, kLimits);
  ASSERT_TRUE(zno);
  EXPECT_EQ(zno->structure.sites[0].element_symbol, "Zn");
  EXPECT_EQ(zno->structure.sites[0].type_symbol, "Zn");
  // Displacements that were not given stay empty; a zero would claim an atom at rest.
  EXPECT_FALSE(zno->structure.sites[0].u_iso_angstrom2);
  EXPECT_FALSE(zno->structure.sites[0].anisotropic_displacement);
}

}  // namespace
}  // namespace velkarinth::io
