// Stored TOF Le Bail analyses: the arrays they name, encoding and decoding
// back to equal analyses, the decoding's checks in their order, histogram
// IDs that end in ".checkpoint", projects written with the earlier
// checkpoint array names, and a checkpointed analysis of the POWGEN LaB6
// bank saved and loaded through a project directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/store/project_parts.hpp"
#include "persistence/tof_wire/tof_lebail_decoding.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"
#include "tof_lebail_test_support.hpp"
#include "analysis_limits.hpp"
#include "golden_projects.hpp"
#include "project_fixtures.hpp"

namespace velkarinth::persistence::tof_wire {
namespace {

using namespace workflows::tof_lebail_test;
using workflows::TofLeBailAnalysis;
using workflows::TofLeBailProjectState;

constexpr ProjectReadLimits kLimits = test::kAnalysisLimits;

// A cubic phase record; only its ID and name meet the TOF analyses.
engine::StructuralPhaseDefinition cubic_definition() {
  return project_fixtures::lanthanum_site_definition({4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0}, 221);
}

// A project whose TOF histograms of `ids` hold `pattern` and see `phases`.
model::ProjectRecord project_of(const std::vector<std::string>& ids, const model::TofPatternRecord& pattern,
                                const profiles::TofInstrument& instrument,
                                const std::vector<workflows::TofLeBailPhase>& phases) {
  auto project = project_fixtures::empty_project(id("tof-store"), "TOF store");
  std::vector<model::RecordId> phase_ids;
  for (const auto& phase : phases) {
    project.phases.push_back({phase.phase_id, phase.name, cubic_definition(), {}});
    phase_ids.push_back(phase.phase_id);
  }
  const auto experiment = value_of(model::TofExperimentRecord::create(instrument));
  for (const std::string& histogram : ids) {
    project.tof_histograms.push_back({id(histogram.c_str()), histogram, experiment, pattern, phase_ids});
  }
  return project;
}

// An analysis refined for `cycles` cycles, its checkpoint kept.
TofLeBailAnalysis refined(const model::TofHistogramRecord& histogram, std::vector<workflows::TofLeBailPhase> phases,
                          std::vector<double> background, std::uint64_t cycles, std::size_t threads = 1) {
  auto input = value_of(workflows::TofLeBailInput::create(histogram.pattern, histogram.experiment.instrument(),
                                                          std::move(phases)));
  const auto& t = histogram.pattern.tof_us();
  input = value_of(std::move(input).with_refinable_background(
      value_of(workflows::TofChebyshevBackground::create("bg", std::move(background), {t.front(), t.back()}))));
  auto tof_options = options(cycles, threads);
  tof_options.redistribution_use_uncertainty = false;
  auto result = value_of(workflows::refine_tof_lebail(input, tof_options));
  return TofLeBailAnalysis{histogram.histogram_id, std::move(input), std::move(tof_options),
                           std::move(result.checkpoint)};
}

// Histograms of the small synthetic bank, each analysed twice over.
TofLeBailProjectState small_state(const std::vector<std::string>& ids = {"bank-1"}) {
  const std::vector<workflows::TofLeBailPhase> phases = {phase("a", {1.3, 1.7}, {10.0, 4.0}),
                                                         phase("b", {1.8}, {5.0})};
  const std::vector<double> grid = small_grid();
  const auto pattern = exact_pattern(grid, small_instrument(), phases, std::vector<double>(grid.size(), 2.0));
  TofLeBailProjectState state{project_of(ids, pattern, small_instrument(), phases), {}};
  for (const auto& histogram : state.project.tof_histograms) {
    state.analyses.push_back(refined(histogram, phases, {1.0, 0.0}, 2));
  }
  return state;
}

EncodedTofAnalyses encoded(const TofLeBailProjectState& state) {
  auto result = encode_analyses(state);
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : EncodedTofAnalyses{};
}

std::expected<TofLeBailProjectState, PersistenceError> decoded(const TofLeBailProjectState& state,
                                                               EncodedTofAnalyses encoding,
                                                               const ProjectReadLimits& limits = kLimits) {
  LoadExecutionContexts contexts;
  return decode_state(state.project, std::move(encoding.records), encoding.arrays, limits, contexts);
}

std::string outcome(const std::expected<TofLeBailProjectState, PersistenceError>& result) {
  return result ? std::string("ok") : result.error().message();
}

void expect_equal(const TofLeBailAnalysis& a, const TofLeBailAnalysis& b) {
  EXPECT_EQ(a.histogram_id, b.histogram_id);
  EXPECT_EQ(a.input.pattern, b.input.pattern);
  EXPECT_EQ(a.input.phases, b.input.phases);
  EXPECT_EQ(a.input.background, b.input.background);
  EXPECT_EQ(a.input.instrument, b.input.instrument);
  EXPECT_EQ(a.options.cycles, b.options.cycles);
  EXPECT_EQ(a.options.use_uncertainty, b.options.use_uncertainty);
  EXPECT_EQ(a.options.redistribution_use_uncertainty, b.options.redistribution_use_uncertainty);
  EXPECT_EQ(a.options.execution.threads(), b.options.execution.threads());
  EXPECT_EQ(a.options.execution.minimum_parallel_tasks(), b.options.execution.minimum_parallel_tasks());
  EXPECT_EQ(a.options.redistribution_damping, b.options.redistribution_damping);
  EXPECT_EQ(a.options.initial_intensity_floor, b.options.initial_intensity_floor);
  EXPECT_EQ(a.options.minimum_calculated, b.options.minimum_calculated);
  EXPECT_EQ(a.options.support_fwhm, b.options.support_fwhm);
  EXPECT_EQ(a.options.tail_log, b.options.tail_log);
  EXPECT_EQ(a.checkpoint, b.checkpoint);
}

std::vector<std::string> names_of(const ArrayMap& arrays) {
  std::vector<std::string> names;
  for (const auto& [name, data] : arrays) names.push_back(name);
  return names;
}

// Moves array `from` to `to` and points every reference of the records at it.
void rename_array(EncodedTofAnalyses& encoding, const std::string& from, const std::string& to) {
  auto node = encoding.arrays.extract(from);
  ASSERT_FALSE(node.empty()) << from;
  node.key() = to;
  encoding.arrays.insert(std::move(node));
  const auto repoint = [&](wire::ArrayReference& reference) {
    if (reference.array == from) reference.array = to;
  };
  for (auto& record : encoding.records) {
    for (auto& phase : record.phases) {
      repoint(phase.hkl);
      repoint(phase.d_spacing_angstrom);
      repoint(phase.integrated_intensity);
    }
    if (!record.checkpoint) continue;
    for (auto& reference : record.checkpoint->phase_integrated_intensity) repoint(reference);
    for (auto& iteration : record.checkpoint->history) {
      repoint(iteration.fit.included);
      repoint(iteration.fit.residual);
      repoint(iteration.fit.weighted_residual);
    }
  }
}

TEST(TofLeBailAnalyses, EncodesNamedArraysAndDecodesEqual) {
  const TofLeBailProjectState state = small_state();
  ASSERT_TRUE(state.validate());
  ASSERT_EQ(state.analyses[0].checkpoint->history.size(), 2u);
  EncodedTofAnalyses encoding = encoded(state);
  const std::string p = "tof_analysis.bank-1.";
  EXPECT_EQ(names_of(encoding.arrays),
            (std::vector<std::string>{p + "checkpoint_phase.0.integrated_intensity",
                                      p + "checkpoint_phase.1.integrated_intensity",
                                      p + "history.0.included", p + "history.0.residual",
                                      p + "history.0.weighted_residual", p + "history.1.included",
                                      p + "history.1.residual", p + "history.1.weighted_residual",
                                      p + "phase.0.d_spacing_angstrom", p + "phase.0.hkl",
                                      p + "phase.0.integrated_intensity", p + "phase.1.d_spacing_angstrom",
                                      p + "phase.1.hkl", p + "phase.1.integrated_intensity"}));
  const ArrayData& hkl = encoding.arrays.at(p + "phase.0.hkl");
  EXPECT_EQ(hkl.shape(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(ArrayData(hkl).into_i32().value(), (std::vector<std::int32_t>{1, 0, 0, 2, 0, 0}));
  const WireTofLeBailAnalysis& record = encoding.records[0];
  EXPECT_EQ(record.phases[1].integrated_intensity.array, p + "phase.1.integrated_intensity");
  EXPECT_EQ(record.checkpoint->history[0].iteration, 1u);
  EXPECT_EQ(record.checkpoint->history[0].fit.residual.array, p + "history.0.residual");
  EXPECT_TRUE(record.checkpoint->background_coefficients);
  EXPECT_EQ(record.background->domain_us, (std::array<double, 2>{1000.0, 3000.0}));
  EXPECT_FALSE(record.options.requested_threads.has_value() && *record.options.requested_threads != 1);

  auto back = decoded(state, std::move(encoding));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->analyses.size(), 1u);
  expect_equal(back->analyses[0], state.analyses[0]);
  EXPECT_TRUE(back->analyses[0].options.use_uncertainty);
  EXPECT_FALSE(back->analyses[0].options.redistribution_use_uncertainty);

  // Without a checkpoint: its key null and only the phase arrays.
  TofLeBailProjectState plain = state;
  plain.analyses[0].checkpoint.reset();
  plain.analyses[0].input.background.reset();
  const EncodedTofAnalyses without = encoded(plain);
  EXPECT_EQ(without.arrays.size(), 6u);
  EXPECT_FALSE(without.records[0].checkpoint || without.records[0].background);
  EXPECT_TRUE(encode_analyses(TofLeBailProjectState{state.project, {}}).value().arrays.empty());
}

TEST(TofLeBailAnalyses, EncodingFailures) {
  const TofLeBailProjectState state = small_state();
  const auto failure = [](const TofLeBailProjectState& s) {
    auto result = encode_analyses(s);
    return result ? std::string("ok") : result.error().message();
  };
  TofLeBailProjectState changed = state;
  changed.analyses[0].checkpoint->history[1].rp = std::numeric_limits<double>::infinity();
  EXPECT_EQ(failure(changed), "TOF checkpoint history contains mismatched or non-finite metrics");
  changed = state;
  changed.analyses[0].checkpoint->history[1].residual.pop_back();
  EXPECT_EQ(failure(changed), "TOF checkpoint history contains mismatched or non-finite metrics");
  changed = state;
  changed.analyses[0].checkpoint->history[0].residual[5] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(failure(changed), "float array contains a non-finite value");
  changed = state;
  changed.analyses[0].input.phases[0].d_spacing_angstrom.push_back(2.0);
  EXPECT_EQ(failure(changed), "array shape does not match its element count");
  changed = state;
  changed.analyses.push_back(changed.analyses[0]);
  EXPECT_EQ(failure(changed), "duplicate wire array name \"tof_analysis.bank-1.phase.0.hkl\"");

  changed = state;
  changed.analyses[0].options.execution = policy(4);
  EXPECT_EQ(encoded(changed).records[0].options.requested_threads, 4u);
  changed.analyses[0].options.execution = value_of(execution::ExecutionPolicy::create(std::nullopt, 3));
  const WireTofOptions automatic = encoded(changed).records[0].options;
  EXPECT_FALSE(automatic.requested_threads);
  EXPECT_EQ(automatic.minimum_parallel_tasks, 3u);
}

TEST(TofLeBailAnalyses, DecodingChecksInOrder) {
  const TofLeBailProjectState state = small_state();
  const std::string p = "tof_analysis.bank-1.";
  const auto load = [&](const std::function<void(EncodedTofAnalyses&)>& change,
                        const ProjectReadLimits& limits = kLimits) {
    EncodedTofAnalyses encoding = encoded(state);
    change(encoding);
    return outcome(decoded(state, std::move(encoding), limits));
  };
  const auto record = [](EncodedTofAnalyses& e) -> WireTofLeBailAnalysis& { return e.records[0]; };
  const auto replace_array = [](EncodedTofAnalyses& e, const std::string& name, ArrayData data) {
    e.arrays.insert_or_assign(name, std::move(data));
  };
  struct Case {
    std::string what;
    std::function<void(EncodedTofAnalyses&)> change;
    std::string result;
  };
  const std::vector<Case> cases{
      {"as saved", [](EncodedTofAnalyses&) {}, "ok"},
      {"identifier", [&](auto& e) { record(e).histogram_id = "bank 1"; }, "invalid stable record ID \"bank 1\""},
      {"unknown", [&](auto& e) { record(e).histogram_id = "bank-9"; }, "unknown TOF histogram bank-9"},
      {"hkl shape",
       [&](auto& e) { replace_array(e, p + "phase.0.hkl", ArrayData::i32({1, 2}, {2}).value()); },
       "array \"tof_analysis.bank-1.phase.0.hkl\" has an unexpected shape"},
      {"hkl dtype",
       [&](auto& e) { replace_array(e, p + "phase.0.hkl", ArrayData::f64({1, 0, 0, 2, 0, 0}, {2, 3}).value()); },
       "array dtype is not int32"},
      {"phase identifier after hkl", [&](auto& e) { record(e).phases[0].phase_id = ""; },
       "invalid stable record ID \"\""},
      {"shared array", [&](auto& e) { record(e).phases[1].hkl = record(e).phases[0].hkl; },
       "referenced array \"tof_analysis.bank-1.phase.0.hkl\" is missing"},
      {"no reflections",
       [&](auto& e) {
         record(e).phases[0].reflection_ids.clear();
         replace_array(e, p + "phase.0.hkl", ArrayData::i32({}, {0, 3}).value());
         replace_array(e, p + "phase.0.d_spacing_angstrom", ArrayData::f64({}, {0}).value());
         replace_array(e, p + "phase.0.integrated_intensity", ArrayData::f64({}, {0}).value());
       },
       "invalid TOF analysis record: TOF Le Bail phases require a name and at least one reflection"},
      {"background", [&](auto& e) { record(e).background->coefficients.clear(); },
       "invalid TOF analysis record: invalid TOF Chebyshev background coefficients or domain"},
      {"threads", [&](auto& e) { record(e).options.requested_threads = 0; },
       "invalid TOF execution policy: threads must be automatic or a positive integer"},
      {"minimum tasks", [&](auto& e) { record(e).options.minimum_parallel_tasks = 0; },
       "invalid TOF execution policy: minimum_parallel_tasks must be a positive integer"},
      {"cycles", [&](auto& e) { record(e).options.cycles = 0; }, "invalid TOF analysis record: invalid TOF Le Bail options"},
      {"damping", [&](auto& e) { record(e).options.redistribution_damping = 1.5; },
       "invalid TOF analysis record: invalid TOF Le Bail options"},
      {"intensity count", [&](auto& e) { record(e).checkpoint->phase_integrated_intensity.pop_back(); },
       "TOF checkpoint phase intensity count differs from input"},
      {"background presence", [&](auto& e) { record(e).checkpoint->background_coefficients.reset(); },
       "TOF checkpoint background presence differs from input"},
      {"history shape",
       [&](auto& e) {
         std::vector<double> residual(1000, 0.0);
         replace_array(e, p + "history.1.residual", ArrayData::f64(residual, {1000}).value());
       },
       "array \"tof_analysis.bank-1.history.1.residual\" has an unexpected shape"},
      {"history dtype",
       [&](auto& e) {
         replace_array(e, p + "history.0.included", ArrayData::f64(std::vector<double>(1001, 1.0), {1001}).value());
       },
       "array dtype is not bool"},
      {"completed iterations", [&](auto& e) { record(e).checkpoint->completed_iterations = 1; },
       "invalid native TOF project state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string result = load(c.change);
    EXPECT_TRUE(result.starts_with(c.result)) << result;
  }

  ProjectReadLimits limits = kLimits;
  limits.max_phases = 1;
  EXPECT_EQ(load([&](auto& e) { record(e).histogram_id = "bank 1"; }, limits), "TOF analysis exceeds max_phases");
  limits = kLimits;
  limits.max_histograms = 1;
  EXPECT_EQ(load([&](auto& e) { e.records.push_back(record(e)); }, limits),
            "project exceeds max_histograms TOF analyses");
  // A CW histogram of that ID is not a TOF histogram.
  EXPECT_EQ(outcome(decoded(TofLeBailProjectState{state.project, {}}, EncodedTofAnalyses{})), "ok");

  // Two records of one histogram, each with its own arrays, fail together.
  EncodedTofAnalyses twice = encoded(state);
  EncodedTofAnalyses copy = encoded(state);
  for (const std::string& name : names_of(copy.arrays)) rename_array(copy, name, "copy." + name);
  twice.records.push_back(copy.records[0]);
  twice.arrays.merge(copy.arrays);
  EXPECT_EQ(outcome(decoded(state, std::move(twice))),
            "invalid native TOF project state: duplicate TOF analysis for histogram bank-1");
}

TEST(TofLeBailAnalyses, PoliciesShareOnePoolPerWorkerCount) {
  TofLeBailProjectState state = small_state({"bank-1", "bank-2"});
  for (auto& analysis : state.analyses) analysis.options.execution = policy(2);
  auto back = decoded(state, encoded(state));
  ASSERT_TRUE(back) << back.error().message();
  const auto& first = back->analyses[0].options.execution;
  const auto& second = back->analyses[1].options.execution;
  EXPECT_EQ(first.threads(), std::optional<std::size_t>(2));
  EXPECT_EQ(second.threads(), std::optional<std::size_t>(2));
  if (first.workers() > 1) {
    EXPECT_EQ(first.context().pool(), second.context().pool());
  }
}

TEST(TofLeBailAnalyses, CheckpointNamesNeverMeetAndOldNamesLoad) {
  const TofLeBailProjectState state = small_state({"b", "b.checkpoint"});
  EncodedTofAnalyses encoding = encoded(state);
  EXPECT_TRUE(encoding.arrays.contains("tof_analysis.b.checkpoint_phase.0.integrated_intensity"));
  EXPECT_TRUE(encoding.arrays.contains("tof_analysis.b.checkpoint.checkpoint_phase.0.integrated_intensity"));
  auto back = decoded(state, encoding);
  ASSERT_TRUE(back) << back.error().message();
  for (std::size_t i = 0; i < 2; ++i) expect_equal(back->analyses[i], state.analyses[i]);

  // A project written with "{prefix}.checkpoint.phase.{j}" names, through
  // the project files and the bundle.
  const TofLeBailProjectState single = small_state();
  EncodedTofAnalyses old = encoded(single);
  for (std::size_t j = 0; j < 2; ++j) {
    rename_array(old, fmt::format("tof_analysis.bank-1.checkpoint_phase.{}.integrated_intensity", j),
                 fmt::format("tof_analysis.bank-1.checkpoint.phase.{}.integrated_intensity", j));
  }
  ManifestAnalyses lists;
  lists.tof_lebail = old.records;
  auto files = encode_project_files(single.project, std::move(lists), std::move(old.arrays));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_NE(files->manifest.find("tof_analysis.bank-1.checkpoint.phase.1.integrated_intensity"), std::string::npos);
  auto parts = decode_project_files(files->manifest, files->archive, kLimits);
  ASSERT_TRUE(parts) << parts.error().message();
  auto bundle = bundle::decode_bundle(std::move(*parts), kLimits);
  ASSERT_TRUE(bundle) << bundle.error().message();
  ASSERT_EQ(bundle->tof_lebail_analyses.size(), 1u);
  expect_equal(bundle->tof_lebail_analyses[0], single.analyses[0]);
}

// The POWGEN LaB6 bank as histogram "bank1": the LaB6 families split into
// two phases, a background, three accepted cycles; saved and loaded through
// a project directory.
TEST(TofLeBailAnalyses, PowgenAnalysisSavesAndLoadsThroughADirectory) {
  const auto bank = read_powgen_bank();
  if (!bank) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  const auto& t = bank->pattern.tof_us();
  const auto& v = bank->instrument.values();
  const auto families =
      lab6_families(crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]});
  std::vector<std::vector<crystallography::GeneratedReflection>> halves(2);
  for (std::size_t r = 0; r < families.size(); ++r) halves[r % 2].push_back(families[r]);
  std::vector<workflows::TofLeBailPhase> phases{lab6_phase(halves[0], std::vector<double>(halves[0].size(), 1.0)),
                                                lab6_phase(halves[1], std::vector<double>(halves[1].size(), 1.0))};
  phases[1].phase_id = id("lab6-odd");
  phases[1].name = "LaB6, odd families";
  TofLeBailProjectState state{project_of({"bank1"}, bank->pattern, bank->instrument, phases), {}};
  state.analyses.push_back(refined(state.project.tof_histograms[0], phases, {0.0, 0.0, 0.0}, 3, 2));
  ASSERT_EQ(state.analyses[0].checkpoint->history.size(), 3u);

  const EncodedTofAnalyses encoding = encoded(state);
  for (const char* name : {"tof_analysis.bank1.phase.0.hkl", "tof_analysis.bank1.history.0.residual",
                           "tof_analysis.bank1.checkpoint_phase.1.integrated_intensity"}) {
    EXPECT_TRUE(encoding.arrays.contains(name)) << name;
  }
  EXPECT_EQ(encoding.arrays.at("tof_analysis.bank1.history.2.included").shape(),
            (std::vector<std::uint64_t>{t.size()}));

  const bundle::ProjectBundle project{.project = state.project, .tof_lebail_analyses = state.analyses};
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("tof-lebail-bundle-" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  auto saved = bundle::save_project_bundle(directory, project, false, kLimits);
  ASSERT_TRUE(saved) << saved.error().message();
  auto loaded = bundle::load_project_bundle(directory, kLimits);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->tof_lebail_analyses.size(), 1u);
  expect_equal(loaded->tof_lebail_analyses[0], state.analyses[0]);
  EXPECT_TRUE(loaded->tof_lebail_analyses[0].options.use_uncertainty);
  EXPECT_FALSE(loaded->tof_lebail_analyses[0].options.redistribution_use_uncertainty);
}


TEST(TofLeBailAnalyses, SavedBytesStayTheSame) {
  const TofLeBailProjectState state = small_state();
  persistence::test::expect_golden_project({.project = state.project, .tof_lebail_analyses = state.analyses},
                                           "tof_lebail", kLimits);
}
}  // namespace
}  // namespace velkarinth::persistence::tof_wire
