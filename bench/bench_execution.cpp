// Overhead of the ordered parallel map per task, for empty tasks and for
// tasks of about 10 µs, on one worker and on every available processor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "execution/execution_policy.hpp"

namespace {

using velkarinth::execution::available_processors;
using velkarinth::execution::ExecutionContext;

double spin_for_about_10us(std::size_t i) {
  double x = static_cast<double>(i);
  for (int k = 0; k < 2000; ++k) x = std::sin(x) + 1.0;
  return x;
}

void map_empty(benchmark::State& state) {
  const auto context = *ExecutionContext::create(static_cast<std::size_t>(state.range(0)));
  const std::size_t tasks = 10000;
  for (auto _ : state) {
    auto out = context.map_ordered(tasks, 1, [](std::size_t i) { return i; });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(tasks));
}

void map_10us(benchmark::State& state) {
  const auto context = *ExecutionContext::create(static_cast<std::size_t>(state.range(0)));
  const std::size_t tasks = 1000;
  for (auto _ : state) {
    auto out = context.map_ordered(tasks, 1, spin_for_about_10us);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(tasks));
}

void worker_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (available_processors() > 1) b->Arg(static_cast<long>(available_processors()));
  b->UseRealTime();
}

}  // namespace

BENCHMARK(map_empty)->Apply(worker_counts);
BENCHMARK(map_10us)->Apply(worker_counts);
