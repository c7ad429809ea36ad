// The TOF reference validations on one worker, as their policies fix: POWGEN
// end to end on the published files and split into the TOF Le Bail
// extraction (12 cycles) and the three structural stages; nickel end to end
// on the synthetic banks and split into its multi-bank stages. One iteration
// each: a run takes tens of seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "checked_value.hpp"
#include "nickel_synthetic_banks.hpp"
#include "persistence/arrays/sha256.hpp"
#include "profiles/background.hpp"
#include "validation/nickel_tof.hpp"
#include "validation/powgen_tof.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace {

using namespace velkarinth;
namespace fs = std::filesystem;

// The POWGEN benchmarks start from this folder and skip themselves when it is absent, while the
// nickel ones build their files in memory. Each benchmark prepares its inputs before the timed
// loop and times one validation or workflow call inside it. The end-to-end runs take a folder, so
// their file reading is timed; the split runs take inputs that are already loaded. Every fallible
// step passes through value_of, so a failure never yields a timing.
const fs::path kPowgen = fs::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration";

// Takes the result by value so that the payload can be moved out, which lets large patterns and
// move-only types pass through without a copy.
template <typename T, typename E>
T value_of(std::expected<T, E> result) {
  return test_support::value_or_abort(std::move(result), "unexpected error");
}

struct PowgenInputs {
  io::TofPowderData pattern;
  io::GsasTofInstrumentData instrument;
  std::vector<double> background;
  std::vector<crystallography::GeneratedReflection> families;
};

// The steps build on each other: the pattern supplies the background and the time range, and the
// instrument supplies the calibration that turns that range into a list of reflections.
PowgenInputs powgen_inputs() {
  auto pattern = value_of(io::read_tof_powder_file_as(kPowgen / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                      67'108'864, 5'000'000));
  auto instrument = value_of(io::read_gsas_tof_instrument_file(kPowgen / "PGHR_60-2015A.prm", 2, 4'194'304));
  auto background = value_of(profiles::background::smooth_bruckner(*pattern.pattern.observed_y(), 20, 50));
  // These two are references into pattern and instrument, so everything that uses them must run
  // before the moves in the return statement.
  const auto& grid = pattern.pattern.tof_us();
  const auto& v = instrument.instrument.values();
  const auto group = value_of(crystallography::space_group_by_number(221)).space_group;
  const auto generator = value_of(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
  // A cubic cell, one edge length three times with right angles. The ends of the measured grid and
  // the first four instrument values limit the families, so another pattern or calibration gives
  // another list.
  auto families = value_of(generator.generate({4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0},
                                              crystallography::TofRange{grid.front(), grid.back(), 0.25, 5.0, v[0],
                                                                        v[1], v[2], v[3]}));
  return {std::move(pattern), std::move(instrument), std::move(background), std::move(families)};
}

void BM_PowgenEndToEnd(benchmark::State& state) {
  // Checked before anything is read, so that a missing dataset skips this benchmark instead of
  // reaching value_of as a failed read.
  if (!fs::is_directory(kPowgen)) return state.SkipWithError("POWGEN dataset absent");
  for (auto _ : state) {
    const auto report = value_of(validation::run_powgen_tof_readiness(kPowgen));
    benchmark::DoNotOptimize(report.status);
  }
}
// The fixed count stops the library from repeating the run to fill its minimum time.
BENCHMARK(BM_PowgenEndToEnd)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PowgenLeBailExtraction(benchmark::State& state) {
  if (!fs::is_directory(kPowgen)) return state.SkipWithError("POWGEN dataset absent");
  const PowgenInputs inputs = powgen_inputs();
  const auto& measured = inputs.pattern.pattern;
  const auto& grid = measured.tof_us();
  auto record = value_of(model::TofPatternRecord::create(grid, measured.observed_y(), measured.uncertainty(),
                                                         measured.mask(), inputs.background));
  // The zero vector takes its length from the families, so the two stay in step if the generated
  // range changes.
  auto phase = value_of(workflows::TofLeBailPhase::from_reflections(
      value_of(model::RecordId::create("lab6")), "LaB6", inputs.families,
      std::vector<double>(inputs.families.size(), 0.0), 1.0));
  // Sixteen zero coefficients make the polynomial zero over the whole grid at the start; its
  // domain must span the same grid as the record.
  auto background = value_of(workflows::TofChebyshevBackground::create("background", std::vector<double>(16, 0.0),
                                                                       {grid.front(), grid.back()}));
  const auto input = value_of(value_of(workflows::TofLeBailInput::create(std::move(record),
                                                                         inputs.instrument.instrument, {phase}))
                                  .with_refinable_background(std::move(background)));
  const auto options = value_of(workflows::TofLeBailOptions::create(
      12, true, value_of(execution::ExecutionPolicy::create(std::size_t{1}, 2)), 1.0, 1e-12, 1e-15, 20.0, 20.0));
  // Input and options are const and built outside the loop, so only the refinement itself is
  // timed.
  for (auto _ : state) {
    const auto result = value_of(workflows::refine_tof_lebail(input, options));
    benchmark::DoNotOptimize(result.residuals.rwp);
  }
}
BENCHMARK(BM_PowgenLeBailExtraction)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PowgenStructuralStages(benchmark::State& state) {
  if (!fs::is_directory(kPowgen)) return state.SkipWithError("POWGEN dataset absent");
  const PowgenInputs inputs = powgen_inputs();
  for (auto _ : state) {
    const auto outcome = value_of(
        validation::run_powgen_structural(inputs.pattern, inputs.instrument, inputs.background, inputs.families, true));
    benchmark::DoNotOptimize(outcome.rwp);
    // Plain assignment, so the counters hold the last iteration's history lengths and let the time
    // be read against the work done.
    state.counters["stage1"] = static_cast<double>(outcome.stage_history_lengths[0]);
    state.counters["stage2"] = static_cast<double>(outcome.stage_history_lengths[1]);
    state.counters["stage3"] = static_cast<double>(outcome.stage_history_lengths[2]);
  }
}
BENCHMARK(BM_PowgenStructuralStages)->Iterations(1)->Unit(benchmark::kSecond);

// The synthetic nickel files written to a scratch folder and pinned by a
// record of their own.
void BM_NickelEndToEnd(benchmark::State& state) {
  const auto files = validation::nickel_synthetic::files_of({});
  // The process id keeps benchmark processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("velkarinth-bench-nickel-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Starts from the catalogued record and replaces its pin, source and file list, so that it
  // describes the files written below.
  auto record = value_of(validation::validation_dataset("lanl-nickel-tof"));
  record.pinned = true;
  record.source_url = "https://example.org/datasets";
  record.citation = "Synthetic files written by the benchmark.";
  // Without this the catalogued entries would stay in the list beside the synthetic ones.
  record.files.clear();
  for (const auto& file : files) {
    // Binary mode keeps the bytes as generated, so the digest and size recorded below match the
    // file. Closing flushes it before the validation reads the folder.
    std::FILE* out = std::fopen((folder / file.path).c_str(), "wb");
    std::fwrite(file.bytes.data(), 1, file.bytes.size(), out);
    std::fclose(out);
    record.files.push_back({file.path.string(), persistence::sha256_hex(file.bytes),
                            {"https://example.org/datasets/" + file.path.string()}, file.bytes.size()});
  }
  for (auto _ : state) {
    const auto report = value_of(validation::run_nickel_tof_validation(record, folder));
    benchmark::DoNotOptimize(report.status);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_NickelEndToEnd)->Iterations(1)->Unit(benchmark::kSecond);

// Passes the generated files straight from memory, so neither disk access nor the dataset record
// enters this time.
void BM_NickelGeometryStage(benchmark::State& state) {
  const auto files = validation::nickel_synthetic::files_of({});
  for (auto _ : state) {
    const auto summary = value_of(validation::run_multibank_geometry(files));
    benchmark::DoNotOptimize(summary.joint_rwp);
  }
}
BENCHMARK(BM_NickelGeometryStage)->Iterations(1)->Unit(benchmark::kSecond);

// Takes the same generated files as the geometry stage and none of its results, so the two can run
// alone or in either order.
void BM_NickelStructuralStage(benchmark::State& state) {
  const auto files = validation::nickel_synthetic::files_of({});
  for (auto _ : state) {
    const auto summary = value_of(validation::run_multibank_structural(files));
    benchmark::DoNotOptimize(summary.joint_rwp);
    state.counters["steps"] = static_cast<double>(summary.accepted_steps);
  }
}
BENCHMARK(BM_NickelStructuralStage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
