// The Pawley analyses of a saved project: saved and loaded through the
// manifest's records, the histogram's data completing each document, and the
// rules of a load in their order, with the memory a load takes.
#include "persistence/pawley/pawley_analyses.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "pawley_document_fixtures.hpp"
#include "pawley_test_support.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence_test_support.hpp"
#include "wire_test_support.hpp"
#include "project_fixtures.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using namespace test;
using persistence::test::AllocationCounter;
using persistence::test::kLimits;
using persistence::test::read_file;
using workflows::PawleyAnalysis;
using workflows::PawleyProjectState;

model::RecordId record_id(const char* text) { return model::RecordId::create(text).value(); }

PawleyAnalysis analysis_of(const char* histogram, const PawleyProject& project) {
  return {histogram, project.input, project.options, project.checkpoint};
}

// Three analyses on three CW histograms (one under a spectrum, one with
// version-2 controls and a support-local checkpoint) and a TOF histogram.
PawleyProjectState sample_state() {
  const PawleyProject cubic = cubic_project();
  const PawleyProject spectrum = spectrum_project();
  const PawleyProject matrix_free = matrix_free_project();
  auto project = project_fixtures::empty_project(record_id("pawley-project"), "Pawley");
  // Each histogram is built from the same input as its analysis, because saving and loading refuse
  // an analysis that differs from its histogram.
  project.histograms.push_back(histogram_of("cu1", cubic.input));
  project.histograms.push_back(histogram_of("kab", spectrum.input));
  project.histograms.push_back(histogram_of("mf", matrix_free.input));
  // This histogram has an ID in the project but no analysis; LoadRulesInOrder uses it to show that
  // a TOF histogram cannot own one.
  project.tof_histograms.push_back(
      {record_id("bank2"), "Bank 2",
       model::TofExperimentRecord::create(persistence::test::powgen_like_instrument()).value(),
       model::TofPatternRecord::create({1000.0, 1001.0}).value(), {}});
  return {std::move(project),
          {analysis_of("cu1", cubic), analysis_of("kab", spectrum), analysis_of("mf", matrix_free)}};
}

// A failed save is recorded as a test failure and gives an empty list, so callers that index the
// result should check its size first.
std::vector<WirePawleyAnalysis> saved(const PawleyProjectState& state) {
  auto records = encode_analyses(state);
  EXPECT_TRUE(records) << records.error().message();
  return records ? std::move(*records) : std::vector<WirePawleyAnalysis>{};
}

// Gives the message of a failed load, or "ok" when it succeeds, so that one string comparison
// covers both outcomes. The records and the project are taken by value, which lets a test reuse
// its originals for the next case.
std::string load_failure(model::ProjectRecord project, std::vector<WirePawleyAnalysis> records,
                         const ProjectReadLimits& limits = kLimits) {
  auto state = decode_state(std::move(project), std::move(records), limits);
  return state ? std::string("ok") : state.error().message();
}

void expect_same_analysis(const PawleyAnalysis& a, const PawleyAnalysis& b) {
  EXPECT_EQ(a.histogram_id, b.histogram_id);
  EXPECT_EQ(a.input, b.input);
  EXPECT_EQ(a.options, b.options);
  // A failed ASSERT returns from this helper alone and the calling test goes on; here it keeps the
  // lines below from reading a checkpoint that one side lacks.
  ASSERT_EQ(a.checkpoint.has_value(), b.checkpoint.has_value());
  if (!a.checkpoint) return;
  EXPECT_EQ(a.checkpoint->input, b.checkpoint->input);
  EXPECT_EQ(a.checkpoint->options, b.checkpoint->options);
  EXPECT_EQ(a.checkpoint->free, b.checkpoint->free);
  EXPECT_EQ(a.checkpoint->chi_square_history, b.checkpoint->chi_square_history);
  EXPECT_EQ(a.checkpoint->damping, b.checkpoint->damping);
  EXPECT_EQ(a.checkpoint->linear_initialized, b.checkpoint->linear_initialized);
  EXPECT_EQ(a.checkpoint->support_local, b.checkpoint->support_local);
}

// The records pass through indented JSON text and back before they are loaded, so a field lost in
// the text shows up as a difference in the analyses or in the records saved again at the end.
TEST(PawleyAnalyses, SaveAndLoadThroughTheManifestRecords) {
  const PawleyProjectState state = sample_state();
  const std::vector<WirePawleyAnalysis> records = saved(state);
  ASSERT_EQ(records.size(), 3u);
  // The manifest keeps the analysis part, indented; the pattern stays in the
  // histogram.
  const std::string manifest = written(records, json::Layout::Indented);
  EXPECT_EQ(manifest.find(R"("x_deg": [)"), std::string::npos);
  EXPECT_EQ(manifest.find(R"("instrument": [)"), std::string::npos);
  EXPECT_NE(manifest.find("\"histogram_id\": \"kab\""), std::string::npos);
  // The stored digest is the complete request's: the golden document's.
  EXPECT_EQ(records[0].checkpoint->request_sha256,
            parse_document(read_file(golden_path(kGoldenDocuments[0].file))).value().checkpoint->request_sha256);

  auto loaded = decode_state(state.project, read<std::vector<WirePawleyAnalysis>>(manifest).value(), kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->project, state.project);
  ASSERT_EQ(loaded->analyses.size(), 3u);
  for (std::size_t a = 0; a < 3; ++a) expect_same_analysis(loaded->analyses[a], state.analyses[a]);
  // Saving the loaded state again must give equal records, digests included, so repeated saves do
  // not drift.
  EXPECT_EQ(saved(*loaded), records);

  // No analyses: an empty list both ways, still validated.
  const PawleyProjectState empty{state.project, {}};
  EXPECT_TRUE(saved(empty).empty());
  EXPECT_EQ(load_failure(state.project, {}), "ok");
  model::ProjectRecord unnamed = state.project;
  // A name made of one space fails the project's own validation. Getting that same message from
  // the load shows that the project is checked even when there are no analyses.
  unnamed.name = " ";
  EXPECT_EQ(load_failure(unnamed, {}), unnamed.validate().error().message());
}

// Each case spoils a fresh copy of good records in one place and expects the message of the rule
// that stops it. Where a record breaks two rules, the message also fixes which of them is checked
// first.
TEST(PawleyAnalyses, LoadRulesInOrder) {
  const PawleyProjectState state = sample_state();
  const std::vector<WirePawleyAnalysis> records = saved(state);
  const auto with = [&](const std::function<void(std::vector<WirePawleyAnalysis>&)>& change,
                        const ProjectReadLimits& limits = kLimits) {
    std::vector<WirePawleyAnalysis> changed = records;
    change(changed);
    return load_failure(state.project, std::move(changed), limits);
  };
  ProjectReadLimits two = kLimits;
  // The project still holds three CW histograms, so the limit of 2 is applied to the analyses: two
  // of them load and three are refused.
  two.max_histograms = 2;
  EXPECT_EQ(with([](auto& r) { r.pop_back(); }, two), "ok");
  EXPECT_EQ(with([](auto&) {}, two), "too many Pawley analyses");
  EXPECT_EQ(with([](auto& r) { r.front().histogram_id = std::string(129, 'h'); }),
            "invalid stable record ID \"" + std::string(129, 'h') + "\"");
  EXPECT_EQ(with([](auto& r) { r.front().histogram_id = "cu 1"; }), "invalid stable record ID \"cu 1\"");
  // bank2 is in the project, but as a TOF histogram, so it gets the same refusal as cu9, which is
  // not there at all.
  EXPECT_EQ(with([](auto& r) { r.front().histogram_id = "bank2"; }), "unknown Pawley histogram owner");
  EXPECT_EQ(with([](auto& r) { r.front().histogram_id = "cu9"; }), "unknown Pawley histogram owner");
  // Each record decodes on its own; the state then refuses the pair.
  EXPECT_EQ(with([](auto& r) {
              // This leaves two records that both name cu1, each of them valid alone.
              r.pop_back();
              r[1] = r[0];
            }),
            "duplicate Pawley histogram analysis");
  // The document's rules: a stale digest, a record that the writer refuses.
  EXPECT_EQ(with([](auto& r) { r[1].checkpoint->request_sha256[0] ^= 1; }), "Pawley checkpoint request digest mismatch");
  // Equal neighbours are refused too, so every accepted step has to lower chi-square strictly;
  // 120.5 followed by 80.25, as in the cubic fixture, is accepted.
  EXPECT_EQ(with([](auto& r) { r[1].checkpoint->chi_square_history = {1.0, 1.0}; }),
            "Pawley accepted history must decrease");
  // The solver name is part of the digested request, and the digest is compared before the name is
  // looked up, so an unknown solver first appears as a mismatch.
  EXPECT_EQ(with([](auto& r) { r[0].options.solver = "qr"; }), "Pawley checkpoint request digest mismatch");
  // With the checkpoint gone there is no digest to compare, and the solver name itself is refused.
  EXPECT_EQ(with([](auto& r) {
              r[0].options.solver = "qr";
              r[0].checkpoint.reset();
            }),
            "unknown Pawley solver");
  // Operation lists obey the load's bound before anything is decoded.
  ProjectReadLimits few = kLimits;
  // The products of 12 operations with each other number 12 * 12 = 144, one more than this limit.
  few.max_array_elements = 143;  // P 2 3 has 12 operations
  EXPECT_EQ(with([](auto&) {}, few), "space group exceeds max_array_elements operation products");
}

// The records hold neither pattern nor instrument, so a load fills both in from the project's
// histogram. Changing the histogram while keeping the records therefore changes the request that
// the stored digest is compared with.
TEST(PawleyAnalyses, HistogramDataCompletesEachDocument) {
  PawleyProjectState state = sample_state();
  const std::vector<WirePawleyAnalysis> records = saved(state);
  // New observations: the checkpoint no longer matches; without a checkpoint
  // the analysis loads with the new data.
  model::ProjectRecord changed = state.project;
  // The arrays are released from a copy of the pattern, one observation is changed, and create
  // builds a new record from them, so the altered pattern passes the same checks as any other.
  auto arrays = model::PatternRecord(changed.histograms[0].pattern).release();
  (*arrays.observed_y)[3] += 1.0;
  changed.histograms[0].pattern = model::PatternRecord::create(arrays.coordinates, arrays.observed_y, arrays.uncertainty,
                                                               arrays.mask, arrays.background_y)
                                      .value();
  EXPECT_EQ(load_failure(changed, records), "Pawley checkpoint request digest mismatch");
  std::vector<WirePawleyAnalysis> unchecked = records;
  unchecked[0].checkpoint.reset();
  auto loaded = decode_state(changed, unchecked, kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The record was saved before the change, so the new observation can only have come from the
  // histogram.
  EXPECT_EQ(loaded->analyses[0].input.pattern, changed.histograms[0].pattern);
  EXPECT_FALSE(loaded->analyses[0].checkpoint);

  // So does a changed instrument or spectrum.
  model::ProjectRecord wider = state.project;
  // Histogram 1 is the one under a spectrum. Its radiation is carried over unchanged, so u_deg2
  // alone breaks the digest.
  auto instrument = wider.histograms[1].experiment.instrument();
  instrument.u_deg2 = 0.005;
  wider.histograms[1].experiment =
      model::ExperimentRecord::create(instrument, wider.histograms[1].experiment.radiation(), std::nullopt, {}).value();
  EXPECT_EQ(load_failure(wider, records), "Pawley checkpoint request digest mismatch");

  // The document has no place for a position correction: a zero shift is
  // refused on saving and on loading.
  model::ProjectRecord shifted = state.project;
  engine::PositionCorrection correction;
  // Instrument, radiation, axial geometry and pattern stay as they were, so the shift alone causes
  // the refusals below.
  correction.zero_shift_deg = 0.01;
  const model::ExperimentRecord& experiment = shifted.histograms[0].experiment;
  shifted.histograms[0].experiment =
      model::ExperimentRecord::create(experiment.instrument(), experiment.radiation(), experiment.axial_geometry(),
                                      correction)
          .value();
  // The comparison with the histogram speaks here, not the digest, which could not notice a value
  // that the document does not carry.
  EXPECT_EQ(load_failure(shifted, records), "Pawley analysis differs from shared histogram state");
  // The analyses in this state are untouched, so saving must notice the shift by comparing them
  // with the project.
  state.project = shifted;
  auto refused = encode_analyses(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PersistenceError::Kind::InvalidProject);
  EXPECT_EQ(refused.error().message(), "Pawley analysis differs from shared histogram state");
}

TEST(PawleyAnalyses, SavingRefusesWhatTheDocumentWriterRefuses) {
  // A composite background deeper than a document can hold, with and without
  // a checkpoint: the message is the one of writing the analysis's document.
  PawleyProjectState state = sample_state();
  // Only the cu1 analysis stays, so a refusal can come from no other record. The project keeps its
  // other histograms, which need no analysis.
  state.analyses.erase(state.analyses.begin() + 1, state.analyses.end());
  // The reference is taken after the erase, which could otherwise move or destroy what it refers
  // to.
  PawleyAnalysis& analysis = state.analyses[0];
  workflows::BackgroundModel deep = *analysis.input.background;
  // Each pass wraps the previous background in one more composite, so 130 passes nest deeper than
  // the 127 levels that the writer's message allows.
  for (int level = 0; level < 130; ++level) {
    deep = workflows::BackgroundModel(workflows::CompositeBackground::create("c", {deep}).value());
  }
  analysis.input.background = deep;
  // The parameters are derived from the background, among other things, so they are rebuilt to
  // match the deep one; the depth is then left as the reason for the refusal.
  analysis.input.parameters = workflows::pawley_parameters(analysis.input.phases, analysis.input.instrument, deep,
                                                           analysis.input.signed_intensities)
                                  .value();
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "with checkpoint" : "without checkpoint");
    analysis.checkpoint.reset();
    // The fixture's checkpoint belongs to the shallow background, so a new one is made from the
    // changed input.
    if (checkpoint) analysis.checkpoint = checkpoint_at_start(analysis.input, analysis.options, {2.0}, 0.5);
    // The document writer runs first and its message becomes the reference. Encoding the records
    // must fail with exactly the same text, including the place it names, although the records
    // leave parts of the document out.
    const auto text = encode_pawley_project({analysis.input, analysis.options, analysis.checkpoint});
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message().find("cannot write JSON nested deeper than 127 levels at "), std::string::npos);
    auto refused = encode_analyses(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PersistenceError::Kind::InvalidProject);
    EXPECT_EQ(refused.error().message(), text.error().message());
  }
}

TEST(PawleyAnalyses, PhasesGeneratedDuringALoadStayWithinTheArrayLimit) {
  const PawleyProjectState state = sample_state();
  std::vector<WirePawleyAnalysis> records = saved(state);
  // Only the cu1 record is kept; its phase follows a lattice, so its reflections can be generated
  // again.
  records.resize(1);
  WirePawleyAnalysis& cubic = records[0];
  cubic.checkpoint.reset();
  cubic.parameters.reset();
  WirePhase& phase = cubic.phases[0];
  phase.reflection_ids.clear();
  phase.two_theta_deg.clear();
  phase.intensities.clear();
  phase.hkl.clear();
  // A stored candidate limit of 10^13 is kept and written back; generation
  // runs within max_array_elements.
  phase.lattice->max_candidates = 10'000'000'000'000;
  // With the reflection lists and parameters gone, the load has to work the phase out from its
  // lattice. If the stored candidate limit were the only bound, one small record could ask for an
  // enormous amount of work.
  auto loaded = decode_state(state.project, records, kLimits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const workflows::PawleyPhase& generated = loaded->analyses[0].input.phases[0];
  // Generation must reproduce the IDs that the sample's phase had before they were cleared.
  EXPECT_EQ(generated.reflection_ids, state.analyses[0].input.phases[0].reflection_ids);
  EXPECT_EQ(generated.lattice->max_candidates(), 10'000'000'000'000u);
  EXPECT_EQ(saved(*loaded)[0].phases[0].lattice->max_candidates, 10'000'000'000'000u);
  ProjectReadLimits small = kLimits;
  // 150 is chosen between two rules: it admits the 144 operation products of P 2 3, so the load
  // gets past the space group check, but it is too small for the candidate box.
  small.max_array_elements = 150;
  EXPECT_EQ(load_failure(state.project, records, small), "safe reflection candidate box exceeds the configured limit");
}

// Pattern arrays of n points: x, observed, σ, background (8 bytes each) and
// the mask.
std::size_t pattern_bytes(std::size_t n) { return n * (4 * sizeof(double) + 1); }

// With 200,000 points, pattern_bytes gives 200,000 * 33 = 6,600,000 bytes, and one array of
// doubles takes 1,600,000. The bounds below are fractions or multiples of these, so a buffer
// holding the whole document as text would stand out.
TEST(PawleyAnalyses, LoadingHoldsNoDocumentSizedBuffer) {
  constexpr std::size_t kPoints = 200'000;
  const std::vector<double> x = grid(35.0, 35.0 + 0.0001 * (kPoints - 1), 0.0001);
  // The grid's end is computed in floating point, where rounding could add or drop a point; the
  // arrays below need exactly kPoints values.
  ASSERT_EQ(x.size(), kPoints);
  PawleyProject cubic = cubic_project();
  std::vector<double> observed(kPoints), sigma(kPoints, 2.0);
  for (std::size_t i = 0; i < kPoints; ++i) observed[i] = 10.0 + static_cast<double>(i % 13) / 7.0;
  cubic.input.pattern = pattern_of(x, observed, sigma, model::PatternMask(kPoints, 1), std::vector<double>(kPoints, 0.5));
  // The checkpoint from cubic_project was made for the short pattern, so it is replaced by one
  // made for the long pattern.
  cubic.checkpoint = checkpoint_at_start(cubic.input, cubic.options, {5.0, 4.0}, 0.1);
  PawleyProjectState state{sample_state().project, {analysis_of("cu1", cubic)}};
  // The sample project still has the short pattern under cu1; left there, it would differ from the
  // analysis and the save would be refused.
  state.project.histograms[0] = histogram_of("cu1", cubic.input);

  // The records live outside the counted block because the loads below use them after that counter
  // has ended.
  std::vector<WirePawleyAnalysis> records;
  {
    AllocationCounter counter;
    records = saved(state);
    // A quarter of the pattern is 1,650,000 bytes, so saving cannot hold even a copy of the four
    // double arrays together while it computes the digest.
    EXPECT_LT(counter.count().peak_bytes, pattern_bytes(kPoints) / 4);
  }
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "with checkpoint" : "without checkpoint");
    // The records and the project are copied before the counter starts and then moved into the
    // load, so these copies do not count against it.
    std::vector<WirePawleyAnalysis> stored = records;
    if (!checkpoint) stored[0].checkpoint.reset();
    model::ProjectRecord project = state.project;
    AllocationCounter counter;
    auto loaded = decode_state(std::move(project), std::move(stored), kLimits);
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto count = counter.count();
    // The analysis's own copy of the pattern (and the checkpoint's), no more;
    // no buffer larger than one array.
    const std::size_t copies = checkpoint ? 2 : 1;
    // The extra half leaves room for everything besides the patterns: 9,900,000 bytes without a
    // checkpoint and 16,500,000 with one, each less than one further pattern copy would need.
    EXPECT_LT(count.peak_bytes, static_cast<std::size_t>((copies + 0.5) * static_cast<double>(pattern_bytes(kPoints))));
    // The largest request may be one array of doubles, 1,600,000 bytes, so a single block for
    // several arrays or for their text would fail.
    EXPECT_LE(count.largest_bytes, kPoints * sizeof(double));
  }
}

}  // namespace
}  // namespace velkarinth::persistence::pawley
