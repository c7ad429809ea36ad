// Stored joint TOF geometry analyses: the arrays they name, a checkpointed
// refinement saved and loaded through a project directory and encoded again
// to the same records and arrays, IDs whose checkpoint names once met,
// projects written with the earlier checkpoint names, and the decoding's
// checks in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/tof_multibank_wire/geometry_decoding.hpp"
#include "persistence/tof_multibank_wire/geometry_encoding.hpp"
#include "analysis_limits.hpp"
#include "golden_projects.hpp"
#include "persistence_test_support.hpp"
#include "project_fixtures.hpp"
#include "tof_geometry_problems.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace velkarinth::persistence::tof_multibank_wire {
namespace {

namespace problems = workflows::tof_geometry_problems;
using problems::record_id;
using problems::take;
using workflows::TofMultiBankGeometryAnalysis;
using workflows::TofMultiBankGeometryInput;
using workflows::TofMultiBankGeometryProjectState;

// With room for the manifest and arrays of the two POWGEN banks.
constexpr ProjectReadLimits kLimits = [] {
  // Starts from the limits shared by the analysis tests and raises two of them; the other fields
  // keep their shared values. The loads and the refusal cases below read this same object, so a
  // case that needs one entry too many derives its count from it instead of writing a number.
  ProjectReadLimits limits = test::kAnalysisLimits;
  // 1u << 27 is 134,217,728 bytes, or 128 MiB.
  limits.max_manifest_bytes = 1u << 27;
  limits.max_arrays = 100'000;
  return limits;
}();

// The caller chooses the group to suit the cell: 123 goes with the synthetic problem and 221 with
// the POWGEN run.
engine::StructuralPhaseDefinition definition(const crystallography::UnitCell& cell, std::int32_t group) {
  return project_fixtures::lanthanum_site_definition(cell, group);
}

// The project holding every bank of the analyses as a TOF histogram and each
// shared lattice phase (with the bank phase's name) as a project phase.
TofMultiBankGeometryProjectState state_of(std::vector<TofMultiBankGeometryAnalysis> analyses, std::int32_t group) {
  // Both the saved bundle and decode_state take the banks' patterns from this project, so the
  // histograms have to be built from the very inputs the analyses hold. Bank IDs must differ
  // between analyses, because a histogram is appended for each bank without looking for an earlier
  // one of that ID.
  auto project = project_fixtures::empty_project(record_id("joint-project"), "joint TOF");
  for (const auto& analysis : analyses) {
    for (const auto& bank : analysis.input.banks) {
      std::vector<model::RecordId> phase_ids;
      for (const auto& phase : bank.input.phases) phase_ids.push_back(phase.phase_id);
      project.tof_histograms.push_back({bank.bank_id, "bank " + bank.bank_id.text(),
                                        take(model::TofExperimentRecord::create(bank.input.instrument)),
                                        bank.input.pattern, std::move(phase_ids)});
    }
  }
  // The project gets one phase, read from the first analysis, so the list must not be empty and
  // further analyses should use the same lattice phase ID. Both references point into `analyses`;
  // they are used up before the return statement moves it.
  const auto& first = analyses.front().input;
  const auto& shared = first.lattice_phases.front();
  project.phases.push_back(
      {shared.phase_id, first.banks.front().input.phases.front().name, definition(shared.cell, group), {}});
  return TofMultiBankGeometryProjectState{std::move(project), std::move(analyses)};
}

// The synthetic banks with IDs "{prefix}1" to "{prefix}3".
TofMultiBankGeometryInput renamed(TofMultiBankGeometryInput input, const std::string& prefix) {
  // Drops the first four characters of the old ID and keeps the rest: with prefix "p", a
  // five-character ID ending in 1 becomes "p1". An ID shorter than four characters would make
  // substr throw.
  for (auto& bank : input.banks) bank.bank_id = record_id(prefix + bank.bank_id.text().substr(4));
  // The models name their banks by ID, so they get the same rewrite; otherwise they would point at
  // banks the input no longer has.
  for (auto& model : input.instrument_models) model.bank_id = record_id(prefix + model.bank_id.text().substr(4));
  return input;
}

// Runs a real refinement, so the checkpoint belongs to exactly the input and options stored beside
// it. The input is moved into the analysis after the refinement has read it. The second options
// argument, 1, comes back as requested_threads in the encoded record.
TofMultiBankGeometryAnalysis refined(const std::string& id, TofMultiBankGeometryInput input, std::uint64_t cycles) {
  auto options = problems::synthetic::options(cycles, 1, 0.0, 0.1, 4);
  auto result = take(workflows::refine_tof_multibank_geometry(input, options));
  return TofMultiBankGeometryAnalysis{record_id(id), std::move(input), std::move(options),
                                      std::move(result.checkpoint)};
}

// The synthetic problem as analysis "joint-a" after three cycles.
const TofMultiBankGeometryProjectState& checkpointed_state() {
  // A function-local static, built on the first call and then shared, so the refinement runs once
  // per process however many tests ask for it. Tests that need a different state copy it first.
  static const TofMultiBankGeometryProjectState state = [] {
    std::vector<TofMultiBankGeometryAnalysis> analyses;
    analyses.push_back(refined("joint-a", problems::synthetic::problem(), 3));
    return state_of(std::move(analyses), 123);
  }();
  return state;
}

EncodedGeometryAnalyses encoded(const TofMultiBankGeometryProjectState& state) {
  auto encoding = encode_analyses(state);
  // The message operand is evaluated when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(encoding) << encoding.error().message();
  return std::move(*encoding);
}

// Takes records and arrays by value because decoding consumes them. A successful decode returns
// "decoded", which matches none of the expected messages, so a check that stops refusing shows up
// as a plain text mismatch.
std::string decode_failure(const TofMultiBankGeometryProjectState& state,
                           std::vector<WireTofMultiBankGeometryAnalysis> records, ArrayMap arrays,
                           const ProjectReadLimits& limits = kLimits) {
  LoadExecutionContexts contexts;
  auto decoded = decode_state(state.project, std::move(records), arrays, limits, contexts);
  return decoded ? std::string("decoded") : decoded.error().message();
}

// Equal sizes together with every name of `a` being found in `b` make the two name sets equal, so
// `b` needs no loop of its own. Arrays are compared through their descriptors. A failing ASSERT
// leaves this helper but not the calling test.
void expect_same_encoding(const EncodedGeometryAnalyses& a, const EncodedGeometryAnalyses& b) {
  EXPECT_EQ(a.records, b.records);
  ASSERT_EQ(a.arrays.size(), b.arrays.size());
  for (const auto& [name, data] : a.arrays) {
    // Guards the at() below, which would throw on a missing name and hide which array it was.
    ASSERT_TRUE(b.arrays.contains(name)) << name;
    EXPECT_EQ(data.descriptor(), b.arrays.at(name).descriptor()) << name;
  }
}

// The bundle of `state` saved to a fresh project directory and loaded back;
// nothing (the test failed) when either step fails.
std::optional<bundle::ProjectBundle> saved_and_loaded(const TofMultiBankGeometryProjectState& state) {
  // The project goes into a child path of the scratch directory, so the save creates the project
  // directory itself.
  const test::ScratchDirectory scratch;
  const bundle::ProjectBundle project{.project = state.project, .tof_multibank_geometry_analyses = state.analyses};
  auto saved = bundle::save_project_bundle(scratch.path() / "project", project, false, kLimits);
  EXPECT_TRUE(saved) << saved.error().message();
  // EXPECT lets the function go on after a failure, so the early return is what keeps the load
  // from running on a project that was not written. Callers assert on the optional before they use
  // it.
  if (!saved) return std::nullopt;
  auto loaded = bundle::load_project_bundle(scratch.path() / "project", kLimits);
  EXPECT_TRUE(loaded) << loaded.error().message();
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

TEST(JointTofAnalyses, ArraysNamedByListPositions) {
  const auto& state = checkpointed_state();
  ASSERT_TRUE(state.validate());
  // Three cycles give three history entries, which the history.2 name and the array count below
  // rely on.
  ASSERT_EQ(state.analyses[0].checkpoint->history.size(), 3u);
  const auto encoding = encoded(state);
  // Positions count from zero and follow the order of the lists, so bank.1 is the second bank of
  // the input whatever its ID. Checkpoint arrays use checkpoint_bank and history arrays carry the
  // entry's position before the bank's.
  for (const char* name : {"tof_multibank.joint-a.bank.1.phase.0.hkl",
                           "tof_multibank.joint-a.history.0.bank.1.weighted_residual",
                           "tof_multibank.joint-a.checkpoint_bank.1.phase.0.integrated_intensity",
                           "tof_multibank.joint-a.history.2.bank.2.included"}) {
    EXPECT_TRUE(encoding.arrays.contains(name)) << name;
  }
  // One row per reflection and three columns for h, k and l.
  const std::uint64_t n = state.analyses[0].input.banks[0].input.phases[0].reflection_count();
  EXPECT_EQ(encoding.arrays.at("tof_multibank.joint-a.bank.0.phase.0.hkl").shape(),
            (std::vector<std::uint64_t>{n, 3}));
  // Three per bank phase and per checkpoint bank phase, three per bank of each history entry.
  EXPECT_EQ(encoding.arrays.size(), 3u * 3 + 3u * 3 + 3u * 3 * 3);
  const auto& record = encoding.records[0];
  // Coefficients are written by their lower-case names; the decoding refuses "ZERO" in the order
  // test below.
  EXPECT_EQ(record.instrument_models[0].bounds[1].parameter, "difa");
  // The checkpoint stores the complete coefficient list of a bank, not just the coefficients
  // selected for refinement. Decoding insists on the same length of 15.
  EXPECT_EQ(record.checkpoint->banks[0].instrument.size(), 15u);
  EXPECT_EQ(record.options.lebail.requested_threads, std::optional<std::uint64_t>(1));

  // A copy, since the checkpointed state is shared by the other tests.
  auto no_checkpoint = state;
  no_checkpoint.analyses[0].checkpoint.reset();
  // Without the checkpoint its 9 arrays and the 27 of its history go, leaving 45 - 36 = 9.
  EXPECT_EQ(encoded(no_checkpoint).arrays.size(), 9u);
  EXPECT_TRUE(encoded(TofMultiBankGeometryProjectState{state.project, {}}).arrays.empty());
}

TEST(JointTofAnalyses, DecodeAndEncodeAgainGiveTheSameRecordsAndArrays) {
  const auto& state = checkpointed_state();
  const auto encoding = encoded(state);
  // decode_state takes the arrays it uses out of the map, so it works on a copy and `encoding`
  // stays whole for the comparison at the end.
  auto arrays = encoding.arrays;
  LoadExecutionContexts contexts;
  auto decoded = decode_state(state.project, encoding.records, arrays, kLimits, contexts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // An empty map shows that each encoded array was claimed by a reference in the records; a
  // leftover would be an array that is written but not read.
  EXPECT_TRUE(arrays.empty());
  ASSERT_EQ(decoded->analyses.size(), 1u);
  EXPECT_EQ(decoded->analyses[0].checkpoint, state.analyses[0].checkpoint);
  EXPECT_EQ(decoded->analyses[0].input.lattice_phases, state.analyses[0].input.lattice_phases);
  // Encoding the decoded state again also covers the fields that the two comparisons above leave
  // out.
  expect_same_encoding(encoded(*decoded), encoding);
}

TEST(JointTofAnalyses, IdsEndingInCheckpointSaveAndLoad) {
  std::vector<TofMultiBankGeometryAnalysis> analyses;
  // The prefixes give the two analyses separate banks, p1 to p3 and q1 to q3, so the project can
  // hold a histogram for each of them.
  analyses.push_back(refined("A", renamed(problems::synthetic::problem(), "p"), 1));
  analyses.push_back(refined("A.checkpoint", renamed(problems::synthetic::problem(), "q"), 1));
  const auto state = state_of(std::move(analyses), 123);
  ASSERT_TRUE(state.validate());
  const auto encoding = encoded(state);
  // The underscore keeps these two names apart. Joined with a dot, the checkpoint array of "A"
  // would read tof_multibank.A.checkpoint.bank.0.phase.0.hkl, which is also the name of the input
  // array of "A.checkpoint" checked next.
  EXPECT_TRUE(encoding.arrays.contains("tof_multibank.A.checkpoint_bank.0.phase.0.hkl"));
  EXPECT_TRUE(encoding.arrays.contains("tof_multibank.A.checkpoint.bank.0.phase.0.hkl"));

  const auto loaded = saved_and_loaded(state);
  ASSERT_TRUE(loaded);
  // Equal encodings mean that neither analysis picked up the other's arrays on the way through the
  // directory.
  expect_same_encoding(encoded({loaded->project, loaded->tof_multibank_geometry_analyses}), encoding);
}

TEST(JointTofAnalyses, EarlierCheckpointNamesLoad) {
  const auto& state = checkpointed_state();
  auto encoding = encoded(state);
  // Turns a freshly encoded project into one with the earlier names by rewriting this prefix, both
  // in the array map and in the records.
  const std::string now = "tof_multibank.joint-a.checkpoint_bank.";
  const std::string before = "tof_multibank.joint-a.checkpoint.bank.";
  ArrayMap arrays;
  // Moves the data over under the rewritten key: ...checkpoint_bank.0.phase.0.hkl becomes
  // ...checkpoint.bank.0.phase.0.hkl. Input and history arrays do not start with the prefix and
  // keep their names. The data left in encoding.arrays is moved-from and not read again.
  for (auto& [name, data] : encoding.arrays) {
    arrays.emplace(name.starts_with(now) ? before + name.substr(now.size()) : name, std::move(data));
  }
  // Arrays are found by the name a reference holds, so the references have to follow the renamed
  // keys or the decoding would report them missing.
  for (auto& bank : encoding.records[0].checkpoint->banks) {
    for (auto& phase : bank.phases) {
      for (auto* reference : {&phase.hkl, &phase.d_spacing_angstrom, &phase.integrated_intensity}) {
        // Makes sure the prefix is there before it is cut off by length; otherwise substr would
        // silently produce a wrong name.
        ASSERT_TRUE(reference->array.starts_with(now));
        reference->array = before + reference->array.substr(now.size());
      }
    }
  }
  LoadExecutionContexts contexts;
  auto decoded = decode_state(state.project, encoding.records, arrays, kLimits, contexts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->analyses[0].checkpoint, state.analyses[0].checkpoint);
}

TEST(JointTofAnalyses, DecodingChecksInOrder) {
  const auto& state = checkpointed_state();
  const auto encoding = encoded(state);
  using Records = std::vector<WireTofMultiBankGeometryAnalysis>;
  // Where a case breaks two things at once, the expected message tells which check runs first.
  // Each change edits the records alone; the arrays stay as encoded.
  const struct {
    const char* what;
    std::function<void(Records&, ArrayMap&)> change;
    std::string message;
  } cases[] = {
      {"an invalid ID and an unknown histogram",
       [](Records& r, ArrayMap&) {
         // Both IDs are wrong, yet the message names the histogram, so banks are resolved before
         // the analysis ID is parsed. The next case shows that the ID alone is refused too.
         r[0].analysis_id = "bad id";
         r[0].banks[1].bank_id = "nowhere";
       },
       "unknown joint TOF histogram nowhere"},
      {"an invalid analysis ID alone", [](Records& r, ArrayMap&) { r[0].analysis_id = "bad id"; },
       "invalid stable record ID \"bad id\""},
      {"a model bank ID with a space", [](Records& r, ArrayMap&) { r[0].instrument_models[0].bank_id = "bank 2"; },
       "invalid stable record ID \"bank 2\""},
      {"a bad bound before the bank ID",
       [](Records& r, ArrayMap&) {
         // The bank ID is invalid and the bounds run from 1.0 to 1.0, which is not increasing. The
         // bounds are reported, so they are checked before the model's bank ID.
         r[0].instrument_models[0].bank_id = "bank 2";
         r[0].instrument_models[0].bounds[1].lower = 1.0;
         r[0].instrument_models[0].bounds[1].upper = 1.0;
       },
       "invalid joint TOF analysis record: TOF instrument bounds must be finite and increasing"},
      {"an upper-case coefficient",
       [](Records& r, ArrayMap&) { r[0].instrument_models[0].bounds[0].parameter = "ZERO"; },
       "unknown TOF instrument parameter \"ZERO\""},
      {"an unknown lattice phase", [](Records& r, ArrayMap&) { r[0].lattice_phases[0].phase_id = "cubic"; },
       "unknown joint TOF lattice phase cubic"},
      {"lattice bounds without the reference",
       [](Records& r, ArrayMap&) { r[0].lattice_phases[0].lower[0] = 4.05; },
       "invalid joint TOF analysis record: lattice bounds must be finite, ordered, physical, and contain the "
       "reference"},
      {"zero cycles", [](Records& r, ArrayMap&) { r[0].options.lebail.cycles = 0; },
       "invalid joint TOF analysis record: invalid TOF Le Bail options"},
      {"14 checkpoint coefficients", [](Records& r, ArrayMap&) { r[0].checkpoint->banks[1].instrument.pop_back(); },
       "joint TOF instrument must contain 15 coefficients"},
      {"a bank metric too many",
       [](Records& r, ArrayMap&) {
         // Repeating the first entry gives four bank metrics for three banks.
         auto& entry = r[0].checkpoint->history[0];
         entry.bank_metrics.push_back(entry.bank_metrics[0]);
       },
       "joint TOF history bank count differs from input"},
      {"a residual of another bank's length",
       [](Records& r, ArrayMap&) {
         // After the swap, bank 0 refers to bank 1's residual, whose length does not fit bank 0.
         // The message therefore names the array of bank 1, although the failing position is bank
         // 0.
         auto& metrics = r[0].checkpoint->history[0].bank_metrics;
         std::swap(metrics[0].residual, metrics[1].residual);
       },
       "array \"tof_multibank.joint-a.history.0.bank.1.residual\" has an unexpected shape"},
      {"two references to one array",
       [](Records& r, ArrayMap&) { r[0].checkpoint->banks[0].phases[0].hkl = r[0].banks[0].phases[0].hkl; },
       "referenced array \"tof_multibank.joint-a.bank.0.phase.0.hkl\" is missing"},
      {"a bank over max_phases",
       [](Records& r, ArrayMap&) {
         // One phase over the limit and an ID that names no histogram: the count is checked before
         // the bank is looked up, so an oversized list is refused early.
         r[0].banks[0].phases.resize(kLimits.max_phases + 1, r[0].banks[0].phases[0]);
         r[0].banks[0].bank_id = "bad id";
       },
       "joint TOF bank exceeds max_phases"},
      {"a checkpoint cell that is no cell",
       [](Records& r, ArrayMap&) { r[0].checkpoint->lattice_phases[0].cell[3] = 180.0; },
       "invalid joint TOF analysis record: "},
      {"a checkpoint of the wrong length",
       [](Records& r, ArrayMap&) { r[0].checkpoint->completed_iterations = 2; },
       "invalid joint TOF project state: "},
  };
  // Each case starts from fresh copies of the same encoding, so the changes do not add up and the
  // cases can be reordered.
  for (const auto& c : cases) {
    auto records = encoding.records;
    auto arrays = encoding.arrays;
    c.change(records, arrays);
    const std::string failure = decode_failure(state, std::move(records), std::move(arrays));
    // Compares the beginning of the message because the last two cases give just the outer part of
    // it, leaving the wording of the inner rule free.
    EXPECT_TRUE(failure.starts_with(c.message)) << c.what << ": " << failure;
  }

  // Over max_histograms before any record is looked at.
  std::vector<WireTofMultiBankGeometryAnalysis> many(kLimits.max_histograms + 1);
  // The records are default-constructed and come without arrays, so reading one would give another
  // message than the count.
  EXPECT_EQ(decode_failure(state, std::move(many), {}), "project exceeds max_histograms joint TOF analyses");
}

TEST(JointTofAnalyses, UnsoundMetricsAreRefusedAtSave) {
  // Unsound numbers are refused at two places: a bank's chi-square by encode_analyses itself, and
  // an entry's overall metrics on the way through a bundle save.
  auto state = checkpointed_state();
  auto& entry = state.analyses[0].checkpoint->history[1];
  const double chi_square = entry.bank_metrics[0].chi_square;
  entry.bank_metrics[0].chi_square = std::numeric_limits<double>::infinity();
  auto encoding = encode_analyses(state);
  ASSERT_FALSE(encoding);
  EXPECT_EQ(encoding.error().message(), "joint TOF history contains invalid metrics");

  // Puts the sound value back, so the second half fails on the overall metrics and not on the
  // bank's chi-square again.
  entry.bank_metrics[0].chi_square = chi_square;
  entry.metrics.reduced_chi_square = std::numeric_limits<double>::infinity();
  const test::ScratchDirectory scratch;
  const bundle::ProjectBundle project{.project = state.project, .tof_multibank_geometry_analyses = state.analyses};
  auto saved = bundle::save_project_bundle(scratch.path() / "project", project, false, kLimits);
  ASSERT_FALSE(saved);
  // The message gives the path of the offending field, including the position of the history
  // entry, so a user can find the number.
  EXPECT_NE(saved.error().message().find("history[1].metrics.reduced_chi_square"), std::string::npos)
      << saved.error().message();
  // A refused save must leave nothing behind that could later be taken for a project.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "project"));
}

TEST(JointTofAnalyses, AnalysesShareOneWorkerPoolPerCount) {
  std::vector<TofMultiBankGeometryAnalysis> analyses;
  for (int k = 0; k < 10; ++k) {
    // A prefix per analysis, such as "s3-" for IDs s3-1 and s3-2, keeps the bank IDs distinct
    // within the one project.
    auto input = renamed(problems::synthetic::problem(), "s" + std::to_string(k) + "-");
    // Two of the three banks are enough here. The last model is dropped along with the last bank,
    // so the two lists shrink together.
    input.banks.pop_back();
    input.instrument_models.pop_back();
    // No refinement is run; the analyses carry options asking for four threads and no checkpoint,
    // which is what decoding needs to set up their execution.
    analyses.push_back({record_id("joint-" + std::to_string(k)), std::move(input),
                        problems::synthetic::options(2, 4, 0.0, 0.1, 4), std::nullopt});
  }
  const auto state = state_of(std::move(analyses), 123);
  // Ten analyses with two banks each.
  ASSERT_EQ(state.project.tof_histograms.size(), 20u);
  auto encoding = encoded(state);
  LoadExecutionContexts contexts;
  auto decoded = decode_state(state.project, encoding.records, encoding.arrays, kLimits, contexts);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // All ten ask for four threads, so one context serves them. A context per analysis would give 10
  // here.
  EXPECT_EQ(contexts.context_count(), 1u);
  for (const auto& analysis : decoded->analyses) {
    EXPECT_EQ(analysis.options.lebail.execution.threads(), std::optional<std::size_t>(4));
  }
}

// The POWGEN LaB6 run cut into two banks with a shared cell, DIFC and ZERO of
// the upper bank selected, refined for three cycles and stored.
TEST(JointTofAnalyses, PowgenCheckpointSavesAndLoads) {
  // The problem comes back empty when the data set is not installed, and the test is then skipped
  // instead of failed.
  auto input = problems::powgen::problem(VELKARINTH_DATASETS_DIR);
  if (!input) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  using P = profiles::TofInstrumentParameter;
  // Refers into the banks, which the assignment below leaves alone as it replaces the instrument
  // models. Index 0 holds ZERO and index 1 DIFC, so each bound pair is centred on the bank's
  // current value.
  const auto& v = input->banks[1].input.instrument.values();
  input->instrument_models = {take(workflows::TofBankInstrumentModel::create(
      record_id("b2"), {{P::Difc, v[1] - 5.0, v[1] + 5.0}, {P::Zero, v[0] - 20.0, v[0] + 20.0}}))};
  // A thread count of 0 stands for no request, which the record shows further down as an absent
  // requested_threads.
  auto options = problems::options(3, 0, 0.0, 0.01, 4);
  auto result = take(workflows::refine_tof_multibank_geometry(*input, options));
  ASSERT_EQ(result.checkpoint.history.size(), 3u);
  // Makes sure the refinement really moved both kinds of parameter; with empty change lists the
  // round trip would not exercise them.
  ASSERT_FALSE(result.checkpoint.history.back().instrument_parameter_changes.empty());
  ASSERT_FALSE(result.checkpoint.history.back().lattice_parameter_changes.empty());
  std::vector<TofMultiBankGeometryAnalysis> analyses;
  analyses.push_back({record_id("joint-a"), std::move(*input), std::move(options), std::move(result.checkpoint)});
  const auto state = state_of(std::move(analyses), 221);
  ASSERT_TRUE(state.validate());
  const auto encoding = encoded(state);
  EXPECT_TRUE(encoding.arrays.contains("tof_multibank.joint-a.checkpoint_bank.1.phase.0.integrated_intensity"));
  EXPECT_FALSE(encoding.records[0].options.lebail.requested_threads.has_value());

  const auto loaded = saved_and_loaded(state);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->tof_multibank_geometry_analyses.size(), 1u);
  const auto& back = loaded->tof_multibank_geometry_analyses[0];
  EXPECT_EQ(back.checkpoint, state.analyses[0].checkpoint);
  EXPECT_EQ(back.input.instrument_models, state.analyses[0].input.instrument_models);
  expect_same_encoding(encoded({loaded->project, loaded->tof_multibank_geometry_analyses}), encoding);
}

// A missing optional key reads as absent; fixed lengths and unknown keys are
// JSON errors.
TEST(JointTofRecords, OptionalKeysAndFixedLengths) {
  // Reads one record on its own from JSON text; read_into is picked by the type of `value`, so the
  // same lambda serves the three record types below.
  const auto read = [](std::string_view text, auto& value) {
    return json::read_document(text, [&](json::Reader& in) { return read_into(in, value); });
  };
  WireBank bank;
  ASSERT_TRUE(read(R"({"bank_id": "b1", "phases": []})", bank));
  EXPECT_FALSE(bank.background.has_value());
  WireLatticeState state;
  // A cell has six numbers; this one stops after the second angle.
  const auto five = read(R"({"phase_id": "tet", "cell": [1, 2, 3, 90, 90]})", state);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text(), "invalid length 5, expected an array of length 6");
  WireGeometryOptions options;
  const auto extra = read(R"({"cycles": 1, "nonsense": 2})", options);
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().text().find("unknown field"), std::string::npos) << extra.error().text();
}


// Uses the shared refined state, so a change in the synthetic problem, its options or the refined
// numbers alters these bytes just as a change in the format does.
TEST(JointTofAnalyses, SavedBytesStayTheSame) {
  const TofMultiBankGeometryProjectState& state = checkpointed_state();
  persistence::test::expect_golden_project(
      {.project = state.project, .tof_multibank_geometry_analyses = state.analyses}, "joint_tof", kLimits);
}
}  // namespace
}  // namespace velkarinth::persistence::tof_multibank_wire
