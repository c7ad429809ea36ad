// The JSON forms of the TOF Pawley document's records and of the stored
// analysis records: keys, presence, the positional form, value kinds and
// fixed lengths, the writer's layout and its refusal of non-finite numbers.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pawley_test_support.hpp"
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"
#include "persistence/tof_pawley/tof_pawley_records.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

using namespace pawley::test;

// Reads JSON text into single TOF Pawley records and compares the values or the exact error
// message, then writes records back and compares the text. The constants here are valid texts of
// the records, and most error cases make one edit to such a text, so that a single rule is broken
// at a time. These checks concern form alone: keys, null, lengths and kinds of value. Whether the
// numbers make physical sense is not judged at this level.
constexpr std::string_view kInstrument = "[0.0,1000.0,0.0,0.0,1.0,0.5,0.0,0.0,4.0,0.0,0.0,0.0,0.0,0.0,0.0]";
const std::string kPhase = R"({"id":"p","reflection_ids":["a","b"],"hkl":[[1,0,0],[1,1,0]],)"
                           R"("d_spacing_angstrom":[2.0,1.4],"intensities":[1.0,2.0]})";
const std::string kBackground = R"({"id":"bg","coefficients":[1.0,0.5],"domain_us":[1000.0,2000.0]})";
const std::string kCell = R"({"id":"c","cell":[4.0,4.0,4.0,90.0,90.0,90.0],"reference_cell":[4.0,4.0,4.0,90.0,90.0,90.0],)"
                          R"("operations":[{"rotation":[[1,0,0],[0,1,0],[0,0,1]],"translation":[[0,1],[0,1],[0,1]]}],)"
                          R"("lower":[3.9],"upper":[4.1]})";
// Leaves out the four optional keys observed_y, uncertainty, mask and background. The strings are
// joined at start-up in the order of their definitions, so kPhase has to stand above this one.
const std::string kBank = R"({"id":"b1","tof_us":[1000.0,1002.0],"background_y":[0.0,0.0],"instrument":)" +
                          std::string(kInstrument) + R"(,"phases":[)" + kPhase + R"(],"normalization":"vanadium"})";
// Differs from the writer's form in three ways: parameters is absent, constraints stands before
// tail_log, and tail_log is the integer 3.
const std::string kEmptyInput =
    R"({"banks":[],"shared_lattice":[],"constraints":[],"signed_intensities":false,"tail_log":3})";

TEST(TofPawleyRecords, InputPresenceAndParameterTable) {
  const WireInput absent = value_of_text<WireInput>(kEmptyInput);
  EXPECT_TRUE(absent.banks.empty() && absent.shared_lattice.empty() && absent.constraints.empty());
  EXPECT_FALSE(absent.parameters);
  EXPECT_EQ(absent.tail_log, 3.0);
  // The text has a single closing brace, so the replacement adds a key at its end. An explicit
  // null equals an absent table.
  EXPECT_EQ(value_of_text<WireInput>(replaced(kEmptyInput, "}", R"(,"parameters":null})")), absent);
  // An empty array is not the same as null: the table is present and has no entries.
  const WireInput empty_table = value_of_text<WireInput>(replaced(kEmptyInput, "}", R"(,"parameters":[]})"));
  ASSERT_TRUE(empty_table.parameters);
  EXPECT_TRUE(empty_table.parameters->empty());
  // The writer uses its own key order and not the one read: constraints moves to the end, the
  // absent table becomes null and 3 becomes 3.0.
  EXPECT_EQ(written(absent),
            R"({"banks":[],"shared_lattice":[],"signed_intensities":false,"tail_log":3.0,"parameters":null,)"
            R"("constraints":[]})");
  // Missing keys are reported in the record's order, so `{}` names banks and adding banks moves
  // the message on to shared_lattice. In the array form the null table still takes up a place,
  // which makes five values too few and six right. A null for tail_log is refused, since that
  // field is not optional.
  expect_cases<WireInput>({
      {"{}", "missing field `banks`"},
      {R"({"banks":[]})", "missing field `shared_lattice`"},
      {R"([[],[],false,3.0,null])", "invalid length 5, expected struct WireInput with 6 elements"},
      {R"([[],[],false,3.0,null,[]])", "ok"},
      {"5", "invalid type: integer `5`, expected struct WireInput"},
      {replaced(kEmptyInput, R"("tail_log":3)", R"("tail_log":null)"), "invalid type: null, expected f64"},
  });
}

TEST(TofPawleyRecords, BankKeysAndArrays) {
  const WireBank bank = value_of_text<WireBank>(kBank);
  EXPECT_FALSE(bank.observed_y || bank.uncertainty || bank.mask || bank.background);
  EXPECT_EQ(bank.instrument[1], 1000.0);
  const std::string again = written(bank);
  // Absent fields are written as null in their fixed places, not left out.
  EXPECT_NE(again.find(R"("observed_y":null,"uncertainty":null,"mask":null,"background_y")"), std::string::npos);
  EXPECT_NE(again.find(R"("background":null,"normalization")"), std::string::npos);
  EXPECT_EQ(value_of_text<WireBank>(again), bank);

  // The ten values follow the writer's key order. Here observed_y is given and uncertainty is
  // null, so each optional field is read on its own.
  const std::string positional = R"(["b1",[1000.0],[5.0],null,[true],[0.0],)" + std::string(kInstrument) +
                                 R"(,[],null,"n"])";
  const WireBank from_array = value_of_text<WireBank>(positional);
  // The document spells a mask entry as true or false, while the record holds it as a number, 1
  // for true.
  EXPECT_EQ(from_array.mask, (model::PatternMask{1}));
  EXPECT_EQ(value_of_text<WireBank>(written(from_array)), from_array);
  // A fixed array that is too short and one that is too long fail differently. With 14 instrument
  // values the length is reported; with 16 the reader has its 15 and meets more text where the
  // array should close, hence "trailing characters". Integers are accepted for floating-point
  // values. Keys are case-sensitive, so `Id` is unknown, and mask entries must be booleans, so 1
  // is refused.
  expect_cases<WireBank>({
      {replaced(positional, R"(,"n"])", "]"), "invalid length 9, expected struct WireBank with 10 elements"},
      {replaced(kBank, R"("background_y":[0.0,0.0],)", ""), "missing field `background_y`"},
      {replaced(kBank, R"(,"normalization":"vanadium")", ""), "missing field `normalization`"},
      {replaced(kBank, "[0.0,1000.0,", "[1000.0,"), "invalid length 14, expected an array of length 15"},
      {replaced(kBank, "[0.0,1000.0,", "[0.0,0.0,1000.0,"), "trailing characters"},
      {replaced(kBank, "[0.0,1000.0,0.0,0.0,1.0,0.5,0.0,0.0,4.0", "[0,1000,0,0,1,0,0,0,4"), "ok"},
      {replaced(kBank, R"("id":"b1")", R"("id":"b1","id":"b1")"), "duplicate field `id`"},
      {replaced(kBank, R"("id":"b1")", R"("id":"b1","Id":"b1")"),
       "unknown field `Id`, expected one of `id`, `tof_us`, `observed_y`, `uncertainty`, `mask`, `background_y`, "
       "`instrument`, `phases`, `background`, `normalization`"},
      {replaced(kBank, R"("tof_us":[1000.0,1002.0])", R"("tof_us":[1000.0,1002.0],"mask":[1,0])"),
       "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected struct WireBank"},
  });
}

TEST(TofPawleyRecords, PhaseBackgroundAndCellValues) {
  // Indices are 32-bit signed integers: 2147483648 is one above the largest and is refused, while
  // -2147483648 is the smallest and passes. A fraction is reported as a wrong type, an integer out
  // of range as a wrong value. With `intensity` in place of `intensities` the unknown key is
  // reported, not the missing one.
  expect_cases<WirePhase>({
      {kPhase, "ok"},
      {replaced(kPhase, "[1,1,0]", "[1,1.5,0]"), "invalid type: floating point `1.5`, expected i32"},
      {replaced(kPhase, "[1,1,0]", "[1,2147483648,0]"), "invalid value: integer `2147483648`, expected i32"},
      {replaced(kPhase, "[1,1,0]", "[1,-2147483648,0]"), "ok"},
      {replaced(kPhase, "[1,1,0]", "[1,1]"), "invalid length 2, expected an array of length 3"},
      {replaced(kPhase, R"("intensities")", R"("intensity")"),
       "unknown field `intensity`, expected one of `id`, `reflection_ids`, `hkl`, `d_spacing_angstrom`, "
       "`intensities`"},
      {R"(["p",[],[],[]])", "invalid length 4, expected struct WirePhase with 5 elements"},
      {"true", "invalid type: boolean `true`, expected struct WirePhase"},
  });
  // The domain has exactly two values: one gives a length error, three give "trailing characters".
  // The coefficients have no fixed length, so an empty list can be read.
  expect_cases<WireBackground>({
      {kBackground, "ok"},
      {replaced(kBackground, "[1000.0,2000.0]", "[1000.0]"), "invalid length 1, expected an array of length 2"},
      {replaced(kBackground, "[1000.0,2000.0]", "[1000.0,2000.0,3000.0]"), "trailing characters"},
      {replaced(kBackground, "[1.0,0.5]", "[]"), "ok"},
      {R"(["bg",[]])", "invalid length 2, expected struct WireBackground with 3 elements"},
  });
  expect_cases<WireCell>({
      {kCell, "ok"},
      {replaced(kCell, "[4.0,4.0,4.0,90.0,90.0,90.0]", "[4.0,4.0,90.0,90.0,90.0]"),
       "invalid length 5, expected an array of length 6"},
      {R"(["c"])", "invalid length 1, expected struct WireCell with 6 elements"},
  });
  // Both layouts and both forms of the text read to equal records.
  const WireCell cell = value_of_text<WireCell>(kCell);
  const WirePhase phase = value_of_text<WirePhase>(kPhase);
  const WireBackground background = value_of_text<WireBackground>(kBackground);
  EXPECT_EQ(value_of_text<WireCell>(written(cell, json::Layout::Indented)), cell);
  EXPECT_EQ(value_of_text<WirePhase>(written(phase, json::Layout::Indented)), phase);
  EXPECT_EQ(value_of_text<WireBackground>(written(background, json::Layout::Indented)), background);
  // Indented text uses two spaces a level, puts each array element on its own line and ends
  // without a newline.
  EXPECT_EQ(written(background, json::Layout::Indented),
            "{\n  \"id\": \"bg\",\n  \"coefficients\": [\n    1.0,\n    0.5\n  ],\n  \"domain_us\": [\n    1000.0,\n"
            "    2000.0\n  ]\n}");
}

TEST(TofPawleyRecords, WritingIsStableAndRefusesNonFiniteNumbers) {
  // The top-level keys already stand in the writer's order, so the written text can differ from
  // this one only inside the bank.
  const std::string input = R"({"banks":[)" + kBank + R"(],"shared_lattice":[)" + kCell +
                            R"(],"signed_intensities":true,"tail_log":20.0,"parameters":null,"constraints":[]})";
  const WireInput record = value_of_text<WireInput>(input);
  const std::string first = written(record);
  // The inner replacement adds the three null fields ahead of background_y, the outer one the null
  // background ahead of normalization. These four are the only changes that writing makes.
  EXPECT_EQ(first, replaced(replaced(input, R"("background_y")", R"("observed_y":null,"uncertainty":null,)"
                                                                 R"("mask":null,"background_y")"),
                            R"("normalization")", R"("background":null,"normalization")"));
  // Once written, the text is a fixed point: reading and writing it again changes nothing.
  EXPECT_EQ(written(value_of_text<WireInput>(first)), first);

  WirePhase phase = value_of_text<WirePhase>(kPhase);
  phase.d_spacing_angstrom[1] = std::numeric_limits<double>::quiet_NaN();
  json::Writer writer(json::Layout::Compact);
  // Nothing is checked at this call; the refusal of the NaN comes out of finish(). Its path starts
  // at the record that was written, here a phase, so it has no prefix.
  write_value(writer, phase);
  const auto text = writer.finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "cannot write non-finite number at d_spacing_angstrom[1]");
}

TEST(TofPawleyRecords, StoredAnalysisRecords) {
  const std::string options =
      R"({"support_fwhm":20.0,"use_uncertainty":true,"max_elements":1000,"rank_tolerance":1e-10,)"
      R"("tolerance":1e-9,"damping":0.001,"max_active_iterations":50})";
  // This bank form holds no measured arrays, only the id, the phases, the optional background and
  // the normalization.
  const std::string bank = R"({"id":"b1","phases":[)" + kPhase + R"(],"normalization":"vanadium"})";
  const std::string analysis = R"({"analysis_id":"a","banks":[)" + bank + R"(],"shared_lattice":[],)"
                               R"("signed_intensities":false,"tail_log":20.0,"constraints":[],"options":)" +
                               options + "}";
  const WireTofPawleyAnalysis record = value_of_text<WireTofPawleyAnalysis>(analysis);
  EXPECT_FALSE(record.parameters || record.checkpoint || record.banks[0].background);
  // The options and phases have closing braces of their own, so the last brace is cut off by
  // position and the extra key is added there. A null checkpoint equals an absent one.
  EXPECT_EQ(value_of_text<WireTofPawleyAnalysis>(analysis.substr(0, analysis.size() - 1) + R"(,"checkpoint":null})"), record);
  EXPECT_EQ(value_of_text<WireTofPawleyAnalysis>(written(record, json::Layout::Indented)), record);
  EXPECT_NE(written(record).find(R"("background":null,"normalization")"), std::string::npos);
  // The null background counts as a value, so the array form needs four. A measured array such as
  // tof_us, valid in WireBank, is an unknown key here.
  expect_cases<WireBankAnalysis>({
      {R"(["b1",[],null])", "invalid length 3, expected struct WireBankAnalysis with 4 elements"},
      {R"(["b1",[],null,"n"])", "ok"},
      {replaced(bank, R"("id":"b1")", R"("id":"b1","tof_us":[])"),
       "unknown field `tof_us`, expected one of `id`, `phases`, `background`, `normalization`"},
      {"1", "invalid type: integer `1`, expected struct WireBankAnalysis"},
  });
  // The array form needs nine values, with nulls holding the places of the absent parameters and
  // checkpoint. With keys, both may be left out, as the text above does.
  expect_cases<WireTofPawleyAnalysis>({
      {R"(["a",[],[],false,20.0,null,[],)" + options + "]",
       "invalid length 8, expected struct WireTofPawleyAnalysis with 9 elements"},
      {R"(["a",[],[],false,20.0,null,[],)" + options + ",null]", "ok"},
      {replaced(analysis, R"("analysis_id":"a",)", ""), "missing field `analysis_id`"},
      {"[]", "invalid length 0, expected struct WireTofPawleyAnalysis with 9 elements"},
  });
}

}  // namespace
}  // namespace velkarinth::persistence::tof_pawley
