#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "crystallography/space_group_lookup.hpp"
#include "io/cif/number.hpp"
#include "io/cif/structure_import.hpp"

namespace velkarinth::io {
namespace {

constexpr CifReadLimits kCellLimits{1 << 20, 10, 1000, 1000};

std::string cell_cif_text(const std::array<const char*, 6>& cell, const char* symbol) {
  return fmt::format(
      "data_x\n_cell_length_a {}\n_cell_length_b {}\n_cell_length_c {}\n_cell_angle_alpha {}\n_cell_angle_beta {}\n"
      "_cell_angle_gamma {}\n_symmetry_space_group_name_H-M '{}'\n"
      "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nSi1 0.1 0.2 0.3\n",
      cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], symbol);
}

// Cells that miss their group's metric only by their rounding are read as the
// nearest cell that meets it, in both modes, with one warning; the site's
// Cartesian uses then see that cell.
TEST(CifCell, RoundedCellsAreAdjustedToTheirSymmetry) {
  struct Case {
    const char* name;
    std::array<const char*, 6> cell;
    const char* symbol;
    std::array<double, 6> adjusted;
    const char* changes;
  };
  const double mean3 = (24.433 + 24.4328 + 24.4328) / 3.0;
  // 1/su² weights: 5.4310(2) weighs four times 5.4316(4).
  const double weighted = (5.4310 / 4e-8 + 5.4316 / 16e-8) / (1.0 / 4e-8 + 1.0 / 16e-8);
  const double rhombohedral = (59.99 + 60.01 + 60.0) / 3.0;
  const Case cases[] = {
      {"cubic, one su", {"24.433(3)", "24.4328", "24.4328", "90", "90", "90"}, "I 2 3",
       {mean3, mean3, mean3, 90, 90, 90},
       "a 24.433 to 24.432866666666666, b 24.4328 to 24.432866666666666, c 24.4328 to 24.432866666666666"},
      {"tetragonal", {"13.012(1)", "13.0115", "9.87", "90", "90", "90"}, "I -4 2 m",
       {13.01175, 13.01175, 9.87, 90, 90, 90}, "a 13.012 to 13.01175, b 13.0115 to 13.01175"},
      {"tetragonal, weighted", {"5.4310(2)", "5.4316(4)", "7.1", "90", "90", "90"}, "P 4/m m m",
       {weighted, weighted, 7.1, 90, 90, 90}, nullptr},
      {"hexagonal angles", {"5.09335", "5.09335", "23.049", "90.00", "89.98", "120.01"}, "P 63/m m c",
       {5.09335, 5.09335, 23.049, 90, 90, 120}, "beta 89.98 to 90, gamma 120.01 to 120"},
      {"hexagonal angle within 3 su", {"4.2", "4.2", "5.3", "90", "90", "120.04(3)"}, "P 3 1 2",
       {4.2, 4.2, 5.3, 90, 90, 120}, "gamma 120.04 to 120"},
      {"rhombohedral axes", {"5.1(1)", "5.1", "5.1", "59.99", "60.01", "60.00"}, "R -3 m :R",
       {5.1, 5.1, 5.1, rhombohedral, rhombohedral, rhombohedral}, nullptr},
      {"monoclinic", {"7.1", "8.2", "9.3", "90.02", "101.3", "89.99"}, "P 1 21/c 1",
       {7.1, 8.2, 9.3, 90, 101.3, 90}, "alpha 90.02 to 90, gamma 89.99 to 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool strict : {true, false}) {
      const auto read = parse_cif_text(cell_cif_text(c.cell, c.symbol), std::nullopt, strict, kCellLimits);
      ASSERT_TRUE(read) << read.error().message();
      for (std::size_t p = 0; p < 6; ++p) EXPECT_NEAR(read->structure.cell[p], c.adjusted[p], 1e-12) << p;
      // Angles the group fixes are exact.
      for (std::size_t p = 3; p < 6; ++p) {
        if (c.adjusted[p] == 90 || c.adjusted[p] == 120) {
          EXPECT_EQ(read->structure.cell[p], c.adjusted[p]) << p;
        }
      }
      // The file's uncertainties stay.
      EXPECT_EQ(read->structure.cell_standard_uncertainties[0].has_value(), std::string(c.cell[0]).ends_with(")"));
      ASSERT_EQ(read->diagnostics.size(), 1u);
      EXPECT_EQ(read->diagnostics[0].code, "cell_adjusted_to_symmetry");
      if (c.changes) {
        EXPECT_EQ(read->diagnostics[0].message,
                  std::string("unit cell adjusted to the metric of the structure space group within its rounding: ") +
                      c.changes);
      }
      EXPECT_TRUE(validate_cell_metric(read->structure.cell, read->structure.space_group));
    }
  }
  // The weighted mean lies four times closer to the more precise edge.
  EXPECT_NEAR(weighted, 5.43112, 1e-12);
}

TEST(CifCell, LargerDeviationsKeepTheError) {
  const std::pair<std::array<const char*, 6>, const char*> cases[] = {
      {{"5.0000", "5.0010", "5.0000", "90", "90", "90"}, "P m -3 m"},     // 6.7 in b's last digit
      {{"5.000(1)", "5.010(1)", "5.000(1)", "90", "90", "90"}, "P m -3 m"},  // 6.7 su of b
      {{"4.2", "4.2", "5.3", "90", "90", "119.90"}, "P 6/m m m"},          // 10 in the last digit
      {{"4.2", "4.2", "5.3", "90", "90", "120.10(3)"}, "P 6/m m m"},         // 3.3 su of gamma
      {{"3.811962", "3.811962", "3.811962", "60", "60", "60"}, "F d -3 m"},  // a primitive cell of F
      {{"7.1", "8.2", "9.3", "90", "101.3", "90.6"}, "P 1 21/c 1"},
      // An angle written without decimals is not taken for another one 5
      // degrees away: β "95" fixed at 90 by unique axis c.
      {{"7.1", "8.2", "9.3", "90", "95", "101.3"}, "P 1 1 2"},
      {{"7.1", "7.1", "9.3", "90", "90", "95"}, "P 4/m m m"},
      {{"7.1", "7.1", "7.1", "85", "85", "85"}, "P m -3 m"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [cell, symbol] = cases[i];
    SCOPED_TRACE(i);
    for (const bool strict : {true, false}) {
      const auto read = parse_cif_text(cell_cif_text(cell, symbol), std::nullopt, strict, kCellLimits);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "unit-cell metric is incompatible with the structure space group");
    }
  }
}

// "P 2" in a Hermann-Mauguin tag is the short symbol of P 1 2 1 (unique axis
// b), not the Hall symbol of P 1 1 2: a monoclinic β stays as written, and so
// do the cells of "I 2" and "A 2" (I 1 2 1, A 1 2 1).
TEST(CifCell, MonoclinicShortSymbolsKeepTheirAngle) {
  for (const char* symbol : {"P 2", "P2", "I 2", "A 2"}) {
    SCOPED_TRACE(symbol);
    for (const bool strict : {true, false}) {
      const auto read = parse_cif_text(cell_cif_text({"7.1", "8.2", "9.3", "90", "95", "90"}, symbol), std::nullopt,
                                       strict, kCellLimits);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->structure.cell[4], 95.0);
      EXPECT_TRUE(read->diagnostics.empty());
      const auto unique_b = crystallography::space_group_by_symbol(fmt::format("{} 1 2 1", symbol[0]));
      ASSERT_TRUE(unique_b);
      EXPECT_EQ(read->structure.space_group, unique_b->space_group);
    }
  }
}

// A rhombohedral cell beside an R symbol without axes takes rhombohedral
// axes, its rounding adjusted as with them.
TEST(CifCell, RhombohedralCellOfAnRSymbol) {
  const auto read = parse_cif_text(cell_cif_text({"5.1", "5.1", "5.1", "59.99", "60.01", "60.00"}, "R -3 m"),
                                   std::nullopt, true, kCellLimits);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->structure.space_group, crystallography::space_group_by_symbol("R -3 m :R")->space_group);
  ASSERT_EQ(read->diagnostics.size(), 1u);
  EXPECT_EQ(read->diagnostics[0].code, "cell_adjusted_to_symmetry");
  // a = b = c with right angles is no rhombohedral cell: the hexagonal axes
  // stay, and the metric refuses them.
  const auto cubic = parse_cif_text(cell_cif_text({"5.1", "5.1", "5.1", "90", "90", "90"}, "R -3 m"), std::nullopt,
                                    false, kCellLimits);
  ASSERT_FALSE(cubic);
  EXPECT_EQ(cubic.error().message(), "unit-cell metric is incompatible with the structure space group");
}

// A cell that meets the metric is read as written, without a remark: a and b
// a rounding apart of the last binary digit pass unchanged.
TEST(CifCell, CellsThatMeetTheMetricStayAsWritten) {
  const auto read = parse_cif_text(cell_cif_text({"5.0000000000001", "5", "5", "90", "90", "90"}, "P m -3 m"),
                                   std::nullopt, true, kCellLimits);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->structure.cell[0], 5.0000000000001);
  EXPECT_TRUE(read->diagnostics.empty());
  const auto triclinic =
      parse_cif_text(cell_cif_text({"5.1", "5.2", "5.3", "89.99", "90.01", "90"}, "P -1"), std::nullopt, true, kCellLimits);
  ASSERT_TRUE(triclinic);
  EXPECT_EQ(triclinic->structure.cell[3], 89.99);
  EXPECT_TRUE(triclinic->diagnostics.empty());
}

TEST(CifCell, LastDigitUnits) {
  const std::pair<const char*, double> cases[] = {
      {"5.431", 1e-3}, {"5.431(2)", 1e-3}, {"90", 1.0}, {"1.2e2", 10.0}, {"1.25E-1", 1e-3}, {"-3.0", 0.1}, {".5", 0.1},
  };
  for (const auto& [text, unit] : cases) EXPECT_NEAR(last_digit_unit(text), unit, unit * 1e-12) << text;
}

}  // namespace
}  // namespace velkarinth::io
