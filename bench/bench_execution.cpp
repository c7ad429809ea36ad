// Overhead of the ordered parallel map per task, for empty tasks and for
// tasks of about 10 µs, and the hand-offs of maps that follow each other
// with short serial steps between them (the shape of one pattern call), on
// one worker and on every available processor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "execution/execution_policy.hpp"

namespace {

using velkarinth::execution::available_processors;
using velkarinth::execution::ExecutionContext;

double sines(std::size_t count, double x) {
  for (std::size_t k = 0; k < count; ++k) x = std::sin(x) + 1.0;
  return x;
}

// Sines per microsecond on this machine, timed once on an idle thread.
std::size_t sines_per_microsecond() {
  static const std::size_t rate = [] {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sines(1'000'000, 1.0));
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return static_cast<std::size_t>(1e6 / us) + 1;
  }();
  return rate;
}

// About `microseconds` of arithmetic, the same amount whichever thread runs
// it.
double compute(std::size_t microseconds, double x = 1.0) { return sines(sines_per_microsecond() * microseconds, x); }

double spin_for_about_10us(std::size_t i) { return compute(10, static_cast<double>(i)); }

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

// Four maps of 32 tasks of about 25 µs, each after a serial step of about
// 10 µs on the calling thread: with P workers the work takes 4·(10 + 800/P)
// µs, and the rest is what submitting, waking, noticing the end and
// returning cost.
void map_steps(benchmark::State& state) {
  const auto context = *ExecutionContext::create(static_cast<std::size_t>(state.range(0)));
  double sink = 0.0;
  for (auto _ : state) {
    for (int m = 0; m < 4; ++m) {
      sink += compute(10);
      const auto out = context.map_ordered(32, 1, [](std::size_t i) { return compute(25, static_cast<double>(i)); });
      sink += out.back();
    }
  }
  benchmark::DoNotOptimize(sink);
}

// One pattern call's shape: a map of two components (and three trivial
// tasks), each with serial steps around two nested maps of 24 tasks, then a
// map of 32 sample ranges of unequal length, with short serial steps on the
// calling thread between the maps.
void pattern_shape(benchmark::State& state) {
  const auto context = *ExecutionContext::create(static_cast<std::size_t>(state.range(0)));
  double sink = 0.0;
  for (auto _ : state) {
    const auto components = context.map_ordered(5, 1, [&](std::size_t k) {
      if (k >= 2) return 0.0;
      double x = compute(100);
      x += context.map_ordered(24, 2, [](std::size_t i) { return compute(15, static_cast<double>(i)); }).back();
      x += compute(50);
      x += context.map_ordered(24, 2, [](std::size_t i) { return compute(15, static_cast<double>(i)); }).back();
      return x + compute(100);
    });
    sink += components[0] + compute(15);
    const auto ranges = context.map_ordered(32, 2, [](std::size_t r) { return compute(r < 16 ? 60 : 30); });
    sink += ranges.back() + compute(15);
  }
  benchmark::DoNotOptimize(sink);
}

void worker_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (available_processors() > 1) b->Arg(static_cast<long>(available_processors()));
  b->UseRealTime();
}

}  // namespace

BENCHMARK(map_empty)->Apply(worker_counts);
BENCHMARK(map_10us)->Apply(worker_counts);
BENCHMARK(map_steps)->Apply(worker_counts)->Unit(benchmark::kMicrosecond);
BENCHMARK(pattern_shape)->Apply(worker_counts)->Unit(benchmark::kMicrosecond);
