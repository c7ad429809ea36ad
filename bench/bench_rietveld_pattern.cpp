// The CW Rietveld pattern of the lead sulfate tutorial (inputs in
// tests/native/workflows/rietveld/pbso4_rietveld.hpp, read from
// shared/datasets/gsasii-pbso4-cw): X-ray on 16.0 to 158.4° (5,697 points,
// Kα1/Kα2 fixed spectrum, FCJ, size and microstrain) and neutron on 19.0 to
// 153.0° (2,681 points, dynamic phase), windows of 20 FWHM. BM_Rietveld is
// `calculate_rietveld_pattern` whole (input checks, preparation, sample
// physics, engine, background and residuals); BM_Engine is the engine's own
// `calculate_request` on the same prepared models and contributions, so the
// difference is the Rietveld layer's overhead. One worker, or every
// processor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pbso4_rietveld.hpp"
#include "pbso4_rietveld_bench.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace {

using namespace velkarinth;
using workflows::RietveldCalculationOptions;
using workflows::RietveldInput;

using bench::stop;

const RietveldInput& input(bool xray) { return bench::pbso4_input(xray); }

RietveldCalculationOptions options(const benchmark::State& state) { return bench::rietveld_options(state, 1); }

void label(benchmark::State& state) {
  state.SetLabel(std::string(state.range(0) == 1 ? "X-ray" : "neutron") +
                 (state.range(1) == 1 ? ", 1 worker" : ", all workers"));
}

// Arguments: X-ray (1) or neutron (0); one worker (1) or every processor (0).
void BM_Rietveld(benchmark::State& state) {
  const RietveldInput& in = input(state.range(0) == 1);
  const auto settings = options(state);
  for (auto _ : state) {
    auto calculation = workflows::calculate_rietveld_pattern(in, settings);
    if (!calculation) stop(calculation.error().message());
    benchmark::DoNotOptimize(calculation);
  }
  label(state);
}

void BM_Engine(benchmark::State& state) {
  const RietveldInput& in = input(state.range(0) == 1);
  const auto settings = options(state);
  std::vector<engine::PreparedStructuralModel> models;
  for (const auto& phase : in.phases) {
    auto model = workflows::prepare_phase_model(phase, in.fixed_spectrum, settings.execution);
    if (!model) stop(model.error().message());
    models.push_back(std::move(*model));
  }
  auto multiphase = engine::PreparedStructuralMultiphase::create(std::move(models), settings.execution);
  if (!multiphase) stop(multiphase.error().message());
  const auto request = workflows::build_engine_request(in, settings);
  if (!request) stop(request.error().message());
  for (auto _ : state) {
    auto result = multiphase->calculate_request(*request);
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  label(state);
}

BENCHMARK(BM_Rietveld)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Engine)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
