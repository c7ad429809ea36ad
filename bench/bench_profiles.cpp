// Accumulation of 2,000 constant-wavelength reflections on a 20,000-point
// grid (5° to 125° 2θ): TCH peaks with FCJ axial asymmetry with all
// derivatives, the same peaks values-only, and the pieces that show how much
// of the time the FCJ quadrature takes (node preparation, and accumulation
// without asymmetry); and the contribution kernel over one sample range or
// many, on one thread, which shows what each (range, reflection) piece costs.
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_components.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"
#include "profiles/sample_chunks.hpp"
#include "profiles/tch_accumulation.hpp"

namespace {

using namespace velkarinth::profiles;

constexpr std::size_t kSamples = 20000;
constexpr std::size_t kReflections = 2000;
constexpr double kSupportFwhm = 10.0;
constexpr double kSampleOverRadius = 0.02;
constexpr double kDetectorOverRadius = 0.012;
constexpr ConstantWavelengthInstrument kInstrument{1.5405929, 0.004, -0.002, 0.0012, 0.018, 0.011};

struct Pattern {
  std::vector<double> grid;
  std::vector<double> positions;
  std::vector<double> intensities;

  Pattern() : grid(kSamples), positions(kReflections), intensities(kReflections) {
    for (std::size_t i = 0; i < kSamples; ++i) grid[i] = 5.0 + 0.006 * static_cast<double>(i);
    for (std::size_t k = 0; k < kReflections; ++k) {
      positions[k] = 8.0 + 114.0 * static_cast<double>(k) / kReflections;
      intensities[k] = 100.0 + static_cast<double>(k % 7);
    }
  }
};

const Pattern& pattern() {
  static const Pattern instance;
  return instance;
}

void run_fcj(benchmark::State& state, double sample, double detector) {
  const auto& p = pattern();
  const auto grid = *GridView::create(p.grid);
  const auto reflections = *CwReflectionBatchView::create(p.positions, p.intensities);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = accumulate_cw_fcj_batch(grid, reflections, kInstrument, sample, detector, kSupportFwhm);
    rows = result->support_offsets.back();
    benchmark::DoNotOptimize(result);
  }
  state.counters["window_samples"] = static_cast<double>(rows);
}

// Values, local rows and the 7 global rows (U, V, W, X, Y, S/L, H/L).
void BM_AccumulateTchFcjWithDerivatives(benchmark::State& state) {
  run_fcj(state, kSampleOverRadius, kDetectorOverRadius);
}
BENCHMARK(BM_AccumulateTchFcjWithDerivatives)->Unit(benchmark::kMillisecond);

// The same routine with both ratios 0: one node per peak, so the difference
// to the run above is the cost of the FCJ quadrature.
void BM_AccumulateTchWithoutAsymmetry(benchmark::State& state) { run_fcj(state, 0.0, 0.0); }
BENCHMARK(BM_AccumulateTchWithoutAsymmetry)->Unit(benchmark::kMillisecond);

// The FCJ peaks values-only: prepared profiles summed over their windows,
// four samples at a time, without ratio derivatives or Jacobian storage.
void BM_AccumulateTchFcjValuesOnly(benchmark::State& state) {
  const auto& p = pattern();
  const auto grid = *GridView::create(p.grid);
  for (auto _ : state) {
    std::vector<double> values(kSamples, 0.0);
    for (std::size_t k = 0; k < kReflections; ++k) {
      const auto parameters = *CwProfileParameters::from_validated_instrument(kInstrument, p.positions[k]);
      const auto profile =
          *FcjProfile::new_with_accuracy(false, p.positions[k], parameters.gaussian_fwhm_deg,
                                         parameters.lorentzian_fwhm_deg, kSampleOverRadius, kDetectorOverRadius);
      const double radius = kSupportFwhm * parameters.tch.fwhm;
      const auto window = find_window(grid, profile.minimum_angle_deg - radius, p.positions[k] + radius);
      std::size_t i = window.start;
      for (; i + 4 <= window.end; i += 4) {
        const auto points = profile.evaluate_batch_without_ratios({p.grid[i], p.grid[i + 1], p.grid[i + 2], p.grid[i + 3]},
                                                                  radius);
        for (std::size_t b = 0; b < 4; ++b) values[i + b] += p.intensities[k] * points[b].value;
      }
      for (; i < window.end; ++i) {
        values[i] += p.intensities[k] * profile.evaluate_with_radius_without_ratios(p.grid[i], radius).value;
      }
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_AccumulateTchFcjValuesOnly)->Unit(benchmark::kMillisecond);

// Preparation of the 2,000 FCJ profiles alone (nodes, weights, derivatives).
void BM_PrepareFcjProfiles(benchmark::State& state) {
  const auto& p = pattern();
  std::vector<CwProfileParameters> parameters;
  for (double position : p.positions) {
    parameters.push_back(*CwProfileParameters::from_validated_instrument(kInstrument, position));
  }
  std::size_t nodes = 0;
  for (auto _ : state) {
    nodes = 0;
    for (std::size_t k = 0; k < kReflections; ++k) {
      auto profile = FcjProfile::new_with_accuracy(false, p.positions[k], parameters[k].gaussian_fwhm_deg,
                                                   parameters[k].lorentzian_fwhm_deg, kSampleOverRadius,
                                                   kDetectorOverRadius);
      nodes += profile->nodes.size();
      benchmark::DoNotOptimize(profile);
    }
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_PrepareFcjProfiles)->Unit(benchmark::kMillisecond);

// Plain TCH peaks with the same widths, values and 4-column local rows only.
void BM_AccumulateTchBatch(benchmark::State& state) {
  const auto& p = pattern();
  const auto grid = *GridView::create(p.grid);
  std::vector<double> gaussian, lorentzian;
  for (double position : p.positions) {
    const auto parameters = *CwProfileParameters::from_validated_instrument(kInstrument, position);
    gaussian.push_back(parameters.gaussian_fwhm_deg);
    lorentzian.push_back(parameters.lorentzian_fwhm_deg);
  }
  const auto peaks = *TchPeakBatchView::create(p.positions, p.intensities, gaussian, lorentzian);
  for (auto _ : state) {
    auto result = accumulate_tch_batch(grid, peaks, kSupportFwhm);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AccumulateTchBatch)->Unit(benchmark::kMillisecond);

// The contribution kernel (FCJ with equal ratios, neutral contributions,
// windows of 75 FWHM) with its values, local pairs and 7 global rows, run on
// one thread over the argument's number of sample ranges of equal cost.
void BM_ContributionKernelRanges(benchmark::State& state) {
  const auto& p = pattern();
  const auto grid = *GridView::create(p.grid);
  const auto contributions = OwnedCwContributions::neutral(kReflections);
  const auto accumulator = *cw_contributions::ContributionAccumulator::prepare(
      grid, p.positions, p.intensities, 75.0, kInstrument, contributions.as_view(),
      AxialGeometry{kSampleOverRadius, kSampleOverRadius}, {}, true, {});
  const auto ranges = static_cast<std::size_t>(state.range(0));
  const auto bounds = split_samples_by_work(accumulator.window_starts(), accumulator.window_offsets(),
                                            accumulator.reflection_costs(), kSamples, ranges);
  std::vector<double> local(accumulator.local_count());
  for (auto _ : state) {
    for (std::size_t r = 0; r < ranges; ++r) accumulator.run_samples(local, bounds[r], bounds[r + 1]);
    benchmark::DoNotOptimize(local.data());
  }
  const double points = static_cast<double>(accumulator.window_offsets().back());
  state.counters["window_samples"] = points;
  state.counters["ns_per_sample"] = benchmark::Counter(points * static_cast<double>(state.iterations()) * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ContributionKernelRanges)->Arg(1)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
