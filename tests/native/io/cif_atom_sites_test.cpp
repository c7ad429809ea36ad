/*
 * Feeds small CIF texts through the parser and atom-site reader and checks the resulting sites,
 * error messages and diagnostics. Most tests go through one helper, which puts a data block header
 * before the loop text, parses it and hands the first block to parse_sites with a cell, a
 * strictness flag and a row cap. Many cases run twice: strict reading must stop with an exact
 * message, while lenient reading keeps what it can and records warning codes in order. The loop
 * strings and builders are joined by plain concatenation, so each piece has to end its own line.
 * The element and charge parser is tested directly, without a document.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "io/cif/atom_sites.hpp"
#include "io/cif/atom_type.hpp"
#include "io/cif/syntax.hpp"

namespace velkarinth::io {
namespace {

// With right angles and 5.0 edges, a Cartesian value is just five times the fractional one, which
// keeps expected numbers easy to work out by hand.
constexpr std::array<double, 6> kCubic{5.0, 5.0, 5.0, 90.0, 90.0, 90.0};

// The diagnostics sit beside the result, not inside it, so a test can inspect warnings whether the
// read succeeded or failed.
struct SitesRead {
  std::expected<std::vector<CifAtomSite>, CifIoError> sites;
  CifDiagnostics diagnostics;
};

// That the read gave exactly one diagnostic, with these fields.
void expect_one_diagnostic(const CifDiagnostics& diagnostics, const char* code, const char* message,
                           const char* tag, std::size_t row) {
  // ASSERT leaves only this helper, not the calling test. It must come first because the checks
  // below index element 0, which does not exist in an empty list.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].code, code);
  EXPECT_EQ(diagnostics[0].message, message);
  EXPECT_EQ(diagnostics[0].tag, tag);
  EXPECT_EQ(diagnostics[0].row, row);
}

// The body starts right after the data_t line, so callers pass bare tags and loops. The cap of 100
// rows is well above what the tests use; only the limit tests pass a smaller one.
SitesRead read_sites(const std::string& body, bool strict, const std::array<double, 6>& cell = kCubic,
                     std::size_t max_atom_sites = 100) {
  const auto document = parse_document("data_t\n" + body, {1 << 20, 10, 1000, 1000});
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // document that holds a value.
  EXPECT_TRUE(document) << document.error().message();
  // The result starts out as an error on purpose. A default-constructed expected would hold an
  // empty vector, and a failed parse would then look like a successful read of no sites.
  SitesRead read{std::unexpected(CifIoError::invalid("no document")), {}};
  if (document) read.sites = parse_sites(document->blocks[0], cell, read.diagnostics, strict, max_atom_sites);
  return read;
}

// Keeps the order and any repeats, so comparing with an expected list also catches an extra, lost
// or reordered warning.
std::vector<std::string> codes(const CifDiagnostics& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) out.push_back(d.code);
  return out;
}

TEST(CifAtomType, ParsesElementIsotopeAndCharge) {
  struct Case {
    const char* text;
    const char* element;
    std::optional<std::uint32_t> isotope;
    std::optional<std::int32_t> charge;
  };
  // A number counts as a charge only with a sign: "O1" has none, while "Fe3+" and "Fe+3" both give
  // 3 and a bare sign as in "Na+" means 1. Leading digits are the isotope, and D and T become H
  // with isotope 2 and 3. An upper-case second letter is not part of the symbol, so "CA" reads as
  // C and not as calcium.
  const Case cases[] = {
      {"O", "O", {}, {}},      {"O1", "O", {}, {}},   {"2H", "H", 2u, {}},    {"D", "H", 2u, {}},
      {"T", "H", 3u, {}},      {"Dy", "Dy", {}, {}},  {"Fe3+", "Fe", {}, 3},  {"Fe+3", "Fe", {}, 3},
      {"O2-", "O", {}, -2},    {"Na+", "Na", {}, 1},  {"F1-", "F", {}, -1},   {"Ca2+", "Ca", {}, 2},
      {"CA", "C", {}, {}},     {"57Fe2+", "Fe", 57u, 2}, {"Cl-", "Cl", {}, -1},
      {"Og", "Og", {}, {}},    {"Ts1-", "Ts", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto type = parse_atom_type(c.text);
    ASSERT_TRUE(type) << type.error();
    EXPECT_EQ(type->element_symbol, c.element);
    EXPECT_EQ(type->isotope, c.isotope);
    EXPECT_EQ(type->charge, c.charge);
  }
  // Charge errors quote only the text after the element, symbol errors quote the whole input.
  // 99999999999 fits neither the signed 32-bit charge nor the unsigned 32-bit isotope, so both
  // forms must be refused and not wrap. A lower-case second letter belongs to the symbol: "Hw" is
  // refused and not cut back to H. "AA" is cut to A, which is no element either.
  const std::pair<const char*, const char*> refused[] = {
      {"Fe++", "invalid atom charge \"++\""},
      {"Fe3x+", "invalid atom charge \"3x+\""},
      {"O99999999999-", "invalid atom charge \"99999999999-\""},
      {"12", "invalid atom type symbol \"12\""},
      {"fe", "invalid atom type symbol \"fe\""},
      {"99999999999H", "invalid atom type symbol \"99999999999H\""},
      {"", "invalid atom type symbol \"\""},
      // Symbols of no element: labels read as types, and the types of files
      // that name no element.
      {"Hw", "invalid atom type symbol \"Hw\""},
      {"Ow", "invalid atom type symbol \"Ow\""},
      {"Sl", "invalid atom type symbol \"Sl\""},
      {"Wa", "invalid atom type symbol \"Wa\""},
      {"Dw", "invalid atom type symbol \"Dw\""},
      {"AA", "invalid atom type symbol \"AA\""},
      {"EI", "invalid atom type symbol \"EI\""},
      {"2Q", "invalid atom type symbol \"2Q\""},
      {"X3+", "invalid atom type symbol \"X3+\""},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    const auto type = parse_atom_type(text);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error(), message);
  }
  // Inference takes the leading symbol from a label and follows the same case rule, so "CA1" gives
  // C. A label that starts in lower case gives nothing, and the reader reports that as its own
  // error.
  EXPECT_EQ(infer_type_symbol("Fe2"), "Fe");
  EXPECT_EQ(infer_type_symbol("CA1"), "C");
  EXPECT_FALSE(infer_type_symbol("ca1"));
}

// A block without atom-site columns is a valid empty result even in strict mode, with no warning.
TEST(CifAtomSites, NoAtomSiteColumnsGiveNoSites) {
  const auto read = read_sites("_cell_length_a 5\n", true);
  ASSERT_TRUE(read.sites);
  EXPECT_TRUE(read.sites->empty());
  EXPECT_TRUE(read.diagnostics.empty());
}

TEST(CifAtomSites, ReadsAFullRow) {
  const auto read = read_sites(
      "loop_ _atom_site_label _atom_site_type_symbol _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
      "_atom_site_occupancy _atom_site_B_iso_or_equiv _atom_site_disorder_group\n"
      "Fe1 Fe3+ 0.1(2) 0.2 0.3 0.5(1) 1.5(3) A\n"
      "O1 ? 0.25 0.5 0.75 . ? .\n",
      true);
  ASSERT_TRUE(read.sites) << read.sites.error().message();
  ASSERT_EQ(read.sites->size(), 2u);
  const auto& fe = (*read.sites)[0];
  EXPECT_EQ(fe.site_id, "Fe1");
  EXPECT_EQ(fe.type_symbol, "Fe3+");
  EXPECT_EQ(fe.element_symbol, "Fe");
  EXPECT_EQ(fe.charge, 3);
  EXPECT_EQ(fe.fractional_xyz, (std::array<double, 3>{0.1, 0.2, 0.3}));
  // The digits in parentheses count in units of the last decimal place: 0.1(2) means 2 × 0.1 =
  // 0.2, and 1.5(3) below means 0.3. The tolerance allows for rounding in that scaling.
  EXPECT_NEAR(*fe.fractional_xyz_standard_uncertainty[0], 0.2, 1e-15);
  EXPECT_FALSE(fe.fractional_xyz_standard_uncertainty[1]);
  EXPECT_EQ(fe.occupancy, 0.5);
  EXPECT_NEAR(*fe.occupancy_standard_uncertainty, 0.1, 1e-15);
  // B becomes U by dividing by 8π², about 78.957, so 1.5 gives roughly 0.0190. The uncertainty is
  // scaled by the same factor.
  EXPECT_DOUBLE_EQ(*fe.u_iso_angstrom2, 1.5 / (8.0 * M_PI * M_PI));
  EXPECT_DOUBLE_EQ(*fe.u_iso_standard_uncertainty, 0.3 / (8.0 * M_PI * M_PI));
  EXPECT_EQ(fe.disorder_group, "A");
  const auto& o = (*read.sites)[1];
  // The type column holds ? in this row, so the type comes from the label: "O1" gives "O", with no
  // charge.
  EXPECT_EQ(o.type_symbol, "O");
  EXPECT_EQ(o.element_symbol, "O");
  EXPECT_FALSE(o.charge);
  // An occupancy of . falls back to full occupancy.
  EXPECT_EQ(o.occupancy, 1.0);
  EXPECT_FALSE(o.u_iso_angstrom2);
  EXPECT_FALSE(o.disorder_group);
  // Occupancy . and B ? warn even in strict mode, tagged with their rows.
  ASSERT_EQ(codes(read.diagnostics), (std::vector<std::string>{"missing_cif_value", "unknown_cif_value"}));
  // Rows count from zero within the loop, so the O1 line is row 1. Tags are reported in lower
  // case: the column was written with B_iso but the diagnostic says b_iso.
  EXPECT_EQ(read.diagnostics[0].tag, "_atom_site_occupancy");
  EXPECT_EQ(read.diagnostics[0].row, 1u);
  EXPECT_EQ(read.diagnostics[1].tag, "_atom_site_b_iso_or_equiv");
}

// These faults concern the columns or the row counts and not a single row, so there is nothing to
// skip and lenient mode must fail with the same kind and message as strict.
TEST(CifAtomSites, PreparationRefusals) {
  using K = CifIoError::Kind;
  struct Case {
    const char* name;
    std::string body;
    K kind;
    std::string message;
  };
  // The cap is 2 in this test, so three rows exceed it. The last case also lacks five of the six U
  // components and has rows for unknown sites B and C. Lenient mode would only warn about an
  // incomplete loop, so getting LimitExceeded there shows that the cap is checked first.
  const Case cases[] = {
      {"coordinates without labels", "loop_ _atom_site_fract_x 0.1\n", K::Invalid,
       "atom-site coordinates require an atom-site label column"},
      {"aniso without sites", "loop_ _atom_site_aniso_label _atom_site_aniso_U_11 O1 0.1\n", K::Invalid,
       "anisotropic displacement rows require atom-site rows"},
      {"too many sites", "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                         "A 0 0 0 B 0 0 0 C 0 0 0\n",
       K::LimitExceeded, "CIF atom-site loop exceeds max_atom_sites"},
      {"length mismatch", "loop_ _atom_site_label O1 O2\nloop_ _atom_site_fract_x _atom_site_fract_y\n"
                          "_atom_site_fract_z 0 0 0\n",
       K::Invalid, "atom-site column length mismatch for _atom_site_fract_x"},
      {"incomplete coordinates", "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y O1 0 0\n",
       K::Invalid, "atom sites require complete fractional or Cartesian coordinates"},
      {"too many aniso rows", "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                              "A 0 0 0\nloop_ _atom_site_aniso_label _atom_site_aniso_U_11 A 1 B 1 C 1\n",
       K::LimitExceeded, "CIF anisotropic loop exceeds max_atom_sites"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool strict : {true, false}) {
      const auto read = read_sites(c.body, strict, kCubic, 2);
      ASSERT_FALSE(read.sites);
      EXPECT_EQ(read.sites.error().kind(), c.kind);
      EXPECT_EQ(read.sites.error().message(), c.message);
    }
  }
  // Exactly max_atom_sites rows are accepted.
  EXPECT_TRUE(read_sites("loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                         "C 0 0 0 B 0 0 0\n",
                         true, kCubic, 2)
                  .sites);
}

// There is no type column, so every row appended to this header has its element inferred from its
// label. A row needs five values: label, x, y, z and U.
const std::string kSiteLoop =
    "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z _atom_site_U_iso_or_equiv\n";

// Each row holds one fault; strict refuses it with the wrapped message,
// lenient skips the row with the matching warning.
TEST(CifAtomSites, SiteErrorsStrictAndLenient) {
  struct Case {
    const char* row;
    std::string strict_message;
    std::vector<std::string> lenient_codes;
  };
  // An unknown coordinate leaves two lenient codes, one for the value and one for the skipped row,
  // whereas "abc" leaves only the skip. "Hw1" and "Wat(5)" do yield a symbol from the label, but
  // it names no element, so their message differs from the one for "ca1".
  const Case cases[] = {
      {"O1 ? 0 0 0.01", "invalid atom site \"O1\" at row 0: required CIF value for _atom_site_fract_x is unknown",
       {"unknown_cif_value", "skipped_invalid_atom_site"}},
      {"O1 abc 0 0 0.01",
       "invalid atom site \"O1\" at row 0: CIF value for _atom_site_fract_x is not a number: \"abc\"",
       {"skipped_invalid_atom_site"}},
      {"ca1 0 0 0 0.01", "invalid atom site \"ca1\" at row 0: cannot infer type symbol from atom label \"ca1\"",
       {"skipped_invalid_atom_site"}},
      {"Hw1 0 0 0 0.01", "invalid atom site \"Hw1\" at row 0: invalid atom type symbol \"Hw\"",
       {"skipped_invalid_atom_site"}},
      {"Wat(5) 0 0 0 0.01", "invalid atom site \"Wat(5)\" at row 0: invalid atom type symbol \"Wa\"",
       {"skipped_invalid_atom_site"}},
      {"O1 0 0 0 -0.01", "invalid atom site \"O1\" at row 0: U_iso is negative", {"skipped_invalid_atom_site"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const auto strict = read_sites(kSiteLoop + c.row + "\n", true);
    ASSERT_FALSE(strict.sites);
    EXPECT_EQ(strict.sites.error().message(), c.strict_message);
    // The valid N2 row after the bad one shows that lenient mode drops only the faulty row and
    // goes on reading.
    const auto lenient = read_sites(kSiteLoop + c.row + "\nN2 0.5 0.5 0.5 0.02\n", false);
    ASSERT_TRUE(lenient.sites);
    ASSERT_EQ(lenient.sites->size(), 1u);
    EXPECT_EQ((*lenient.sites)[0].site_id, "N2");
    EXPECT_EQ(codes(lenient.diagnostics), c.lenient_codes);
    // The skip warning comes last, after any warning about the value itself, and carries the row
    // of the bad atom.
    EXPECT_EQ(lenient.diagnostics.back().row, 0u);
  }
  const auto negative_occupancy =
      read_sites("loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                 "_atom_site_occupancy O1 0 0 0 -1\n",
                 false);
  // Using at() makes an empty list throw instead of being read out of bounds.
  EXPECT_EQ(negative_occupancy.diagnostics.at(0).message, "skipped atom \"O1\": occupancy is negative");
  const auto negative_b = read_sites(
      "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
      "_atom_site_B_iso_or_equiv O1 0 0 0 -1\n",
      true);
  // The sign error names the quantity the file gave, B_iso, and not the U it would be converted
  // to.
  EXPECT_EQ(negative_b.sites.error().message(), "invalid atom site \"O1\" at row 0: B_iso is negative");
}

// Occupancy is optional, so ? costs a warning and becomes 1.0 even in strict mode. The same ? in a
// coordinate makes a strict read fail.
TEST(CifAtomSites, UnknownOccupancyWarnsInStrictMode) {
  const auto read = read_sites(
      "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z _atom_site_occupancy\n"
      "O1 0 0 0 ?\n",
      true);
  ASSERT_TRUE(read.sites) << read.sites.error().message();
  EXPECT_EQ((*read.sites)[0].occupancy, 1.0);
  EXPECT_FALSE((*read.sites)[0].occupancy_standard_uncertainty);
  expect_one_diagnostic(read.diagnostics, "unknown_cif_value", "unknown CIF value for _atom_site_occupancy",
                        "_atom_site_occupancy", 0);
}

TEST(CifAtomSites, MissingLabel) {
  const auto strict = read_sites(kSiteLoop + "? 0 0 0 0.01\n", true);
  EXPECT_EQ(strict.sites.error().message(), "atom-site label is missing at row 0");
  // A quoted blank counts as a missing label just as ? does. With no label to quote, this fault
  // has its own code and message instead of the invalid-site ones.
  const auto lenient = read_sites(kSiteLoop + "' ' 0 0 0 0.01\nO1 0 0 0 0.01\n", false);
  ASSERT_EQ(lenient.sites->size(), 1u);
  expect_one_diagnostic(lenient.diagnostics, "skipped_atom_missing_label", "skipped atom with missing label",
                        "_atom_site_label", 0);
}

TEST(CifAtomSites, DuplicateLabelsAreRenamed) {
  // Four rows share the label O1, and the third has a bad coordinate. Lenient reading gives O1,
  // O1#2, a skip, then O1#3. The single anisotropic row comes after them and names only O1.
  const std::string body = kSiteLoop + "O1 0 0 0 0.01\nO1 0.5 0 0 0.01\nO1 abc 0 0 0.01\nO1 0 0.5 0 0.01\n" +
                           "loop_ _atom_site_aniso_label _atom_site_aniso_U_11 _atom_site_aniso_U_22\n"
                           "_atom_site_aniso_U_33 _atom_site_aniso_U_23 _atom_site_aniso_U_13 _atom_site_aniso_U_12\n"
                           "O1 0.01 0.02 0.03 0 0 0\n";
  const auto strict = read_sites(body, true);
  // Strict mode stops at the first duplicate and uses as its error the text that lenient mode
  // records as a warning.
  EXPECT_EQ(strict.sites.error().message(), "duplicate atom label \"O1\" was renamed to \"O1#2\"");
  const auto lenient = read_sites(body, false);
  ASSERT_TRUE(lenient.sites);
  ASSERT_EQ(lenient.sites->size(), 3u);
  // The skipped third row does not consume a number.
  EXPECT_EQ((*lenient.sites)[1].site_id, "O1#2");
  EXPECT_EQ((*lenient.sites)[2].site_id, "O1#3");
  // The label from the file survives the renaming. Anisotropic rows are matched through it, which
  // is why one O1 row below reaches all three sites, including O1#2 and O1#3.
  EXPECT_EQ((*lenient.sites)[2].source_label, "O1");
  for (const auto& site : *lenient.sites) {
    ASSERT_TRUE(site.anisotropic_displacement);
    EXPECT_EQ(site.anisotropic_displacement->u_cif_angstrom2[2], 0.03);
  }
  EXPECT_EQ(codes(lenient.diagnostics), (std::vector<std::string>{"duplicate_atom_label_renamed",
                                                                  "skipped_invalid_atom_site",
                                                                  "duplicate_atom_label_renamed"}));
  EXPECT_EQ(lenient.diagnostics[0].message, "duplicate atom label \"O1\" was renamed to \"O1#2\"");
  EXPECT_EQ(lenient.diagnostics[0].row, 1u);
}

TEST(CifAtomSites, IsotropicUAndB) {
  const double b = 1.2;
  const double u_from_b = b / (8.0 * M_PI * M_PI);
  const std::string head = "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                           "_atom_site_U_iso_or_equiv _atom_site_B_iso_or_equiv\n";
  // Seventeen significant digits carry a double through text unchanged, so the only difference is
  // the intended relative 5e-9, which must count as agreement.
  const auto agree = read_sites(head + fmt::format("O1 0 0 0 {:.17g} 1.2\n", u_from_b * (1 + 5e-9)), true);
  ASSERT_TRUE(agree.sites);
  EXPECT_TRUE(agree.diagnostics.empty());
  const std::string twice = head + fmt::format("O1 0 0 0 {:.17g} 1.2\n", 2 * u_from_b);
  const auto strict = read_sites(twice, true);
  EXPECT_EQ(strict.sites.error().message(), "invalid atom site \"O1\" at row 0: U_iso and B_iso definitions disagree");
  const auto lenient = read_sites(twice, false);
  ASSERT_TRUE(lenient.sites);
  // On a conflict lenient mode keeps the U column: about 0.0304 here, not the 0.0152 that B = 1.2
  // would give.
  EXPECT_DOUBLE_EQ(*(*lenient.sites)[0].u_iso_angstrom2, 2 * u_from_b);
  EXPECT_EQ(codes(lenient.diagnostics), (std::vector<std::string>{"conflicting_isotropic_displacement"}));
}

TEST(CifAtomSites, CartesianCoordinates) {
  // Monoclinic cell: back-substitution through M against hand values.
  const std::array<double, 6> cell{4.0, 5.0, 6.0, 90.0, 100.0, 90.0};
  // Here cos β is about −0.1736 and sin β about 0.9848, giving X ≈ 0.8958 and Z ≈ 0.5909. A cell
  // with a slanted axis is needed because with right angles a lost x–z term would go unnoticed.
  const double cb = std::cos(100.0 * M_PI / 180.0), sb = std::sin(100.0 * M_PI / 180.0);
  // Fractional (0.25, 0.5, 0.1): X = 4·0.25 + 6·cos β·0.1, Y = 5·0.5, Z = 6·sin β·0.1.
  const double X = 1.0 + 0.6 * cb, Y = 2.5, Z = 0.6 * sb;
  const std::string head = "loop_ _atom_site_label _atom_site_Cartn_x _atom_site_Cartn_y _atom_site_Cartn_z\n";
  const auto read = read_sites(head + fmt::format("O1 {:.17g}(1) {:.17g} {:.17g}\n", X, Y, Z), true, cell);
  ASSERT_TRUE(read.sites) << read.sites.error().message();
  const auto& site = (*read.sites)[0];
  // Solving from the last row up: z = 0.5909 / (6 · 0.9848) = 0.1, y = 2.5 / 5 = 0.5, then x =
  // (0.8958 + 0.1042) / 4 = 0.25.
  EXPECT_NEAR(site.fractional_xyz[0], 0.25, 1e-12);
  EXPECT_NEAR(site.fractional_xyz[1], 0.5, 1e-12);
  EXPECT_NEAR(site.fractional_xyz[2], 0.1, 1e-12);
  // The (1) on X is dropped, not carried over to the fractional x, and the warning says so even in
  // strict mode.
  EXPECT_FALSE(site.fractional_xyz_standard_uncertainty[0]);
  ASSERT_EQ(codes(read.diagnostics), (std::vector<std::string>{"cartesian_coordinate_uncertainty_not_transformed"}));
  EXPECT_EQ(read.diagnostics[0].row, 0u);

  const std::string both = "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                           "_atom_site_Cartn_x _atom_site_Cartn_y _atom_site_Cartn_z\n";
  // x = 0 beside a Cartesian value just below a (fractional 1 − 1e-9): periodic agreement.
  const auto wrap = read_sites(both + "O1 0 0 0 4.999999995 0 0\n", true);
  ASSERT_TRUE(wrap.sites) << wrap.sites.error().message();
  EXPECT_TRUE(wrap.diagnostics.empty());
  // Fractional x is 0.1 but the Cartesian x of 0 means 0, and no whole-cell shift closes that gap.
  // Lenient mode keeps the fractional value.
  const auto off = both + "O1 0.1 0 0 0 0 0\n";
  EXPECT_EQ(read_sites(off, true).sites.error().message(),
            "invalid atom site \"O1\" at row 0: fractional and Cartesian atom coordinates disagree");
  const auto lenient = read_sites(off, false);
  ASSERT_TRUE(lenient.sites);
  EXPECT_EQ((*lenient.sites)[0].fractional_xyz[0], 0.1);
  EXPECT_EQ(codes(lenient.diagnostics), (std::vector<std::string>{"conflicting_atom_coordinates"}));
}

// A complete loop with one atom and no isotropic column. Its final newline lets an anisotropic
// loop be appended directly.
const std::string kOneSite =
    "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nO1 0 0 0\n";

// The label column is added here, so callers list only component suffixes, and each row must start
// with a label followed by one value per column. For example, {"U_11"} with {"O1 0.1"} gives the
// two aniso tags on one line and "O1 0.1" on the next. The counts are not checked.
std::string aniso_loop(const std::vector<std::string>& columns, const std::vector<std::string>& rows) {
  std::string text = "loop_ _atom_site_aniso_label";
  for (const auto& c : columns) text += " _atom_site_aniso_" + c;
  text += "\n";
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// The order 11, 22, 33, 23, 13, 12 is the same as in the result array, so index 2 is the 33
// component and index 5 the 12 component.
const std::vector<std::string> kU = {"U_11", "U_22", "U_33", "U_23", "U_13", "U_12"};
const std::vector<std::string> kB = {"B_11", "B_22", "B_33", "B_23", "B_13", "B_12"};

TEST(CifAtomSites, AnisotropicFromBOnly) {
  const auto read = read_sites(kOneSite + aniso_loop(kB, {"O1 0.8(1) 0.8 1.6 0 0 0.4"}), true);
  ASSERT_TRUE(read.sites) << read.sites.error().message();
  const auto& aniso = *(*read.sites)[0].anisotropic_displacement;
  EXPECT_EQ(aniso.source_convention, CifDisplacementConvention::BCif);
  EXPECT_EQ(convention_name(aniso.source_convention), "B_cif");
  // Each component is divided by 8π²: 0.8 becomes about 0.01013. The 0.8(1) uncertainty of 0.1
  // becomes about 0.00127, and components without parentheses have none.
  EXPECT_DOUBLE_EQ(aniso.u_cif_angstrom2[0], 0.8 / (8.0 * M_PI * M_PI));
  EXPECT_DOUBLE_EQ(aniso.u_cif_angstrom2[2], 1.6 / (8.0 * M_PI * M_PI));
  EXPECT_DOUBLE_EQ(aniso.u_cif_angstrom2[5], 0.4 / (8.0 * M_PI * M_PI));
  EXPECT_DOUBLE_EQ(*aniso.standard_uncertainty[0], 0.1 / (8.0 * M_PI * M_PI));
  EXPECT_FALSE(aniso.standard_uncertainty[1]);
}

TEST(CifAtomSites, AnisotropicColumnsByTagNotPosition) {
  // Columns in the order 11, 12, 13, 22, 23, 33 as COD writes them.
  const auto read = read_sites(
      kOneSite + aniso_loop({"U_11", "U_12", "U_13", "U_22", "U_23", "U_33"}, {"O1 0.011 0.012 0.013 0.022 0.023 0.033"}),
      true);
  ASSERT_TRUE(read.sites);
  // Every value spells its own component, so a mix-up shows at once: 0.012 is second in the file
  // but must land at index 5.
  EXPECT_EQ((*read.sites)[0].anisotropic_displacement->u_cif_angstrom2,
            (std::array<double, 6>{0.011, 0.022, 0.033, 0.023, 0.013, 0.012}));
}

TEST(CifAtomSites, AnisotropicUAndBTogether) {
  const double k = 8.0 * M_PI * M_PI;
  // U columns come first, then B, so a row holds twelve values after its label.
  std::vector<std::string> both = kU;
  both.insert(both.end(), kB.begin(), kB.end());
  const auto agreeing = read_sites(
      kOneSite + aniso_loop(both, {fmt::format("O1 0.01 0.02 0.03 0 0 0 {:.17g} {:.17g} {:.17g} 0 0 0", 0.01 * k,
                                               0.02 * k, 0.03 * k)}),
      true);
  ASSERT_TRUE(agreeing.sites) << agreeing.sites.error().message();
  EXPECT_TRUE(agreeing.diagnostics.empty());
  // When both sets are present and agree, U is the one recorded as the source.
  EXPECT_EQ((*agreeing.sites)[0].anisotropic_displacement->source_convention, CifDisplacementConvention::UCif);
  // B = 1 means U ≈ 0.0127, which does not match 0.01, 0.02 or 0.03. Lenient mode warns and keeps
  // the U values.
  const std::string disagreeing = kOneSite + aniso_loop(both, {"O1 0.01 0.02 0.03 0 0 0 1 1 1 0 0 0"});
  EXPECT_EQ(read_sites(disagreeing, true).sites.error().message(), "anisotropic U and B definitions disagree for \"O1\"");
  const auto lenient = read_sites(disagreeing, false);
  ASSERT_TRUE(lenient.sites);
  EXPECT_EQ((*lenient.sites)[0].anisotropic_displacement->u_cif_angstrom2[0], 0.01);
  EXPECT_EQ(codes(lenient.diagnostics), (std::vector<std::string>{"conflicting_anisotropic_displacement"}));
  EXPECT_EQ(lenient.diagnostics[0].row, 0u);
}

TEST(CifAtomSites, AnisotropicRefusalsAndWarnings) {
  struct Case {
    const char* name;
    std::string body;
    std::string strict_message;              // empty: strict reads too
    std::vector<std::string> lenient_codes;  // empty with a lenient message: lenient fails too
    std::string lenient_message;
  };
  const std::vector<std::string> u_partial = {"U_11", "U_22", "U_33"};
  std::vector<std::string> u_and_two_b = kU;
  u_and_two_b.insert(u_and_two_b.end(), {"B_11", "B_22"});
  std::vector<std::string> u_and_b = kU;
  u_and_b.insert(u_and_b.end(), kB.begin(), kB.end());
  // Orphan labels are listed in sorted order, Al2 before Zn9, although the file has them the other
  // way round. A blank label or a single ? among numbers fails in lenient mode too, unlike a bad
  // site row. A row is ignored as empty only if no value is given: a lone 0 in the sixth place
  // makes it an error, and so do B values beside an all-dot U set, since B does not stand in for
  // U.
  const Case cases[] = {
      {"three U components", kOneSite + aniso_loop(u_partial, {"O1 0.01 0.01 0.01"}),
       "anisotropic loop requires all six U or B components", {"ignored_incomplete_anisotropic_loop"}, ""},
      {"partial B beside U", kOneSite + aniso_loop(u_and_two_b, {"O1 0.01 0.01 0.01 0 0 0 1 1"}),
       "secondary anisotropic U or B definition is incomplete", {"ignored_incomplete_anisotropic_definition"}, ""},
      {"duplicate aniso label", kOneSite + aniso_loop(kU, {"O1 0.01 0.01 0.01 0 0 0", "O1 0.02 0.02 0.02 0 0 0"}),
       "duplicate anisotropic label \"O1\" at row 1", {"duplicate_anisotropic_label_ignored"}, ""},
      {"orphan rows", kOneSite + aniso_loop(kU, {"Zn9 0.01 0.01 0.01 0 0 0", "O1 0.01 0.01 0.01 0 0 0",
                                                  "Al2 0.01 0.01 0.01 0 0 0"}),
       "anisotropic rows have no matching atom sites: Al2, Zn9", {"orphan_anisotropic_rows"}, ""},
      {"blank aniso label", kOneSite + aniso_loop(kU, {"? 0.01 0.01 0.01 0 0 0"}),
       "anisotropic label is missing at row 0", {}, "anisotropic label is missing at row 0"},
      {"aniso component ?", kOneSite + aniso_loop(kU, {"O1 ? 0.01 0.01 0 0 0"}),
       "required CIF value for _atom_site_aniso_u_11 is unknown", {}, "required CIF value for _atom_site_aniso_u_11 is unknown"},
      // A row of only . or ? lists a site without anisotropic data.
      {"aniso row of .", kOneSite + aniso_loop(kU, {"O1 . . . . . ."}),
       "required CIF value for _atom_site_aniso_u_11 is missing", {"empty_anisotropic_row_ignored"}, ""},
      {"aniso row of ? and .", kOneSite + aniso_loop(kU, {"O1 ? . ? . ? ."}),
       "required CIF value for _atom_site_aniso_u_11 is unknown", {"empty_anisotropic_row_ignored"}, ""},
      {"aniso row of five .", kOneSite + aniso_loop(kU, {"O1 . . . . . 0"}),
       "required CIF value for _atom_site_aniso_u_11 is missing", {}, "required CIF value for _atom_site_aniso_u_11 is missing"},
      {"U row of . beside a B row", kOneSite + aniso_loop(u_and_b, {"O1 . . . . . . 0.8 0.8 0.8 0 0 0"}),
       "required CIF value for _atom_site_aniso_u_11 is missing", {}, "required CIF value for _atom_site_aniso_u_11 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto strict = read_sites(c.body, true);
    ASSERT_FALSE(strict.sites);
    EXPECT_EQ(strict.sites.error().message(), c.strict_message);
    const auto lenient = read_sites(c.body, false);
    // A case with a lenient message has no sites to look at, so the loop moves on before the
    // success checks.
    if (!c.lenient_message.empty()) {
      ASSERT_FALSE(lenient.sites);
      EXPECT_EQ(lenient.sites.error().message(), c.lenient_message);
      continue;
    }
    ASSERT_TRUE(lenient.sites) << lenient.sites.error().message();
    EXPECT_EQ(codes(lenient.diagnostics), c.lenient_codes);
  }
  // The ignored loop gives no site anisotropy; the duplicate keeps the first row.
  const auto ignored = read_sites(kOneSite + aniso_loop(u_partial, {"O1 0.01 0.01 0.01"}), false);
  EXPECT_FALSE((*ignored.sites)[0].anisotropic_displacement);
  // A problem with the loop as a whole is tagged with its label column.
  EXPECT_EQ(ignored.diagnostics[0].tag, "_atom_site_aniso_label");
  const auto duplicate =
      read_sites(kOneSite + aniso_loop(kU, {"O1 0.01 0.01 0.01 0 0 0", "O1 0.02 0.02 0.02 0 0 0"}), false);
  EXPECT_EQ((*duplicate.sites)[0].anisotropic_displacement->u_cif_angstrom2[0], 0.01);
  // The warning points at the repeated row, the second one, and not at the row that was kept.
  EXPECT_EQ(duplicate.diagnostics[0].row, 1u);
  // The empty row leaves its site isotropic and names it; the next row is read.
  const auto empty = read_sites(kSiteLoop + "Zn1 0 0 0 0.01\nO1 0.5 0.5 0.5 0.02\n" +
                                    aniso_loop(kU, {"Zn1 . . . . . .", "O1 0.01 0.01 0.01 0 0 0"}),
                                false);
  ASSERT_TRUE(empty.sites) << empty.sites.error().message();
  EXPECT_FALSE((*empty.sites)[0].anisotropic_displacement);
  // The isotropic value from the site loop must survive when the anisotropic row is ignored.
  EXPECT_EQ((*empty.sites)[0].u_iso_angstrom2, 0.01);
  EXPECT_TRUE((*empty.sites)[1].anisotropic_displacement);
  ASSERT_EQ(empty.diagnostics.size(), 1u);
  EXPECT_EQ(empty.diagnostics[0].code, "empty_anisotropic_row_ignored");
  EXPECT_EQ(empty.diagnostics[0].message, "anisotropic row of \"Zn1\" holds no values; the site stays isotropic");
  EXPECT_EQ(empty.diagnostics[0].row, 0u);
}

}  // namespace
}  // namespace velkarinth::io
