// Exact symmetry hot paths: building a 192-operation space group (the full
// closure test), and per-reflection work in Fd-3m (origin choice 2): the
// absence test and the reflection family.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "crystallography/space_group.hpp"
#include "crystallography/space_group_lookup.hpp"

namespace {

using namespace velkarinth::crystallography;

// A listed setting, by Hall symbol.
SpaceGroup listed_group(std::string_view hall_symbol) {
  auto info = space_group_by_hall_symbol(hall_symbol);
  if (!info) std::abort();
  return std::move(info->space_group);
}

void BM_SpaceGroupCreateFm3m(benchmark::State& state) {
  const auto ops = listed_group("-F 4 2 3").operations();
  for (auto _ : state) {
    auto group = SpaceGroup::create(ops);
    benchmark::DoNotOptimize(group);
  }
  state.SetLabel("192 operations");
}
BENCHMARK(BM_SpaceGroupCreateFm3m)->Unit(benchmark::kMicrosecond);

const SpaceGroup& fd3m() {
  static const SpaceGroup group = listed_group("-F 4vw 2vw 3");
  return group;
}

void BM_AbsenceFd3m(benchmark::State& state) {
  const Hkl hkl{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
  const auto& group = fd3m();
  (void)group.is_systematically_absent(hkl);  // fills the cyclotomic slots
  for (auto _ : state) {
    auto absent = group.is_systematically_absent(hkl);
    benchmark::DoNotOptimize(absent);
  }
}
// (531) general and present; (200) absent (every image vanishes); (222) present.
BENCHMARK(BM_AbsenceFd3m)->Args({5, 3, 1})->Args({2, 0, 0})->Args({2, 2, 2});

void BM_ReflectionFamilyFd3m(benchmark::State& state) {
  const auto& group = fd3m();
  for (auto _ : state) {
    auto family = group.reflection_family({5, 3, 1}, true);
    benchmark::DoNotOptimize(family);
  }
}
BENCHMARK(BM_ReflectionFamilyFd3m);

}  // namespace
