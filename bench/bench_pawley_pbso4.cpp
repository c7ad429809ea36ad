// Pawley refinement of the lead sulfate X-ray pattern of the published
// tutorial (shared/datasets/gsasii-pbso4-cw: PBSO4.XRA on 16.0 to 158.4°,
// 5,697 points; Cu Kα1/Kα2 at ratio 0.5 and the FCJ axial ratio of
// INST_XRY.PRM): the 383 reflections of Pnma that Kα1 reaches, placed by a
// lattice domain (±1 % edges) around the CIF cell, refined from equal
// starting intensities with U, V, W, X, Y (starting from the instrument's
// Gaussian widths and X = Y = 0.03°), the three cell edges and a six-term
// Chebyshev background, to convergence (tolerance 1e-4, peaks over ±20
// FWHM) with the dense and the matrix-free step. Counters: iterations,
// evaluations, Krylov iterations, the reduced χ² and Rwp reached, the stored
// Jacobian of one evaluation (the dense n × F matrix with its product form,
// or the product form alone) and the process's peak resident memory after
// the run (the matrix-free runs come first); the time of one dense
// iteration with 12-FWHM windows, on the published cell and on larger cells
// over the same grid (about 400 to 4,000 reflections); and the time of the
// end of such a one-iteration run at about 400, 1,250 and 2,900 reflections.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pawley_pbso4_problem.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
using namespace velkarinth::bench::pawley_pbso4;

double peak_rss_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PawleyPbso4(benchmark::State& state, PawleySolverKind solver) {
  const PawleyInput& input = problem();
  const PawleyOptions options = options_for(solver);
  std::optional<CwPawleyResult> last;
  for (auto _ : state) {
    auto runtime = take(CwPawleyRuntime::create(take(RefinementLimits::create(std::nullopt, 500, 100'000, 30)),
                                                std::nullopt));
    last = take(refine_pawley_with_runtime(input, options, std::nullopt, runtime));
    benchmark::DoNotOptimize(last->evaluation.chi_square);
  }
  const CwPawleyResult& result = *last;
  if (result.termination_reason != TerminationReason::Converged) {
    state.SkipWithError(("ended with " + std::string(name(result.termination_reason))).c_str());
  }
  const auto& evaluation = result.evaluation;
  const double samples = static_cast<double>(evaluation.calculated_y.size());
  const double free = static_cast<double>(result.checkpoint.free.size());
  double stored = static_cast<double>(evaluation.jacobian_operator.storage_elements());
  if (solver == PawleySolverKind::Dense) stored += samples * free;
  state.counters["iterations"] = static_cast<double>(result.checkpoint.chi_square_history.size() - 1);
  state.counters["evaluations"] = static_cast<double>(result.diagnostics.evaluations);
  state.counters["krylov"] = static_cast<double>(result.diagnostics.krylov_iterations);
  state.counters["free"] = free;
  state.counters["reduced_chi2"] = evaluation.reduced_chi_square;
  state.counters["rwp"] = evaluation.rwp;
  state.counters["jacobian_MB"] = stored * 8.0 / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_megabytes();
  state.SetLabel(result.diagnostics.convergence_criterion.value_or(std::string(name(result.termination_reason))));
}

// The first three iterations of the dense solver with 12-FWHM windows, the
// time per iteration without the result's diagnostics (its SVD of the
// design), and the iteration's factorisations and face solves per iteration.
void BM_PawleyPbso4Iteration(benchmark::State& state) {
  const PawleyInput& input = problem();
  PawleyOptions options = options_for(PawleySolverKind::Dense);
  options.support_fwhm = 12.0;
  std::optional<CwPawleyResult> last;
  double iterations = 0.0;
  for (auto _ : state) {
    auto runtime =
        take(CwPawleyRuntime::create(take(RefinementLimits::create(std::nullopt, 3, 100'000, 30)), std::nullopt));
    const auto start = std::chrono::steady_clock::now();
    last = take(refine_pawley_with_runtime(input, options, std::nullopt, runtime));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    iterations = static_cast<double>(last->checkpoint.chi_square_history.size() - 1);
    state.SetIterationTime((seconds - last->diagnostics.diagnostic_seconds) / iterations);
  }
  state.counters["iterations"] = iterations;
  state.counters["qr_ms"] = 1e3 * last->diagnostics.qr_seconds / iterations;
  state.counters["face_ms"] = 1e3 * last->diagnostics.face_seconds / iterations;
  state.counters["evaluation_ms"] = 1e3 * last->diagnostics.evaluation_seconds / iterations;
}

// One iteration of the dense solver with 12-FWHM windows on the published
// grid with a larger cell (every edge times (N / 383)^⅓, about N
// reflections) and the active-set passes of each step capped (an argument of
// 0 leaves the problem's cap): the time of the iteration, or of the result's
// end (the rank from the decomposition of the final design), the passes it
// took and where the time went.
void synthetic_iteration(benchmark::State& state, bool end_of_run) {
  const auto wanted = static_cast<double>(state.range(0));
  static std::map<std::int64_t, PawleyInput> inputs;
  auto found = inputs.find(state.range(0));
  if (found == inputs.end()) found = inputs.emplace(state.range(0), pbso4_input(std::cbrt(wanted / 383.0))).first;
  const PawleyInput& input = found->second;
  PawleyOptions options = options_for(PawleySolverKind::Dense);
  options.support_fwhm = 12.0;
  options.max_elements = 2'000'000'000;
  if (state.range(1) > 0) options.max_active_iterations = static_cast<std::uint64_t>(state.range(1));
  std::optional<CwPawleyResult> last;
  for (auto _ : state) {
    auto runtime =
        take(CwPawleyRuntime::create(take(RefinementLimits::create(std::nullopt, 1, 100'000, 30)), std::nullopt));
    const auto start = std::chrono::steady_clock::now();
    last = take(refine_pawley_with_runtime(input, options, std::nullopt, runtime));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double end = last->diagnostics.diagnostic_seconds;
    state.SetIterationTime(end_of_run ? end : seconds - end);
  }
  const PawleyDiagnostics& diagnostics = last->diagnostics;
  state.counters["reflections"] = static_cast<double>(input.phases[0].reflection_count());
  state.counters["free"] = static_cast<double>(last->checkpoint.free.size());
  state.counters["passes"] = static_cast<double>(diagnostics.linear_iterations);
  state.counters["qr_ms"] = 1e3 * diagnostics.qr_seconds;
  state.counters["face_ms"] = 1e3 * diagnostics.face_seconds;
  state.counters["multiplier_ms"] = 1e3 * diagnostics.multiplier_seconds;
  state.counters["evaluation_ms"] = 1e3 * diagnostics.evaluation_seconds;
  state.SetLabel(std::string(name(last->termination_reason)));
}

void BM_PawleySyntheticIteration(benchmark::State& state) { synthetic_iteration(state, false); }
void BM_PawleySyntheticEnd(benchmark::State& state) { synthetic_iteration(state, true); }

BENCHMARK(BM_PawleySyntheticIteration)
    ->ArgsProduct({{400, 1000, 2000, 4000}, {20, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_PawleySyntheticEnd)
    ->ArgsProduct({{400, 1250, 2900}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_PawleyPbso4Iteration)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_CAPTURE(BM_PawleyPbso4, matrix_free, PawleySolverKind::MatrixFree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->ReportAggregatesOnly(false);
BENCHMARK_CAPTURE(BM_PawleyPbso4, dense, PawleySolverKind::Dense)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2)
    ->ReportAggregatesOnly(false);

}  // namespace
