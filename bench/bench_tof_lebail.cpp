// TOF Le Bail extraction on bank 2 of the POWGEN LaB6 calibration run
// (PG3_17541.gsa, 6,824 points; PGHR_60-2015A.prm): the 330 Pm-3m families of
// LaB6 with d in 0.25–5 Å over the Bruckner background and a 16-term
// Chebyshev background. One cycle (three pattern calculations, the partition
// and the background refit), the 12-cycle run, one pattern calculation and
// the partition alone; on one worker (argument 1) and on all (argument 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "profiles/background.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;

using bench::stop;
using bench::take;

// Empty when the dataset is absent.
const std::optional<TofLeBailInput>& powgen_input() {
  // A function-local static: the files are read and the reflections generated on the first call
  // only, and the benchmarks share the result. An absent dataset is remembered as well, so it is
  // not looked for again.
  static const std::optional<TofLeBailInput> input = []() -> std::optional<TofLeBailInput> {
    const std::filesystem::path dir = std::filesystem::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration";
    if (!std::filesystem::exists(dir / "PG3_17541.gsa") || !std::filesystem::exists(dir / "PGHR_60-2015A.prm")) {
      return std::nullopt;
    }
    auto data = take(io::read_tof_powder_file_as(dir / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                 std::uint64_t{64} << 20, 5'000'000));
    const auto instrument =
        take(io::read_gsas_tof_instrument_file(dir / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20)).instrument;
    const auto& p = data.pattern;
    // The smoothed curve is derived from the counts just read, so it can only be added by creating
    // a second record that repeats the time, counts, uncertainty and mask of the first.
    auto fixed = take(profiles::background::smooth_bruckner(*p.observed_y(), 20, 50));
    auto pattern = take(model::TofPatternRecord::create(p.tof_us(), p.observed_y(), p.uncertainty(), p.mask(), fixed));
    const auto& t = pattern.tof_us();
    const auto& v = instrument.values();
    const auto group = take(crystallography::space_group_by_number(221));
    const auto generator = take(crystallography::PreparedReflectionGenerator::create(group.space_group, true, 1'000'000));
    // The families are limited both by the measured time range and by d from 0.25 to 5.0. The
    // first four instrument values are passed along because they relate d to flight time.
    const auto families = take(generator.generate({4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0},
                                                  crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0],
                                                                            v[1], v[2], v[3]}));
    // One starting intensity per family, sized from the generated list so that the two stay in
    // step if the range or the cell changes.
    auto phase = take(TofLeBailPhase::from_reflections(take(model::RecordId::create("lab6")), "LaB6", families,
                                                       std::vector<double>(families.size(), 0.0), 1.0));
    auto background = take(TofChebyshevBackground::create("chebyshev", std::vector<double>(16, 0.0), {t.front(), t.back()}));
    // t is bound to the time axis of pattern, so whatever reads it, such as the Chebyshev domain
    // above, has to come before this move.
    return take(take(TofLeBailInput::create(std::move(pattern), instrument, {std::move(phase)}))
                    .with_refinable_background(std::move(background)));
  }();
  return input;
}

// A positive thread count is passed on as it is; 0 becomes nullopt, which leaves the choice to the
// policy. Arg(1) therefore means one worker and Arg(0) all of them.
TofLeBailOptions options(std::uint64_t cycles, std::int64_t threads) {
  auto policy = take(execution::ExecutionPolicy::create(
      threads > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(threads)) : std::nullopt, 1));
  return take(TofLeBailOptions::create(cycles, true, std::move(policy), 1.0, 1e-12, 1e-15, 20.0, 20.0));
}

// Body shared by the one-cycle and the 12-cycle benchmark. Loading the input and building the
// options happen before the timed loop.
void run(benchmark::State& state, std::uint64_t cycles) {
  const auto& input = powgen_input();
  if (!input) {
    state.SkipWithError("dataset powgen-lab6-tof-calibration absent");
    // The return is required after the skip: the code below dereferences the optional, which is
    // empty here.
    return;
  }
  const TofLeBailOptions o = options(cycles, state.range(0));
  // The input is const and passed afresh each time, so every iteration repeats the same refinement
  // from the same start rather than continuing the previous one.
  for (auto _ : state) benchmark::DoNotOptimize(take(refine_tof_lebail(*input, o)));
  state.counters["workers"] = static_cast<double>(o.execution.workers());
}

void BM_TofLeBailCycle(benchmark::State& state) { run(state, 1); }
void BM_TofLeBailRun12(benchmark::State& state) { run(state, 12); }

void BM_TofLeBailPattern(benchmark::State& state) {
  const auto& input = powgen_input();
  if (!input) {
    state.SkipWithError("dataset powgen-lab6-tof-calibration absent");
    return;
  }
  const TofLeBailOptions o = options(1, state.range(0));
  // The starting intensities and the state built from them are prepared once, outside the loop, so
  // that only the pattern calculation is timed.
  const auto started = take(state_input(*input, take(initialize_intensities(*input, o)), input->background));
  for (auto _ : state) benchmark::DoNotOptimize(take(calculate_tof_lebail_pattern(started, o)));
  state.counters["workers"] = static_cast<double>(o.execution.workers());
}

void BM_TofLeBailPartition(benchmark::State& state) {
  const auto& input = powgen_input();
  if (!input) {
    state.SkipWithError("dataset powgen-lab6-tof-calibration absent");
    return;
  }
  // The worker count is fixed at one, and the benchmark is registered without an argument, so
  // state.range(0) must not be read here.
  const TofLeBailOptions o = options(1, 1);
  const auto phases = take(initialize_intensities(*input, o));
  const auto calculation = take(calculate_tof_lebail_pattern(take(state_input(*input, phases, input->background)), o));
  // Flattened from the same phases that produced the calculation above. The partition receives
  // both, so they have to describe the same state; changing one without the other would time an
  // inconsistent input.
  const auto intensities = flatten_intensities(phases);
  for (auto _ : state) benchmark::DoNotOptimize(take(redistribute(*input, calculation, intensities, o)));
  state.counters["block_rows"] = static_cast<double>(calculation.accumulation.support_offsets.back());
}

BENCHMARK(BM_TofLeBailCycle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count of two iterations keeps the library from choosing its own number of repeats for
// the longest run of this group.
BENCHMARK(BM_TofLeBailRun12)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_TofLeBailPattern)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TofLeBailPartition)->Unit(benchmark::kMicrosecond);

}  // namespace
