// What the lead sulfate Rietveld benchmarks share: the X-ray and neutron
// inputs, each read once, and the calculation options (uncertainty weights,
// peaks over ±20 FWHM) on the worker count of one benchmark argument.
#pragma once

#include <benchmark/benchmark.h>

#include <utility>

#include "bench_support.hpp"
#include "execution/execution_policy.hpp"
#include "pbso4_rietveld.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::bench {

inline const workflows::RietveldInput& pbso4_input(bool xray) {
  return one_of_two<workflows::pbso4::xray_input, workflows::pbso4::neutron_input>(xray);
}

// Workers from benchmark argument `index` (0: every processor).
inline workflows::RietveldCalculationOptions rietveld_options(const benchmark::State& state, int index) {
  auto policy = take(execution::ExecutionPolicy::create(workers_of(state, index), 1));
  return take(workflows::RietveldCalculationOptions::create(true, std::move(policy), 20.0));
}

}  // namespace velkarinth::bench
