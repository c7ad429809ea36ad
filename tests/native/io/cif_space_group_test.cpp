/*
 * Checks which space group, metadata and diagnostics parse_space_group gives for the symmetry tags
 * of a CIF block. Each test writes a short body, which read_group puts into a data block, parses
 * and passes on with a cell and the strict flag; the expected groups come from the crystallography
 * lookups. Several definitions in one block are ranked: explicit operations, Hall symbol,
 * Hermann-Mauguin symbol, international number. A lenient read takes the first valid one and warns
 * of an invalid or disagreeing one beside it, where a strict read fails.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "crystallography/space_group_lookup.hpp"
#include "io/cif/space_group_definition.hpp"
#include "io/cif/syntax.hpp"

namespace velkarinth::io {
namespace {

using crystallography::SpaceGroup;

// The diagnostics are kept beside the group and not inside it, so that a test can look at them
// whether the read succeeds or fails.
struct GroupRead {
  std::expected<CifSpaceGroup, CifIoError> group;
  CifDiagnostics diagnostics;
};

// A cell that fixes no setting: only an R symbol's axes depend on the cell.
constexpr CifCell kGeneralCell{{5.1, 6.2, 7.3, 80.0, 85.0, 95.0}, {}, {1e-1, 1e-1, 1e-1, 1.0, 1.0, 1.0}};

// The body needs a data_ heading to form a block, so callers pass only the tags and end each line
// themselves.
GroupRead read_group(const std::string& body, bool strict, const CifCell& cell = kGeneralCell) {
  const auto document = parse_document("data_t\n" + body, {1 << 20, 10, 1000, 1000});
  EXPECT_TRUE(document) << document.error().message();
  // The result starts as an error because a failed EXPECT does not leave the function. If the
  // document does not parse, the caller gets this error and blocks[0] is not touched.
  GroupRead read{std::unexpected(CifIoError::invalid("no document")), {}};
  if (document) read.group = parse_space_group(document->blocks[0], cell, read.diagnostics, strict);
  return read;
}

// Both helpers dereference the lookup without a check, so they take only numbers and symbols that
// the lookup knows.
SpaceGroup by_number(int number) { return crystallography::space_group_by_number(number)->space_group; }
SpaceGroup by_symbol(const char* symbol) { return crystallography::space_group_by_symbol(symbol)->space_group; }

TEST(CifSpaceGroup, ExplicitOperations) {
  // A tag outside a loop counts as a list of one operation, and the identity alone is P 1. The
  // whole metadata map is compared, so an extra key would fail the test.
  const auto p1 = read_group("_symmetry_equiv_pos_as_xyz x,y,z\n", true);
  ASSERT_TRUE(p1.group) << p1.group.error().message();
  EXPECT_EQ(p1.group->space_group, by_number(1));
  EXPECT_EQ(p1.group->metadata, (std::map<std::string, std::string>{{"symmetry_source", "explicit_operations"}}));
  EXPECT_TRUE(p1.diagnostics.empty());
  // Values in a loop are separated by white space, so two triplets without inner spaces can share
  // a line unquoted.
  const auto p_1 = read_group("loop_ _space_group_symop_operation_xyz x,y,z -x,-y,-z\n", true);
  ASSERT_TRUE(p_1.group);
  EXPECT_EQ(p_1.group->space_group, by_number(2));
  // Upper case and decimal offsets, as published files write them.
  const auto upper = read_group("loop_ _space_group_symop_operation_xyz\n'+X,+Y,+Z'\n", true);
  ASSERT_TRUE(upper.group) << upper.group.error().message();
  EXPECT_EQ(upper.group->space_group, by_number(1));
  // A sum may begin with its offset, and 0.5 is read as the fraction 1/2. The four operations are
  // the identity, a twofold axis along c, the inversion and an a glide normal to c, which together
  // form P 1 1 2/a.
  const auto decimal = read_group("loop_ _symmetry_equiv_pos_as_xyz\nx,y,z 0.5-x,-y,z -X,-Y,-Z 0.5+x,y,-z\n", true);
  ASSERT_TRUE(decimal.group) << decimal.group.error().message();
  EXPECT_EQ(decimal.group->space_group, by_symbol("P 1 1 2/a"));
}

TEST(CifSpaceGroup, ExplicitOperationRefusals) {
  using K = CifIoError::Kind;
  // Rows count from zero, so the third value of a loop is row 2 and a tag outside a loop has row
  // 0. Errors in one operation are Invalid: x+x,y,z has determinant 2. In the last case each
  // operation is fine by itself, but applying -y,x,z twice gives -x,-y,z, which the list lacks, so
  // the set as a whole fails with kind Symmetry.
  const std::tuple<std::string, K, std::string> cases[] = {
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,-z ?\n", K::Invalid, "missing explicit symmetry operation at row 2"},
      {"_symmetry_equiv_pos_as_xyz ?\n", K::Invalid, "missing explicit symmetry operation at row 0"},
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z+0.3\n", K::Invalid,
       "invalid symmetry operation \"x,y,z+0.3\" at row 0: invalid symmetry offset \"0.3\""},
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z x+x,y,z\n", K::Invalid,
       "invalid symmetry operation \"x+x,y,z\" at row 1: symmetry rotation determinant must be exactly +1 or -1"},
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z -y,x,z\n", K::Symmetry,
       "space-group operation set is not closed under composition"},
  };
  for (const auto& [body, kind, message] : cases) {
    SCOPED_TRACE(body);
    // There is no other definition to fall back on, so the lenient read fails as well.
    for (const bool strict : {true, false}) {
      const auto read = read_group(body, strict);
      ASSERT_FALSE(read.group);
      EXPECT_EQ(read.group.error().kind(), kind);
      EXPECT_EQ(read.group.error().message(), message);
    }
  }
}

TEST(CifSpaceGroup, InternationalNumbers) {
  // The text is trimmed and read as a number whose value has to be whole, so 1.4e1 is as good as
  // 14.
  for (const char* text : {"14", "' 14 '", "14.0", "+14", "1.4e1"}) {
    SCOPED_TRACE(text);
    const auto read = read_group(std::string("_space_group_IT_number ") + text + "\n", true);
    ASSERT_TRUE(read.group) << read.group.error().message();
    EXPECT_EQ(read.group->space_group, by_number(14));
    EXPECT_EQ(read.group->metadata.at("symmetry_source"), "international_number");
  }
  // 14.5 is not whole, and 0 and 231 lie just outside the range of 1 to 230. 0x0E would be 14 in
  // hexadecimal, which is not accepted. These cases use the other number tag, so both tag names
  // are covered.
  for (const char* text : {"14.5", "0", "231", "nan", "inf", "'P 21/c'", "-14", "0x0E"}) {
    SCOPED_TRACE(text);
    for (const bool strict : {true, false}) {
      const auto read = read_group(std::string("_symmetry_Int_Tables_number ") + text + "\n", strict);
      ASSERT_FALSE(read.group);
      EXPECT_EQ(read.group.error().kind(), CifIoError::Kind::Invalid);
      // The message shows the value without its CIF quotes, so a quoted case loses its first and
      // last character before the comparison.
      std::string shown = text[0] == '\'' ? std::string(text).substr(1, std::string(text).size() - 2) : text;
      EXPECT_EQ(read.group.error().message(), "invalid space-group number \"" + shown + "\"");
    }
  }
}

TEST(CifSpaceGroup, NoDefinitionIsP1InBothModes) {
  for (const bool strict : {true, false}) {
    // The third body does contain a valid symbol. The unknown value under the first
    // Hermann-Mauguin tag still settles that definition as not given, and the second tag is not
    // consulted.
    for (const std::string body : {"_cell_length_a 5\n", "_symmetry_space_group_name_H-M ?\n",
                                   "_space_group_name_H-M_alt ?\n_symmetry_space_group_name_H-M 'P 21/c'\n"}) {
      SCOPED_TRACE(body);
      const auto read = read_group(body, strict);
      ASSERT_TRUE(read.group);
      EXPECT_EQ(read.group->space_group, by_number(1));
      EXPECT_EQ(read.group->metadata, (std::map<std::string, std::string>{{"symmetry_source", "assumed_p1"}}));
      ASSERT_EQ(read.diagnostics.size(), 1u);
      EXPECT_EQ(read.diagnostics[0].code, "missing_space_group_assumed_p1");
      EXPECT_EQ(read.diagnostics[0].message, "no symmetry identifier was supplied; assumed P1");
      // The warning is about the block as a whole, so it names no tag.
      EXPECT_FALSE(read.diagnostics[0].tag);
    }
  }
}

TEST(CifSpaceGroup, InvalidHallBesideValidHermannMauguin) {
  // The Hall symbol ranks first but names no group, so the lenient read goes on to the
  // Hermann-Mauguin symbol.
  const std::string body = "_symmetry_space_group_name_Hall 'Q 9 9'\n_symmetry_space_group_name_H-M 'P 21/c'\n";
  const auto lenient = read_group(body, false);
  ASSERT_TRUE(lenient.group) << lenient.group.error().message();
  EXPECT_EQ(lenient.group->space_group, by_symbol("P 21/c"));
  EXPECT_EQ(lenient.group->metadata.at("symmetry_source"), "hermann_mauguin");
  // Metadata keeps the symbols as written, even the one that was passed over; only symmetry_source
  // tells which definition gave the group.
  EXPECT_EQ(lenient.group->metadata.at("space_group_hall"), "Q 9 9");
  EXPECT_EQ(lenient.group->metadata.at("space_group_hm"), "P 21/c");
  ASSERT_EQ(lenient.diagnostics.size(), 1u);
  EXPECT_EQ(lenient.diagnostics[0].code, "invalid_space_group_definition_ignored");
  EXPECT_EQ(lenient.diagnostics[0].message,
            "invalid space-group definition hall (_symmetry_space_group_name_hall) ignored because hermann_mauguin "
            "(_symmetry_space_group_name_h-m) supplied valid symmetry: unknown or ambiguous space-group symbol "
            "\"Q 9 9\"");
  // Diagnostics give tag names in lower case, whatever the case in the file.
  EXPECT_EQ(lenient.diagnostics[0].tag, "_symmetry_space_group_name_hall");
  const auto strict = read_group(body, true);
  ASSERT_FALSE(strict.group);
  // The strict read reports the lookup failure itself, without the text about an ignored
  // definition.
  EXPECT_EQ(strict.group.error().kind(), CifIoError::Kind::SpaceGroupLookup);
  EXPECT_EQ(strict.group.error().message(), "unknown or ambiguous space-group symbol \"Q 9 9\"");
}

// The Hermann-Mauguin tags hold Hermann-Mauguin symbols: a Hall symbol there
// names nothing, and "P 42" is P 4_2, not the Hall symbol "P 4 2".
TEST(CifSpaceGroup, HermannMauguinTagsHoldNoHallSymbols) {
  // -P 2ybc is a valid Hall symbol, so this case would succeed if the Hermann-Mauguin tag also
  // tried Hall symbols.
  for (const bool strict : {true, false}) {
    const auto hall = read_group("_symmetry_space_group_name_H-M '-P 2ybc'\n", strict);
    ASSERT_FALSE(hall.group);
    EXPECT_EQ(hall.group.error().kind(), CifIoError::Kind::SpaceGroupLookup);
    EXPECT_EQ(hall.group.error().message(), "unknown or ambiguous space-group symbol \"-P 2ybc\"");
    for (const char* symbol : {"P 42", "P42"}) {
      const auto read = read_group(fmt::format("_space_group_name_H-M_alt '{}'\n", symbol), strict);
      ASSERT_TRUE(read.group) << read.group.error().message();
      // P 4c is the Hall symbol of P 4_2. Reading the text as the Hall symbol P 4 2 would give
      // another group, so comparing operations tells the two readings apart.
      EXPECT_EQ(read.group->space_group, *crystallography::space_group_from_hall_symbol("P 4c"));
    }
  }
}

// The symbols before 2002 of the groups with an e glide name no setting, in
// either Hermann-Mauguin tag: alone they fail in both modes; beside another
// definition a lenient read takes that one with a warning, a strict one
// refuses the symbol.
TEST(CifSpaceGroup, SymbolsWrittenBeforeTheEGlideAreUnknown) {
  // The last case lists sixteen operations: eight, then the same eight shifted by (1/2, 1/2, 0).
  // Without the shifted copies the set would be a primitive group and not equal the C-centred one.
  const struct {
    const char* symbol;
    const char* other;   // a definition of the setting the symbol once named
    const char* source;  // its name in the warning
    const char* hall;    // the group it gives
  } cases[] = {
      {"C m c a", "_space_group_IT_number 64\n", "international_number (_space_group_it_number)", "-C 2ac 2"},
      {"C c c a", "_symmetry_space_group_name_Hall 'C 2 2 -1ac'\n", "hall (_symmetry_space_group_name_hall)",
       "C 2 2 -1ac"},
      {"A b m 2", "_symmetry_space_group_name_Hall 'A 2 -2b'\n", "hall (_symmetry_space_group_name_hall)", "A 2 -2b"},
      {"C c c a :2", "_symmetry_space_group_name_Hall '-C 2a 2ac'\n", "hall (_symmetry_space_group_name_hall)",
       "-C 2a 2ac"},
      {"C 2/m 2/c 21/a",
       "loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,-z -x+1/2,-y,z+1/2 x+1/2,y,-z+1/2 x,-y,-z -x,y,z "
       "-x+1/2,y,-z+1/2 x+1/2,-y,z+1/2 x+1/2,y+1/2,z -x+1/2,-y+1/2,-z -x,-y+1/2,z+1/2 x,y+1/2,-z+1/2 "
       "x+1/2,-y+1/2,-z -x+1/2,y+1/2,z -x,y+1/2,-z+1/2 x,-y+1/2,z+1/2\n",
       "explicit_operations (_symmetry_equiv_pos_as_xyz)", "-C 2ac 2"},
  };
  // The second member is the lower-case form in which the warning quotes the tag.
  const std::pair<const char*, const char*> tags[] = {
      {"_symmetry_space_group_name_H-M", "_symmetry_space_group_name_h-m"},
      {"_space_group_name_H-M_alt", "_space_group_name_h-m_alt"},
  };
  for (const auto& c : cases) {
    const std::string unknown = fmt::format("unknown or ambiguous space-group symbol \"{}\"", c.symbol);
    for (const auto& [tag, folded_tag] : tags) {
      SCOPED_TRACE(fmt::format("{} {}", tag, c.symbol));
      const std::string symbol = fmt::format("{} '{}'\n", tag, c.symbol);
      // Refused: alone in either mode, and beside the other definition when strict.
      const std::pair<std::string, bool> refusals[] = {{symbol, true}, {symbol, false}, {symbol + c.other, true}};
      // The symbol counts even where it would not decide. In the case with explicit operations
      // these rank higher, yet the strict read still refuses the block because of the symbol.
      for (const auto& [body, strict] : refusals) {
        const auto refused = read_group(body, strict);
        ASSERT_FALSE(refused.group);
        EXPECT_EQ(refused.group.error().kind(), CifIoError::Kind::SpaceGroupLookup);
        EXPECT_EQ(refused.group.error().message(), unknown);
      }
      // The same text that failed in strict mode now succeeds, and the lookup error is carried
      // over into the end of the warning.
      const auto lenient = read_group(symbol + c.other, false);
      ASSERT_TRUE(lenient.group) << lenient.group.error().message();
      EXPECT_EQ(lenient.group->space_group, *crystallography::space_group_from_hall_symbol(c.hall));
      ASSERT_EQ(lenient.diagnostics.size(), 1u);
      EXPECT_EQ(lenient.diagnostics[0].code, "invalid_space_group_definition_ignored");
      EXPECT_EQ(lenient.diagnostics[0].message,
                fmt::format("invalid space-group definition hermann_mauguin ({}) ignored because {} supplied valid "
                            "symmetry: {}",
                            folded_tag, c.source, unknown));
    }
  }
}

TEST(CifSpaceGroup, SettingsThatDisagree) {
  // P 1 21 1 (unique axis b) against P 1 1 21 (unique axis c): one type, two settings.
  const std::string body = "_space_group_name_Hall 'P 2yb'\n_space_group_name_H-M_alt 'P 1 1 21'\n";
  const auto lenient = read_group(body, false);
  ASSERT_TRUE(lenient.group) << lenient.group.error().message();
  EXPECT_EQ(lenient.group->metadata.at("symmetry_source"), "hall");
  // The group has to be in the setting of the Hall symbol. Checking the number alone would not
  // show this, since both settings belong to no. 4.
  EXPECT_EQ(lenient.group->space_group, *crystallography::space_group_from_hall_symbol("P 2yb"));
  ASSERT_EQ(lenient.diagnostics.size(), 1u);
  EXPECT_EQ(lenient.diagnostics[0].code, "conflicting_space_group_definition");
  EXPECT_EQ(lenient.diagnostics[0].tag, "_space_group_name_h-m_alt");
  const std::string message =
      "space-group definitions disagree: hall (_space_group_name_hall) takes precedence over hermann_mauguin "
      "(_space_group_name_h-m_alt)";
  EXPECT_EQ(lenient.diagnostics[0].message, message);
  // The strict read fails with the very text that the lenient read gives as its warning.
  const auto strict = read_group(body, true);
  ASSERT_FALSE(strict.group);
  EXPECT_EQ(strict.group.error().message(), message);
}

TEST(CifSpaceGroup, AgreeingDefinitionsAreSilent) {
  // Rank does not depend on the order in the file: the number stands first and the operations
  // last, and still the operations are the source.
  const auto read = read_group(
      "_space_group_IT_number 2\n_symmetry_space_group_name_Hall '-P 1'\n_symmetry_space_group_name_H-M 'P -1'\n"
      "loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,-z\n",
      true);
  ASSERT_TRUE(read.group) << read.group.error().message();
  EXPECT_TRUE(read.diagnostics.empty());
  // Definitions that merely confirm the chosen one are recorded too, each under its own key.
  EXPECT_EQ(read.group->metadata, (std::map<std::string, std::string>{{"space_group_hall", "-P 1"},
                                                                      {"space_group_hm", "P -1"},
                                                                      {"space_group_number", "2"},
                                                                      {"symmetry_source", "explicit_operations"}}));
}

// A number names a type: it agrees with a symbol, Hall symbol or operation
// set in any listed setting of it. Symbols and operations agree when they
// give the same operations. Each case reads in strict mode without a remark.
TEST(CifSpaceGroup, DefinitionsOfOneSettingAgree) {
  // These operations are P 21/a, which is not the setting that a lookup of no. 14 gives. They
  // agree with the number only because a number stands for every listed setting of its type.
  const std::string p21a_operations =
      "loop_ _symmetry_equiv_pos_as_xyz x,y,z -x+1/2,y+1/2,-z -x,-y,-z x+1/2,-y+1/2,z\n";
  // The second member is the Hall symbol of the setting that has to come out. Where a symbol fits
  // two settings, the definition beside it selects one: P 21/a goes with -P 2yab, with unique axis
  // b, and equally with -P 2ac, with unique axis c.
  const std::pair<std::string, const char*> cases[] = {
      {"_symmetry_space_group_name_H-M 'F d -3 m :1'\n_space_group_IT_number 227\n", "F 4d 2 3 -1d"},
      {"_symmetry_space_group_name_H-M 'R -3 m :R'\n_symmetry_Int_Tables_number 166\n", "-P 3* 2"},
      {"_symmetry_space_group_name_Hall '-P 3* 2'\n_symmetry_Int_Tables_number 166\n", "-P 3* 2"},
      {"_symmetry_space_group_name_Hall '-B 2ab 2'\n_space_group_IT_number 64\n", "-B 2ab 2"},
      {"_symmetry_space_group_name_H-M 'B m e b'\n_space_group_IT_number 64\n", "-B 2ab 2"},
      {"_symmetry_space_group_name_H-M 'P b n m'\n_space_group_IT_number 62\n", "-P 2c 2ab"},
      {"_symmetry_space_group_name_H-M 'F m 3 m'\n_space_group_IT_number 225\n", "-F 4 2 3"},
      {p21a_operations + "_space_group_IT_number 14\n", "-P 2yab"},
      {p21a_operations + "_symmetry_space_group_name_H-M 'P 21/a'\n_space_group_IT_number 14\n", "-P 2yab"},
      {p21a_operations + "_symmetry_space_group_name_Hall '-P 2yab'\n_space_group_IT_number 14\n", "-P 2yab"},
      // A symbol that two settings carry beside the other one's definition:
      // origin choice 1, rhombohedral axes, the other setting of C c c e.
      {"_symmetry_space_group_name_Hall 'F 4d 2 3 -1d'\n_symmetry_space_group_name_H-M 'F d -3 m'\n", "F 4d 2 3 -1d"},
      {"_symmetry_space_group_name_Hall 'F 4d 2 3 -1d'\n_symmetry_space_group_name_H-M 'F d 3 m'\n", "F 4d 2 3 -1d"},
      {"_symmetry_space_group_name_Hall 'P 4ab -1ab'\n_symmetry_space_group_name_H-M 'P 4/n'\n", "P 4ab -1ab"},
      {"_symmetry_space_group_name_Hall '-P 3* -2n'\n_symmetry_space_group_name_H-M 'R -3 c'\n", "-P 3* -2n"},
      {"_symmetry_space_group_name_Hall '-C 2a 2c'\n_symmetry_space_group_name_H-M 'C c c e'\n", "-C 2a 2c"},
      // "P 2" is read as P 1 2 1, and the short symbol of P 1 1 2 too.
      {"_symmetry_space_group_name_Hall 'P 2'\n_symmetry_space_group_name_H-M 'P 2'\n", "P 2"},
      {"_symmetry_space_group_name_Hall '-P 2ac'\n_symmetry_space_group_name_H-M 'P 21/a'\n", "-P 2ac"},
      // P 4_2 (no. 77) in its symbol and its operations.
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,z -y,x,z+1/2 y,-x,z+1/2\n"
       "_symmetry_space_group_name_H-M 'P 42'\n_space_group_IT_number 77\n",
       "P 4c"},
  };
  for (const auto& [body, hall] : cases) {
    SCOPED_TRACE(body);
    // Strict mode is the sharper check here, because a disagreement would fail the read and not
    // merely add a warning.
    const auto read = read_group(body, true);
    ASSERT_TRUE(read.group) << read.group.error().message();
    EXPECT_TRUE(read.diagnostics.empty());
    EXPECT_EQ(read.group->space_group, *crystallography::space_group_from_hall_symbol(hall));
  }
}

TEST(CifSpaceGroup, DefinitionsThatDisagree) {
  // This is the P 21/a set that agrees with no. 14 in the test above. Here it stands beside P
  // 21/c, which has the same number but a glide in another direction, and so disagrees.
  const std::string p21a_operations =
      "loop_ _symmetry_equiv_pos_as_xyz x,y,z -x+1/2,y+1/2,-z -x,-y,-z x+1/2,-y+1/2,z\n";
  // Each case holds the body, the definition that wins and the one it overrides. A symbol with two
  // settings still disagrees when neither setting matches, and a suffix such as :2 or :H leaves
  // only one setting to compare.
  const std::tuple<std::string, const char*, const char*> cases[] = {
      // Another number: P m operations beside the C m of no. 8.
      {"_space_group_IT_number 8\nloop_ _symmetry_equiv_pos_as_xyz x,y,z x,-y,z\n", "explicit_operations",
       "international_number"},
      {"_symmetry_space_group_name_H-M 'P b n m'\n_space_group_IT_number 63\n", "hermann_mauguin",
       "international_number"},
      // One number, another setting.
      {p21a_operations + "_symmetry_space_group_name_H-M 'P 21/c'\n", "explicit_operations", "hermann_mauguin"},
      {"_symmetry_space_group_name_Hall '-P 2c 2ab'\n_symmetry_space_group_name_H-M 'P n m a'\n", "hall",
       "hermann_mauguin"},
      // A symbol of two origin choices beside another group's Hall symbol (F d -3 c).
      {"_symmetry_space_group_name_Hall 'F 4d 2 3 -1ad'\n_symmetry_space_group_name_H-M 'F d -3 m'\n", "hall",
       "hermann_mauguin"},
      // A symbol that names its setting by its own axes or origin.
      {"_symmetry_space_group_name_Hall 'F 4d 2 3 -1d'\n_symmetry_space_group_name_H-M 'F d -3 m :2'\n", "hall",
       "hermann_mauguin"},
      {"_symmetry_space_group_name_Hall '-P 3* -2n'\n_symmetry_space_group_name_H-M 'R -3 c :H'\n", "hall",
       "hermann_mauguin"},
      // A monoclinic cell choice with another glide.
      {"_symmetry_space_group_name_Hall '-P 2yn'\n_symmetry_space_group_name_H-M 'P 21/a'\n", "hall",
       "hermann_mauguin"},
  };
  for (const auto& [body, chosen, other] : cases) {
    SCOPED_TRACE(body);
    const auto lenient = read_group(body, false);
    ASSERT_TRUE(lenient.group) << lenient.group.error().message();
    ASSERT_EQ(lenient.diagnostics.size(), 1u);
    EXPECT_EQ(lenient.diagnostics[0].code, "conflicting_space_group_definition");
    // The opening parenthesis ends the compared text, so the definition name has to match in full
    // while the tag after it may vary from case to case.
    EXPECT_TRUE(lenient.diagnostics[0].message.starts_with(fmt::format("space-group definitions disagree: {} (", chosen)))
        << lenient.diagnostics[0].message;
    EXPECT_NE(lenient.diagnostics[0].message.find(fmt::format("takes precedence over {} (", other)), std::string::npos);
    // Only the failure is checked here; the wording of the strict error is covered by
    // SettingsThatDisagree.
    EXPECT_FALSE(read_group(body, true).group);
  }
}

TEST(CifSpaceGroup, LenientWithOnlyInvalidDefinitionsFails) {
  // When nothing valid is left, the error of the highest-ranked definition is returned. Here that
  // is the symbol, although the number stands first in the file.
  const auto read = read_group("_space_group_IT_number 14.5\n_symmetry_space_group_name_H-M 'Q 1'\n", false);
  ASSERT_FALSE(read.group);
  EXPECT_EQ(read.group.error().message(), "unknown or ambiguous space-group symbol \"Q 1\"");
  const auto number_only = read_group("_space_group_IT_number 14.5\n", false);
  EXPECT_EQ(number_only.group.error().message(), "invalid space-group number \"14.5\"");
}

// An R symbol without axes is read with hexagonal axes, or with
// rhombohedral ones when the cell has them; axes the symbol names stay.
TEST(CifSpaceGroup, RhombohedralCellsChooseRhombohedralAxes) {
  // The angles differ by up to 0.02 and still count as equal, since they are given to 0.01. The
  // edges are equal as well, so this cell has rhombohedral axes.
  const CifCell rhombohedral{{5.1, 5.1, 5.1, 59.99, 60.01, 60.0}, {}, {0.1, 0.1, 0.1, 0.01, 0.01, 0.01}};
  const CifCell hexagonal{{5.1, 5.1, 13.7, 90.0, 90.0, 120.0}, {}, {0.1, 0.1, 0.1, 1.0, 1.0, 1.0}};
  // Edges and angles are all equal here too, but right angles do not count as a rhombohedral cell,
  // so an R symbol keeps its hexagonal axes.
  const CifCell cubic{{5.1, 5.1, 5.1, 90.0, 90.0, 90.0}, {}, {0.1, 0.1, 0.1, 1.0, 1.0, 1.0}};
  // R 3 c takes P 3* -2n or R 3 -2"c depending on the cell. With :H, H or :R the symbol decides,
  // even against the cell, and P 3 shows that a symbol without the R lattice is not affected by a
  // rhombohedral cell.
  const struct {
    const char* symbol;
    // This is a reference, so the cells have to be declared before the table and outlive it.
    const CifCell& cell;
    const char* hall;
  } cases[] = {
      {"R 3 c", rhombohedral, "P 3* -2n"},   {"R -3 m", rhombohedral, "-P 3* 2"},
      {"R3", rhombohedral, "P 3*"},          {"R 3 c", hexagonal, "R 3 -2\"c"},
      {"R 3 c", cubic, "R 3 -2\"c"},         {"R 3 c :H", rhombohedral, "R 3 -2\"c"},
      {"R 3 c H", rhombohedral, "R 3 -2\"c"}, {"R 3 c :R", hexagonal, "P 3* -2n"},
      {"P 3", rhombohedral, "P 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto read = read_group(fmt::format("_symmetry_space_group_name_H-M '{}'\n", c.symbol), true, c.cell);
    ASSERT_TRUE(read.group) << read.group.error().message();
    // Choosing axes from the cell is a normal reading and not a repair, so it leaves no warning
    // and passes in strict mode.
    EXPECT_TRUE(read.diagnostics.empty());
    EXPECT_EQ(read.group->space_group, *crystallography::space_group_from_hall_symbol(c.hall));
  }
}

}  // namespace
}  // namespace velkarinth::io
