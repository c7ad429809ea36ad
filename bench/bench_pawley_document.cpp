// The Pawley document and stored Pawley analyses: encode and decode of a
// document just under the 256 MiB limit (bytes per second), its request
// digest alone, and the save and load of a stored analysis with a checkpoint
// on a 10^7-point histogram, with the peak of bytes taken beyond those held
// before and the largest single allocation, against the histogram's pattern
// arrays, and the same analysis saved and loaded through its document text
// for comparison. The requests are the cubic golden document's on finer grids.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "bench_support.hpp"
#include "io/bounded_file.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "store_fixtures.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using persistence::test::AllocationCount;
using persistence::test::AllocationCounter;

constexpr std::uint64_t kDocumentLimit = 268'435'456;
constexpr std::size_t kDocumentPoints = 4'050'000;
constexpr std::size_t kHistogramPoints = 10'000'000;

using bench::exit_with;

// The cubic golden request on n points over its 35-58° window, with
// observations of full precision; its checkpoint keeps its state, which does
// not depend on the pattern.
PawleyProject cubic_request(std::size_t n) {
  const auto path = std::filesystem::path(VELKARINTH_PAWLEY_GOLDEN_DIR) / "cubic_lattice_domain.json";
  auto text = io::read_bounded_text_file(path, kDocumentLimit);
  if (!text) exit_with("cannot read " + path.string());
  auto project = decode_pawley_project(*text, kDocumentLimit);
  if (!project) exit_with(project.error().message());
  bench::Observations o = bench::observations(n, 35.0, 23.0);
  auto pattern = model::PatternRecord::create(std::move(o.x), std::move(o.y), std::move(o.sigma),
                                              model::PatternMask(n, 1), bench::sawtooth_background(n));
  if (!pattern) exit_with(pattern.error().message());
  project->input.pattern = std::move(*pattern);
  project->checkpoint->input = project->input;
  return std::move(*project);
}

const PawleyProject& document_project() {
  static const PawleyProject project = cubic_request(kDocumentPoints);
  return project;
}

const std::string& document_text() {
  static const std::string text = [] {
    auto encoded = encode_pawley_project(document_project());
    if (!encoded) exit_with(encoded.error().message());
    if (encoded->size() > kDocumentLimit) exit_with("the document exceeds the byte limit");
    return std::move(*encoded);
  }();
  return text;
}

void BM_EncodeDocument(benchmark::State& state) {
  const PawleyProject& project = document_project();
  bench::time_encoding(state, [&] { return encode_pawley_project(project); });
}
BENCHMARK(BM_EncodeDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeDocument(benchmark::State& state) {
  bench::time_decoding(state, document_text(),
                       [](const std::string& text) { return decode_pawley_project(text, kDocumentLimit); });
}
BENCHMARK(BM_DecodeDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

// SHA-256 of "[" input "," options "]" streamed from the records as read.
void BM_RequestDigest(benchmark::State& state) {
  auto records = parse_document(document_text());
  if (!records) return state.SkipWithError(records.error().text().c_str());
  const std::size_t request_bytes = document_text().find(R"(,"checkpoint":)");
  for (auto _ : state) {
    auto request = digest(records->input, records->options);
    if (!request) return state.SkipWithError(request.error().message().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(request_bytes) * state.iterations());
}
BENCHMARK(BM_RequestDigest)->Unit(benchmark::kMillisecond)->Iterations(3);

// One analysis with its checkpoint on a 10^7-point histogram.
const workflows::PawleyProjectState& stored_state() {
  static const workflows::PawleyProjectState made = [] {
    PawleyProject project = cubic_request(kHistogramPoints);
    const workflows::PawleyInput& input = project.input;
    auto experiment = model::ExperimentRecord::create(
        input.instrument, model::Radiation::monochromatic(model::RadiationProbe::xray, input.instrument.wavelength_angstrom),
        input.axial, {});
    if (!experiment) exit_with(experiment.error().message());
    model::ProjectRecord record = bench::empty_project("large", "Large");
    record.histograms.push_back({model::RecordId::create("h").value(), "h", std::move(*experiment), input.pattern, {}});
    workflows::PawleyProjectState state{std::move(record), {}};
    state.analyses.push_back({"h", std::move(project.input), project.options, std::move(project.checkpoint)});
    return state;
  }();
  return made;
}

const ProjectReadLimits kLimits{1u << 24, 1u << 28, 10'000, 50'000'000, 1u << 29, 10'000, 10'000};

void report_memory(benchmark::State& state, const AllocationCount& count) {
  const std::size_t n = stored_state().project.histograms[0].pattern.sample_count();
  const double pattern_bytes = static_cast<double>(n * (4 * sizeof(double) + 1));  // four arrays and the mask
  state.counters["pattern_MiB"] = pattern_bytes / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(count.peak_bytes) / (1 << 20);
  state.counters["peak_per_pattern"] = static_cast<double>(count.peak_bytes) / pattern_bytes;
  state.counters["largest_MiB"] = static_cast<double>(count.largest_bytes) / (1 << 20);
}

// The state with or without its analysis's checkpoint.
workflows::PawleyProjectState state_of(bool checkpoint) {
  workflows::PawleyProjectState state = stored_state();
  if (!checkpoint) state.analyses[0].checkpoint.reset();
  return state;
}

void BM_SaveStoredAnalysis(benchmark::State& state) {
  const workflows::PawleyProjectState project = state_of(state.range(0) != 0);
  AllocationCount count;
  for (auto _ : state) {
    AllocationCounter counter;
    auto records = encode_analyses(project);
    if (!records) return state.SkipWithError(records.error().message().c_str());
    count = counter.count();
    benchmark::DoNotOptimize(records);
  }
  report_memory(state, count);
}
BENCHMARK(BM_SaveStoredAnalysis)->ArgName("checkpoint")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadStoredAnalysis(benchmark::State& state) {
  const workflows::PawleyProjectState project = state_of(state.range(0) != 0);
  auto records = encode_analyses(project);
  if (!records) return state.SkipWithError(records.error().message().c_str());
  AllocationCount count;
  for (auto _ : state) {
    state.PauseTiming();
    model::ProjectRecord record = project.project;
    std::vector<WirePawleyAnalysis> stored = *records;
    state.ResumeTiming();
    std::expected<workflows::PawleyProjectState, PersistenceError> loaded =
        std::unexpected(PersistenceError::invalid_project("not loaded"));
    {
      AllocationCounter counter;
      loaded = decode_state(std::move(record), std::move(stored), kLimits);
      count = counter.count();
    }
    if (!loaded) return state.SkipWithError(loaded.error().message().c_str());
    state.PauseTiming();
    loaded = std::unexpected(PersistenceError::invalid_project("released"));
    state.ResumeTiming();
  }
  report_memory(state, count);
}
BENCHMARK(BM_LoadStoredAnalysis)->ArgName("checkpoint")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison, one analysis through its document text: saving writes the
// document and reads it back; loading writes the document of the histogram
// and the stored parts and reads it with the document reader.
void BM_SaveThroughDocumentText(benchmark::State& state) {
  const workflows::PawleyAnalysis& analysis = stored_state().analyses[0];
  const PawleyProject project{analysis.input, analysis.options, analysis.checkpoint};
  AllocationCount count;
  for (auto _ : state) {
    AllocationCounter counter;
    auto text = encode_pawley_project(project);
    if (!text) return state.SkipWithError(text.error().message().c_str());
    auto records = parse_document(*text);
    if (!records) return state.SkipWithError(records.error().text().c_str());
    count = counter.count();
    benchmark::DoNotOptimize(records);
  }
  report_memory(state, count);
}
BENCHMARK(BM_SaveThroughDocumentText)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadThroughDocumentText(benchmark::State& state) {
  const workflows::PawleyAnalysis& analysis = stored_state().analyses[0];
  auto stored = encode_pawley_records(analysis.input, analysis.options, analysis.checkpoint);
  if (!stored) return state.SkipWithError(stored.error().message().c_str());
  const PatternArraysView pattern = PatternArraysView::of(stored_state().project.histograms[0].pattern);
  AllocationCount count;
  for (auto _ : state) {
    AllocationCounter counter;
    json::Writer writer(json::Layout::Compact);
    write_document(writer, *stored, pattern);
    auto text = writer.finish();
    if (!text) return state.SkipWithError(text.error().message().c_str());
    auto loaded = decode_pawley_project(*text, text->size());
    if (!loaded) return state.SkipWithError(loaded.error().message().c_str());
    count = counter.count();
    benchmark::DoNotOptimize(loaded);
  }
  report_memory(state, count);
}
BENCHMARK(BM_LoadThroughDocumentText)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velkarinth::persistence::pawley
