// Reading published powder patterns from text already in memory: the 49,494
// points of the 11-BM-B sucrose FXYE file (CW) and the 6,825 bin boundaries
// of POWGEN bank 2 (TOF SLOG FXYE). bench/bench_readers_numpy.py times
// numpy.loadtxt on the same numbers for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"

namespace {

namespace io = velkarinth::io;

// Reads the file in binary mode, so line endings reach the parser unchanged. A file that cannot be
// opened yields an empty string, which the callers take as an absent dataset.
std::string read_dataset(const char* relative) {
  const std::filesystem::path path = std::filesystem::path(VELKARINTH_DATASETS_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void sucrose_fxye(benchmark::State& state) {
  const std::string text = read_dataset("aps-sucrose-11bmb/11bmb_8716.fxye");
  // Without the data the benchmark is reported as skipped with a message, and the others still
  // run.
  if (text.empty()) {
    state.SkipWithError("dataset aps-sucrose-11bmb/11bmb_8716.fxye absent");
    return;
  }
  std::size_t points = 0;
  for (auto _ : state) {
    auto data = io::parse_powder_text(text, io::PowderFormat::GsasFxye, 1, 8u << 20, 1000000);
    if (!data) state.SkipWithError(data.error().message().c_str());
    points = data->pattern.sample_count();
    // Handing out the data pointer keeps the compiler from dropping a parse whose arrays nobody
    // reads.
    benchmark::DoNotOptimize(data->pattern.x_deg().data());
  }
  // Every iteration parses the same text, so the last point count holds for all of them.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(points));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
BENCHMARK(sucrose_fxye)->Unit(benchmark::kMillisecond);

void powgen_slog_fxye(benchmark::State& state) {
  const std::string text = read_dataset("powgen-lab6-tof-calibration/PG3_17541.gsa");
  if (text.empty()) {
    state.SkipWithError("dataset powgen-lab6-tof-calibration/PG3_17541.gsa absent");
    return;
  }
  // The benchmark argument is the enum value cast to int at registration, and this turns it back.
  const auto format = static_cast<io::TofPowderFormat>(state.range(0));
  std::size_t points = 0;
  for (auto _ : state) {
    auto data = io::parse_tof_powder_text_as(text, format, 2, 8u << 20, 1000000);
    if (!data) state.SkipWithError(data.error().message().c_str());
    points = data->pattern.sample_count();
    benchmark::DoNotOptimize(data->pattern.tof_us().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(points));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
// The same text is read once with its format named and once with Auto, so the difference between
// the two rows is the cost of Auto.
BENCHMARK(powgen_slog_fxye)
    ->Arg(static_cast<int>(io::TofPowderFormat::GsasSlogFxye))
    ->Arg(static_cast<int>(io::TofPowderFormat::Auto))
    ->ArgName("format")
    ->Unit(benchmark::kMillisecond);

}  // namespace
