// Fit analyses: the residual diagnostics of a 1,000,000-point pattern over
// 4,096 regions (and over 1 and 64 for the cost of the region search), the
// weight fractions of ten phases with their propagated covariance, the
// non-negative scale solve of ten phases over 100,000 points, and the
// effective-profile ladder in mode "automatic" on the lead sulfate X-ray
// pattern on one worker and on all (its Le Bail fits are the cost).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pbso4_profile_estimation.hpp"
#include "workflows/estimators/fit_diagnostics.hpp"
#include "workflows/estimators/phase_scale_estimation.hpp"
#include "workflows/estimators/profile_estimation.hpp"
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

// Ten phases of 40 Gaussian peaks each (every phase its own positions)
// over 100,000 points; the target mixes them with scales 1 … 5 and two
// negative ones, so that the active set settles with two phases at zero.
void non_negative_scales_of_ten_phases(benchmark::State& state) {
  const Eigen::Index m = 100000;
  const Eigen::Index p = 10;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(m, p);
  for (Eigen::Index k = 0; k < p; ++k) {
    for (int peak = 0; peak < 40; ++peak) {
      const double centre = 1000.0 + 2450.0 * peak + 173.0 * static_cast<double>(k);
      const auto first = static_cast<Eigen::Index>(centre) - 60;
      for (Eigen::Index i = std::max<Eigen::Index>(first, 0); i < std::min<Eigen::Index>(first + 121, m); ++i) {
        const double u = (static_cast<double>(i) - centre) / 12.0;
        a(i, k) += (1.0 + 0.1 * peak) * std::exp(-0.5 * u * u);
      }
    }
  }
  const double mix[10] = {1.0, 2.0, -0.5, 3.0, 4.0, 5.0, 1.5, -1.0, 2.5, 0.5};
  Eigen::VectorXd b = Eigen::VectorXd::Constant(m, 0.0);
  for (Eigen::Index k = 0; k < p; ++k) b += mix[k] * a.col(k);
  for (Eigen::Index i = 0; i < m; ++i) b(i) += 0.05 * std::sin(0.37 * static_cast<double>(i));
  std::uint64_t solves = 0;
  for (auto _ : state) {
    auto solution = solve_non_negative_least_squares(a, b);
    if (!solution) {
      state.SkipWithError(solution.error().message().c_str());
      return;
    }
    solves = solution->solves;
    benchmark::DoNotOptimize(solution->x.data());
  }
  state.counters["solves"] = static_cast<double>(solves);
}

// Arg: the worker count, 0 for all.
void effective_profile_of_lead_sulfate(benchmark::State& state) {
  if (!pbso4::datasets_present()) {
    state.SkipWithError("gsasii-pbso4-cw dataset not found");
    return;
  }
  static const auto input = pbso4_profile::input();
  if (!input) {
    state.SkipWithError(input.error().c_str());
    return;
  }
  const std::optional<std::size_t> workers =
      state.range(0) == 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(state.range(0)));
  const auto options = pbso4_profile::options(workers);
  if (!options) {
    state.SkipWithError(options.error().c_str());
    return;
  }
  std::size_t stages = 0;
  double rwp = 0.0;
  for (auto _ : state) {
    auto result = estimate_effective_profile(*input, *options);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    stages = result->stages.size();
    rwp = result->lebail.statistics.rwp;
    benchmark::DoNotOptimize(result->instrument.w_deg2);
  }
  state.counters["stages"] = static_cast<double>(stages);
  state.counters["rwp"] = rwp;
  state.counters["workers"] = static_cast<double>(options->lebail.execution.workers());
}

}  // namespace

BENCHMARK(diagnose_one_million_points)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(weight_fractions_with_covariance)->Unit(benchmark::kMicrosecond);
BENCHMARK(non_negative_scales_of_ten_phases)->Unit(benchmark::kMillisecond);
BENCHMARK(effective_profile_of_lead_sulfate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
