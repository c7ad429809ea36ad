// The JSON forms of the stored TOF Le Bail records: keys, presence, the
// positional form, unsigned integers and fixed lengths, and the indented
// layout with every key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pawley_test_support.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"

namespace velkarinth::persistence::tof_wire {
namespace {

using namespace pawley::test;

// All ten members are present and `null` occurs once, as the value of requested_threads, so the
// cases below can edit that member by replacing the bare word `null`. A second null added in front
// of it would make those short patterns ambiguous.
const std::string kOptions =
    R"({"cycles":3,"redistribution_damping":1.0,"initial_intensity_floor":1e-12,"minimum_calculated":1e-15,)"
    R"("support_fwhm":20.0,"tail_log":20.0,"use_uncertainty":true,"redistribution_use_uncertainty":false,)"
    R"("requested_threads":null,"minimum_parallel_tasks":1})";
// The scale is written as the integer 2, which the double member accepts and reads as 2.0. The
// array members are objects with the single key `array`, holding a name in place of numbers.
const std::string kPhase = R"({"phase_id":"a","name":"A","reflection_ids":["r0"],"hkl":{"array":"h"},)"
                           R"("d_spacing_angstrom":{"array":"d"},"integrated_intensity":{"array":"i"},"scale":2})";
// Also serves as the one history entry of the checkpoint text below, so a change here reaches both
// records.
const std::string kIteration =
    R"({"iteration":1,"included":{"array":"x"},"residual":{"array":"r"},"weighted_residual":{"array":"w"},)"
    R"("rp":0.1,"rwp":0.2,"chi_square":3.0,"reduced_chi_square":1.5,"maximum_relative_intensity_change":0.5,)"
    R"("maximum_absolute_background_change":0.0})";

TEST(TofLeBailRecords, AnalysisPresenceAndPositionalForm) {
  const std::string analysis = R"({"histogram_id":"bank1","phases":[],"options":)" + kOptions + "}";
  // Cutting off the closing brace lets the duplicate-key cases append further members; each of
  // them brings its own `}`.
  const std::string open = analysis.substr(0, analysis.size() - 1);
  const WireTofLeBailAnalysis record = value_of_text<WireTofLeBailAnalysis>(analysis);
  EXPECT_FALSE(record.background || record.checkpoint);
  // Without keys the position decides: histogram_id, phases, background, options, checkpoint. An
  // absent optional must hold its place with null here, while the keyed text above may leave it
  // out.
  EXPECT_EQ(value_of_text<WireTofLeBailAnalysis>(R"(["bank1",[],null,)" + kOptions + ",null]"), record);
  const std::string indented = written(record, json::Layout::Indented);
  // An absent optional is written as null and not dropped, and an empty array stays on its line as
  // `[]`.
  EXPECT_NE(indented.find("\n  \"phases\": [],\n  \"background\": null,\n"), std::string::npos) << indented;
  EXPECT_TRUE(indented.ends_with("\n  \"checkpoint\": null\n}")) << indented;
  EXPECT_EQ(value_of_text<WireTofLeBailAnalysis>(indented), record);
  // A repeated key is refused even when both values are null, so the reader has to remember that
  // it saw the key and cannot infer this from the member still being empty.
  expect_cases<WireTofLeBailAnalysis>({
      {R"(["bank1",[]])", "invalid length 2, expected struct WireTofLeBailAnalysis with 5 elements"},
      {open + R"(,"checkpoint":null,"checkpoint":null})", "duplicate field `checkpoint`"},
      {open + R"(,"background":null,"background":null})", "duplicate field `background`"},
      {"7", "invalid type: integer `7`, expected struct WireTofLeBailAnalysis"},
  });
}

TEST(TofLeBailRecords, OptionsValues) {
  const WireTofOptions options = value_of_text<WireTofOptions>(kOptions);
  EXPECT_FALSE(options.requested_threads);
  EXPECT_TRUE(options.use_uncertainty && !options.redistribution_use_uncertainty);
  // Leaving the key out and writing null give equal records.
  EXPECT_EQ(value_of_text<WireTofOptions>(replaced(kOptions, R"("requested_threads":null,)", "")), options);
  EXPECT_EQ(value_of_text<WireTofOptions>(replaced(kOptions, "null", "4")).requested_threads, 4u);
  // An unsigned member depends on how the number is spelled: 2.0 and 2e0 are refused although
  // their value is whole, and both are reported as `2.0`. A negative integer has the right type
  // but a bad value, hence the different message for -1.
  expect_cases<WireTofOptions>({
      {replaced(kOptions, R"("cycles":3,)", ""), "missing field `cycles`"},
      {replaced(kOptions, "null", "-1"), "invalid value: integer `-1`, expected usize"},
      {replaced(kOptions, "null", "2.0"), "invalid type: floating point `2.0`, expected usize"},
      {replaced(kOptions, "null", "2e0"), "invalid type: floating point `2.0`, expected usize"},
      {replaced(kOptions, "null", R"("2")"), "invalid type: string \"2\", expected usize"},
      {replaced(kOptions, R"("cycles":3)", R"("cycles":3.0)"), "invalid type: floating point `3.0`, expected usize"},
      {replaced(kOptions, R"("requested_threads":null)", R"("requested_threads":null,"requested_threads":2)"),
       "duplicate field `requested_threads`"},
      {"[3,1.0]", "invalid length 2, expected struct WireTofOptions with 10 elements"},
  });
}

TEST(TofLeBailRecords, PhaseBackgroundCheckpointAndIteration) {
  const WireTofPhase phase = value_of_text<WireTofPhase>(kPhase);
  EXPECT_EQ(phase.scale, 2.0);
  EXPECT_EQ(phase.hkl.array, "h");
  // Unknown keys are errors at both levels, in the phase and inside an array reference, and key
  // matching is case-sensitive (`Name`). The last case shows that array references have a
  // positional form too, `["h"]` for `{"array":"h"}`.
  expect_cases<WireTofPhase>({
      {replaced(kPhase, R"("scale":2)", R"("scale":2,"intensities":[])"),
       "unknown field `intensities`, expected one of `phase_id`, `name`, `reflection_ids`, `hkl`, "
       "`d_spacing_angstrom`, `integrated_intensity`, `scale`"},
      {replaced(kPhase, R"("name")", R"("Name")"),
       "unknown field `Name`, expected one of `phase_id`, `name`, `reflection_ids`, `hkl`, `d_spacing_angstrom`, "
       "`integrated_intensity`, `scale`"},
      {replaced(kPhase, R"({"array":"h"})", R"({"array":"h","x":1})"),
       "unknown field `x`, expected `array`"},
      {R"(["a","A",[],["h"],["d"],["i"]])", "invalid length 6, expected struct WireTofPhase with 7 elements"},
      {R"(["a","A",[],["h"],["d"],["i"],1])", "ok"},
  });
  const std::string background = R"({"background_id":"bg","coefficients":[],"domain_us":[1.0,2.0]})";
  // The two wrong lengths fail differently. With one value the array ends early and its length is
  // reported; with three, the reader has its two values and finds more text where the array should
  // close.
  expect_cases<WireTofBackground>({
      {background, "ok"},
      {replaced(background, "[1.0,2.0]", "[1.0]"), "invalid length 1, expected an array of length 2"},
      {replaced(background, "[1.0,2.0]", "[1.0,2.0,3.0]"), "trailing characters"},
      {R"(["bg",[]])", "invalid length 2, expected struct WireTofBackground with 3 elements"},
  });
  const std::string checkpoint = R"({"completed_iterations":1,"phase_integrated_intensity":[{"array":"c"}],)"
                                 R"("history":[)" + kIteration + "]}";
  const WireTofCheckpoint read = value_of_text<WireTofCheckpoint>(checkpoint);
  EXPECT_FALSE(read.background_coefficients);
  EXPECT_EQ(value_of_text<WireTofCheckpoint>(written(read, json::Layout::Indented)), read);
  // The pattern `{"completed` matches the outer opening brace, so the new members land at the
  // front of the object.
  expect_cases<WireTofCheckpoint>({
      {replaced(checkpoint, "{\"completed", "{\"background_coefficients\":[1.0],\"completed"), "ok"},
      {replaced(checkpoint, "{\"completed",
                "{\"background_coefficients\":null,\"background_coefficients\":null,\"completed"),
       "duplicate field `background_coefficients`"},
      {"[1,[],null]", "invalid length 3, expected struct WireTofCheckpoint with 4 elements"},
  });
  // The measures are plain doubles, not optionals, so a null `rp` is a type error.
  expect_cases<WireTofIteration>({
      {kIteration, "ok"},
      {replaced(kIteration, R"("iteration":1)", R"("iteration":-1)"), "invalid value: integer `-1`, expected usize"},
      {replaced(kIteration, R"("rp":0.1)", R"("rp":null)"), "invalid type: null, expected f64"},
      {"[1]", "invalid length 1, expected struct WireTofIteration with 10 elements"},
  });
  const WireTofIteration iteration = value_of_text<WireTofIteration>(kIteration);
  EXPECT_EQ(value_of_text<WireTofIteration>(written(iteration, json::Layout::Indented)), iteration);
}

}  // namespace
}  // namespace velkarinth::persistence::tof_wire
