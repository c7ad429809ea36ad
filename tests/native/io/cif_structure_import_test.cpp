/*
 * Feeds whole CIF texts and files through parse_cif_text and read_cif_file and checks the
 * resulting structure, its diagnostics or the exact error. Inputs are joined from a few shared
 * string pieces, so a test can add or swap the tags it is about. Many texts are read in both
 * strict and lenient mode: strict refuses conflicts that lenient settles and records as
 * diagnostics, while a bad cell or a wrong block name fails in both. Messages, codes and their
 * order are compared literally.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "io/cif/structure_import.hpp"
#include "scratch_directory.hpp"

namespace velkarinth::io {
namespace {

constexpr CifReadLimits kLimits{1 << 20, 10, 1000, 1000};

const std::string kCubicCell =
    "_cell_length_a 5.43(2)\n_cell_length_b 5.43\n_cell_length_c 5.43\n"
    "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n";
// This piece goes last because its loop stays open: a further row such as "Si1 0.25 0.25 0.25"
// extends it, while a tag or a data_ heading ends it.
const std::string kSites =
    "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nSi1 0 0 0\n";
// Built from the two strings above, which must stay defined first: namespace-scope objects in one
// file are initialised in order of definition.
const std::string kSilicon = "data_si\n" + kCubicCell + "_space_group_IT_number 227\n" + kSites;

// Keeps the order of the diagnostics, so comparing the result also checks the sequence in which
// they are listed.
std::vector<std::string> codes(const CifDiagnostics& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) out.push_back(d.code);
  return out;
}

TEST(CifImport, ReadsAStructure) {
  const auto read = parse_cif_text(kSilicon + "_chemical_formula_sum Si\n_diffrn_radiation_wavelength 1.5406\n",
                                   std::nullopt, true, kLimits);
  ASSERT_TRUE(read) << read.error().message();
  const auto& s = read->structure;
  EXPECT_EQ(s.cell, (std::array<double, 6>{5.43, 5.43, 5.43, 90, 90, 90}));
  // The 2 in 5.43(2) counts units of the last written digit, so it means 2 x 0.01 = 0.02. Length b
  // has no parentheses and so holds no uncertainty, rather than zero.
  EXPECT_NEAR(*s.cell_standard_uncertainties[0], 0.02, 1e-15);
  EXPECT_FALSE(s.cell_standard_uncertainties[1]);
  // Space group 227 has 48 point operations, each combined with 4 face-centring translations: 48 x
  // 4 = 192.
  EXPECT_EQ(s.space_group.operations().size(), 192u);
  EXPECT_EQ(s.sites.size(), 1u);
  EXPECT_EQ(s.name, "Si");
  EXPECT_EQ(s.structure_id, "si");
  EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"chemical_formula_sum", "Si"},
                                                            {"radiation_wavelength", "1.5406"},
                                                            {"space_group_number", "227"},
                                                            {"symmetry_source", "international_number"}}));
  EXPECT_EQ(s.source.format, "CIF");
  EXPECT_EQ(s.source.block_name, "si");
  EXPECT_EQ(s.source.backend, "velkarinth-native");
  EXPECT_EQ(s.source.backend_version, "0.7.0");
  EXPECT_FALSE(s.source.path);
  EXPECT_TRUE(read->diagnostics.empty());
  EXPECT_EQ(read->block_name, "si");
}

TEST(CifImport, LimitsComeFirst) {
  // Each entry sets one limit to zero. The text starts with a control character that the tokenizer
  // refuses, so getting InvalidLimits shows that the limits are checked before the text is parsed.
  for (const CifReadLimits limits :
       {CifReadLimits{0, 1, 1, 1}, CifReadLimits{1, 0, 1, 1}, CifReadLimits{1, 1, 0, 1}, CifReadLimits{1, 1, 1, 0}}) {
    const auto read = parse_cif_text("\x01 not CIF", std::nullopt, true, limits);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CifIoError::Kind::InvalidLimits);
    EXPECT_EQ(read.error().message(), "all CIF read limits must be positive");
  }
  CifReadLimits limits = kLimits;
  limits.max_bytes = kSilicon.size();
  EXPECT_TRUE(parse_cif_text(kSilicon, std::nullopt, true, limits));
  limits.max_bytes = kSilicon.size() - 1;
  const auto over = parse_cif_text(kSilicon, std::nullopt, true, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CifIoError::Kind::InputTooLarge);
  EXPECT_EQ(over.error().message(), fmt::format("CIF input exceeds max_bytes: {} > {}", kSilicon.size(), kSilicon.size() - 1));
}

TEST(CifImport, BlockSelection) {
  const std::string two = "data_first\n" + kCubicCell + kSites + "data_second\n" + kCubicCell + kSites;
  const auto strict = parse_cif_text(two, std::nullopt, true, kLimits);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "multi-block CIF requires an explicit block in strict mode");
  const auto lenient = parse_cif_text(two, std::nullopt, false, kLimits);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->block_name, "first");
  EXPECT_EQ(lenient->block_names, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(codes(lenient->diagnostics),
            (std::vector<std::string>{"multiple_blocks_first_selected", "missing_space_group_assumed_p1"}));
  EXPECT_EQ(lenient->diagnostics[0].message, "selected first of 2 CIF blocks: first");
  EXPECT_EQ(lenient->structure.diagnostics, lenient->diagnostics);
  // Naming a block lifts the strict refusal of a multi-block text. This block has no symmetry tags
  // either, so assuming P1 is not a reason for strict mode to refuse.
  const auto named = parse_cif_text(two, "second", true, kLimits);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->block_name, "second");
  // Block names match by exact case in both modes: "SI" does not find "si", and lenient mode does
  // not fall back to the only block.
  for (const bool mode : {true, false}) {
    const auto wrong_case = parse_cif_text(kSilicon, "SI", mode, kLimits);
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().message(), "CIF block \"SI\" was not found");
  }
}

TEST(CifImport, UnsupportedStructureKinds) {
  const std::string magnetic = kSilicon +
                               "_space_group_magn.name_BNS 'P 1'\n_atom_site_moment.crystalaxis_x 1\n"
                               "_atom_site_moment_label Si1\n_atom_site_moment.label Si1\n_space_group_symop_magn_id 1\n"
                               "_cell_wave_vector_x 0.5\n";
  const auto strict = parse_cif_text(magnetic, std::nullopt, true, kLimits);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), CifIoError::Kind::UnsupportedFeatures);
  EXPECT_EQ(strict.error().feature_kind(), "magnetic");
  // The tags are listed in byte order, not in the order of the text: '.' sorts before '_', so
  // _atom_site_moment.label precedes _atom_site_moment_label.
  EXPECT_EQ(strict.error().message(),
            "magnetic CIF features are not supported: _atom_site_moment.crystalaxis_x, _atom_site_moment.label, "
            "_atom_site_moment_label");
  const auto lenient = parse_cif_text(magnetic, std::nullopt, false, kLimits);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(codes(lenient->diagnostics),
            (std::vector<std::string>{"unsupported_magnetic_features", "unsupported_modulated_features"}));
  EXPECT_EQ(lenient->diagnostics[1].message, "modulated CIF features are not supported: _cell_wave_vector_x");
  const auto protein = parse_cif_text(kSilicon + "_pdbx_database_status.entry_id 1ABC\n", std::nullopt, true, kLimits);
  ASSERT_FALSE(protein);
  EXPECT_EQ(protein.error().feature_kind(), "macromolecular");
}

TEST(CifImport, CellReading) {
  const std::string rest = "_cell_length_b 5\n_cell_length_c 5\n_cell_angle_alpha 90\n_cell_angle_beta 90\n"
                           "_cell_angle_gamma 90\n" + kSites;
  // The dotted and the underscored tag spell the same parameter. With 5.0 against 5.1, strict mode
  // refuses; lenient mode keeps 5.0, and its warning names _cell_length_a, the tag whose value was
  // dropped.
  const std::string both = "data_x\n_cell.length_a 5.0\n_cell_length_a 5.1\n" + rest;
  const auto strict = parse_cif_text(both, std::nullopt, true, kLimits);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "duplicate cell definitions disagree: _cell.length_a and _cell_length_a");
  const auto lenient = parse_cif_text(both, std::nullopt, false, kLimits);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->structure.cell[0], 5.0);
  EXPECT_EQ(lenient->diagnostics[0].code, "conflicting_cell_definition");
  EXPECT_EQ(lenient->diagnostics[0].tag, "_cell_length_a");
  EXPECT_TRUE(parse_cif_text("data_x\n_cell.length_a 5.0\n_cell_length_a 5.00000000000001\n" + rest, std::nullopt,
                             true, kLimits));

  // Lenient mode repairs none of these cell errors, so every text is tried in both modes. An
  // unknown value (?) and an absent tag give different messages.
  const std::pair<std::string, std::string> refusals[] = {
      {"data_x\n_cell_length_a ?\n" + rest, "required CIF value for _cell_length_a is unknown"},
      {"data_x\n" + rest, "CIF cell parameter is missing: _cell.length_a"},
      {"data_x\n_cell_length_a 5(\n" + rest, "CIF value for _cell_length_a is not a number: \"5(\""},
      {"data_x\n_cell_length_a -5\n" + rest, "unit-cell lengths must be positive"},
  };
  for (const auto& [text, message] : refusals) {
    for (const bool mode : {true, false}) {
      const auto read = parse_cif_text(text, std::nullopt, mode, kLimits);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), message);
    }
  }
  EXPECT_EQ(parse_cif_text("data_x\n_cell_length_a -5\n" + rest, std::nullopt, true, kLimits).error().kind(),
            CifIoError::Kind::Cell);
}

TEST(CifImport, MetricAgainstSymmetry) {
  const std::string cubic = "data_x\n_cell_length_a 5.0000\n_cell_length_b {}\n_cell_length_c 5.0000\n"
                            "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n"
                            "_space_group_IT_number 225\n" + kSites;
  for (const bool mode : {true, false}) {
    // More than 5 in the last written digit from the nearest cubic cell.
    const auto off = parse_cif_text(fmt::format(fmt::runtime(cubic), "5.0010"), std::nullopt, mode, kLimits);
    // The mean edge is about 5.00033, and 5.0010 lies 0.00067 from it, or 6.7 units of its last
    // digit, 0.0001. Lenient mode refuses this too.
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "unit-cell metric is incompatible with the structure space group");
    // Here the excess of 1e-13 is a single unit of the last digit, well inside the tolerance.
    EXPECT_TRUE(parse_cif_text(fmt::format(fmt::runtime(cubic), "5.0000000000001"), std::nullopt, mode, kLimits));
  }
  // Hexagonal: gamma written as 120 passes; 119.90 does not.
  const std::string hexagonal = "data_x\n_cell_length_a 3.2495\n_cell_length_b 3.2495\n_cell_length_c 5.2\n"
                                "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma {}\n"
                                "_space_group_IT_number 186\n" + kSites;
  EXPECT_TRUE(parse_cif_text(fmt::format(fmt::runtime(hexagonal), "120"), std::nullopt, true, kLimits));
  // 119.90 is 0.10 from 120, ten units of its last digit, so the tolerance does not cover it.
  EXPECT_FALSE(parse_cif_text(fmt::format(fmt::runtime(hexagonal), "119.90"), std::nullopt, true, kLimits));
}

TEST(CifImport, StableIdentifiersAndNames) {
  // Characters that an identifier cannot hold turn into underscores, and underscores at either end
  // are trimmed, so the closing parenthesis of "Fe2O3(alpha)" leaves no trace. When nothing
  // remains, as for "()", the result is "structure".
  const std::pair<const char*, const char*> ids[] = {
      {"Fe2O3(alpha)", "Fe2O3_alpha"}, {"()", "structure"}, {"  a b  ", "a_b"},
      {"Å-1.x_y", "-1.x_y"},           {"__x__", "x"},       {"αβ1", "1"},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(stable_structure_id(name), id) << name;
  // Å takes two bytes in UTF-8 but leaves a single underscore.
  EXPECT_EQ(stable_structure_id("aÅb"), "a_b");

  const std::string base = "data_Fe2O3(alpha)\n" + kCubicCell + kSites;
  EXPECT_EQ(parse_cif_text(base, std::nullopt, false, kLimits)->structure.name, "Fe2O3(alpha)");
  EXPECT_EQ(parse_cif_text(base, std::nullopt, false, kLimits)->structure.structure_id, "Fe2O3_alpha");
  // The first present name tag decides, even when it holds ?.
  EXPECT_EQ(parse_cif_text(base + "_chemical_name_common ?\n_pd_phase_name hematite\n", std::nullopt, false, kLimits)
                ->structure.name,
            "Fe2O3(alpha)");
  EXPECT_EQ(parse_cif_text(base + "_chemical_formula_sum 'Fe2 O3'\n_pd_phase_name hematite\n", std::nullopt, false,
                           kLimits)
                ->structure.name,
            "Fe2 O3");
}

TEST(CifImport, DiagnosticsInStepOrder) {
  const std::string text = "data_a\n_atom_site_moment_label x\n" + kCubicCell +
                           "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\n"
                           "_atom_site_occupancy O1 0 0 0 ?\nO1 0.5 0.5 0.5 1\ndata_b\n_x 1\n";
  const auto read = parse_cif_text(text, std::nullopt, false, kLimits);
  ASSERT_TRUE(read) << read.error().message();
  // The order follows the import steps: block choice, feature check, symmetry, then sites.
  EXPECT_EQ(codes(read->diagnostics),
            (std::vector<std::string>{"multiple_blocks_first_selected", "unsupported_magnetic_features",
                                      "missing_space_group_assumed_p1", "unknown_cif_value",
                                      "duplicate_atom_label_renamed"}));
}

TEST(CifImport, ByteOrderMarkBeforeTheText) {
  const std::string marked = "\xEF\xBB\xBF" + kSilicon;
  const auto read = parse_cif_text(marked, std::nullopt, true, kLimits);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->structure.sites.size(), 1u);
  EXPECT_TRUE(read->diagnostics.empty());
  // The mark counts toward max_bytes.
  CifReadLimits limits = kLimits;
  // This limit is two bytes above the size of kSilicon, so the text would fit if the mark were
  // dropped before counting.
  limits.max_bytes = marked.size() - 1;
  EXPECT_EQ(parse_cif_text(marked, std::nullopt, true, limits).error().kind(), CifIoError::Kind::InputTooLarge);
}

TEST(CifImport, StrictDuplicateLabelNotesThatNothingWasRenamed) {
  const std::string text = kSilicon + "Si1 0.25 0.25 0.25\n";
  const auto strict = parse_cif_text(text, std::nullopt, true, kLimits);
  ASSERT_FALSE(strict);
  // Strict mode reuses the lenient warning text, which speaks of a rename, so the error also
  // carries a note saying that nothing was changed.
  EXPECT_EQ(strict.error().message(), "duplicate atom label \"Si1\" was renamed to \"Si1#2\"");
  EXPECT_EQ(strict.error().note(),
            "strict mode refuses what a lenient read repairs: nothing was renamed or read (a lenient read names the "
            "site \"Si1#2\" and warns \"duplicate_atom_label_renamed\")");
  EXPECT_FALSE(parse_cif_text(kSilicon + "data_two\n", std::nullopt, true, kLimits).error().note());
}

// Provides the directory dir_ and write(), which returns the path of the written file, so a call
// can be nested in read_cif_file.
class CifFile : public test::ScratchDirectory {};

TEST_F(CifFile, ReadsWithItsPath) {
  const auto path = write("si.cif", kSilicon);
  const auto read = read_cif_file(path, std::nullopt, true, kLimits);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->structure.source.path, path);
  const auto marked = read_cif_file(write("marked.cif", "\xEF\xBB\xBF" + kSilicon), std::nullopt, true, kLimits);
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_EQ(marked->structure.sites.size(), 1u);
  CifReadLimits limits = kLimits;
  limits.max_bytes = kSilicon.size() - 1;
  const auto over = read_cif_file(path, std::nullopt, true, limits);
  EXPECT_EQ(over.error().message(), fmt::format("CIF input exceeds max_bytes: {} > {}", kSilicon.size(), kSilicon.size() - 1));
  EXPECT_EQ(read_cif_file(path, std::nullopt, true, {1, 1, 1, 0}).error().kind(), CifIoError::Kind::InvalidLimits);
}

TEST_F(CifFile, OperatingSystemFailures) {
  const auto missing = read_cif_file(dir_ / "absent.cif", std::nullopt, true, kLimits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CifIoError::Kind::Io);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
  // On POSIX systems a directory can be opened for reading and only the read itself fails, so the
  // error must also be picked up after a successful open.
  const auto directory = read_cif_file(dir_, std::nullopt, true, kLimits);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), CifIoError::Kind::Io);
  EXPECT_EQ(directory.error().io_code(), std::errc::is_a_directory);
  // Byte 0xE9 would start a three-byte UTF-8 sequence, but a quote follows it. The failure has the
  // kind Io, not Syntax, although the bytes could be read.
  const auto latin1 = read_cif_file(write("latin1.cif", "data_x\n_name 'Ren\xe9'\n"), std::nullopt, true, kLimits);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), CifIoError::Kind::Io);
  EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace velkarinth::io
