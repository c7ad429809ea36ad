// Joint TOF geometry refinement: the 10-cycle run of the POWGEN LaB6
// calibration pattern cut into two banks at 30,000 µs (330 families, 8
// Chebyshev terms per bank, the cell and ZERO of the second bank refined;
// λ 0, m 0.01, 4 backtracks), and one joint system, damped step and
// diagnostics on the three synthetic banks of the tests (about 9,000
// included points, 2 lattice and 4 instrument columns) at the state of their
// first cycle; on one worker (argument 1) and on all (argument 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "tof_geometry_problems.hpp"
#include "workflows/refinement/refinement_runtime.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
namespace problems = tof_geometry_problems;
using problems::take;

std::size_t threads(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_PowgenGeometryRun(benchmark::State& state) {
  static const std::optional<TofMultiBankGeometryInput> input = problems::powgen::problem(VELKARINTH_DATASETS_DIR);
  if (!input) {
    state.SkipWithError("POWGEN LaB6 dataset absent");
    return;
  }
  const auto options = problems::options(10, threads(state), 0.0, 0.01, 4);
  double rwp = 0.0;
  for (auto _ : state) {
    const auto result = take(refine_tof_multibank_geometry(*input, options));
    benchmark::DoNotOptimize(result.metrics);
    rwp = result.metrics.rwp;
  }
  state.counters["workers"] = static_cast<double>(options.lebail.execution.workers());
  state.counters["rwp"] = rwp;
}

// The synthetic banks with the candidate of their first cycle.
struct Synthetic {
  TofMultiBankGeometryInput input;
  TofMultiBankInput live;
  std::vector<crystallography::UnitCell> cells;
  std::vector<profiles::TofInstrument> instruments;
  MultiBankCycleCandidate candidate;
};

const Synthetic& synthetic() {
  static const Synthetic built = [] {
    Synthetic out{problems::synthetic::problem(), {}, {}, {}, {}};
    const auto options = problems::synthetic::options(1, 1, 0.0, 0.1, 4);
    out.live.banks = out.input.banks;
    out.cells = {out.input.lattice_phases[0].cell};
    std::vector<AcceptedBankState> states;
    for (const auto& bank : out.input.banks) {
      states.push_back({bank.input.phases, bank.input.background});
      out.instruments.push_back(bank.input.instrument);
    }
    auto limits = take(RefinementLimits::create(std::nullopt, 1, 3, 1));
    auto runtime = take(RefinementRuntime<int>::create(std::move(limits), std::nullopt));
    auto outcome = take(prepare_multibank_cycle(out.live.banks, states, options.lebail, 6, runtime));
    auto* candidate = std::get_if<MultiBankCycleCandidate>(&outcome);
    if (candidate == nullptr) {
      std::fprintf(stderr, "bench_tof_multibank_geometry: the cycle stopped\n");
      std::abort();
    }
    out.candidate = std::move(*candidate);
    return out;
  }();
  return built;
}

void BM_GeometryStep(benchmark::State& state) {
  const Synthetic& s = synthetic();
  const auto options = problems::synthetic::options(1, threads(state), 0.0, 0.1, 4);
  const auto packed = take(pack_geometry(s.input, s.cells, s.instruments));
  std::uint64_t rank = 0;
  for (auto _ : state) {
    const auto system = take(geometry_system(s.input, s.live, s.cells, s.candidate, packed, options));
    const auto step = take(geometry_update(system, packed, options));
    const auto diagnostics = take(geometry_diagnostics(options.unresolved_correlation, s.input, system.jacobian));
    benchmark::DoNotOptimize(step.squared_norm);
    rank = diagnostics.jacobian_rank;
  }
  state.counters["rows"] = static_cast<double>(s.live.banks[0].input.pattern.sample_count() +
                                               s.live.banks[1].input.pattern.sample_count() +
                                               s.live.banks[2].input.pattern.sample_count());
  state.counters["rank"] = static_cast<double>(rank);
}

BENCHMARK(BM_PowgenGeometryRun)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_GeometryStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
