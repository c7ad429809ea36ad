// Structure-factor values, and values with the dense Jacobian, for 2,000
// reflections and 20 general sites (one of them anisotropic) in Pm-3m (48
// operations, 960 images), on one worker and on every available processor.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_support.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "crystallography/structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"
#include "execution/execution_policy.hpp"

namespace {

using namespace velkarinth::crystallography;
using velkarinth::execution::ExecutionContext;

// Times structure factors on synthetic input, once as values and once with derivatives. The
// fixture fills plain arrays, and batch() gathers them into the argument that both calculations
// take. Each benchmark builds its own fixture, context and batch before the loop, so only the
// calculation is timed. The fixture has to stay alive as long as its batch, which refers to the
// fixture's mask through a span.
struct Fixture {
  UnitCell cell{7.3, 7.3, 7.3, 90, 90, 90};
  SpaceGroup group = space_group_by_number(221)->space_group;
  std::vector<Hkl> hkl;
  std::vector<std::size_t> multiplicity;
  std::vector<std::array<double, 3>> xyz;
  std::vector<double> occupancy, u_iso;
  // An array, because std::vector<bool> packs its bits and cannot be viewed as a span of bool.
  std::array<bool, 20> mask{};
  std::vector<std::array<double, 6>> u_aniso;
  std::vector<double> real, imag, d_real, d_imag, correction, d_correction;

  Fixture() {
    // Layer h adds (2h + 1)² reflections: layers 1 to 10 give 1,770, and layer 11 supplies the
    // last 230, ending at (11, −2, 11). The inner loops test the size too, or the whole of layer
    // 11 would be added.
    for (int h = 1; hkl.size() < 2000; ++h) {
      for (int k = -h; k <= h && hkl.size() < 2000; ++k) {
        for (int l = -h; l <= h && hkl.size() < 2000; ++l) hkl.push_back({h, k, l});
      }
    }
    const std::size_t n = 20;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i);
      // For t = 0 to 19 no two coordinates of a site coincide and none reaches 0 or 1/2, which
      // keeps the sites off those special positions.
      xyz.push_back({0.031 + 0.017 * t, 0.107 + 0.023 * t, 0.211 + 0.013 * t});
      occupancy.push_back(1.0);
      u_iso.push_back(0.005 + 0.001 * t);
      u_aniso.push_back({0.01, 0.012, 0.014, 0.001, 0.0, 0.002});
    }
    // Every site has an anisotropic entry so that the arrays keep equal length; the mask marks
    // site 0 alone.
    mask[0] = true;
    multiplicity.assign(hkl.size(), 48);
    correction.assign(hkl.size(), 1.0);
    d_correction.assign(hkl.size(), 0.0);
    real.assign(hkl.size() * n, 8.0);
    imag.assign(hkl.size() * n, 0.0);
    d_real.assign(hkl.size() * n, -1.0);
    d_imag.assign(hkl.size() * n, 0.0);
  }

  StructureFactorBatch batch() const {
    // Values are matched by position, and several neighbours share a type, so a swapped pair would
    // still compile.
    return {hkl,  multiplicity, xyz,          occupancy, u_iso, std::span<const bool>(mask), u_aniso,
            real, imag,         d_real,       d_imag,    correction, d_correction, 1.0, 1e-4};
  }
};

std::size_t workers(const benchmark::State& state) {
  return velkarinth::bench::workers_of(state);
}

void structure_factor_values(benchmark::State& state) {
  const Fixture f;
  const auto context = *ExecutionContext::create(workers(state));
  const auto batch = f.batch();
  for (auto _ : state) {
    auto result = calculate_structure_factor_values_with_context(f.cell, f.group, batch, context);
    benchmark::DoNotOptimize(result->intensity.data());
  }
  // Counts reflections as items, 2,000 per iteration, so the reported rate is reflections per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(f.hkl.size()));
}

void structure_factor_dense(benchmark::State& state) {
  const Fixture f;
  const auto context = *ExecutionContext::create(workers(state));
  const auto batch = f.batch();
  for (auto _ : state) {
    auto result = calculate_structure_factor_selected_with_context(f.cell, f.group, batch, context, std::nullopt);
    benchmark::DoNotOptimize(result->d_intensity.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(f.hkl.size()));
}

// 1 worker, then every available processor (0).
BENCHMARK(structure_factor_values)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(structure_factor_dense)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
