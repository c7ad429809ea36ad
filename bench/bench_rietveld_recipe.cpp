// The lead sulfate validations' staged refinements through the recipe
// runner: the X-ray (5,697 points, Kα1/Kα2, FCJ, crystallite size and
// microstrain) and neutron (2,681 points, dynamic phase, Debye-Scherrer)
// patterns from the CIF and the files' instrument values on a Smooth
// Bruckner background (tests/native/workflows/rietveld/pbso4_staged.hpp),
// the starting scale and the three-term Chebyshev residual fitted by the
// validations' own steps, the validations' maximum selections
// (pbso4_general.hpp) planned by intelligent_rietveld_recipe and run with
// the validations' solver settings (support 30 FWHM, at most 160 iterations
// and 12,000 evaluations per stage, steps of 0.15 scaled units, no
// covariance). The time runs from the recipe's start to its result; the
// label gives the stages, the accepted iterations of all stages and the
// final Rwp. One worker, or every processor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "pbso4_general.hpp"
#include "pbso4_staged.hpp"
#include "validation/pbso4.hpp"
#include "workflows/rietveld/rietveld_recipe_runner.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;

using bench::stop;

RietveldRefinementOptions validation_options(std::size_t workers) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  auto calculation = RietveldCalculationOptions::create(true, std::move(policy), 30.0).value();
  auto limits = RefinementLimits::create(std::nullopt, 160, 12'000, 20).value();
  return RietveldRefinementOptions{std::move(calculation), std::move(limits), 3, 1e-7, 1e-7, 1e-6, 10.0, 0.3, 1e-6, 30,
                                   0.15, 8};
}

struct Request {
  pbso4::GeneralCase request;
  RietveldRecipe recipe;
};

const Request& request(bool xray) {
  static const auto make = [](bool x) {
    auto made = x ? pbso4::xray_case() : pbso4::neutron_case();
    if (!made) stop(made.error());
    if (auto background = pbso4::bruckner_background(made->input); !background) stop(background.error());
    // The starting scale and the residual background as the validations set
    // them: the scale against the observations less the fixed background,
    // then the Chebyshev residual against that starting model.
    RietveldInput& input = made->input;
    const auto policy = execution::ExecutionPolicy::create(1, 1).value();
    auto phase = x ? validation::estimated_fixed_xray_scale(input.pattern, input.instrument, *input.fixed_spectrum,
                                                            *input.axial_geometry, input.position_correction,
                                                            input.phases[0], policy)
                   : validation::estimated_scale(input.pattern, input.instrument, input.position_correction,
                                                 input.phases[0], policy);
    if (!phase) stop(phase.error().message());
    input.phases = {std::move(*phase)};
    auto residual = x ? validation::fitted_xray_background(input.pattern, input.instrument, *input.fixed_spectrum,
                                                           *input.axial_geometry, input.position_correction,
                                                           input.phases[0], policy)
                      : validation::fitted_residual_background(input.pattern, input.instrument,
                                                               input.position_correction, input.phases[0], policy);
    if (!residual) stop(residual.error().message());
    input.background = BackgroundModel(std::move(*residual));
    if (auto valid = input.validate(); !valid) stop(valid.error().message());
    auto recipe =
        intelligent_rietveld_recipe(made->input, made->selection, x ? "pbso4-xray-intelligent" : "pbso4-neutron-intelligent");
    if (!recipe) stop(recipe.error().message());
    return Request{std::move(*made), std::move(*recipe)};
  };
  static const Request x = make(true);
  static const Request n = make(false);
  return xray ? x : n;
}

// Arguments: X-ray (1) or neutron (0); one worker (1) or every processor (0).
void BM_RecipeRun(benchmark::State& state) {
  const bool xray = state.range(0) == 1;
  const Request& r = request(xray);
  const std::size_t workers = bench::workers_of(state, 1);
  const auto options = validation_options(workers);
  const RietveldCovarianceOptions covariance{false, 64, 0.9999999999};
  std::size_t stages = 0;
  std::size_t iterations = 0;
  double rwp = 0.0;
  bool completed = false;
  for (auto _ : state) {
    auto result = run_rietveld_recipe(r.request.input, r.request.selection, r.request.lattice_bounds, {}, r.recipe,
                                      options, covariance, std::nullopt);
    if (!result) stop(result.error().message());
    stages = result->stages.size();
    iterations = 0;
    for (const auto& stage : result->stages) iterations += stage.result.history.size();
    rwp = result->stages.back().result.calculation.residuals.rwp;
    completed = result->completed;
    benchmark::DoNotOptimize(result);
  }
  char label[200];
  std::snprintf(label, sizeof label, "%s, %s, %zu of %zu stages%s, %zu iterations, final Rwp %.4f",
                xray ? "X-ray" : "neutron", state.range(1) == 1 ? "1 worker" : "all workers", stages,
                r.recipe.stages.size(), completed ? " completed" : "", iterations, rwp);
  state.SetLabel(label);
}

BENCHMARK(BM_RecipeRun)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
