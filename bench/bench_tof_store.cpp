// The TOF Pawley document and stored TOF Le Bail analyses: encode and decode
// of a one-bank TOF Pawley document with a checkpoint just under the 256 MiB
// limit (bytes per second), and the save and load of a TOF Le Bail analysis
// on a 50,000-point bank with 1,000 history entries as project bytes
// (records and arrays encoded, archive and manifest written; the two files
// read, the arrays inflated and checked, the analysis rebuilt), without the
// file system.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "persistence/store/project_parts.hpp"
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "persistence/tof_wire/tof_lebail_decoding.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"
#include "store_fixtures.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace velkarinth::persistence {
namespace {

// Builds a large Pawley document and a Le Bail project with a long history, then times their
// conversion to bytes and back. The fixtures live in function-local statics, so the first user
// builds them and later ones share them. document_project feeds the encoder directly and the
// decoder by way of document_text. lebail_state feeds saved_files, which is the work measured when
// saving and the source of the bytes when loading.
constexpr std::uint64_t kDocumentLimit = 268'435'456;
// This count sets the size of the document text. Raising it, or writing more per point, can push
// the text past kDocumentLimit, and document_text then stops the run.
constexpr std::size_t kDocumentPoints = 4'000'000;
constexpr std::size_t kBankPoints = 50'000;
constexpr std::size_t kHistoryEntries = 1'000;

using bench::exit_with;
using bench::checked;

profiles::TofInstrument instrument() { return bench::store_instrument(); }

// n points from 1000 µs to 3000 µs.
model::TofPatternRecord pattern(std::size_t n) {
  // The arguments are a start and a span, not an end: 1000 + 2000 gives 3000. Mask and background
  // are made with the same n so that they match the observations in length.
  bench::Observations o = bench::observations(n, 1000.0, 2000.0);
  return checked(model::TofPatternRecord::create(std::move(o.x), std::move(o.y), std::move(o.sigma),
                                                 model::PatternMask(n, 1), bench::sawtooth_background(n)));
}

// One bank of 200 fixed families between 1.1 and 2.9 Å, a 6-term background.
const tof_pawley::TofPawleyProject& document_project() {
  static const tof_pawley::TofPawleyProject project = [] {
    model::TofPatternRecord measured = pattern(kDocumentPoints);
    workflows::TofPawleyPhase phase{"p", {}, {}, {}, {}};
    for (int r = 0; r < 200; ++r) {
      phase.reflection_ids.push_back(fmt::format("r{}", r));
      // The last family, r = 199, lies at 1.1 + 1.791 = 2.891 Å. No hkl are filled in, as the
      // d-spacings are fixed and no lattice is shared.
      phase.d_spacing_angstrom.push_back(1.1 + 0.009 * r);
      phase.intensities.push_back(10.0 + r);
    }
    const std::vector<double>& t = measured.tof_us();
    // The interval has to be taken from the pattern before the next statements move it into the
    // bank.
    auto background = checked(workflows::TofChebyshevBackground::create("bg", std::vector<double>(6, 0.5),
                                                                        {t.front(), t.back()}));
    std::vector<workflows::TofPawleyBank> banks;
    banks.push_back(workflows::TofPawleyBank{"bank", std::move(measured), instrument(), {std::move(phase)},
                                             std::move(background), "vanadium"});
    auto parameters = checked(workflows::tof_pawley_parameters(banks, {}, false));
    workflows::TofPawleyInput input{std::move(banks), {}, false, 20.0, std::move(parameters), {}};
    const workflows::PawleyOptions options{.solver = workflows::PawleySolverKind::Dense, .linear_tolerance = 1e-11,
                                           .max_linear_iterations = 4000, .support_fwhm = 20.0, .use_uncertainty = true,
                                           .max_elements = 100'000'000, .rank_tolerance = 1e-10, .tolerance = 1e-9,
                                           .damping = 1e-3, .max_active_iterations = 500};
    // No refinement is run: the checkpoint's free values are simply the packed starting values.
    // The transform and the checkpoint both read input, so they come before the return statement
    // moves it into the project.
    auto transform = checked(workflows::ConstraintTransform::create(input.parameters, input.constraints));
    workflows::TofPawleyCheckpoint checkpoint{input, checked(transform.pack()), {9.0, 4.0}, options, 1e-3, true,
                                              false};
    return tof_pawley::TofPawleyProject{std::move(input), options, std::move(checkpoint)};
  }();
  return project;
}

const std::string& document_text() {
  static const std::string text = [] {
    auto encoded = tof_pawley::encode_tof_pawley_project(document_project());
    if (!encoded) exit_with(encoded.error().message());
    // The decode benchmark passes the same limit to the reader, so a longer text is stopped here
    // and not in the middle of a timing. A text of exactly the limit passes.
    if (encoded->size() > kDocumentLimit) exit_with("the document exceeds the byte limit");
    // Moving the string out of the result avoids copying a text of almost 256 MiB.
    return std::move(*encoded);
  }();
  return text;
}

void BM_EncodeTofPawleyDocument(benchmark::State& state) {
  // Fetched before the timing helper is called, so building the fixture is not measured as
  // encoding.
  const tof_pawley::TofPawleyProject& project = document_project();
  bench::time_encoding(state, [&] { return tof_pawley::encode_tof_pawley_project(project); });
}
BENCHMARK(BM_EncodeTofPawleyDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeTofPawleyDocument(benchmark::State& state) {
  bench::time_decoding(state, document_text(), [](const std::string& text) {
    return tof_pawley::decode_tof_pawley_project(text, kDocumentLimit);
  });
}
BENCHMARK(BM_DecodeTofPawleyDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

// One analysis of histogram "bank": a phase of 100 families, a background,
// and a checkpoint whose history holds 1,000 entries of 50,000 points.
const workflows::TofLeBailProjectState& lebail_state() {
  static const workflows::TofLeBailProjectState made = [] {
    const model::TofPatternRecord measured = pattern(kBankPoints);
    model::ProjectRecord record = bench::empty_project("tof-store", "TOF store");
    // The histogram and the analysis carry this same id, which ties the analysis to its data. Both
    // are also built from the same pattern and instrument.
    const auto bank = checked(model::RecordId::create("bank"));
    record.tof_histograms.push_back(
        {bank, "bank", checked(model::TofExperimentRecord::create(instrument())), measured, {}});
    auto phase = bench::hundred_families();
    const std::vector<double>& t = measured.tof_us();
    auto input = checked(workflows::TofLeBailInput::create(measured, instrument(), {phase}));
    // The call consumes the old input and its result is assigned back. The checkpoint below copies
    // input.background, so it must follow this step to hold the refinable background.
    input = checked(std::move(input).with_refinable_background(checked(
        workflows::TofChebyshevBackground::create("bg", std::vector<double>(6, 0.5), {t.front(), t.back()}))));
    auto options = bench::store_lebail_options(kHistoryEntries);
    workflows::TofLeBailCheckpoint checkpoint{{phase}, {}, input.background, kHistoryEntries};
    // Iterations are numbered from 1, so the last entry is 1,000 and agrees with the count given
    // to the checkpoint. Passing k to the filler lets the residuals depend on the entry. A single
    // value per point already makes 1,000 × 50,000 = 50 million numbers over the history.
    for (std::size_t k = 0; k < kHistoryEntries; ++k) {
      workflows::TofLeBailIterationRecord entry;
      bench::fill_history_residuals(entry, kBankPoints, k);
      entry.iteration = k + 1;
      checkpoint.history.push_back(std::move(entry));
    }
    workflows::TofLeBailProjectState state{std::move(record), {}};
    // input is moved here, after the checkpoint has taken its background from it.
    state.analyses.push_back({bank, std::move(input), std::move(options), std::move(checkpoint)});
    return state;
  }();
  return made;
}

// The shifts by 32 need the 64-bit type, since shifting a 32-bit unsigned value that far is
// undefined; 1 << 32 is 4,294,967,296. The same limits serve the file reading and the analysis
// decoding.
const ProjectReadLimits kLimits{1u << 24, std::uint64_t{1} << 32, 10'000, 50'000'000, std::uint64_t{1} << 32,
                                10'000, 10'000};

// Records and arrays come from one encoding and are passed on together, records in the manifest
// lists and arrays beside them. The state is only read, so repeated calls start from the same
// project.
ProjectFiles saved_files() {
  const workflows::TofLeBailProjectState& state = lebail_state();
  auto encoded = checked(tof_wire::encode_analyses(state));
  ManifestAnalyses lists;
  lists.tof_lebail = std::move(encoded.records);
  return checked(encode_project_files(state.project, std::move(lists), std::move(encoded.arrays)));
}

// The function itself is handed over, so the helper can call it as the measured work; the load
// benchmark passes finished files instead.
void BM_SaveTofLeBailAnalysis(benchmark::State& state) { bench::time_saving(state, saved_files); }
BENCHMARK(BM_SaveTofLeBailAnalysis)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadTofLeBailAnalysis(benchmark::State& state) {
  bench::time_loading(state, saved_files(), kLimits, [](ProjectParts& parts, LoadExecutionContexts& contexts) {
    // The project holds one analysis, hence index 0. Its record is moved out of the parts, while
    // the arrays it needs are passed separately.
    auto analysis = checked(tof_wire::decode_analysis(std::move(parts.analyses.tof_lebail[0]), parts.project,
                                                      parts.arrays, kLimits, contexts));
    // A decode that dropped entries would look faster than it is, so the full count is required
    // before the result is accepted.
    if (analysis.checkpoint->history.size() != kHistoryEntries) exit_with("history lost");
    benchmark::DoNotOptimize(analysis);
  });
}
BENCHMARK(BM_LoadTofLeBailAnalysis)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velkarinth::persistence
