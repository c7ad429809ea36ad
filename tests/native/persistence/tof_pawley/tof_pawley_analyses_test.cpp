// The TOF Pawley analyses of a saved project: banks stored without their
// data and rebuilt from the project's TOF histograms, the load's limits and
// rules in order, and a project bundle saved and loaded through a directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "pawley_test_support.hpp"
#include "persistence/bundle/project_bundle.hpp"
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"
#include "tof_pawley_fixtures.hpp"
#include "analysis_limits.hpp"
#include "golden_projects.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

using namespace test;

// max_histograms bounds both the number of analyses and the number of banks in one analysis, and
// the tests below use 10,000 and 10,001 literally, so changing it means changing them. The archive
// limit is 64 MiB and the uncompressed array limit 256 MiB.
constexpr ProjectReadLimits kLimits = [] {
  ProjectReadLimits limits = persistence::test::kAnalysisLimits;
  limits.max_archive_bytes = 1u << 26;
  limits.max_uncompressed_array_bytes = 1u << 28;
  limits.max_histograms = 10'000;
  return limits;
}();

// The project record is built from the input before the input is moved into the analysis; the
// other way round it would be built from a moved-from value.
workflows::TofPawleyProjectState small_state() {
  TofPawleyProject project = small_project();
  workflows::TofPawleyProjectState state{project_of(project.input), {}};
  state.analyses.push_back(workflows::TofPawleyAnalysis{record_id("first"), std::move(project.input),
                                                        project.options, std::move(project.checkpoint)});
  return state;
}

// A failed encoding is recorded as a test failure and gives an empty list, so callers that index
// the result check its size first.
std::vector<WireTofPawleyAnalysis> records_of(const workflows::TofPawleyProjectState& state) {
  auto records = encode_analyses(state);
  EXPECT_TRUE(records) << records.error().message();
  return records ? std::move(*records) : std::vector<WireTofPawleyAnalysis>{};
}

// Returns "ok" or the message of the first rule that refused, so one string comparison covers both
// outcomes. Project and records are taken by value, as the load consumes them.
std::string load_outcome(model::ProjectRecord project, std::vector<WireTofPawleyAnalysis> records,
                         const ProjectReadLimits& limits = kLimits) {
  auto state = decode_state(std::move(project), std::move(records), limits);
  return state ? std::string("ok") : state.error().message();
}

// The ID is compared here because expect_same_run knows just the input, options and checkpoint.
void expect_equal_analyses(const workflows::TofPawleyAnalysis& a, const workflows::TofPawleyAnalysis& b) {
  EXPECT_EQ(a.analysis_id, b.analysis_id);
  expect_same_run(a.input, a.options, a.checkpoint, b.input, b.options, b.checkpoint);
}

TEST(TofPawleyAnalyses, SaveAndLoadThroughRecords) {
  const workflows::TofPawleyProjectState state = small_state();
  const std::vector<WireTofPawleyAnalysis> records = records_of(state);
  ASSERT_EQ(records.size(), 1u);
  const WireTofPawleyAnalysis& record = records[0];
  EXPECT_EQ(record.analysis_id, "first");
  ASSERT_EQ(record.banks.size(), 2u);
  EXPECT_EQ(record.banks[0].id, "b1");
  // One bank with a background and one without, so both forms pass through the records.
  EXPECT_TRUE(record.banks[0].background && !record.banks[1].background);
  EXPECT_TRUE(record.parameters);
  // The manifest holds the document's digest, over the banks' data too.
  const std::string document = encode_tof_pawley_project(
                                   TofPawleyProject{state.analyses[0].input, state.analyses[0].options,
                                                    state.analyses[0].checkpoint})
                                   .value_or("");
  // The stored digest also appears in the stand-alone document of the same run, so both ways of
  // writing agree on the request they sign.
  EXPECT_NE(document.find(record.checkpoint->request_sha256), std::string::npos);
  const std::string bank_text = pawley::test::written(record.banks[0]);
  EXPECT_TRUE(bank_text.starts_with(R"({"id":"b1","phases":[{"id":"c",)")) << bank_text;
  EXPECT_TRUE(bank_text.ends_with(R"(],"domain_us":[1000.0,1998.0]},"normalization":"vanadium-normalised"})"))
      << bank_text;

  // The records carry no patterns; the load takes them from the histograms of state.project,
  // matched by bank ID.
  auto loaded = decode_state(state.project, records, kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->analyses.size(), 1u);
  expect_equal_analyses(loaded->analyses[0], state.analyses[0]);
  EXPECT_EQ(records_of(*loaded), records);

  // Without a checkpoint or a parameter table: null and missing load alike,
  // and the table is derived from banks and cells.
  std::vector<WireTofPawleyAnalysis> plain = records;
  plain[0].checkpoint.reset();
  plain[0].parameters.reset();
  auto derived = decode_state(state.project, plain, kLimits);
  ASSERT_TRUE(derived) << derived.error().message();
  // The derived table equals the stored one, so leaving it out of the records loses nothing for
  // this project.
  EXPECT_TRUE(derived->analyses[0].input.parameters == state.analyses[0].input.parameters);
  EXPECT_FALSE(derived->analyses[0].checkpoint);
  const std::string indented = pawley::test::written(plain[0], json::Layout::Indented);
  EXPECT_NE(indented.find("\"checkpoint\": null"), std::string::npos);
  // Removes the two null keys from the text and expects the same record back. The checkpoint is
  // the last key, so the comma before it has to go with it; the parameters stand earlier and take
  // their own trailing comma along. Otherwise the remaining text would not be valid JSON.
  EXPECT_EQ(pawley::test::value_of_text<WireTofPawleyAnalysis>(
                pawley::test::replaced(pawley::test::replaced(indented, ",\n  \"checkpoint\": null", ""),
                                       "  \"parameters\": null,\n", "")),
            plain[0]);
}

TEST(TofPawleyAnalyses, LoadRulesInOrder) {
  const workflows::TofPawleyProjectState state = small_state();
  const std::vector<WireTofPawleyAnalysis> records = records_of(state);

  // A changed observation: the rebuilt request no longer has the digest.
  model::ProjectRecord changed = state.project;
  // Copies the observations, raises one by 1.0 and rebuilds the pattern with its times,
  // uncertainties and mask unchanged, so the observation is the sole difference the digest can
  // notice.
  auto observed = *changed.tof_histograms[1].pattern.observed_y();
  observed[10] += 1.0;
  changed.tof_histograms[1].pattern =
      value_of(model::TofPatternRecord::create(changed.tof_histograms[1].pattern.tof_us(), observed,
                                               changed.tof_histograms[1].pattern.uncertainty(),
                                               changed.tof_histograms[1].pattern.mask()));
  EXPECT_EQ(load_outcome(changed, records), "TOF Pawley checkpoint request digest mismatch");

  // Counts before any bank is looked at: the banks here name nothing.
  WireTofPawleyAnalysis unknown = records[0];
  unknown.banks[0].id = "nowhere";
  // One analysis over the limit is refused by count. With exactly 10,000 the count passes, and the
  // next expectation shows the load going on to the unknown bank.
  EXPECT_EQ(load_outcome(state.project, std::vector<WireTofPawleyAnalysis>(10'001, unknown)),
            "too many TOF Pawley analyses");
  EXPECT_EQ(load_outcome(state.project, std::vector<WireTofPawleyAnalysis>(10'000, unknown)),
            "unknown TOF Pawley histogram owner");
  WireTofPawleyAnalysis wide = unknown;
  // The first bank still names nothing, so the message shows that the bank count is checked before
  // the lookup.
  wide.banks.resize(10'001, unknown.banks[1]);
  EXPECT_EQ(load_outcome(state.project, {wide}), "too many TOF Pawley banks");
  // A repeated bank fails before any bank is rebuilt or looked up.
  WireTofPawleyAnalysis repeated = unknown;
  // "nowhere" now occurs twice. The duplicate is reported instead of the unknown owner, which puts
  // the uniqueness check ahead of the lookup.
  repeated.banks.push_back(unknown.banks[0]);
  EXPECT_EQ(load_outcome(state.project, {repeated}),
            "duplicate/empty TOF bank or missing density normalization provenance");
  WireTofPawleyAnalysis upper = records[0];
  // The project has "b2"; bank IDs are matched with regard to case.
  upper.banks[1].id = "B2";
  EXPECT_EQ(load_outcome(state.project, {upper}), "unknown TOF Pawley histogram owner");

  // The identifier is checked after the document has decoded.
  WireTofPawleyAnalysis long_id = records[0];
  long_id.analysis_id = std::string(129, 'a');
  EXPECT_EQ(load_outcome(state.project, {long_id}), "invalid stable record ID \"" + long_id.analysis_id + "\"");
  // The ID is too long and the digest does not match, and the digest is what gets reported, so the
  // document is decoded first.
  EXPECT_EQ(load_outcome(changed, {long_id}), "TOF Pawley checkpoint request digest mismatch");
  // The state's rules come last.
  EXPECT_EQ(load_outcome(state.project, {records[0], records[0]}), "duplicate TOF Pawley analysis");

  // A cell's operations are bounded before its group is built.
  ProjectReadLimits tight = kLimits;
  // 48 operations make 48 × 48 = 2304 products, well over 100.
  tight.max_array_elements = 100;  // Pm-3m: 48² products
  EXPECT_EQ(load_outcome(state.project, records, tight),
            "space group exceeds max_array_elements operation products");
}

TEST(TofPawleyAnalyses, SaveRefusesAStaleCheckpoint) {
  workflows::TofPawleyProjectState state = small_state();
  // Replaces the history with two values that do not belong to this run, which leaves the rest of
  // the checkpoint in place.
  state.analyses[0].checkpoint->chi_square_history = {4.0, 9.0};
  const auto records = encode_analyses(state);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().kind(), PersistenceError::Kind::InvalidProject);
  // The encoding passes on the state's own validation message unchanged, so the test follows that
  // wording without repeating it.
  EXPECT_EQ(records.error().message(), state.validate().error().message());
}

TEST(TofPawleyAnalyses, BundleSavesAndLoadsThroughADirectory) {
  const workflows::TofPawleyProjectState state = small_state();
  const bundle::ProjectBundle project{.project = state.project, .tof_pawley_analyses = state.analyses};
  // The process ID keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("tof-pawley-bundle-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same ID may have left, since a failing ASSERT below
  // returns before the removal at the end.
  std::filesystem::remove_all(directory);
  auto saved = bundle::save_project_bundle(directory, project, false, kLimits);
  ASSERT_TRUE(saved) << saved.error().message();
  std::ifstream manifest(directory / "manifest.json");
  std::stringstream text;
  text << manifest.rdbuf();
  // Pins the key, the two-space indentation and the analysis ID as first field of the manifest
  // entry.
  EXPECT_NE(text.str().find("\"tof_pawley_analyses\": [\n    {\n      \"analysis_id\": \"first\""), std::string::npos);
  auto loaded = bundle::load_project_bundle(directory, kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->tof_pawley_analyses.size(), 1u);
  expect_equal_analyses(loaded->tof_pawley_analyses[0], state.analyses[0]);
  std::filesystem::remove_all(directory);
}


TEST(TofPawleyAnalyses, SavedBytesStayTheSame) {
  // Built from the same fixture as the tests above, so changing that fixture changes the expected
  // bytes too.
  const workflows::TofPawleyProjectState state = small_state();
  persistence::test::expect_golden_project({.project = state.project, .tof_pawley_analyses = state.analyses},
                                           "tof_pawley", kLimits);
}
}  // namespace
}  // namespace velkarinth::persistence::tof_pawley
