// Stored structural TOF multi-bank analyses: the written form (nulls for
// unbounded sides and absent values), a checkpointed refinement saved and
// loaded through a project directory without any archive member, the
// correction's two readings, and the decoding's checks in their order.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/tof_structural_wire/structural_decoding.hpp"
#include "persistence/tof_structural_wire/structural_encoding.hpp"
#include "analysis_limits.hpp"
#include "golden_projects.hpp"
#include "persistence_test_support.hpp"
#include "tof_structural_test_support.hpp"
#include "project_fixtures.hpp"

namespace velkarinth::persistence::tof_structural_wire {
namespace {

using namespace workflows::tof_structural_test;
using workflows::StructuralTofMultiBankAnalysis;
using workflows::StructuralTofMultiBankProjectState;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

constexpr ProjectReadLimits kLimits = test::kAnalysisLimits;

// Histograms "north" and "south" (phase lab6) and a spare one; analysis
// "structural" refines both banks: south's scale bounded by (−∞, 5], north's
// by [0, +∞), two iterations refined into its checkpoint.
const StructuralTofMultiBankProjectState& checkpointed_state() {
  static const StructuralTofMultiBankProjectState state = [] {
    auto input = synthetic_input();
    input.banks[0].scale_bounds = {0.0, kInfinity};
    input.banks[1].scale_bounds = {-kInfinity, 5.0};
    auto project = project_fixtures::empty_project(id("structural-project"), "structural TOF");
    project.phases.push_back({id("lab6"), "LaB6", input.phase.definition(), {}});
    project.tof_histograms = bank_histograms(input);
    const auto options = solver_options(2, 100);
    auto result = value_of(workflows::refine_structural_tof_multibank(input, options, nullptr, std::nullopt));
    StructuralTofMultiBankProjectState built{std::move(project), {}};
    built.analyses.push_back({id("structural"), std::move(input), options, std::move(result.checkpoint)});
    return built;
  }();
  return state;
}

std::string compact(const WireStructuralTofAnalysis& record) {
  json::Writer writer(json::Layout::Compact);
  write_value(writer, record);
  auto text = writer.finish();
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string();
}

std::string decode_failure(const StructuralTofMultiBankProjectState& state,
                           std::vector<WireStructuralTofAnalysis> records, const ProjectReadLimits& limits = kLimits) {
  LoadExecutionContexts contexts;
  auto decoded = decode_state(state.project, std::move(records), limits, contexts);
  return decoded ? std::string("decoded") : decoded.error().message();
}

TEST(StructuralTofAnalyses, WrittenForm) {
  const auto& state = checkpointed_state();
  ASSERT_TRUE(state.validate());
  ASSERT_EQ(state.analyses[0].checkpoint->history.size(), 2u);
  const auto records = encode_analyses(state);
  ASSERT_EQ(records.size(), 1u);
  const std::string text = compact(records[0]);
  EXPECT_NE(text.find(R"("scale_bounds":[0.0,null])"), std::string::npos);
  EXPECT_NE(text.find(R"("scale_bounds":[null,5.0])"), std::string::npos);
  EXPECT_NE(text.find(R"("name":"scale","value":)"), std::string::npos);
  EXPECT_NE(text.find(R"("bounds":[null,5.0])"), std::string::npos);
  EXPECT_NE(text.find(R"("correction":"time_of_flight_neutron_lorentz")"), std::string::npos);
  EXPECT_NE(text.find(R"("correction":"neutral")"), std::string::npos);
  EXPECT_NE(text.find(R"("background":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("background_coefficients":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("max_runtime_seconds":null)"), std::string::npos);
  EXPECT_EQ(text.find("phase_scale"), std::string::npos);
  EXPECT_EQ(records[0].checkpoint->banks[0].instrument.size(), 15u);
  // The accepted coefficients, not the request's.
  EXPECT_EQ(*records[0].checkpoint->banks[0].background_coefficients,
            state.analyses[0].checkpoint->input.banks[0].background->coefficients);

  auto bare = state.analyses[0];
  bare.checkpoint.reset();
  bare.input.lattice_bounds.reset();
  bare.input.execution = value_of(execution::ExecutionPolicy::create(std::nullopt, 1));
  const std::string bare_text = compact(encode_analysis(bare));
  for (const char* key : {R"("lattice_bounds":null)", R"("checkpoint":null)", R"("requested_threads":null)"}) {
    EXPECT_NE(bare_text.find(key), std::string::npos) << key;
  }
  EXPECT_TRUE(encode_analyses(StructuralTofMultiBankProjectState{state.project, {}}).empty());
}

TEST(StructuralTofAnalyses, CheckpointSavesAndLoadsWithoutArchiveMembers) {
  const auto& state = checkpointed_state();
  const bundle::ProjectBundle project{.project = state.project, .structural_tof_analyses = state.analyses};
  auto with = bundle::encode_analyses(project);
  auto without = bundle::encode_analyses(bundle::ProjectBundle{.project = state.project});
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(with->arrays.empty());
  EXPECT_EQ(with->records.structural_tof_multibank.size(), 1u);

  const test::ScratchDirectory scratch;
  auto saved = bundle::save_project_bundle(scratch.path() / "project", project, false, kLimits);
  ASSERT_TRUE(saved) << saved.error().message();
  auto loaded = bundle::load_project_bundle(scratch.path() / "project", kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->structural_tof_analyses.size(), 1u);
  const auto& back = loaded->structural_tof_analyses[0];
  const auto& original = state.analyses[0];
  EXPECT_EQ(back.input.banks, original.input.banks);
  EXPECT_EQ(back.input.phase.definition(), original.input.phase.definition());
  EXPECT_EQ(back.options, original.options);
  ASSERT_TRUE(back.checkpoint);
  EXPECT_EQ(back.checkpoint->input.banks, original.checkpoint->input.banks);
  EXPECT_EQ(back.checkpoint->input.phase.definition(), original.checkpoint->input.phase.definition());
  EXPECT_EQ(back.checkpoint->parameters.specs(), original.checkpoint->parameters.specs());
  EXPECT_EQ(back.checkpoint->history, original.checkpoint->history);
  EXPECT_EQ(encode_analyses({loaded->project, loaded->structural_tof_analyses}), encode_analyses(state));
  EXPECT_EQ(test::read_file(scratch.path() / "project" / "arrays.npz"),
            [&] {
              const test::ScratchDirectory empty;
              EXPECT_TRUE(bundle::save_project_bundle(empty.path() / "project",
                                                      bundle::ProjectBundle{.project = state.project}, false,
                                                      kLimits));
              return test::read_file(empty.path() / "project" / "arrays.npz");
            }());
}

TEST(StructuralTofRecords, CorrectionReadings) {
  const auto correction = [](std::string_view text) -> std::string {
    WireTofCorrection value{};
    const auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, value); });
    if (!read) return "error";
    return value == WireTofCorrection::Neutral ? "neutral" : "tof";
  };
  EXPECT_EQ(correction(R"("neutral")"), "neutral");
  EXPECT_EQ(correction(R"({"neutral": null})"), "neutral");
  EXPECT_EQ(correction(R"({"time_of_flight_neutron_lorentz": null})"), "tof");
  EXPECT_EQ(correction(R"("Neutral")"), "error");
  EXPECT_EQ(correction(R"("constant_wavelength_neutron_lorentz")"), "error");

  WireStructuralBank bank;
  const auto three = json::read_document(
      R"({"bank_id": "b", "two_theta_deg": 90, "correction": "neutral", "scale": 1, "scale_bounds": [0, 1, 2],
          "refine_scale": false, "refine_background": false, "instrument_bounds": []})",
      [&](json::Reader& in) { return read_into(in, bank); });
  EXPECT_FALSE(three);
}

TEST(StructuralTofAnalyses, DecodingChecksInOrder) {
  const auto& state = checkpointed_state();
  const auto encoding = encode_analyses(state);
  using Records = std::vector<WireStructuralTofAnalysis>;
  const struct {
    const char* what;
    std::function<void(Records&)> change;
    std::string message;
  } cases[] = {
      {"the encoded records", [](Records&) {}, "decoded"},
      {"over the limits with invalid IDs",
       [](Records& r) {
         r[0].analysis_id = "bad id";
         r[0].site_ids.resize(kLimits.max_array_elements + 1, "x y");
       },
       "structural TOF analysis exceeds project read limits"},
      {"an analysis ID with a space", [](Records& r) { r[0].analysis_id = "bad id"; },
       "invalid stable record ID \"bad id\""},
      {"an unknown phase", [](Records& r) { r[0].phase_id = "other"; }, "unknown structural TOF phase other"},
      {"an unknown bank", [](Records& r) { r[0].banks[1].bank_id = "east"; }, "unknown structural TOF bank east"},
      {"scale bounds out of order",
       [](Records& r) { r[0].banks[0].scale_bounds = {2.0, 1.0}; },
       "parameter bounds must be ordered and must not contain NaN"},
      {"an upper-case coefficient", [](Records& r) { r[0].banks[0].instrument_bounds[1].parameter = "DIFC"; },
       "unknown structural TOF instrument parameter \"DIFC\""},
      {"equal instrument bounds",
       [](Records& r) {
         r[0].banks[0].instrument_bounds[1].lower = 1.0;
         r[0].banks[0].instrument_bounds[1].upper = 1.0;
       },
       "TOF instrument bounds must be finite and increasing"},
      {"a background without coefficients", [](Records& r) { r[0].banks[0].background->coefficients.clear(); },
       "invalid TOF Chebyshev background coefficients or domain"},
      {"no run time", [](Records& r) { r[0].options.max_runtime_seconds = 0.0; },
       "refinement limits must be positive and finite"},
      {"swapped checkpoint banks",
       [](Records& r) { std::swap(r[0].checkpoint->banks[0], r[0].checkpoint->banks[1]); },
       "structural TOF checkpoint bank order does not match request"},
      {"a checkpoint bank too few", [](Records& r) { r[0].checkpoint->banks.pop_back(); },
       "structural TOF checkpoint bank count does not match request"},
      {"14 checkpoint coefficients", [](Records& r) { r[0].checkpoint->banks[1].instrument.pop_back(); },
       "structural TOF checkpoint instrument length is invalid"},
      {"checkpoint coefficients for a bank without background",
       [](Records& r) { r[0].checkpoint->banks[1].background_coefficients = std::vector<double>{1.0}; },
       "structural TOF checkpoint background contract does not match request"},
      {"a repeated parameter",
       [](Records& r) { r[0].checkpoint->parameters.push_back(r[0].checkpoint->parameters[0]); },
       "duplicate parameter key"},
      {"two analyses of one histogram",
       [](Records& r) {
         r.push_back(r[0]);
         r[1].analysis_id = "second";
       },
       "invalid structural TOF project state: TOF histogram north belongs to multiple structural analyses"},
  };
  for (const auto& c : cases) {
    auto records = encoding;
    c.change(records);
    const std::string failure = decode_failure(state, std::move(records));
    EXPECT_TRUE(failure.starts_with(c.message)) << c.what << ": " << failure;
  }
  std::vector<WireStructuralTofAnalysis> many(kLimits.max_histograms + 1);
  EXPECT_EQ(decode_failure(state, std::move(many)), "project exceeds max_histograms structural TOF analyses");
}

// The decoded correction takes the bank's angle, whatever angle the saved
// request held.
TEST(StructuralTofAnalyses, CorrectionTakesTheBankAngle) {
  const auto& state = checkpointed_state();
  const auto records = encode_analyses(state);
  auto bank = decode_bank(state.project, records[0].banks[0]);
  ASSERT_TRUE(bank) << bank.error().message();
  EXPECT_EQ(bank->correction, crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(
                                  records[0].banks[0].two_theta_deg));
  EXPECT_EQ(bank->pattern, state.project.tof_histograms[0].pattern);
}


TEST(StructuralTofAnalyses, SavedBytesStayTheSame) {
  const StructuralTofMultiBankProjectState& state = checkpointed_state();
  persistence::test::expect_golden_project({.project = state.project, .structural_tof_analyses = state.analyses},
                                           "structural_tof", kLimits);
}
}  // namespace
}  // namespace velkarinth::persistence::tof_structural_wire
