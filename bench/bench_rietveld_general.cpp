// The complete CW Rietveld model on the lead sulfate tutorial with the
// reference validations' selections (tests/native/workflows/rietveld/
// pbso4_general.hpp): X-ray (5,697 points, Kα1/Kα2, FCJ, size and
// microstrain; 26 parameters) and neutron (2,681 points, dynamic phase,
// Debye-Scherrer; 28 parameters), windows of 20 FWHM. BM_Linearization is
// what the solver does at an accepted state: a dense objective (reflection
// tables from the run's cache), its free linearization over the constraint
// transform and the damped solve. BM_PatternTrial is a trial's values
// written back and its pattern calculated. BM_ScaleBasisTrial is a trial of a
// refinement of the phase scale alone: the values written back and an
// objective assembled from the unit-scale basis. One worker, or every
// processor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pbso4_general.hpp"
#include "pbso4_rietveld_bench.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/rietveld/rietveld_general_objective.hpp"

namespace {

using namespace velkarinth;
using workflows::PreparedGeneralRietveldObjective;
using workflows::RietveldParameterLayout;

using bench::stop;

const workflows::pbso4::GeneralCase& general_case(bool xray) {
  return bench::one_of_two<workflows::pbso4::xray_case, workflows::pbso4::neutron_case>(xray);
}

// Arguments: X-ray (1) or neutron (0); one worker (1) or every processor (0).
workflows::RietveldCalculationOptions options(const benchmark::State& state) {
  return bench::rietveld_options(state, 1);
}

RietveldParameterLayout layout_of(const workflows::pbso4::GeneralCase& c,
                                  const workflows::RietveldParameterSelection& selection) {
  auto layout = RietveldParameterLayout::create(c.input, selection, c.lattice_bounds);
  if (!layout) stop(layout.error().message());
  return std::move(*layout);
}

std::vector<double> values_of(const RietveldParameterLayout& layout) {
  std::vector<double> values;
  for (const auto& spec : layout.parameters().specs()) values.push_back(spec.value());
  return values;
}

void label(benchmark::State& state, std::size_t parameters) {
  state.SetLabel(std::string(state.range(0) == 1 ? "X-ray" : "neutron") + ", " + std::to_string(parameters) +
                 " parameters" + (state.range(1) == 1 ? ", 1 worker" : ", all workers"));
}

void BM_Linearization(benchmark::State& state) {
  const auto& c = general_case(state.range(0) == 1);
  const auto settings = options(state);
  const auto layout = layout_of(c, c.selection);
  const auto transform = workflows::ConstraintTransform::create(layout.parameters(), {});
  if (!transform) stop(transform.error().message());
  const auto matrix = transform->derivative_matrix();
  if (!matrix) stop(matrix.error().message());
  const auto cache = std::make_shared<engine::StructuralPreparationCache>();
  const auto& observed = *c.input.pattern.observed_y();
  std::size_t solved = 0;
  for (auto _ : state) {
    auto objective = PreparedGeneralRietveldObjective::new_cached(c.input, settings, layout,
                                                                  workflows::kRietveldMaxDenseElements, cache, nullptr);
    if (!objective) stop(objective.error().message());
    auto linear = objective->free_linearization(*matrix);
    if (!linear || !*linear) stop("no free linearization");
    auto gradient = (*linear)->gradient(observed);
    if (!gradient) stop(gradient.error().message());
    for (double& g : *gradient) g = -g;
    const auto step = (*linear)->solve_damped(*gradient, 1e-3, 1e-8);
    solved += step.has_value();
    benchmark::DoNotOptimize(step);
  }
  if (solved == 0) stop("the damped solve never succeeded");
  label(state, layout.parameter_count());
}

void BM_PatternTrial(benchmark::State& state) {
  const auto& c = general_case(state.range(0) == 1);
  const auto settings = options(state);
  const auto layout = layout_of(c, c.selection);
  const auto current = values_of(layout);
  auto trial = current;
  // A small move of every parameter that is not at zero.
  for (double& v : trial) v *= 1.0 + 1e-6;
  for (auto _ : state) {
    auto moved = layout.apply_value_change(c.input, current, trial);
    if (!moved) stop(moved.error().message());
    auto pattern = workflows::calculate_rietveld_pattern(*moved, settings);
    if (!pattern) stop(pattern.error().message());
    benchmark::DoNotOptimize(pattern);
  }
  label(state, layout.parameter_count());
}

void BM_ScaleBasisTrial(benchmark::State& state) {
  const auto& c = general_case(state.range(0) == 1);
  const auto settings = options(state);
  const auto selection = workflows::RietveldParameterSelection::create({.phase_scale = true}, {}, false, false);
  const auto layout = layout_of(c, *selection);
  if (!workflows::ScaleProfileBasis::eligible(c.input, layout)) stop("scale basis not eligible");
  const auto basis = workflows::ScaleProfileBasis::create(c.input, layout, settings);
  if (!basis) stop(basis.error().message());
  const auto current = values_of(layout);
  auto trial = current;
  trial[0] *= 1.1;
  for (auto _ : state) {
    auto moved = layout.apply_value_change(c.input, current, trial);
    if (!moved) stop(moved.error().message());
    auto objective = PreparedGeneralRietveldObjective::new_cached(std::move(*moved), settings, layout,
                                                                  workflows::kRietveldMaxDenseElements, nullptr,
                                                                  &*basis);
    if (!objective) stop(objective.error().message());
    benchmark::DoNotOptimize(objective);
  }
  label(state, layout.parameter_count());
}

BENCHMARK(BM_Linearization)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternTrial)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScaleBasisTrial)->Apply(bench::radiation_and_workers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
