// Reference validations: verifying the published sucrose dataset (1.73 MB
// read once and hashed with SHA-256), and scoring a synthetic NIST SRM 660c
// release archive (twenty pdCIF specimens of two 5332-point loops, about
// 9 MB of text, inflated, parsed and scored) from its verified bytes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "nist_synthetic_archive.hpp"
#include "validation/dataset.hpp"
#include "validation/nist_srm660c.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velkarinth::validation;

void BM_VerifySucrose(benchmark::State& state) {
  const fs::path directory = fs::path(VELKARINTH_DATASETS_DIR) / "aps-sucrose-11bmb";
  if (!fs::is_directory(directory)) {
    state.SkipWithError("dataset folder absent");
    return;
  }
  for (auto _ : state) {
    auto verified = verify_validation_dataset("aps-sucrose-11bmb", directory);
    if (!verified) {
      state.SkipWithError(verified.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1'725'515 + 1'134));
}
BENCHMARK(BM_VerifySucrose)->Unit(benchmark::kMillisecond);

void BM_ScoreNistArchive(benchmark::State& state) {
  const std::string archive =
      test::zip_archive(fs::temp_directory_path() / "velkarinth-bench-nist.zip", test::twenty_specimens());
  for (auto _ : state) {
    RunClock clock;
    auto report = score_nist_srm660c_archive(archive, clock);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ScoreNistArchive)->Unit(benchmark::kMillisecond);

}  // namespace
