#include <gtest/gtest.h>

#include <string>

#include "crystallography/space_group_lookup.hpp"
#include "io/cif/space_group_definition.hpp"
#include "io/cif/syntax.hpp"

namespace velkarinth::io {
namespace {

using crystallography::SpaceGroup;

struct GroupRead {
  std::expected<CifSpaceGroup, CifIoError> group;
  CifDiagnostics diagnostics;
};

GroupRead read_group(const std::string& body, bool strict) {
  const auto document = parse_document("data_t\n" + body, {1 << 20, 10, 1000, 1000});
  EXPECT_TRUE(document) << document.error().message();
  GroupRead read{std::unexpected(CifIoError::invalid("no document")), {}};
  if (document) read.group = parse_space_group(document->blocks[0], read.diagnostics, strict);
  return read;
}

SpaceGroup by_number(int number) { return crystallography::space_group_by_number(number)->space_group; }
SpaceGroup by_symbol(const char* symbol) { return crystallography::space_group_by_symbol(symbol)->space_group; }

TEST(CifSpaceGroup, ExplicitOperations) {
  const auto p1 = read_group("_symmetry_equiv_pos_as_xyz x,y,z\n", true);
  ASSERT_TRUE(p1.group) << p1.group.error().message();
  EXPECT_EQ(p1.group->space_group, by_number(1));
  EXPECT_EQ(p1.group->metadata, (std::map<std::string, std::string>{{"symmetry_source", "explicit_operations"}}));
  EXPECT_TRUE(p1.diagnostics.empty());
  const auto p_1 = read_group("loop_ _space_group_symop_operation_xyz x,y,z -x,-y,-z\n", true);
  ASSERT_TRUE(p_1.group);
  EXPECT_EQ(p_1.group->space_group, by_number(2));
}

TEST(CifSpaceGroup, ExplicitOperationRefusals) {
  using K = CifIoError::Kind;
  const std::tuple<std::string, K, std::string> cases[] = {
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,-z ?\n", K::Invalid, "missing explicit symmetry operation at row 2"},
      {"_symmetry_equiv_pos_as_xyz ?\n", K::Invalid, "missing explicit symmetry operation at row 0"},
      {"loop_ _symmetry_equiv_pos_as_xyz X,Y,Z\n", K::Invalid,
       "invalid symmetry operation \"X,Y,Z\" at row 0: invalid symmetry offset \"X\""},
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z x+x,y,z\n", K::Invalid,
       "invalid symmetry operation \"x+x,y,z\" at row 1: symmetry rotation determinant must be exactly +1 or -1"},
      {"loop_ _symmetry_equiv_pos_as_xyz x,y,z -y,x,z\n", K::Symmetry,
       "space-group operation set is not closed under composition"},
  };
  for (const auto& [body, kind, message] : cases) {
    SCOPED_TRACE(body);
    for (const bool strict : {true, false}) {
      const auto read = read_group(body, strict);
      ASSERT_FALSE(read.group);
      EXPECT_EQ(read.group.error().kind(), kind);
      EXPECT_EQ(read.group.error().message(), message);
    }
  }
}

TEST(CifSpaceGroup, InternationalNumbers) {
  for (const char* text : {"14", "' 14 '", "14.0", "+14", "1.4e1"}) {
    SCOPED_TRACE(text);
    const auto read = read_group(std::string("_space_group_IT_number ") + text + "\n", true);
    ASSERT_TRUE(read.group) << read.group.error().message();
    EXPECT_EQ(read.group->space_group, by_number(14));
    EXPECT_EQ(read.group->metadata.at("symmetry_source"), "international_number");
  }
  for (const char* text : {"14.5", "0", "231", "nan", "inf", "'P 21/c'", "-14", "0x0E"}) {
    SCOPED_TRACE(text);
    for (const bool strict : {true, false}) {
      const auto read = read_group(std::string("_symmetry_Int_Tables_number ") + text + "\n", strict);
      ASSERT_FALSE(read.group);
      EXPECT_EQ(read.group.error().kind(), CifIoError::Kind::Invalid);
      std::string shown = text[0] == '\'' ? std::string(text).substr(1, std::string(text).size() - 2) : text;
      EXPECT_EQ(read.group.error().message(), "invalid space-group number \"" + shown + "\"");
    }
  }
}

TEST(CifSpaceGroup, NoDefinitionIsP1InBothModes) {
  for (const bool strict : {true, false}) {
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
      EXPECT_FALSE(read.diagnostics[0].tag);
    }
  }
}

TEST(CifSpaceGroup, InvalidHallBesideValidHermannMauguin) {
  const std::string body = "_symmetry_space_group_name_Hall 'Q 9 9'\n_symmetry_space_group_name_H-M 'P 21/c'\n";
  const auto lenient = read_group(body, false);
  ASSERT_TRUE(lenient.group) << lenient.group.error().message();
  EXPECT_EQ(lenient.group->space_group, by_symbol("P 21/c"));
  EXPECT_EQ(lenient.group->metadata.at("symmetry_source"), "hermann_mauguin");
  EXPECT_EQ(lenient.group->metadata.at("space_group_hall"), "Q 9 9");
  EXPECT_EQ(lenient.group->metadata.at("space_group_hm"), "P 21/c");
  ASSERT_EQ(lenient.diagnostics.size(), 1u);
  EXPECT_EQ(lenient.diagnostics[0].code, "invalid_space_group_definition_ignored");
  EXPECT_EQ(lenient.diagnostics[0].message,
            "invalid space-group definition hall (_symmetry_space_group_name_hall) ignored because hermann_mauguin "
            "(_symmetry_space_group_name_h-m) supplied valid symmetry: unknown or ambiguous space-group symbol "
            "\"Q 9 9\"");
  EXPECT_EQ(lenient.diagnostics[0].tag, "_symmetry_space_group_name_hall");
  const auto strict = read_group(body, true);
  ASSERT_FALSE(strict.group);
  EXPECT_EQ(strict.group.error().kind(), CifIoError::Kind::SpaceGroupLookup);
  EXPECT_EQ(strict.group.error().message(), "unknown or ambiguous space-group symbol \"Q 9 9\"");
}

TEST(CifSpaceGroup, SettingsThatDisagree) {
  // P 1 21 1 (unique axis b) against P 1 1 21 (unique axis c): one type, two settings.
  const std::string body = "_space_group_name_Hall 'P 2yb'\n_space_group_name_H-M_alt 'P 1 1 21'\n";
  const auto lenient = read_group(body, false);
  ASSERT_TRUE(lenient.group) << lenient.group.error().message();
  EXPECT_EQ(lenient.group->metadata.at("symmetry_source"), "hall");
  EXPECT_EQ(lenient.group->space_group, *crystallography::space_group_from_hall_symbol("P 2yb"));
  ASSERT_EQ(lenient.diagnostics.size(), 1u);
  EXPECT_EQ(lenient.diagnostics[0].code, "conflicting_space_group_definition");
  EXPECT_EQ(lenient.diagnostics[0].tag, "_space_group_name_h-m_alt");
  const std::string message =
      "space-group definitions disagree: hall (_space_group_name_hall) takes precedence over hermann_mauguin "
      "(_space_group_name_h-m_alt)";
  EXPECT_EQ(lenient.diagnostics[0].message, message);
  const auto strict = read_group(body, true);
  ASSERT_FALSE(strict.group);
  EXPECT_EQ(strict.group.error().message(), message);
}

TEST(CifSpaceGroup, AgreeingDefinitionsAreSilent) {
  const auto read = read_group(
      "_space_group_IT_number 2\n_symmetry_space_group_name_Hall '-P 1'\n_symmetry_space_group_name_H-M 'P -1'\n"
      "loop_ _symmetry_equiv_pos_as_xyz x,y,z -x,-y,-z\n",
      true);
  ASSERT_TRUE(read.group) << read.group.error().message();
  EXPECT_TRUE(read.diagnostics.empty());
  EXPECT_EQ(read.group->metadata, (std::map<std::string, std::string>{{"space_group_hall", "-P 1"},
                                                                      {"space_group_hm", "P -1"},
                                                                      {"space_group_number", "2"},
                                                                      {"symmetry_source", "explicit_operations"}}));
}

TEST(CifSpaceGroup, LenientWithOnlyInvalidDefinitionsFails) {
  const auto read = read_group("_space_group_IT_number 14.5\n_symmetry_space_group_name_H-M 'Q 1'\n", false);
  ASSERT_FALSE(read.group);
  EXPECT_EQ(read.group.error().message(), "unknown or ambiguous space-group symbol \"Q 1\"");
  const auto number_only = read_group("_space_group_IT_number 14.5\n", false);
  EXPECT_EQ(number_only.group.error().message(), "invalid space-group number \"14.5\"");
}

}  // namespace
}  // namespace velkarinth::io
