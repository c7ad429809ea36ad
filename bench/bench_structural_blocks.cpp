// A refinement's calculations of a phase with very many reflections, block of
// reflections by block: lead sulfate (the structure of bench_structural_pattern)
// with the cell length a stretched, Cu Kα1/Kα2 on the published X-ray
// pattern's grid (16–158.4° 2θ in 0.025° steps, 5,697 points), FCJ axial
// asymmetry and 75-FWHM windows, as a user's typo of a = 10,000 Å makes it
// (some 448,000 reflections per component). Here a = 1,000 Å (about 45,000) and
// a = 350 Å (about 16,000, where the whole-list form still fits): the values
// alone and the values with the scale row, as a scale-and-background
// refinement asks for them, on one worker and on every available processor.
//
// Below them, a prepared phase's calculate and linearize with every local row
// returned, on lists of about 400 to 30,000 reflections (lead sulfate with a
// and b stretched together), as the Python phase calls make them: without
// axial asymmetry, 8-FWHM windows of peaks with a Lorentzian part. Each is
// timed as the phase routes it, as one list and in blocks that keep every
// local row, on one worker and on four.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "lead_sulfate_definition.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/preparation_cache.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "engine/structural_spectrum.hpp"
#include "execution/execution_policy.hpp"

namespace {

using namespace velkarinth;
using engine::PreparedStructuralSpectrum;
using engine::StructuralPhaseDefinition;

constexpr double kCuKalpha1 = 1.5405929;
constexpr double kCuKalpha2 = 1.5444274;

// Every reflection family of the definition's group within `range`.
void add_reflections(StructuralPhaseDefinition& definition, crystallography::ConstantWavelengthRange range) {
  const auto generator =
      crystallography::PreparedReflectionGenerator::create(definition.space_group, true, 100'000'000);
  if (!generator) velkarinth::bench::stop("reflection generator");
  const auto reflections = generator->generate(definition.cell, range);
  if (!reflections) velkarinth::bench::stop("reflections");
  for (const auto& reflection : *reflections) {
    definition.hkl.push_back(reflection.hkl);
    definition.multiplicity.push_back(static_cast<std::size_t>(reflection.multiplicity));
  }
}

struct Fixture {
  StructuralPhaseDefinition definition = bench::lead_sulfate_definition();
  std::vector<double> grid;
  std::vector<profiles::OwnedCwContributions> owned;
  std::vector<profiles::CwContributionsView> batches;
  std::unique_ptr<bool[]> scale_row;

  explicit Fixture(double a_angstrom) {
    definition.cell.a_angstrom = a_angstrom;
    for (std::size_t i = 0; i < 5697; ++i) grid.push_back(16.0 + 0.025 * static_cast<double>(i));
    // Every reflection family up to the grid's end at the longer wavelength.
    add_reflections(definition, {1.0, 158.4, kCuKalpha2});
    for (std::size_t k = 0; k < 2; ++k) owned.push_back(profiles::OwnedCwContributions::neutral(definition.hkl.size()));
    for (const auto& contributions : owned) batches.push_back(contributions.as_view());
    const std::size_t parameters = crystallography::structure_parameter_count(definition.fractional_xyz.size());
    scale_row.reset(new bool[parameters]());
    scale_row[parameters - 1] = true;
  }

  engine::StructuralSpectrumInput input() const {
    engine::StructuralSpectrumInput in;
    in.x_deg = grid;
    // INST_XRY.PRM: U, V, W = 2, −2, 5 centidegrees², X = 0.1 centidegree,
    // SH/L 0.015 split evenly between sample and detector.
    in.conditions.instrument = {kCuKalpha1, 2e-4, -2e-4, 5e-4, 1e-3, 0.0};
    in.conditions.axial_geometry = profiles::AxialGeometry{0.0075, 0.0075};
    in.conditions.support_fwhm = 75.0;
    in.contributions = batches;
    return in;
  }

  std::span<const bool> scale_selection() const {
    return {scale_row.get(), crystallography::structure_parameter_count(definition.fractional_xyz.size())};
  }
};

const Fixture& fixture(double a_angstrom) {
  static const Fixture thousand(1000.0);
  static const Fixture small(350.0);
  return a_angstrom == 1000.0 ? thousand : small;
}

// Times `operation(spectrum, fixture, input)` on the benchmark's cell length
// (range 1, Å) and workers (range 0).
template <class Operation>
void time_spectrum(benchmark::State& state, Operation operation) {
  const Fixture& f = fixture(static_cast<double>(state.range(1)));
  const std::array<double, 2> weights = {1.0, 0.5};
  auto policy = execution::ExecutionPolicy::create(bench::workers_of(state), 1);
  if (!policy) velkarinth::bench::stop("policy");
  const auto spectrum = PreparedStructuralSpectrum::create(f.definition, {kCuKalpha1, kCuKalpha2}, weights, *policy);
  if (!spectrum) velkarinth::bench::stop(spectrum.error().message());
  const auto input = f.input();
  for (auto _ : state) benchmark::DoNotOptimize(operation(*spectrum, f, input));
  state.counters["reflections"] = static_cast<double>(f.definition.hkl.size());
  state.SetLabel(state.range(0) == 0 ? "all workers" : "1 worker");
}

void BM_ValuesInBlocks(benchmark::State& state) {
  time_spectrum(state, [](const PreparedStructuralSpectrum& spectrum, const Fixture&, const auto& input) {
    auto result = spectrum.calculate_in_blocks(input);
    if (!result) velkarinth::bench::stop(result.error().message());
    return result;
  });
}

void BM_ScaleRowInBlocks(benchmark::State& state) {
  engine::StructuralPreparationCache cache;
  time_spectrum(state, [&cache](const PreparedStructuralSpectrum& spectrum, const Fixture& f, const auto& input) {
    auto result = spectrum.linearize_selected_in_blocks(input, f.scale_selection(), &cache);
    if (!result) velkarinth::bench::stop(result.error().message());
    return result;
  });
}

// The whole-list form of the same call, every reflection's local rows held.
void BM_ScaleRowWholeList(benchmark::State& state) {
  engine::StructuralPreparationCache cache;
  time_spectrum(state, [&cache](const PreparedStructuralSpectrum& spectrum, const Fixture& f, const auto& input) {
    auto result = spectrum.linearize_selected(input, f.scale_selection(), &cache);
    if (!result) velkarinth::bench::stop(result.error().message());
    return result;
  });
}

// A phase's calculate on the Kα1 line alone with every local row returned:
// the call as a prepared phase makes it (in blocks, its rows written into
// one list), and the whole-list calculation.
template <class Operation>
void time_phase(benchmark::State& state, Operation operation) {
  const Fixture& f = fixture(static_cast<double>(state.range(1)));
  auto policy = execution::ExecutionPolicy::create(bench::workers_of(state), 1);
  if (!policy) velkarinth::bench::stop("policy");
  const auto phase = engine::PreparedStructuralPhase::create(f.definition, policy->context());
  if (!phase) velkarinth::bench::stop(phase.error().message());
  const auto spectrum_input = f.input();
  const engine::StructuralPhaseInput input{spectrum_input.x_deg, spectrum_input.conditions, f.batches.front()};
  for (auto _ : state) benchmark::DoNotOptimize(operation(*phase, input));
  state.counters["reflections"] = static_cast<double>(f.definition.hkl.size());
  state.SetLabel(state.range(0) == 0 ? "all workers" : "1 worker");
}

void BM_PhaseCalculate(benchmark::State& state) {
  time_phase(state, [](const engine::PreparedStructuralPhase& phase, const engine::StructuralPhaseInput& input) {
    auto result = phase.calculate(input);
    if (!result) velkarinth::bench::stop(result.error().message());
    return result;
  });
}

void BM_PhaseCalculateWholeList(benchmark::State& state) {
  time_phase(state, [](const engine::PreparedStructuralPhase& phase, const engine::StructuralPhaseInput& input) {
    auto result = engine::calculate_structural_pattern_with_context(phase.definition().cell,
                                                                    phase.definition().space_group,
                                                                    phase.request(input), phase.context());
    if (!result) velkarinth::bench::stop(result.error().message());
    return result;
  });
}

// The phase-call fixture: lead sulfate with a and b times `stretch`, every
// reflection of 15–159.4° at Cu Kα2, the neutral contributions.
struct PhaseCallFixture {
  StructuralPhaseDefinition definition = bench::lead_sulfate_definition();
  std::vector<double> grid;
  profiles::OwnedCwContributions contributions = profiles::OwnedCwContributions::neutral(0);

  explicit PhaseCallFixture(double stretch) {
    definition.cell.a_angstrom *= stretch;
    definition.cell.b_angstrom *= stretch;
    for (std::size_t i = 0; i < 5697; ++i) grid.push_back(16.0 + 0.025 * static_cast<double>(i));
    add_reflections(definition, {15.0, 159.4, kCuKalpha2});
    contributions = profiles::OwnedCwContributions::neutral(definition.hkl.size());
  }

  engine::StructuralPhaseInput input() const {
    engine::StructuralPhaseInput in{grid, {}, contributions.as_view()};
    // The instrument of the Python phase tests: U, V, W = 0.004, −0.002,
    // 0.003 deg², X = 0.02°, Y = 0.01°, a zero shift of 0.01°.
    in.conditions.instrument = {kCuKalpha1, 0.004, -0.002, 0.003, 0.02, 0.01};
    in.conditions.position_correction.zero_shift_deg = 0.01;
    in.conditions.support_fwhm = 8.0;
    return in;
  }
};

// The fixture of about `reflections` reflections (benchmark range 1).
const PhaseCallFixture& phase_call_fixture(std::int64_t reflections) {
  static const std::array<std::pair<std::int64_t, double>, 5> stretches = {
      {{400, 1.06}, {1500, 2.05}, {3200, 3.0}, {10000, 5.3}, {30000, 9.17}}};
  static std::array<std::unique_ptr<PhaseCallFixture>, 5> made;
  for (std::size_t k = 0; k < stretches.size(); ++k) {
    if (stretches[k].first != reflections) continue;
    if (!made[k]) made[k] = std::make_unique<PhaseCallFixture>(stretches[k].second);
    return *made[k];
  }
  velkarinth::bench::stop("no phase-call fixture of that size");
}

// Times operation(phase, input) on the phase-call fixture of range 1's size
// with range 0's workers.
template <class Operation>
void time_phase_call(benchmark::State& state, Operation operation) {
  const PhaseCallFixture& f = phase_call_fixture(state.range(1));
  auto policy = execution::ExecutionPolicy::create(bench::workers_of(state), 1);
  if (!policy) velkarinth::bench::stop("policy");
  const auto phase = engine::PreparedStructuralPhase::create(f.definition, policy->context());
  if (!phase) velkarinth::bench::stop(phase.error().message());
  const auto input = f.input();
  for (auto _ : state) {
    auto result = operation(*phase, input);
    if (!result) velkarinth::bench::stop(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  state.counters["reflections"] = static_cast<double>(f.definition.hkl.size());
}

using engine::PhaseCallRoute;
using engine::PreparedStructuralPhase;
using engine::StructuralPhaseInput;

// calculate and linearize on `route` (none: the phase's own).
auto calculate_on(std::optional<PhaseCallRoute> route) {
  return [route](const PreparedStructuralPhase& phase, const StructuralPhaseInput& input) {
    return phase.calculate(input, route);
  };
}

auto linearize_on(std::optional<PhaseCallRoute> route) {
  return [route](const PreparedStructuralPhase& phase, const StructuralPhaseInput& input) {
    return phase.linearize(input, route);
  };
}

void BM_PhaseCallCalculate(benchmark::State& state) { time_phase_call(state, calculate_on(std::nullopt)); }
void BM_PhaseCallCalculateWholeList(benchmark::State& state) {
  time_phase_call(state, calculate_on(PhaseCallRoute::one_list));
}
void BM_PhaseCallCalculateBlocks(benchmark::State& state) {
  time_phase_call(state, calculate_on(PhaseCallRoute::blocks));
}
void BM_PhaseCallLinearize(benchmark::State& state) { time_phase_call(state, linearize_on(std::nullopt)); }
void BM_PhaseCallLinearizeWholeList(benchmark::State& state) {
  time_phase_call(state, linearize_on(PhaseCallRoute::one_list));
}
void BM_PhaseCallLinearizeBlocks(benchmark::State& state) {
  time_phase_call(state, linearize_on(PhaseCallRoute::blocks));
}

// Workers (1, 4) by reflections (about 400 to 30,000).
void phase_call_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t reflections : {400, 1500, 3200, 10000, 30000}) {
    for (const std::int64_t workers : {1, 4}) b->Args({workers, reflections});
  }
  b->ArgNames({"workers", "reflections"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PhaseCallCalculate)->Apply(phase_call_sizes);
BENCHMARK(BM_PhaseCallCalculateWholeList)->Apply(phase_call_sizes);
BENCHMARK(BM_PhaseCallCalculateBlocks)->Apply(phase_call_sizes);
BENCHMARK(BM_PhaseCallLinearize)->Apply(phase_call_sizes);
BENCHMARK(BM_PhaseCallLinearizeWholeList)->Apply(phase_call_sizes);
BENCHMARK(BM_PhaseCallLinearizeBlocks)->Apply(phase_call_sizes);

BENCHMARK(BM_PhaseCalculate)->Args({1, 1000})->Args({0, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseCalculateWholeList)->Args({1, 1000})->Args({0, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValuesInBlocks)->Args({1, 1000})->Args({0, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScaleRowInBlocks)
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Args({1, 350})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScaleRowWholeList)->Args({1, 350})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
