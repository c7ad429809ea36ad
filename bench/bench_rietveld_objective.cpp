// The prepared structural Rietveld objective on the lead sulfate tutorial
// (inputs in tests/native/workflows/rietveld/pbso4_rietveld.hpp, read from
// shared/datasets/gsasii-pbso4-cw): X-ray on 16.0 to 158.4° (5,697 points,
// Kα1/Kα2, FCJ, size and microstrain) and neutron on 19.0 to 153.0° (2,681
// points, dynamic phase), windows of 20 FWHM. Each of `linearize` (the
// calculation and the dense Jacobian), `jvp` and `vjp` over the 17
// parameters of a structure refinement (coordinates, U_iso, scale) or all 25
// (with the lattice and the occupancies); `linearize` cold (no cache: every
// call builds the reflection tables) or warm (the tables from the shared
// cache). One worker, or every processor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pbso4_rietveld.hpp"
#include "pbso4_rietveld_bench.hpp"
#include "workflows/rietveld/rietveld_objective.hpp"

namespace {

using namespace velkarinth;
using workflows::PreparedRietveldObjective;
using workflows::RietveldInput;

using bench::stop;

const RietveldInput& input(bool xray) { return bench::pbso4_input(xray); }

// Arguments: X-ray (1) or neutron (0); 17 or 25 parameters; one worker (1)
// or every processor (0); for linearize, a warm cache (1) or none (0).
PreparedRietveldObjective objective(const benchmark::State& state, bool cached) {
  const RietveldInput& in = input(state.range(0) == 1);
  const bool all = state.range(1) == 25;
  const workflows::RietveldStructuralSelection selection{
      .phase_scale = true, .lattice = all, .coordinates = true, .occupancy = all, .u_iso = true};
  std::vector<std::optional<workflows::LatticeBounds>> bounds;
  for (const auto& phase : in.phases) {
    auto parameterization =
        workflows::LatticeParameterization::create(phase.definition().space_group, phase.definition().cell);
    if (!parameterization) stop(parameterization.error().message());
    auto around = workflows::LatticeBounds::around(*parameterization, 0.01, 1.0);
    if (!around) stop(around.error().message());
    bounds.push_back(std::move(*around));
  }
  auto layout = workflows::RietveldStructuralLayout::create(in.phases, selection, bounds);
  if (!layout) stop(layout.error().message());
  if (layout->parameter_count() != static_cast<std::size_t>(state.range(1))) stop("unexpected parameter count");

  auto cache = cached ? std::make_shared<engine::StructuralPreparationCache>() : nullptr;
  auto prepared =
      PreparedRietveldObjective::new_cached(in, bench::rietveld_options(state, 2), std::move(*layout), cache);
  if (!prepared) stop(prepared.error().message());
  return std::move(*prepared);
}

void label(benchmark::State& state, const char* extra = "") {
  state.SetLabel(std::string(state.range(0) == 1 ? "X-ray" : "neutron") + ", " + std::to_string(state.range(1)) +
                 " parameters" + (state.range(2) == 1 ? ", 1 worker" : ", all workers") + extra);
}

std::vector<double> random_values(std::size_t n) {
  std::mt19937_64 random(105);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> values(n);
  for (double& v : values) v = uniform(random);
  return values;
}

void BM_Linearize(benchmark::State& state) {
  const bool warm = state.range(3) == 1;
  const auto prepared = objective(state, warm);
  if (warm) {
    if (auto first = prepared.linearize(); !first) stop(first.error().message());
  }
  for (auto _ : state) {
    auto result = prepared.linearize();
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  label(state, warm ? ", warm cache" : ", no cache");
}

void BM_Jvp(benchmark::State& state) {
  const auto prepared = objective(state, false);
  const auto direction = random_values(prepared.parameter_count());
  for (auto _ : state) {
    auto result = prepared.jvp(direction);
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  label(state);
}

void BM_Vjp(benchmark::State& state) {
  const auto prepared = objective(state, false);
  const auto weights = random_values(prepared.input().pattern.sample_count());
  for (auto _ : state) {
    auto result = prepared.vjp(weights);
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  label(state);
}

void products(benchmark::internal::Benchmark* b) {
  for (const int radiation : {1, 0}) {
    for (const int parameters : {17, 25}) {
      for (const int workers : {1, 0}) b->Args({radiation, parameters, workers});
    }
  }
}

void linearizations(benchmark::internal::Benchmark* b) {
  for (const int radiation : {1, 0}) {
    for (const int parameters : {17, 25}) {
      for (const int workers : {1, 0}) {
        for (const int warm : {0, 1}) b->Args({radiation, parameters, workers, warm});
      }
    }
  }
}

BENCHMARK(BM_Linearize)->Apply(linearizations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jvp)->Apply(products)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Vjp)->Apply(products)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
