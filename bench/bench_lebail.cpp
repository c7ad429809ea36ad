// CW Le Bail extraction on the 11-BM sucrose pattern (23,003 points, 811
// P2₁ families; see tests/native/workflows/lebail/sucrose_lebail.hpp): the
// whole 20-iteration fit, one pattern calculation, and one iteration's
// Jacobian with its normal matrix for the five widths and for the widths
// with every reflection position (816 free parameters); on one worker
// (argument 1) and on all (argument 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "bench_support.hpp"
#include "sucrose_lebail.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_least_squares.hpp"
#include "workflows/lebail/lebail_refinement.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
using sucrose::take;

// Times the Le Bail code at three depths: a whole refinement, one pattern calculation and one set
// of normal equations. The measured pattern is loaded on first use and shared by the benchmarks;
// each calls skip_without_data first, because what follows dereferences the optional. The two
// finer measurements start from a fitted model that is made once and reused, so that runs with
// different worker counts work on the same numbers.
const std::optional<model::PatternRecord>& sucrose_pattern() {
  static const std::optional<model::PatternRecord> pattern = sucrose::pattern(VELKARINTH_DATASETS_DIR);
  return pattern;
}

std::size_t workers(const benchmark::State& state) {
  return bench::workers_of(state);
}

// True tells the caller to return at once, with the run already marked as skipped.
bool skip_without_data(benchmark::State& state) {
  if (sucrose_pattern()) return false;
  state.SkipWithError("sucrose dataset absent");
  return true;
}

void BM_SucroseLeBailFit(benchmark::State& state) {
  if (skip_without_data(state)) return;
  const LeBailInput input = sucrose::input(*sucrose_pattern());
  const LeBailOptions options = sucrose::options(workers(state));
  double rwp = 0.0;
  for (auto _ : state) {
    auto result = take(refine_lebail(input, options));
    // Overwritten by each fit, so the counter shows the last one; it lets a change in speed be
    // read beside the quality of the fit.
    rwp = result.statistics.rwp;
    benchmark::DoNotOptimize(result);
  }
  state.counters["rwp"] = rwp;
  state.counters["workers"] = static_cast<double>(workers(state));
}
// Real time is reported because the default CPU time covers the calling thread and would miss work
// done on other threads.
BENCHMARK(BM_SucroseLeBailFit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The model after a short fit, so that the windows are those of a fit.
struct Fitted {
  LeBailInput input;
  LeBailResult result;
};

// Both models are made on the first call, whichever is asked for, so that call pays for two fits.
// Callers therefore fetch the model before their timed loop. The reference stays valid until the
// program ends.
const Fitted& fitted(bool positions) {
  static const auto make = [](bool with_positions) {
    LeBailInput input = sucrose::input(*sucrose_pattern(), with_positions);
    LeBailOptions options = sucrose::options();
    options.max_iterations = 2;
    return Fitted{input, take(refine_lebail(input, options))};
  };
  static const Fitted widths = make(false);
  static const Fitted all = make(true);
  return positions ? all : widths;
}

void BM_SucrosePatternCalculation(benchmark::State& state) {
  if (skip_without_data(state)) return;
  const Fitted& f = fitted(false);
  const LeBailOptions options = sucrose::options(workers(state));
  // Null stands for a fit without background; otherwise the pointer leads into the static model
  // and stays valid through the loop.
  const BackgroundModel* background = f.result.background ? &*f.result.background : nullptr;
  for (auto _ : state) {
    auto calculation = take(calculate_lebail_pattern_with_background(f.input.pattern(), f.result.instrument,
                                                                     f.result.phases, background, 30.0, options));
    benchmark::DoNotOptimize(calculation);
  }
}
BENCHMARK(BM_SucrosePatternCalculation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void normal_matrix(benchmark::State& state, bool positions) {
  if (skip_without_data(state)) return;
  const Fitted& f = fitted(positions);
  const LeBailOptions options = sucrose::options(workers(state));
  // Built once, with an empty constraint list, before the loop. The loop then starts from the
  // calculation stored with the fit, so no pattern is recalculated for it here.
  const auto transform = take(ConstraintTransform::create(*f.result.parameters, {}));
  const BackgroundModel* background = f.result.background ? &*f.result.background : nullptr;
  for (auto _ : state) {
    auto normal = take(profile_normal_equations(f.input.pattern(), f.result.calculation, f.result.phases,
                                                f.result.instrument.wavelength_angstrom, background, transform,
                                                options));
    benchmark::DoNotOptimize(normal);
  }
  state.counters["free"] = static_cast<double>(transform.free_count());
}

void BM_SucroseJacobianAndNormalMatrix(benchmark::State& state) { normal_matrix(state, false); }
BENCHMARK(BM_SucroseJacobianAndNormalMatrix)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SucroseJacobianAndNormalMatrixWithPositions(benchmark::State& state) { normal_matrix(state, true); }
BENCHMARK(BM_SucroseJacobianAndNormalMatrixWithPositions)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
