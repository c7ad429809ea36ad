// The complete CW Rietveld solver on the lead sulfate tutorial
// (tests/native/workflows/rietveld/pbso4_staged.hpp): the X-ray (5,697
// points, Kα1/Kα2, FCJ, at the CIF cell) and neutron (2,681 points, dynamic
// phase) patterns refined in their six stages from the CIF and the files'
// instrument values, each stage a refine_general_rietveld call on the last
// stage's result; the time runs from the built input to the last result.
// The label gives the final Rwp, the accepted iterations and the
// evaluations. One worker, or every processor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "pbso4_staged.hpp"

namespace {

using namespace velkarinth;

using bench::stop;

const workflows::pbso4::Staged& staged(bool xray) {
  return bench::one_of_two<workflows::pbso4::staged_xray, workflows::pbso4::staged_neutron>(xray);
}

// Arguments: X-ray (1) or neutron (0); one worker (1) or every processor (0).
void BM_StagedRefinement(benchmark::State& state) {
  const bool xray = state.range(0) == 1;
  const auto& input = staged(xray);
  const std::size_t workers = bench::workers_of(state, 1);
  double rwp = 0.0;
  std::size_t iterations = 0;
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    auto result = workflows::pbso4::run_stages(input, workers);
    if (!result) stop(result.error());
    rwp = result->calculation.residuals.rwp;
    iterations = result->history.size();
    evaluations = result->evaluations;
    benchmark::DoNotOptimize(result);
  }
  char label[160];
  std::snprintf(label, sizeof label, "%s, %s, final Rwp %.4f, last stage %zu iterations, %llu evaluations",
                xray ? "X-ray" : "neutron", state.range(1) == 1 ? "1 worker" : "all workers", rwp, iterations,
                static_cast<unsigned long long>(evaluations));
  state.SetLabel(label);
}

BENCHMARK(BM_StagedRefinement)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
