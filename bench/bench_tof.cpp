// TOF peaks: the accumulation of 1,000 reflections on a 10,000-point grid of
// a POWGEN-like bank with local and instrument derivatives (one worker and
// every available processor), and single evaluations of the full and the
// windowed profile.
#include <benchmark/benchmark.h>

#include <vector>

#include "execution/execution_policy.hpp"
#include "profiles/tof_accumulation.hpp"
#include "profiles/tof_profile.hpp"

namespace {

using namespace velkarinth::profiles;
using velkarinth::execution::available_processors;
using velkarinth::execution::ExecutionContext;

// Cut-off in multiples of the FWHM. The accumulation receives the bare factor, while
// profile_evaluation multiplies it by the profile's own FWHM to get a radius.
constexpr double kSupportFwhm = 6.0;
constexpr double kTailLog = 14.0;

TofInstrument bank() {
  return *TofInstrument::from_values(
      {4.41, 22581.63, 0.0, 0.0, 0.257460, 0.091563, 0.017334, 0.0, 0.0, 10.0, 203.581, 0.0, 10.651, 0.0, 0.0});
}

void accumulate_1000_peaks(benchmark::State& state) {
  const auto context = *ExecutionContext::create(static_cast<std::size_t>(state.range(0)));
  std::vector<double> grid(10000), d(1000), intensity(1000);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = 9000.0 + 6.0 * static_cast<double>(i);
  for (std::size_t j = 0; j < d.size(); ++j) {
    // d runs from 0.42 to 2.6178. With ZERO 4.41 and DIFC 22581.63 the peak centres go from about
    // 9,489 to 59,119, inside the grid's 9,000 to 68,994, so no centre falls off the grid.
    d[j] = 0.42 + 2.2 * static_cast<double>(j) / 1000.0;
    intensity[j] = 1.0 + static_cast<double>(j % 7);
  }
  const auto view = *GridView::create(grid);
  const auto instrument = bank();
  std::size_t window_samples = 0;
  for (auto _ : state) {
    auto out = accumulate_tof_batch_with_context(view, d, intensity, kSupportFwhm, kTailLog, instrument, context);
    window_samples = out->support_offsets.back();
    benchmark::DoNotOptimize(out->values.data());
  }
  state.counters["window_samples"] = static_cast<double>(window_samples);
  // The last support offset is the total number of samples in all peak windows, so the reported
  // rate is per window sample, not per peak or grid point.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(window_samples));
}

void profile_evaluation(benchmark::State& state) {
  const bool windowed = state.range(0) != 0;
  const auto profile = *TofProfile::create(0.2, 0.09, 70.0, 15.0, kTailLog);
  const double radius = kSupportFwhm * profile.tch().fwhm;
  double offset = -150.0;
  for (auto _ : state) {
    const auto e = windowed ? profile.evaluate_with_radius(offset, radius) : profile.evaluate(offset);
    benchmark::DoNotOptimize(e);
    // The offset steps from -150 to 303 and then wraps, giving 152 distinct values, so the time
    // averages over both flanks and the centre instead of one point.
    offset = offset > 300.0 ? -150.0 : offset + 3.0;
  }
  state.SetLabel(windowed ? "windowed" : "full");
}

void worker_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  // On a single-processor machine the second argument would repeat the first, so it is left out.
  if (available_processors() > 1) b->Arg(static_cast<long>(available_processors()));
  // Wall time is needed because the main thread's CPU time leaves out work done on other threads.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(accumulate_1000_peaks)->Apply(worker_counts);
BENCHMARK(profile_evaluation)->Arg(0)->Arg(1);
