// The calculation options of the Rietveld benchmarks: uncertainty weights and
// peaks over ±20 FWHM, on the worker count of one benchmark argument.
#pragma once

#include <benchmark/benchmark.h>

#include <utility>

#include "bench_support.hpp"
#include "execution/execution_policy.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::bench {

// Workers from benchmark argument `index` (0: every processor).
inline workflows::RietveldCalculationOptions rietveld_options(const benchmark::State& state, int index) {
  auto policy = take(execution::ExecutionPolicy::create(workers_of(state, index), 1));
  return take(workflows::RietveldCalculationOptions::create(true, std::move(policy), 20.0));
}

}  // namespace velkarinth::bench
