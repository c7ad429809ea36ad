// Structural TOF refinement, one iteration split into its parts: the
// gradient (one calculation and reverse product), the normal matrix (one
// column per parameter: forward products for the structure and the bank
// scales, instrument rows and basis columns for the rest) and one trial
// (write-back and calculation);
// on the POWGEN LaB6 refinement (bank 2, 330 families, P = 22) and on three
// synthetic banks of 10,000 points (LaB6, 31 families, P = 19); on one worker
// (argument 1) and on all (argument 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "bench_support.hpp"
#include "tof_structural_test_support.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
using namespace velkarinth::workflows::tof_structural_test;

// North, south and a third bank at 2θ 150° (zero refined), each on 10,000
// points.
StructuralTofMultiBankInput three_banks(std::size_t threads) {
  auto banks = two_banks(kNorthStart, kSouthStart);
  // The third bank starts as a copy of the first, so whatever is not overwritten below stays as in
  // the north bank. The reference to it is taken after the push_back, which may reallocate and
  // would invalidate an earlier one.
  banks.push_back(banks[0]);
  auto& back = banks.back();
  back.bank_id = id("back");
  back.two_theta_deg = 150.0;
  // The angle is given twice, in the bank and in its intensity correction, and the two must agree;
  // the copied correction still belongs to the north bank's angle.
  back.correction = IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(150.0);
  back.instrument = instrument(1.0, 6500.0, 10.0);
  back.instrument_bounds = {{TofInstrumentParameter::Zero, -20.0, 20.0}};
  const double starts[] = {4000.0, 2800.0, 5000.0};
  const double steps[] = {0.9, 0.63, 1.2};
  for (std::size_t b = 0; b < 3; ++b) {
    auto& bank = banks[b];
    // The end lies half a step past the last wanted point, so rounding cannot add or lose one. For
    // the first bank it is 4000 + 0.9 × 9999.5 = 12999.55, while point 10,000 is at 12999.1.
    const auto grid = uniform_grid(starts[b], starts[b] + steps[b] * 9999.5, steps[b]);
    bank.pattern = observed_pattern(grid, std::nullopt, 5.0);
    // The copied background spans the old grid, so it is recreated on the new ends with its id and
    // coefficients kept.
    if (bank.background) {
      bank.background = value_of(TofChebyshevBackground::create(bank.background->background_id,
                                                                bank.background->coefficients,
                                                                {grid.front(), grid.back()}));
    }
  }
  return make_input(Lab6Structure{}, std::move(banks), threads);
}

const StructuralTofMultiBankInput* problem(bool powgen, std::size_t threads) {
  // Index 0 holds the input for all workers and index 1 the one for a single worker. The first
  // call builds both problems in both variants, whichever is asked for; without the dataset the
  // optional is empty and the caller gets a null pointer.
  static const std::optional<StructuralTofMultiBankInput> powgen_inputs[] = {
      powgen_input(VELKARINTH_DATASETS_DIR, 0), powgen_input(VELKARINTH_DATASETS_DIR, 1)};
  static const StructuralTofMultiBankInput synthetic_inputs[] = {three_banks(0), three_banks(1)};
  const std::size_t k = threads == 1 ? 1 : 0;
  if (powgen) return powgen_inputs[k] ? &*powgen_inputs[k] : nullptr;
  return &synthetic_inputs[k];
}

void report(benchmark::State& state, const StructuralTofMultiBankInput& input) {
  // The argument 0 does not tell how many workers took part, so the actual number is reported.
  state.counters["workers"] = static_cast<double>(input.execution.workers());
  state.counters["P"] = static_cast<double>(value_of(StructuralTofMultiBankLayout::create(input)).parameter_count());
}

template <bool Powgen>
void BM_Gradient(benchmark::State& state) {
  const auto* input = problem(Powgen, static_cast<std::size_t>(state.range(0)));
  if (input == nullptr) return state.SkipWithError("POWGEN LaB6 dataset absent");
  for (auto _ : state) {
    // The objective is prepared inside the loop, so its preparation counts towards the gradient's
    // time.
    const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(*input));
    benchmark::DoNotOptimize(value_of(objective.gradient()).gradient);
  }
  report(state, *input);
}

template <bool Powgen>
void BM_NormalMatrix(benchmark::State& state) {
  const auto* input = problem(Powgen, static_cast<std::size_t>(state.range(0)));
  if (input == nullptr) return state.SkipWithError("POWGEN LaB6 dataset absent");
  // Prepared once outside the loop, unlike in the gradient benchmark, so only the columns and
  // their product are timed.
  const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(*input));
  const auto& specs = objective.layout().parameters().specs();
  for (auto _ : state) {
    // A new builder for each pass keeps anything it holds between columns from carrying over to
    // the next pass.
    ScaledJacobianColumns builder(objective);
    std::vector<ScaledJacobianColumn> columns;
    // Columns follow the order of the specs, so row and column j of the matrix belong to parameter
    // j, scaled by that parameter's own scale.
    for (std::size_t j = 0; j < specs.size(); ++j) columns.push_back(value_of(builder.column(j, specs[j].scale())));
    benchmark::DoNotOptimize(scaled_normal_matrix(columns));
  }
  report(state, *input);
}

// A trial 1e-3 of each scale away from the start.
template <bool Powgen>
void BM_Trial(benchmark::State& state) {
  const auto* input = problem(Powgen, static_cast<std::size_t>(state.range(0)));
  if (input == nullptr) return state.SkipWithError("POWGEN LaB6 dataset absent");
  const auto layout = value_of(StructuralTofMultiBankLayout::create(*input));
  const auto x = layout.values();
  std::vector<double> trial = x;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto& spec = layout.parameters().specs()[i];
    // A parameter with scale 10 moves by 0.01. One already at its upper bound is clipped back and
    // does not move.
    trial[i] = spec.bounds().clip(x[i] + 1e-3 * spec.scale());
  }
  for (auto _ : state) {
    // The change is applied to the original input on each pass, so the shifts do not add up and
    // every pass does the same work.
    const auto moved = value_of(layout.apply_value_change(*input, x, trial));
    const auto objective = value_of(PreparedStructuralTofMultiBankObjective::create(moved));
    benchmark::DoNotOptimize(value_of(objective.calculate()).objective);
  }
  report(state, *input);
}

// The template argument picks the problem, and the Arg value reaches problem() through
// state.range(0).
BENCHMARK(BM_Gradient<true>)->Name("PowgenGradient")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalMatrix<true>)->Name("PowgenNormalMatrix")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trial<true>)->Name("PowgenTrial")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gradient<false>)->Name("ThreeBanksGradient")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalMatrix<false>)->Name("ThreeBanksNormalMatrix")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trial<false>)->Name("ThreeBanksTrial")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
