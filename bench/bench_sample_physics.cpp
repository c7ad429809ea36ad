// Evaluation of a sample-physics composite at a phase's reflections, as on
// every objective call: crystallite size, Gaussian microstrain, Stephens
// strain and March-Dollase preferred orientation averaged over Pnma's eight
// point-group rotations, on the PbSO4 cell: the first 383 reflections under
// Cu Kα (to 2θ = 136°) and the first 10,000 at 0.5 Å (to 144°), one thread;
// then the largest parts alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "workflows/sample_physics/sample_physics_evaluation.hpp"

namespace {

using namespace velkarinth;
using crystallography::Hkl;

constexpr crystallography::UnitCell kCell{8.48, 5.398, 6.958, 90.0, 90.0, 90.0};

struct Reflections {
  std::vector<Hkl> hkl;
  std::vector<double> two_theta_deg;
};

// Reflections with h, k, l ≥ 0 (one per mmm family) in order of 2θ.
Reflections reflections(std::size_t count, double wavelength) {
  const auto geometry = *kCell.geometry();
  std::vector<std::pair<double, Hkl>> all;
  for (int h = 0; h <= 40; ++h)
    for (int k = 0; k <= 40; ++k)
      for (int l = 0; l <= 40; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        const double sin_theta = 0.5 * wavelength * std::sqrt(geometry.q_squared({h, k, l}));
        if (sin_theta < 1.0) all.emplace_back(2.0 * std::asin(sin_theta) * 180.0 / M_PI, Hkl{h, k, l});
      }
  std::ranges::sort(all, {}, &std::pair<double, Hkl>::first);
  all.resize(std::min(count, all.size()));
  Reflections out;
  for (const auto& [two_theta, hkl] : all) {
    out.hkl.push_back(hkl);
    out.two_theta_deg.push_back(two_theta);
  }
  return out;
}

using workflows::RietveldSamplePhysicsModel;
const RietveldSamplePhysicsModel kStephens{
    workflows::StephensOrthorhombic{{1e-7, 2e-7, 0.5e-7, 0.2e-7, 0.1e-7, 0.3e-7}, 0.3}};
const RietveldSamplePhysicsModel kMarchDollase{workflows::MarchDollase{0.85, {0.0, 0.0, 1.0}}};
const RietveldSamplePhysicsModel kComposite{workflows::SamplePhysicsComposite{{
    RietveldSamplePhysicsModel{workflows::IsotropicSize{120.0, 0.9}},
    RietveldSamplePhysicsModel{workflows::IsotropicMicrostrain{8e-4}},
    kStephens,
    kMarchDollase,
}}};

void evaluate_model(benchmark::State& state, const RietveldSamplePhysicsModel& model, std::size_t count,
                    double wavelength, bool with_rotations = true) {
  const auto at = reflections(count, wavelength);
  auto rotations = crystallography::space_group_from_hall_symbol("-P 2ac 2n")->rotations();
  if (at.hkl.size() != count || rotations.size() != 8) {
    state.SkipWithError("unexpected reflection or rotation count");
    return;
  }
  if (!with_rotations) rotations.clear();
  for (auto _ : state) {
    auto result = workflows::evaluate(model, at.hkl, at.two_theta_deg, wavelength, kCell, rotations);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["reflections"] = static_cast<double>(count);
}

void BM_SamplePhysicsComposite383(benchmark::State& state) { evaluate_model(state, kComposite, 383, 1.5406); }
void BM_SamplePhysicsComposite10000(benchmark::State& state) { evaluate_model(state, kComposite, 10000, 0.5); }
// The parts of the larger call: Stephens alone, March-Dollase over the eight
// rotations and over the listed reflections alone.
void BM_Stephens10000(benchmark::State& state) { evaluate_model(state, kStephens, 10000, 0.5); }
void BM_MarchDollase10000(benchmark::State& state) { evaluate_model(state, kMarchDollase, 10000, 0.5); }
void BM_MarchDollaseListed10000(benchmark::State& state) {
  evaluate_model(state, kMarchDollase, 10000, 0.5, false);
}

BENCHMARK(BM_SamplePhysicsComposite383)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplePhysicsComposite10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stephens10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarchDollase10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarchDollaseListed10000)->Unit(benchmark::kMicrosecond);

}  // namespace
