// Fit analyses: the residual diagnostics of a 1,000,000-point pattern over
// 4,096 regions (and over 1 and 64 for the cost of the region search), and the
// weight fractions of ten phases with their propagated covariance.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "workflows/estimators/fit_diagnostics.hpp"
#include "workflows/estimators/quantitative_analysis.hpp"

namespace {

using namespace velkarinth::workflows;

void diagnose_one_million_points(benchmark::State& state) {
  const std::size_t n = 1000000;
  const auto regions = static_cast<std::size_t>(state.range(0));
  std::vector<double> x(n), residual(n), weighted(n);
  const auto included = std::make_unique<bool[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double step = static_cast<double>(i);
    x[i] = 5.0 + 1e-4 * step;
    residual[i] = 40.0 * std::sin(0.37 * step) + 3.0 * std::cos(1e-3 * step);
    weighted[i] = residual[i] / (2.0 + std::abs(std::sin(0.011 * step)));
    included[i] = i % 97 != 0;
  }
  const std::span<const bool> flags(included.get(), n);
  for (auto _ : state) {
    auto d = diagnose_residuals(x, residual, weighted, flags, regions);
    benchmark::DoNotOptimize(d->regions.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

void weight_fractions_with_covariance(benchmark::State& state) {
  const std::size_t p = 10;
  std::vector<QuantitativePhase> phases;
  std::vector<double> covariance(p * p, 1e-10);
  for (std::size_t i = 0; i < p; ++i) {
    const double k = static_cast<double>(i + 1);
    phases.push_back({"phase" + std::to_string(i), 1e-3 * k, 2.0 + k, 50.0 * k, 100.0 + 30.0 * k});
    covariance[i * p + i] = 1e-8 * k;
  }
  for (auto _ : state) {
    auto result = quantitative_phase_analysis_with_covariance(phases, covariance);
    benchmark::DoNotOptimize(result->covariance.data());
  }
}

}  // namespace

BENCHMARK(diagnose_one_million_points)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(weight_fractions_with_covariance)->Unit(benchmark::kMicrosecond);
