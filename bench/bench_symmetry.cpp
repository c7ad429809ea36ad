// Exact symmetry hot paths: building a 192-operation space group (the full
// closure test), and per-reflection work in Fd-3m (origin choice 2): the
// absence test and the reflection family.
#include <spglib.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"

namespace {

using namespace velkarinth::crystallography;

std::vector<SymmetryOperation> database_operations(const std::string& symbol, const std::string& choice) {
  for (int hall = 1; hall <= 530; ++hall) {
    const auto type = spg_get_spacegroup_type(hall);
    if (type.international_short != symbol || type.choice != choice) continue;
    int rotations[192][3][3];
    double translations[192][3];
    const int count = spg_get_symmetry_from_database(rotations, translations, hall);
    std::vector<SymmetryOperation> ops;
    for (int n = 0; n < count; ++n) {
      IntegerRotation r{};
      ExactTranslation t{};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = rotations[n][i][j];
        t[i] = *Rational::create(static_cast<std::int64_t>(std::lround(translations[n][i] * 24.0)), 24);
      }
      ops.push_back(*SymmetryOperation::create(r, t));
    }
    return ops;
  }
  std::abort();
}

void BM_SpaceGroupCreateFm3m(benchmark::State& state) {
  const auto ops = database_operations("Fm-3m", "");
  for (auto _ : state) {
    auto group = SpaceGroup::create(ops);
    benchmark::DoNotOptimize(group);
  }
  state.SetLabel("192 operations");
}
BENCHMARK(BM_SpaceGroupCreateFm3m)->Unit(benchmark::kMicrosecond);

const SpaceGroup& fd3m() {
  static const SpaceGroup group = *SpaceGroup::create(database_operations("Fd-3m", "2"));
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
