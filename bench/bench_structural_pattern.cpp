// The CW structural pattern of lead sulfate (PbSO4, Pnma, 5 sites, 32
// structure parameters; structure of the published CIF in
// shared/datasets/gsasii-pbso4-cw, written out here) with Cu Kα1 on 2θ
// 10–160° in 0.025° steps, FCJ axial asymmetry: values alone, values with the
// full dense structural Jacobian, the forward and the reverse product, on one
// worker and on every available processor; and the pieces of one pattern
// (tables, structure factors, accumulation) to show where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "lead_sulfate_definition.hpp"
#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "execution/execution_policy.hpp"
#include "profiles/cw_contribution_accumulation.hpp"

namespace {

using namespace velkarinth;
using crystallography::Hkl;
using engine::PreparedStructuralPhase;
using engine::StructuralPhaseDefinition;
using engine::StructuralPhaseInput;

// Times a whole powder pattern calculation, then its separate stages, on one shared fixture. The
// fixture builds the grid and the reflection list once, and each benchmark prepares its own phase
// from that definition outside the timed loop. Whole-pattern benchmarks go through time_phase,
// which hands the phase to a factory and times the callable it returns. The piece benchmarks
// follow the stages in order, from request to tables to structure factors to accumulation, and run
// the earlier stages once in setup so that the loop holds a single stage.
constexpr double kCuKalpha1 = 1.5405929;

struct Fixture {
  StructuralPhaseDefinition definition = bench::lead_sulfate_definition();
  std::vector<double> grid;
  // Starts with no reflections; the constructor replaces it each time the list is settled, because
  // its length must match the reflection count.
  profiles::OwnedCwContributions contributions = profiles::OwnedCwContributions::neutral(0);

  // Works in two passes: the first list comes from the cell and space group alone, a trial pattern
  // over it gives the structure factors, and the second list keeps the reflections that
  // contribute. The grid is filled first because the trial pattern is calculated on it.
  Fixture() {
    // The bound is inclusive: 6,001 points, the last at 10 + 0.025 × 6000 = 160°. Multiplying the
    // index avoids the rounding error that repeated addition would pile up.
    for (std::size_t i = 0; i <= 6000; ++i) grid.push_back(10.0 + 0.025 * static_cast<double>(i));
    // Every reflection family with 2θ ≤ 160° (Friedel pairs merged, absent
    // ones left out), then without those that the sites make zero.
    const auto generator =
        crystallography::PreparedReflectionGenerator::create(definition.space_group, true, 10'000'000);
    // The range opens at 1°, below the grid's first point at 10°, so reflections centred before
    // the grid are in the list too.
    const auto reflections =
        generator->generate(definition.cell, crystallography::ConstantWavelengthRange{1.0, 160.0, kCuKalpha1});
    for (const auto& reflection : *reflections) {
      definition.hkl.push_back(reflection.hkl);
      definition.multiplicity.push_back(static_cast<std::size_t>(reflection.multiplicity));
    }
    // input() hands out these contributions, so they must fit the full list before the trial
    // calculation.
    contributions = profiles::OwnedCwContributions::neutral(definition.hkl.size());
    const auto all = PreparedStructuralPhase::create(definition, {});
    const auto pattern = all->calculate(input());
    // The lists are moved out only after the trial pattern is done. A moved-from vector has
    // unspecified contents, hence the clear() calls before the kept entries are pushed back.
    auto hkl = std::move(definition.hkl);
    auto multiplicity = std::move(definition.multiplicity);
    definition.hkl.clear();
    definition.multiplicity.clear();
    for (std::size_t r = 0; r < hkl.size(); ++r) {
      // Index r is the same reflection in the pattern and in the saved lists. A small threshold,
      // not a test against zero, also drops sums that cancel only to within rounding: 1e-9 goes,
      // 1e-7 stays.
      if (pattern->structure_factors.squared_modulus[r] > 1e-8) {
        definition.hkl.push_back(hkl[r]);
        definition.multiplicity.push_back(multiplicity[r]);
      }
    }
    contributions = profiles::OwnedCwContributions::neutral(definition.hkl.size());
  }

  // The contributions are passed as a view into this fixture, so an input must not outlive it.
  StructuralPhaseInput input() const {
    StructuralPhaseInput in;
    in.x_deg = grid;
    // INST_XRY.PRM: U, V, W = 2, −2, 5 centidegrees², X = 0.1 centidegree,
    // SH/L 0.015 split evenly between sample and detector.
    in.conditions.instrument = {kCuKalpha1, 2e-4, -2e-4, 5e-4, 1e-3, 0.0};
    in.conditions.axial_geometry = profiles::AxialGeometry{0.0075, 0.0075};
    in.conditions.support_fwhm = 20.0;
    in.contributions = contributions.as_view();
    return in;
  }
};

// Built on the first call and reused by later benchmarks in the process. Callers fetch it before
// their timing loop, which keeps the trial pattern out of the measurements.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

execution::ExecutionContext context_for(const benchmark::State& state) {
  return *execution::ExecutionContext::create(bench::workers_of(state));
}

// Reads argument 0, so a benchmark that calls this must be registered with one; BM_PieceTables has
// none and does not call it.
void label(benchmark::State& state) {
  const auto& f = fixture();
  state.counters["reflections"] = static_cast<double>(f.definition.hkl.size());
  state.counters["points"] = static_cast<double>(f.grid.size());
  state.SetLabel(state.range(0) == 0 ? "all workers" : "1 worker");
}

// Times one operation of the phase prepared on the benchmark's workers:
// `operation_for(phase)` gives what is timed on the fixture's input.
template <class OperationFor>
void time_phase(benchmark::State& state, OperationFor operation_for) {
  const auto& f = fixture();
  const auto phase = *PreparedStructuralPhase::create(f.definition, context_for(state));
  const auto input = f.input();
  // Runs before the loop, so vectors that the factory builds are not timed. The callables hold the
  // phase by reference and must not be kept beyond this function.
  auto operation = operation_for(phase);
  for (auto _ : state) benchmark::DoNotOptimize(operation(input));
  label(state);
}

void BM_Values(benchmark::State& state) {
  time_phase(state, [](const PreparedStructuralPhase& phase) {
    return [&phase](const auto& input) { return phase.calculate(input); };
  });
}

void BM_DenseJacobian(benchmark::State& state) {
  time_phase(state, [](const PreparedStructuralPhase& phase) {
    return [&phase](const auto& input) { return phase.linearize(input); };
  });
}

void BM_DenseJacobianCached(benchmark::State& state) {
  // Declared outside the factory so that one cache serves all iterations of a run; a new call of
  // this function starts with an empty one.
  engine::StructuralPreparationCache cache;
  time_phase(state, [&cache](const PreparedStructuralPhase& phase) {
    return [&phase, &cache](const auto& input) { return phase.linearize_selected(input, std::nullopt, &cache); };
  });
}

void BM_Jvp(benchmark::State& state) {
  time_phase(state, [](const PreparedStructuralPhase& phase) {
    // One entry per structural parameter, within ±1e-3: entry 0 is 0, entry 1 about 8.4e-4. The
    // vector is moved into the returned callable because this local ends with the factory.
    std::vector<double> direction(phase.structural_parameter_count());
    for (std::size_t k = 0; k < direction.size(); ++k) direction[k] = 1e-3 * std::sin(static_cast<double>(k));
    return [&phase, tangent = std::move(direction)](const auto& input) { return phase.jvp(input, tangent); };
  });
}

void BM_Vjp(benchmark::State& state) {
  time_phase(state, [](const PreparedStructuralPhase& phase) {
    // The reverse product needs one weight per grid point, not per parameter. They run from 1 at
    // point 0 through about nine and a half periods to cos(60) ≈ −0.95 at point 6000.
    std::vector<double> cosines(fixture().grid.size());
    for (std::size_t j = 0; j < cosines.size(); ++j) cosines[j] = std::cos(0.01 * static_cast<double>(j));
    return [&phase, weights = std::move(cosines)](const auto& input) { return phase.vjp(input, weights); };
  });
}

// The pieces of one pattern: reflection tables, structure factors, and the
// peak accumulation (with and without FCJ).
void BM_PieceTables(benchmark::State& state) {
  const auto& f = fixture();
  const auto phase = *PreparedStructuralPhase::create(f.definition, {});
  const auto input = f.input();
  const auto request = phase.request(input);
  for (auto _ : state) benchmark::DoNotOptimize(engine::prepare_cached(f.definition.cell, request, nullptr));
}

// Times `calculate(definition, batch, context)` on the fixture's structure
// factor batch.
template <class Calculate>
void time_structure_factors(benchmark::State& state, Calculate calculate) {
  const auto& f = fixture();
  const auto phase = *PreparedStructuralPhase::create(f.definition, {});
  const auto input = f.input();
  const auto request = phase.request(input);
  // The tables and the batch are made once, ahead of the loop; the benchmark's worker count
  // reaches only the timed calculation.
  const auto numerics = engine::prepare_cached(f.definition.cell, request, nullptr);
  const auto batch = engine::structure_factor_batch(request, *numerics);
  const auto context = context_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(calculate(f.definition, batch, context));
  label(state);
}

void BM_PieceStructureFactors(benchmark::State& state) {
  time_structure_factors(state, [](const auto& definition, const auto& batch, const auto& context) {
    return crystallography::calculate_powder_structure_factor_values_with_context(
        definition.cell, definition.space_group, batch, context);
  });
}

// Takes the same batch as BM_PieceStructureFactors, so comparing the two times shows what the
// derivatives add.
void BM_PieceStructureFactorDerivatives(benchmark::State& state) {
  time_structure_factors(state, [](const auto& definition, const auto& batch, const auto& context) {
    return crystallography::calculate_powder_structure_factor_selected_with_context(
        definition.cell, definition.space_group, batch, context, std::nullopt);
  });
}

void BM_PieceAccumulation(benchmark::State& state) {
  const auto& f = fixture();
  const auto phase = *PreparedStructuralPhase::create(f.definition, {});
  auto input = f.input();
  // Must come before the request is built, since the request is made from this input.
  if (state.range(1) == 0) input.conditions.axial_geometry.reset();
  const auto request = phase.request(input);
  const auto numerics = engine::prepare_cached(f.definition.cell, request, nullptr);
  const auto values = crystallography::calculate_powder_structure_factor_values_with_context(
      f.definition.cell, f.definition.space_group, engine::structure_factor_batch(request, *numerics), {});
  const auto grid = *profiles::GridView::create(f.grid);
  const auto context = context_for(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(profiles::cw_contributions::accumulate_cw_contributions_with_accuracy(
        grid, numerics->two_theta_deg, values->intensity, input.conditions.support_fwhm, input.conditions.instrument,
        input.contributions, input.conditions.axial_geometry, input.conditions.accuracy, true, context));
  }
  label(state);
  // Replaces the label that label() has just set, keeping its counters.
  state.SetLabel(std::string(state.range(0) == 0 ? "all workers" : "1 worker") +
                 (state.range(1) == 0 ? ", no FCJ" : ", FCJ"));
}

// Real time is reported because the default CPU time covers the main thread and would miss work
// done on other workers.
BENCHMARK(BM_Values)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseJacobian)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseJacobianCached)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jvp)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Vjp)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PieceTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceStructureFactors)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PieceStructureFactorDerivatives)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments are {workers, FCJ}: one worker with and without the asymmetry, then all workers with
// it.
BENCHMARK(BM_PieceAccumulation)->Args({1, 1})->Args({1, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
