// Reflection generation: a large triclinic cell (P-1, a, b, c of 25 to 30 Å)
// down to d = 0.8 Å, and silicon (Fd-3m) down to d = 0.4 Å.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"

namespace {

using namespace velkarinth::crystallography;

// Takes the space group's number, 2 for P-1 and 227 for Fd-3m. A failure aborts, since there would
// be nothing to measure.
PreparedReflectionGenerator prepare(std::int32_t number) {
  auto info = space_group_by_number(number);
  if (!info) std::abort();
  auto generator = PreparedReflectionGenerator::create(std::move(info->space_group), false, 100'000'000);
  if (!generator) std::abort();
  return std::move(*generator);
}

// Only generation is timed, as the generator arrives prepared. The upper limit of 1000 Å lies far
// above any spacing of these cells, so d_min alone decides how long the list is.
void run(benchmark::State& state, const PreparedReflectionGenerator& generator, const UnitCell& cell, double d_min) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto list = generator.generate(cell, DSpacingRange{d_min, 1000});
    if (!list) std::abort();
    count = list->size();
    benchmark::DoNotOptimize(list->data());
  }
  state.counters["reflections"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void triclinic_to_0p8(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the generator is then prepared only once.
  static const auto generator = prepare(2);
  run(state, generator, {25.3, 27.1, 29.6, 84.0, 97.5, 101.2}, 0.8);
}
BENCHMARK(triclinic_to_0p8)->Unit(benchmark::kMillisecond);

void silicon_to_0p4(benchmark::State& state) {
  static const auto generator = prepare(227);
  run(state, generator, {5.431020511, 5.431020511, 5.431020511, 90, 90, 90}, 0.4);
}
BENCHMARK(silicon_to_0p4)->Unit(benchmark::kMillisecond);

}  // namespace
