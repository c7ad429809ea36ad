// The Rietveld analyses of a saved project: a state holding every record
// kind round-trips equal and writes the same text again; the order of the
// load's failures; one worker pool per worker count for a whole load; the
// project bundle saving and loading the family, and refusing what the
// stored form cannot hold before any file is touched; the Rietveld project
// files saving as that bundle does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/bundle/rietveld_project_files.hpp"
#include "persistence/rietveld_wire/rietveld_analyses.hpp"
#include "persistence_test_support.hpp"
#include "rietveld_general_test_support.hpp"
#include "rietveld_solver_test_support.hpp"
#include "rietveld_wire_test_support.hpp"
#include "golden_projects.hpp"
#include "wire_test_support.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using pawley::test::value_of_text;
using pawley::test::written;
using persistence::test::kLimits;
using test::histogram_of;
using test::message_of;
using test::record_of;
namespace wf = workflows;
using wf::rietveld_test::id;

constexpr double kInf = std::numeric_limits<double>::infinity();

wf::RietveldSamplePhysicsModel deep_sample_physics() {
  using M = wf::RietveldSamplePhysicsModel;
  // The outer composite holds a second one, which holds a third with the Stephens and
  // March-Dollase models. The Lorentzian microstrain follows the innermost composite, so a reader
  // must return to the middle level correctly after leaving the deepest.
  return M{wf::SamplePhysicsComposite{{
      M{wf::IsotropicSize{30.0, 0.9}},
      M{wf::SamplePhysicsComposite{{
          M{wf::IsotropicMicrostrain{1e-3}},
          M{wf::SamplePhysicsComposite{{M{wf::StephensOrthorhombic{{4e-8, 3e-8, 2.5e-8, 1.5e-8, 1e-8, 8e-9}, 0.4}},
                                        M{wf::MarchDollase{0.8, {0.0, 0.0, 1.0}}}}}},
          M{wf::IsotropicLorentzianMicrostrain{5e-4}},
      }}},
  }}};
}

// Builds the background as a wire record and decodes it, so the state starts from what the decoder
// accepts. The polynomial sits at the first level, the Chebyshev at the second, and the points and
// amorphous peaks at the third.
wf::BackgroundModel deep_background() {
  WireBackground record{WireBackground::Composite{
      "all",
      {{WireBackground::Polynomial{"poly", {2.0, -0.5}}},
       {WireBackground::Composite{
           "inner",
           {{WireBackground::Chebyshev{"cheb", {10.0, -2.0, 1.0}, {15.0, 95.0}}},
            {WireBackground::Composite{"innermost",
                                       {{WireBackground::Point{"points", {20.0, 60.0, 90.0}, {1.0, 2.0, 1.5}}},
                                        {WireBackground::Amorphous{"glass", {{30.0, 25.0, 6.0}}}}}}}}}}}}};
  return decode_background(std::move(record)).value();
}

// Rock salt (fixed, sample physics three deep) and iron (dynamic) over a
// composite background three deep; U, W, scales, U_iso, background
// and sample physics refined under a fixed, an affine and a linear
// constraint; a checkpoint of two accepted steps with parameter and
// topology changes.
wf::RietveldProjectState full_state(std::size_t threads = 1) {
  using namespace wf::rietveld_test;
  auto x = grid(15.0, 95.0, 0.05);
  // The size is taken before x is moved into the pattern, since the two other columns need the
  // same length.
  const std::size_t n = x.size();
  auto pattern = model::PatternRecord::create(std::move(x), std::vector<double>(n, 3.0), std::vector<double>(n, 1.5))
                     .value();
  engine::PositionCorrection correction;
  correction.zero_shift_deg = 0.01;
  correction.bragg_brentano = engine::BraggBrentanoDisplacement{0.05, 200.0};
  wf::RietveldPhase salt = wf::general_test::salt_phase().replace_sample_physics(deep_sample_physics());
  wf::RietveldPhase iron = cubic_phase(2.87, 2.8, 2.95);
  // One entry per phase, in phase order: none for the fixed salt and the domain's own bounds for
  // the iron, as check_storable requires. They are copied out before the iron is moved into the
  // input.
  const std::vector<std::optional<wf::LatticeBounds>> bounds{std::nullopt, iron.domain()->bounds()};
  wf::RietveldInput input{std::move(pattern),
                          instrument(),
                          profiles::AxialGeometry{0.01, 0.012},
                          correction,
                          {std::move(salt), std::move(iron)},
                          deep_background(),
                          std::nullopt};
  using P = wf::RietveldInstrumentParameter;
  // W is selected before U, and the parameters follow that order: specs[0] is W and specs[1] is U
  // below. Swapping the two here would swap the roles of the constraints.
  const auto selection =
      wf::RietveldParameterSelection::create({.phase_scale = true, .u_iso = true},
                                             {P::WDeg2, P::UDeg2}, true, true)
          .value();
  const auto made = wf::RietveldParameterLayout::create(input, selection, bounds);
  EXPECT_TRUE(made) << made.error().message();
  const auto& layout = made.value();
  const auto& specs = layout.parameters().specs();
  const auto& b = layout.background_indices();
  const wf::ParameterSpec& u = specs[1];
  const wf::ParameterSpec& w = specs[0];
  // Each constraint already holds at the starting values, because its offset is worked out from
  // them. For W the affine form gives 1.0 * U + (W - U) = W, and the linear offset is the first
  // background value less twice the third and three times the second. Constraints that did not
  // hold would change the starting point of the refinement.
  std::vector<wf::Constraint> constraints{
      wf::FixedConstraint::create(u.key(), u.value()).value(),
      wf::AffineConstraint::create(w.key(), u.key(), 1.0, w.value() - u.value()).value(),
      wf::LinearConstraint::create(specs[b[0]].key(),
                                   {wf::LinearTerm::create(specs[b[2]].key(), 2.0).value(),
                                    wf::LinearTerm::create(specs[b[1]].key(), 3.0).value()},
                                   specs[b[0]].value() - (2.0 * specs[b[2]].value() + 3.0 * specs[b[1]].value()))
          .value()};
  // The maximum of 5 leaves room for the checkpoint's two iterations; a maximum below 2 makes the
  // state invalid, as one of the failure cases shows.
  auto options = wf::solver_test::refinement_options({.workers = threads, .max_iterations = 5});
  // This step carries both kinds of change, one parameter entry and one topology entry for the
  // iron with reflections in two lists; the second step leaves both empty, so filled and empty
  // lists are stored alike.
  wf::RietveldIterationRecord first{1,   10.0, 1.0, 0.1, 1e-3, 3, 0, {{specs[2].key(), 1.0, 1.0, 0.0}},
                                    {{id("iron"), {"hkl:9,9,9"}, {"hkl:1,0,0", "hkl:2,0,0"}, 5}},
                                    0.1, 0.08, 20.0, 1.1};
  wf::RietveldIterationRecord second{2, 9.0, 1.0, 0.05, 1e-4, 0, 2, {}, {}, 0.09, 0.07, 18.0, kInf};
  second.reduced_chi_square = 1.0;
  // The checkpoint gets its own shared copy of the input. It has to be made here, as the input
  // itself is moved into the analysis further down.
  auto shared = std::make_shared<const wf::RietveldInput>(input);
  // The closing 2, 9.0 and 1e-4 repeat the iteration number, the objective and the fifth value of
  // the second record, so the checkpoint stands where its history ends. The constraints are copied
  // here and moved only afterwards.
  wf::RietveldGeneralCheckpoint checkpoint{{},       shared,     selection,  bounds, constraints, layout.parameters(),
                                           {first, second}, 2, 9.0, 1e-4};
  // Histogram and phase records are derived from the same input as the analysis, so the IDs and
  // contents that the analysis refers to are found in the project. This too must come before the
  // input is moved.
  model::ProjectRecord project{.project_id = id("salt-and-iron"),
                               .revision = 1,
                               .name = "Salt and iron",
                               .histograms = {histogram_of(input, "h1", {id("salt"), id("iron")})},
                               .tof_histograms = {},
                               .phases = {record_of(input.phases[0]), record_of(input.phases[1])},
                               .metadata = {}};
  wf::RietveldAnalysis analysis{id("h1"),     std::move(input),     selection,
                                bounds,       std::move(constraints), std::move(options),
                                wf::solver_test::covariance_on(), std::move(checkpoint)};
  wf::RietveldProjectState state{std::move(project), {std::move(analysis)}};
  // Checked here so that a test which breaks the state on purpose starts from a valid one, and its
  // failure comes from its own change.
  const auto valid = state.validate();
  EXPECT_TRUE(valid) << valid.error().message();
  return state;
}

// Uses the indented layout, so the text contains line breaks that the searches below rely on.
std::string manifest_list(const std::vector<WireRietveldAnalysis>& records) {
  return written(records, json::Layout::Indented);
}

// Every call has its own execution contexts, so worker pools are shared among the analyses of one
// load but not between loads. The contexts are gone on return; a pool still running afterwards is
// held by the loaded state.
std::expected<wf::RietveldProjectState, PersistenceError> load(const model::ProjectRecord& project,
                                                               std::vector<WireRietveldAnalysis> records,
                                                               const ProjectReadLimits& limits = kLimits) {
  LoadExecutionContexts contexts;
  return decode_state(project, std::move(records), limits, contexts);
}

TEST(RietveldAnalyses, EveryRecordKindRoundTripsAndWritesTheSameText) {
  const wf::RietveldProjectState state = full_state();
  ASSERT_TRUE(check_storable(state));
  const std::string text = manifest_list(encode_analyses(state));
  const auto loaded = load(state.project, value_of_text<std::vector<WireRietveldAnalysis>>(text));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->analyses.size(), 1u);
  const wf::RietveldAnalysis& a = state.analyses[0];
  const wf::RietveldAnalysis& b = loaded->analyses[0];
  EXPECT_EQ(b.histogram_id, a.histogram_id);
  EXPECT_TRUE(b.input.phases == a.input.phases);
  EXPECT_TRUE(b.input.phases[1].is_dynamic());
  EXPECT_EQ(b.input.background, a.input.background);
  EXPECT_EQ(b.selection, a.selection);
  EXPECT_EQ(b.lattice_bounds, a.lattice_bounds);
  EXPECT_EQ(b.constraints, a.constraints);
  EXPECT_EQ(b.covariance, a.covariance);
  ASSERT_TRUE(b.checkpoint);
  EXPECT_EQ(b.checkpoint->parameters, a.checkpoint->parameters);
  EXPECT_EQ(b.checkpoint->history, a.checkpoint->history);
  // Comparing the texts also covers stored members not compared one by one above, such as the
  // options and the instrument.
  EXPECT_EQ(manifest_list(encode_analyses(*loaded)), text);
  // The comma after the name means another entry follows it, in keeping with W being selected
  // before U in full_state.
  EXPECT_NE(text.find("\"w_deg2\",\n"), std::string::npos);

  // An empty list has no line break even in the indented layout, and a project with histograms but
  // no analyses loads as valid.
  EXPECT_EQ(manifest_list({}), "[]");
  const auto empty = load(state.project, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->analyses.empty());
}

TEST(RietveldAnalyses, AbsentAndNullOptionalRecordsMeanNone) {
  const wf::RietveldProjectState state = full_state();
  WireRietveldAnalysis record = encode_analysis(state.analyses[0]);
  // Removing the background takes more than one reset: its selection flag must go off, the linear
  // constraint names background parameters, and the checkpoint holds their values. Leaving any of
  // these would make the record contradict itself.
  record.checkpoint.reset();
  record.background.reset();
  record.selection.background = false;
  record.constraints.clear();
  const std::string with_nulls = written(record);
  ASSERT_NE(with_nulls.find(R"("background":null)"), std::string::npos);
  std::string without = with_nulls;
  // Each pattern includes the comma before the member, which keeps the remaining object well
  // formed and works because neither member comes first. If a pattern were not found, erase would
  // throw on npos and the test would fail rather than load unchanged text.
  for (const char* member : {R"(,"background":null)", R"(,"checkpoint":null)"}) {
    without.erase(without.find(member), std::string(member).size());
  }
  for (const std::string& text : {with_nulls, without}) {
    const auto loaded = load(state.project, {value_of_text<WireRietveldAnalysis>(text)});
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->analyses[0].checkpoint);
    EXPECT_FALSE(loaded->analyses[0].input.background);
  }
  // The null in third place is accepted, so the read gets as far as the fourth element and reports
  // the three it had.
  EXPECT_EQ(pawley::test::error_of<WireRietveldAnalysis>(R"(["h1",[],null])"),
            "invalid length 3, expected struct WireRietveldAnalysis with 8 elements");
}

TEST(RietveldAnalyses, FailuresInOrder) {
  const wf::RietveldProjectState state = full_state();
  const WireRietveldAnalysis valid = encode_analysis(state.analyses[0]);
  const std::size_t values = valid.checkpoint->parameters.size();
  // The checkpoint case below lowers max_array_elements to values - 1. The three constraints must
  // still pass that limit, or their message would come first, so at least four values are needed.
  ASSERT_GT(values, 3u);
  struct LoadCase {
    const char* what;
    std::vector<WireRietveldAnalysis> records;
    ProjectReadLimits limits;
    std::string message;
  };
  auto limits_with = [](auto change) {
    ProjectReadLimits limits = kLimits;
    change(limits);
    return limits;
  };
  // Works on a copy of the valid record, so the damage done for one case does not reach the next.
  auto changed = [&](auto change) {
    WireRietveldAnalysis record = valid;
    change(record);
    return std::vector<WireRietveldAnalysis>{record};
  };
  // Several cases break two things at once and expect the message of the earlier step, which pins
  // the order: counts, IDs, input, selection, constraints, options, covariance, checkpoint, and
  // last the validation of the whole state. Moving a step in the decoder changes which message
  // comes back.
  const std::vector<LoadCase> cases = {
      {"at the limits", {valid}, limits_with([&](ProjectReadLimits& l) {
         // The limits are inclusive: one analysis against a limit of 1 and two phase states
         // against 2 still load.
         l.max_histograms = 1;
         l.max_phases = 2;
       }),
       "ok"},
      // Every count passes; the iron's first list then needs a candidate box
      // larger than max_array_elements.
      {"values at the limit", {valid}, limits_with([&](ProjectReadLimits& l) { l.max_array_elements = values; }),
       "invalid dynamic phase: safe reflection candidate box exceeds the configured limit"},
      {"two records, one histogram allowed", {valid, valid}, limits_with([](ProjectReadLimits& l) { l.max_histograms = 1; }),
       "Rietveld analysis count exceeds max_histograms"},
      {"phase states", {valid}, limits_with([](ProjectReadLimits& l) { l.max_phases = 1; }),
       "Rietveld phase-state count exceeds max_phases"},
      {"constraints", {valid}, limits_with([](ProjectReadLimits& l) { l.max_array_elements = 2; }),
       "Rietveld constraint count exceeds max_array_elements"},
      {"checkpoint values", {valid}, limits_with([&](ProjectReadLimits& l) { l.max_array_elements = values - 1; }),
       "Rietveld checkpoint parameter count exceeds max_array_elements"},
      {"history before the histogram ID", changed([](WireRietveldAnalysis& r) {
         // The bad ID must go unreported because the counts are checked first. Clearing the
         // constraints and cutting the parameters to one lets both pass a limit of 1, so the
         // history with its two steps is the first count to exceed it.
         r.histogram_id = "h 1";
         r.constraints.clear();
         r.checkpoint->parameters.resize(1);
       }),
       limits_with([](ProjectReadLimits& l) { l.max_array_elements = 1; }),
       "Rietveld checkpoint history exceeds max_array_elements"},
      {"histogram ID", changed([](WireRietveldAnalysis& r) { r.histogram_id = "h 1"; }), kLimits,
       "invalid analysis histogram ID: invalid stable record ID \"h 1\""},
      {"unknown histogram", changed([](WireRietveldAnalysis& r) { r.histogram_id = "h2"; }), kLimits,
       "analysis references unknown histogram h2"},
      {"unknown phase", changed([](WireRietveldAnalysis& r) { r.phases[1].phase_id = "quartz"; }), kLimits,
       "analysis references unknown phase quartz"},
      {"no phases", changed([](WireRietveldAnalysis& r) { r.phases.clear(); }), kLimits,
       "invalid analysis input: " + wf::RietveldError::of(wf::RietveldError::Kind::NoPhases).message()},
      {"selection after the input", changed([](WireRietveldAnalysis& r) {
         // Both the repeated instrument name and the zero iteration limit are invalid; the
         // selection's message shows that it is decoded before the options.
         r.selection.instrument = {"u_deg2", "u_deg2"};
         r.options.max_iterations = 0;
       }),
       kLimits, "invalid parameter selection: Rietveld instrument selections must be unique"},
      {"constraint before the options", changed([](WireRietveldAnalysis& r) {
         // The first constraint of full_state is the fixed one; std::get would throw if that order
         // changed.
         std::get<WireConstraint::Fixed>(r.constraints[0].value).target.name = "";
         r.options.max_iterations = 0;
       }),
       kLimits, "invalid parameter key: parameter name must be trimmed, non-empty, and delimiter-safe"},
      {"options before the covariance", changed([](WireRietveldAnalysis& r) {
         r.options.max_iterations = 0;
         r.covariance.max_parameters = 0;
       }),
       kLimits, "invalid refinement limits: refinement limits must be positive and finite"},
      {"covariance before the checkpoint", changed([](WireRietveldAnalysis& r) {
         // The damping is spoiled as well, yet the covariance message is the one expected, so the
         // covariance is decoded before the checkpoint.
         r.covariance.max_parameters = 0;
         r.checkpoint->damping = 0.0;
       }),
       kLimits, "invalid covariance options: native Rietveld covariance options are invalid"},
      {"checkpoint", changed([](WireRietveldAnalysis& r) { std::swap(r.checkpoint->parameters[0], r.checkpoint->parameters[1]); }),
       kLimits, "checkpoint parameter order changed"},
      {"checkpoint beyond the saved limit", changed([](WireRietveldAnalysis& r) {
         // The checkpoint has done two iterations, more than the one allowed here. Lowering the
         // minimum as well keeps it no greater than the maximum, so the options themselves still
         // decode.
         r.options.max_iterations = 1;
         r.options.min_iterations = 1;
       }),
       kLimits, "invalid native Rietveld project state: Rietveld checkpoint exceeds the saved maximum iteration limit"},
      {"two analyses of one histogram", {valid, valid}, kLimits,
       "invalid native Rietveld project state: histogram h1 has multiple Rietveld analyses"},
  };
  for (const LoadCase& c : cases) {
    const auto loaded = load(state.project, c.records, c.limits);
    EXPECT_EQ(message_of(loaded), c.message) << c.what;
    // Picks out the messages that name a limit, such as "exceeds max_phases". The candidate box
    // and saved iteration messages also say "exceeds" but lack "max_", so their kind is not
    // checked.
    if (!loaded && c.message.find("exceeds max_") != std::string::npos) {
      EXPECT_EQ(loaded.error().kind(), PersistenceError::Kind::LimitExceeded) << c.what;
    }
  }
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process; names starting with a dot are the directory's own entries. Returns 0 if the directory
// cannot be opened.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

TEST(RietveldAnalyses, ALoadStartsOnePoolPerWorkerCount) {
  using namespace wf::rietveld_test;
  auto phase = nacl_phase("salt");
  const auto pattern = pattern_on(grid(20.0, 60.0, 0.1), true);
  wf::RietveldInput input{pattern, instrument(), std::nullopt, {}, {phase}, std::nullopt, std::nullopt};
  model::ProjectRecord project{.project_id = id("many"),
                               .revision = 1,
                               .name = "many",
                               .histograms = {},
                               .tof_histograms = {},
                               .phases = {record_of(phase)},
                               .metadata = {}};
  std::vector<WireRietveldAnalysis> records;
  WireRietveldAnalysis record;
  record.phases = {encode_phase_state(phase)};
  record.selection.phase_scale = true;
  record.options = encode_options(wf::solver_test::refinement_options());
  // All fifty records ask for the same number of workers, so they should share a single pool. With
  // one pool each, eight processors would show 400 new threads instead of 8.
  record.options.requested_threads = 8;
  record.covariance = {true, 8, 0.9};
  for (int i = 0; i < 50; ++i) {
    const std::string histogram = std::string("h").append(std::to_string(i));
    project.histograms.push_back(histogram_of(input, histogram.c_str(), {id("salt")}));
    record.histogram_id = histogram;
    records.push_back(record);
  }
  // The request is capped at the processors present: on four processors the pool has 4 threads. A
  // single worker needs no pool, so the expected increase is then 0.
  const std::size_t workers = std::min<std::size_t>(8, execution::available_processors());
  // Taken after the setup and right before the load, so threads started by building the input are
  // not counted. The loaded state must stay alive until the second count, since it keeps the pool
  // running.
  const std::size_t before = thread_count();
  const auto loaded = load(project, records);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(thread_count() - before, workers >= 2 ? workers : 0);
  // The request is saved as it was made, not as capped: a project loaded on four processors still
  // writes 8.
  for (const WireRietveldAnalysis& again : encode_analyses(*loaded)) {
    EXPECT_EQ(again.options.requested_threads, 8u);
  }
}

TEST(RietveldAnalyses, TheBundleSavesAndLoadsTheFamily) {
  persistence::test::ScratchDirectory scratch;
  const auto destination = scratch.path() / "project";
  const wf::RietveldProjectState state = full_state();
  const bundle::ProjectBundle saved{.project = state.project, .rietveld_analyses = state.analyses};
  const auto path = bundle::save_project_bundle(destination, saved, false, kLimits);
  ASSERT_TRUE(path) << path.error().message();
  const std::string manifest = persistence::test::read_file(destination / "manifest.json");
  // The indentation shows the list sitting one level inside the manifest, with its first record
  // opening on histogram_id.
  EXPECT_NE(manifest.find("\"rietveld_analyses\": [\n    {\n      \"histogram_id\": \"h1\""), std::string::npos);
  const auto loaded = bundle::load_project_bundle(destination, kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->rietveld_analyses.size(), 1u);
  EXPECT_TRUE(loaded->rietveld_analyses[0].input.phases == state.analyses[0].input.phases);
  EXPECT_EQ(manifest_list(encode_analyses({loaded->project, loaded->rietveld_analyses})),
            manifest_list(encode_analyses(state)));

  // A size the evaluation accepts as infinite has no JSON form: the save is
  // refused with the value's path and the project stays as it was.
  wf::RietveldProjectState infinite = full_state();
  wf::RietveldAnalysis& analysis = infinite.analyses[0];
  // The sample physics is taken out of the refinement, and the checkpoint and constraints made for
  // the earlier state are dropped, so the infinite size is the only thing left to object to.
  analysis.selection.sample_physics = false;
  analysis.input.phases[0] = analysis.input.phases[0].replace_sample_physics(
      wf::RietveldSamplePhysicsModel{wf::IsotropicSize{kInf, 0.9}});
  analysis.checkpoint.reset();
  analysis.constraints.clear();
  // The project's record of the phase is rebuilt from the changed phase, so that the two agree
  // when the state is validated.
  infinite.project.phases[0] = record_of(analysis.input.phases[0]);
  // The state must be valid here; otherwise the refusal below could come from validation and say
  // nothing about the writer.
  ASSERT_TRUE(infinite.validate()) << infinite.validate().error().message();
  const bundle::ProjectBundle refused{.project = infinite.project, .rietveld_analyses = infinite.analyses};
  const auto failed = bundle::save_project_bundle(destination, refused, true, kLimits);
  EXPECT_EQ(message_of(failed),
            "cannot write non-finite number at rietveld_analyses[0].phases[0].sample_physics.crystallite_size_nm");
  // The manifest is compared byte for byte with the one from the first save, and the bundle must
  // still load, so the refused save left no half-replaced project behind.
  EXPECT_EQ(persistence::test::read_file(destination / "manifest.json"), manifest);
  EXPECT_TRUE(bundle::load_project_bundle(destination, kLimits));
}

TEST(RietveldAnalyses, OverDeepCompositesAreNotSaved) {
  wf::RietveldProjectState state = full_state();
  wf::RietveldAnalysis& analysis = state.analyses[0];
  analysis.checkpoint.reset();
  analysis.selection.sample_physics = false;
  // Each composite level is an object and its components array.
  wf::RietveldSamplePhysicsModel model{wf::IsotropicSize{30.0, 0.9}};
  // Each pass wraps the model so far in one more composite, which leaves the isotropic size
  // innermost. Seventy composites at two levels each make 140, beyond the 127 the writer allows,
  // before counting the levels around them.
  for (int level = 0; level < 70; ++level) model = {wf::SamplePhysicsComposite{{model}}};
  analysis.input.phases[0] = analysis.input.phases[0].replace_sample_physics(model);
  state.project.phases[0] = record_of(analysis.input.phases[0]);
  ASSERT_TRUE(state.validate()) << state.validate().error().message();
  persistence::test::ScratchDirectory scratch;
  const bundle::ProjectBundle refused{.project = state.project, .rietveld_analyses = state.analyses};
  const std::string message =
      message_of(bundle::save_project_bundle(scratch.path() / "p", refused, false, kLimits));
  // rfind with position 0 matches only at the start of the message, so this is a prefix test; the
  // rest of the path, which depends on where the limit is reached, is left open.
  EXPECT_EQ(message.rfind("cannot write JSON nested deeper than 127 levels at rietveld_analyses[0].phases[0]."
                          "sample_physics.components[0].components[0].",
                          0),
            0u)
      << message;
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "p"));
}

TEST(RietveldAnalyses, BoundsOutsideAReflectionDomainAreNotSaved) {
  wf::RietveldProjectState state = full_state();
  wf::RietveldAnalysis& analysis = state.analyses[0];
  analysis.checkpoint.reset();
  const auto parameterization = wf::LatticeParameterization::create(analysis.input.phases[0].definition().space_group,
                                                                     analysis.input.phases[0].definition().cell)
                                    .value();
  // The salt is a fixed phase without a reflection domain, so any bounds given to it cannot be its
  // domain's. Validation accepts this state, and only the check for the stored form refuses it.
  analysis.lattice_bounds[0] = wf::LatticeBounds::around(parameterization, 0.01, 1.0).value();
  ASSERT_TRUE(state.validate()) << state.validate().error().message();
  EXPECT_EQ(message_of(check_storable(state)), "Rietveld lattice bounds of phase salt are not its reflection domain's");
  persistence::test::ScratchDirectory scratch;
  const bundle::ProjectBundle refused{.project = state.project, .rietveld_analyses = state.analyses};
  // The bundle gives the same message as the direct check, and no directory appears, so the check
  // runs before anything is created.
  EXPECT_EQ(message_of(bundle::save_project_bundle(scratch.path() / "p", refused, false, kLimits)),
            "Rietveld lattice bounds of phase salt are not its reflection domain's");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "p"));
}

// The same files as the bundle holding only these analyses; a state that
// does not validate is refused with its own message under the save's prefix,
// then what the stored form cannot hold with the store's, nothing written.
TEST(RietveldAnalyses, ProjectFilesSaveAsTheirBundle) {
  persistence::test::ScratchDirectory scratch;
  const wf::RietveldProjectState state = full_state();
  const bundle::ProjectBundle alone{.project = state.project, .rietveld_analyses = state.analyses};
  ASSERT_TRUE(bundle::save_project_bundle(scratch.path() / "bundle", alone, false, kLimits));
  const auto saved = save_rietveld_project(scratch.path() / "project", state, false, kLimits);
  ASSERT_TRUE(saved) << saved.error().message();
  // Both the manifest and the arrays are compared as raw bytes, so a difference in key order or
  // number format would show as well.
  for (const char* file : {"manifest.json", "arrays.npz"}) {
    EXPECT_EQ(persistence::test::read_file(scratch.path() / "project" / file),
              persistence::test::read_file(scratch.path() / "bundle" / file))
        << file;
  }
  const auto loaded = load_rietveld_project(scratch.path() / "project", kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(manifest_list(encode_analyses(*loaded)), manifest_list(encode_analyses(state)));

  wf::RietveldProjectState unnamed = full_state();
  unnamed.project.name = " ";
  // Invalid in its project record and unstorable: the validation's message.
  unnamed.analyses[0].checkpoint.reset();
  unnamed.analyses[0].lattice_bounds[0] = wf::LatticeBounds::around(
      wf::LatticeParameterization::create(unnamed.analyses[0].input.phases[0].definition().space_group,
                                          unnamed.analyses[0].input.phases[0].definition().cell)
          .value(),
      0.01, 1.0).value();
  // Copied from the state with both faults and given back its valid name, so only the bounds
  // remain wrong. The pair shows the order: with both faults the validation speaks, with one the
  // store does.
  wf::RietveldProjectState unstorable = unnamed;
  unstorable.project.name = state.project.name;
  wf::RietveldProjectState twice = full_state();
  twice.analyses.push_back(twice.analyses[0]);
  // The states are held by reference, so the locals above must outlive this array.
  const struct {
    const char* what;
    const wf::RietveldProjectState& state;
    std::string message;
  } cases[] = {
      {"project record", unnamed, "invalid native Rietveld project state: " + unnamed.validate().error().message()},
      {"two analyses of one histogram", twice,
       "invalid native Rietveld project state: histogram h1 has multiple Rietveld analyses"},
      {"bounds outside the reflection domain", unstorable,
       "Rietveld lattice bounds of phase salt are not its reflection domain's"},
  };
  for (const auto& c : cases) {
    // All cases use the same destination, which works only because each refusal leaves it absent.
    const auto refused = save_rietveld_project(scratch.path() / "refused", c.state, false, kLimits);
    EXPECT_EQ(message_of(refused), c.message) << c.what;
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "refused")) << c.what;
  }
}


// The bytes compared depend on every stored value in full_state, so changing that helper, even for
// the sake of another test, changes what is saved here.
TEST(RietveldAnalyses, SavedBytesStayTheSame) {
  const wf::RietveldProjectState state = full_state();
  persistence::test::expect_golden_project({.project = state.project, .rietveld_analyses = state.analyses},
                                           "rietveld", kLimits);
}
}  // namespace
}  // namespace velkarinth::persistence::rietveld_wire
