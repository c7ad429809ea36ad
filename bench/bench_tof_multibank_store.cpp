// Stored TOF multi-bank analyses as project bytes, without the file system:
// the save (records and arrays encoded, archive and manifest written) and
// the load (both files read, arrays inflated and checked, analyses rebuilt)
// of one joint TOF geometry analysis of 4 banks with 500 history entries
// (6,000 residual arrays), and of 100 structural TOF analyses of the two
// synthetic LaB6 banks, each with a checkpoint of two refined iterations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "persistence/store/project_parts.hpp"
#include "persistence/tof_multibank_wire/geometry_decoding.hpp"
#include "persistence/tof_multibank_wire/geometry_encoding.hpp"
#include "persistence/tof_structural_wire/structural_decoding.hpp"
#include "persistence/tof_structural_wire/structural_encoding.hpp"
#include "store_fixtures.hpp"
#include "tof_structural_test_support.hpp"

namespace velkarinth::persistence {
namespace {

// Points per bank: 5,000 rather than 50,000, so that the history (4 banks ×
// 500 entries × 17 bytes per point) stays near 170 MB in memory on a shared
// machine; the array count, which drives the per-array cost, is unchanged.
constexpr std::size_t kBankPoints = 5'000;
constexpr std::size_t kBanks = 4;
constexpr std::size_t kHistoryEntries = 500;
constexpr std::size_t kStructuralAnalyses = 100;

using bench::exit_with;
using bench::checked;

profiles::TofInstrument instrument() { return bench::store_instrument(); }

model::RecordId id(const std::string& text) { return checked(model::RecordId::create(text)); }

model::TofPatternRecord pattern(std::size_t n) {
  bench::Observations o = bench::observations(n, 1000.0, 2000.0);
  return checked(model::TofPatternRecord::create(std::move(o.x), std::move(o.y), std::move(o.sigma),
                                                 model::PatternMask(n, 1), std::vector<double>(n, 5.0)));
}

workflows::TofLeBailPhase phase() { return bench::hundred_families(); }

// Banks "bank0" to "bank3" as the project's histograms; no lattice phase or
// instrument model, which the analysis decoding does not need.
const workflows::TofMultiBankGeometryProjectState& joint_state() {
  static const workflows::TofMultiBankGeometryProjectState made = [] {
    model::ProjectRecord record = bench::empty_project("joint-store", "joint store");
    const model::TofPatternRecord measured = pattern(kBankPoints);
    workflows::TofMultiBankGeometryInput input;
    workflows::TofMultiBankGeometryCheckpoint checkpoint;
    for (std::size_t b = 0; b < kBanks; ++b) {
      const model::RecordId bank = id(fmt::format("bank{}", b));
      record.tof_histograms.push_back(
          {bank, bank.text(), checked(model::TofExperimentRecord::create(instrument())), measured, {}});
      input.banks.push_back({bank, checked(workflows::TofLeBailInput::create(measured, instrument(), {phase()}))});
      checkpoint.banks.push_back({bank, {phase()}, std::nullopt, instrument()});
    }
    for (std::size_t k = 0; k < kHistoryEntries; ++k) {
      workflows::TofMultiBankGeometryIterationRecord entry;
      entry.iteration = k + 1;
      for (std::size_t b = 0; b < kBanks; ++b) {
        workflows::ResidualEvaluation residual;
        bench::fill_history_residuals(residual, kBankPoints, k + b);
        entry.bank_metrics.push_back(std::move(residual));
      }
      entry.metrics = {kBanks * kBankPoints, 0.1, 0.1, 8.0, 1.0};
      checkpoint.history.push_back(std::move(entry));
    }
    checkpoint.completed_iterations = kHistoryEntries;
    auto lebail = bench::store_lebail_options(kHistoryEntries);
    auto options = checked(workflows::TofMultiBankGeometryOptions::create(std::move(lebail), 0.0, 0.1, 4, 0.95));
    workflows::TofMultiBankGeometryProjectState state{std::move(record), {}};
    state.analyses.push_back({id("joint"), std::move(input), std::move(options), std::move(checkpoint)});
    return state;
  }();
  return made;
}

// The synthetic two-bank structural analysis after two iterations, 100 times
// under different IDs (decoded one by one: as a state they would share
// histograms).
const workflows::StructuralTofMultiBankProjectState& structural_state() {
  using namespace workflows::tof_structural_test;
  static const workflows::StructuralTofMultiBankProjectState made = [] {
    auto input = synthetic_input();
    model::ProjectRecord record = bench::empty_project("structural-store", "structural store");
    record.phases.push_back({input.phase.phase_id(), input.phase.name(), input.phase.definition(), {}});
    for (const auto& bank : input.banks) {
      record.tof_histograms.push_back({bank.bank_id, bank.bank_id.text(),
                                       checked(model::TofExperimentRecord::create(bank.instrument)), bank.pattern,
                                       {input.phase.phase_id()}});
    }
    const auto options = solver_options(2, 100);
    auto result = checked(workflows::refine_structural_tof_multibank(input, options, nullptr, std::nullopt));
    workflows::StructuralTofMultiBankProjectState state{std::move(record), {}};
    for (std::size_t k = 0; k < kStructuralAnalyses; ++k) {
      state.analyses.push_back({id(fmt::format("structural-{}", k)), input, options, result.checkpoint});
    }
    return state;
  }();
  return made;
}

const ProjectReadLimits kLimits{1u << 28, std::uint64_t{1} << 32, 100'000, 50'000'000, std::uint64_t{1} << 32,
                                10'000, 10'000};

ProjectFiles joint_files() {
  const auto& state = joint_state();
  auto encoded = checked(tof_multibank_wire::encode_analyses(state));
  ManifestAnalyses lists;
  lists.tof_multibank_geometry = std::move(encoded.records);
  return checked(encode_project_files(state.project, std::move(lists), std::move(encoded.arrays)));
}

ProjectFiles structural_files() {
  const auto& state = structural_state();
  ManifestAnalyses lists;
  lists.structural_tof_multibank = tof_structural_wire::encode_analyses(state);
  return checked(encode_project_files(state.project, std::move(lists), {}));
}

void BM_SaveJointTofAnalysis(benchmark::State& state) {
  joint_state();
  bench::time_saving(state, joint_files);
}
BENCHMARK(BM_SaveJointTofAnalysis)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadJointTofAnalysis(benchmark::State& state) {
  bench::time_loading(state, joint_files(), kLimits, [](ProjectParts& parts, LoadExecutionContexts& contexts) {
    auto analysis = checked(tof_multibank_wire::decode_analysis(std::move(parts.analyses.tof_multibank_geometry[0]),
                                                                parts.project, parts.arrays, kLimits, contexts));
    if (analysis.checkpoint->history.size() != kHistoryEntries) exit_with("history lost");
    benchmark::DoNotOptimize(analysis);
  });
}
BENCHMARK(BM_LoadJointTofAnalysis)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SaveStructuralTofAnalyses(benchmark::State& state) {
  structural_state();
  bench::time_saving(state, structural_files);
}
BENCHMARK(BM_SaveStructuralTofAnalyses)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadStructuralTofAnalyses(benchmark::State& state) {
  bench::time_loading(state, structural_files(), kLimits, [](ProjectParts& parts, LoadExecutionContexts& contexts) {
    for (auto& record : parts.analyses.structural_tof_multibank) {
      auto analysis = checked(tof_structural_wire::decode_analysis(parts.project, std::move(record), kLimits,
                                                                   contexts));
      if (!analysis.checkpoint) exit_with("checkpoint lost");
      benchmark::DoNotOptimize(analysis);
    }
  });
}
BENCHMARK(BM_LoadStructuralTofAnalyses)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velkarinth::persistence
