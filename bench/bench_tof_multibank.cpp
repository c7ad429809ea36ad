// Multi-bank TOF on three synthetic banks of 10,000 points that see one
// tetragonal phase (P4/mmm, a = 5.1 Å, c = 7.3 Å; its 300 reflection
// families of largest d) with different DIFC, DIFA and ZERO, over a 6-term
// Chebyshev background: one cycle preparation (three calculations of every
// bank, the partition and the background refits) on one worker (argument 1)
// and on all (argument 0), and the lattice and instrument least-squares
// blocks of the cycle's state (caller's thread only).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "profiles/tof_accumulation.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/tof_multibank/tof_multibank_cycle.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
using P = profiles::TofInstrumentParameter;

using bench::stop;
using bench::take;

constexpr std::size_t kPoints = 10'000;
// The generated family list is cut to exactly this length, and the starting intensities are sized
// by it as well.
constexpr std::size_t kReflections = 300;

TofLeBailOptions options(std::int64_t threads) {
  auto policy = take(execution::ExecutionPolicy::create(
      threads > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(threads)) : std::nullopt, 1));
  return take(TofLeBailOptions::create(1, true, std::move(policy), 1.0, 1e-12, 1e-15, 20.0, 20.0));
}

// The inputs and states that the benchmarks share. Entry b of states belongs to bank b of lattice,
// and instruments holds its own copy of the same banks, so a change to the banks must reach all
// three.
struct Fixture {
  TofMultiBankLatticeInput lattice;
  TofMultiBankInstrumentInput instruments;
  std::vector<AcceptedBankState> states;
};

const Fixture& fixture() {
  static const Fixture built = [] {
    const crystallography::UnitCell cell{5.1, 5.1, 7.3, 90.0, 90.0, 90.0};
    const auto group = take(crystallography::space_group_by_number(123)).space_group;
    auto generator = take(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
    auto families = take(generator.generate(cell, crystallography::DSpacingRange{0.3, 8.0}));
    // Without this check, resize would pad a short list with default-constructed families instead
    // of cutting it.
    if (families.size() < kReflections) stop("too few reflection families");
    families.resize(kReflections);  // sorted by 1/d: the largest d first
    auto setting = take(LatticeParameterization::create(group, cell));
    auto bounds = take(LatticeBounds::around(setting, 0.02, 1.0));
    auto shared = take(TofSharedLatticePhase::create(take(model::RecordId::create("tet")), setting, bounds, cell));
    std::vector<crystallography::Hkl> hkl;
    std::vector<std::string> ids;
    std::vector<double> truth;
    for (std::size_t k = 0; k < families.size(); ++k) {
      hkl.push_back(families[k].hkl);
      ids.push_back(families[k].id);
      // True intensities vary between 100 and 1,000: k = 0 gives 100 and k = 1 about 425.5. The
      // phases below start at a flat 300, so the partition has real differences to work on.
      truth.push_back(100.0 + 900.0 * std::abs(std::sin(0.37 * static_cast<double>(k))));
    }

    Fixture out{{}, {}, {}};
    const double difc[] = {5000.0, 7000.0, 10000.0};
    const double difa[] = {-2.0, 1.5, 0.0};
    const double zero[] = {3.0, -5.0, 0.0};
    std::vector<TofBankInstrumentModel> models;
    for (std::size_t b = 0; b < 3; ++b) {
      const auto instrument = take(profiles::TofInstrument::from_values(
          {zero[b], difc[b], difa[b], 0.0, 1.0, 0.05, 0.0, 0.0, 4.0, 25.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
      const auto geometry = take(tof_lattice_geometry(setting, cell, hkl, instrument));
      // Families are ordered by falling d and DIFC dominates, so the back holds the shortest time
      // and the front the longest. For the first bank, d = 7.3 gives 3 + 5000 * 7.3 - 2 * 7.3 *
      // 7.3 = 36,396.42, and the grid ends 400 later at 36,796.42.
      const double first = geometry.tof_us.back() - 200.0;
      const double last = geometry.tof_us.front() + 400.0;
      std::vector<double> tof(kPoints);
      // The index is converted to double before the division, so the steps are not truncated; i =
      // 0 gives first and i = 9,999 gives last.
      for (std::size_t i = 0; i < kPoints; ++i) tof[i] = first + (last - first) * static_cast<double>(i) / (kPoints - 1);
      const auto grid = take(profiles::GridView::create(tof));
      const auto peaks = take(profiles::accumulate_tof_batch(grid, geometry.d_spacings, truth, 20.0, 20.0, instrument));
      std::vector<double> observed(kPoints);
      std::vector<double> sigma(kPoints);
      for (std::size_t i = 0; i < kPoints; ++i) {
        // The constant 10 equals the fixed background given to the record below, which leaves the
        // slope of 0.002 for the Chebyshev terms. It also keeps sigma above zero where no peak
        // contributes.
        observed[i] = peaks.values[i] + 10.0 + 0.002 * (tof[i] - first);
        sigma[i] = std::sqrt(observed[i]);
      }
      auto pattern = take(model::TofPatternRecord::create(tof, observed, sigma, std::nullopt,
                                                          std::vector<double>(kPoints, 10.0)));
      // All banks take the phase ID from shared, which ties their separate intensity lists to the
      // one lattice phase. shared is therefore moved only after the loop.
      auto phase = take(TofLeBailPhase::create(shared.phase_id, "tetragonal", ids, hkl, geometry.d_spacings,
                                               std::vector<double>(kReflections, 300.0), 1.0));
      auto background = take(TofChebyshevBackground::create("chebyshev", std::vector<double>(6, 0.0), {first, last}));
      auto input = take(take(TofLeBailInput::create(std::move(pattern), instrument, {std::move(phase)}))
                            .with_refinable_background(std::move(background)));
      const std::string bank_id = "bank" + std::to_string(b + 1);
      // The state copies the phases and background out of input, so this line must stay ahead of
      // the move of input below.
      out.states.push_back({input.phases, input.background});
      out.lattice.banks.banks.push_back({take(model::RecordId::create(bank_id)), std::move(input)});
      // The bounds are centred on the values used to simulate the bank. For the second bank ZERO
      // may range from -25 to 15, DIFC from 6,930 to 7,070 and DIFA from -8.5 to 11.5.
      models.push_back(take(TofBankInstrumentModel::create(
          take(model::RecordId::create(bank_id)),
          {{P::Zero, zero[b] - 20.0, zero[b] + 20.0}, {P::Difc, difc[b] * 0.99, difc[b] * 1.01},
           {P::Difa, difa[b] - 10.0, difa[b] + 10.0}})));
    }
    out.lattice.lattice_phases = {std::move(shared)};
    // The banks are copied here, not moved, because the lattice input still needs them.
    out.instruments = {out.lattice.banks, std::move(models)};
    // Both inputs are validated while the fixture is built, so an inconsistent one ends the
    // program before anything is timed.
    if (auto valid = out.lattice.validate(); !valid) stop(valid.error().message());
    if (auto valid = out.instruments.validate(); !valid) stop(valid.error().message());
    return out;
  }();
  return built;
}

// Runs one cycle preparation from the fixture's states, which stay unchanged, so repeated calls do
// the same work. Each call creates its own runtime. The outcome is a variant, and any alternative
// other than a candidate ends the program, since the callers need the calculations.
MultiBankCycleCandidate prepare(const Fixture& f, const TofLeBailOptions& o) {
  auto runtime = take(RefinementRuntime<int>::create(take(RefinementLimits::create(std::nullopt, 1, 3, 1)), std::nullopt));
  auto outcome = take(prepare_multibank_cycle(f.lattice.banks.banks, f.states, o, 4, runtime));
  auto* candidate = std::get_if<MultiBankCycleCandidate>(&outcome);
  if (candidate == nullptr) stop("the cycle stopped");
  return std::move(*candidate);
}

void BM_MultiBankCycle(benchmark::State& state) {
  const Fixture& f = fixture();
  const TofLeBailOptions o = options(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(prepare(f, o));
  state.counters["workers"] = static_cast<double>(o.execution.workers());
}

void BM_LatticeSystem(benchmark::State& state) {
  const Fixture& f = fixture();
  const TofLeBailOptions o = options(1);
  // Prepared once before the loop: its states and calculations are inputs to the least-squares
  // block, and their cost must not enter the timing.
  const auto candidate = prepare(f, o);
  // The cells are the starting cells of the lattice input, which the candidate was also calculated
  // from.
  const std::vector<crystallography::UnitCell> cells = {f.lattice.lattice_phases.front().cell};
  const auto packed = take(pack_lattice(f.lattice, cells));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        take(lattice_system(f.lattice, cells, candidate.states, candidate.calculations, packed.scales, o)));
  }
  state.counters["columns"] = static_cast<double>(packed.scales.size());
}

void BM_InstrumentSystem(benchmark::State& state) {
  const Fixture& f = fixture();
  const TofLeBailOptions o = options(1);
  const auto candidate = prepare(f, o);
  std::vector<profiles::TofInstrument> instruments;
  // Instruments are collected in bank order, the same order in which the calculations were made.
  for (const auto& bank : f.instruments.banks.banks) instruments.push_back(bank.input.instrument);
  const auto packed = take(pack_instruments(f.instruments, instruments));
  for (auto _ : state) {
    // Unlike the lattice block, this one takes the banks themselves and not the candidate's
    // states; only the calculations come from the prepared cycle.
    benchmark::DoNotOptimize(
        take(instrument_system(f.instruments, f.instruments.banks, candidate.calculations, packed.scales, o)));
  }
  state.counters["columns"] = static_cast<double>(packed.scales.size());
}

// Only the cycle is timed by wall clock with two worker settings; the two blocks below run on the
// calling thread, whose CPU time covers their work.
BENCHMARK(BM_MultiBankCycle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LatticeSystem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstrumentSystem)->Unit(benchmark::kMillisecond);

}  // namespace
