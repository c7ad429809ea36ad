// TOF Pawley refinement to convergence. POWGEN: bank 2 of the LaB6
// calibration run (shared/datasets/powgen-lab6-tof-calibration, 6,824
// samples) with the Bruckner background fixed, 16 Chebyshev terms, the 330
// Pm-3m families of one shared cubic cell whose edge is refined (DIFC held),
// σ weights, peaks over ±20 FWHM, tails of 20 e-folds, tolerance 1e-8, with
// the dense and the matrix-free step. Synthetic: three banks of 10,000
// samples with 1,000 families each at fixed d-spacings and four Chebyshev
// terms, matrix-free. Counters: iterations, evaluations, Krylov iterations,
// Rwp, the peak of bytes held through operator new during the run (Eigen's
// matrices bypass it) and the process's peak resident memory after the run
// (the runs go from the smallest to the largest). The run has no worker pool
// of its own: every figure is one thread's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "bench_support.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "profiles/background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/tof_pawley/tof_pawley.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;

using bench::stop;
using bench::take;

// Sets up a measured and a synthetic Pawley problem, then times whole refinements of them.
// powgen_input reads its bank from disk and adds the shared cubic lattice, while synthetic_input
// calculates a pattern from chosen intensities, adds noise and starts the fit elsewhere; both
// build their banks through bank_of. powgen() and synthetic() keep the results in function-local
// statics, so building happens on first use, before the timing loop in run starts, and the two
// POWGEN benchmarks share one input. In both builders the parameter table has to come from the
// banks in the state in which they will be refined.
TofPawleyBank bank_of(std::string id, model::TofPatternRecord pattern, std::vector<TofPawleyPhase> phases,
                      std::size_t background_terms, const profiles::TofInstrument& instrument) {
  // The Chebyshev interval is the bank's first and last time. It is read here because the return
  // statement moves the pattern into the bank.
  const std::vector<double>& t = pattern.tof_us();
  auto background = take(TofChebyshevBackground::create("background", std::vector<double>(background_terms, 0.0),
                                                        {t.front(), t.back()}));
  return TofPawleyBank{std::move(id), std::move(pattern), instrument, std::move(phases), std::move(background),
                       "vanadium-normalised"};
}

TofPawleyInput powgen_input() {
  const std::filesystem::path dir = std::filesystem::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration";
  auto data = take(io::read_tof_powder_file_as(dir / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                               std::uint64_t{64} << 20, 5'000'000));
  const auto instrument = take(io::read_gsas_tof_instrument_file(dir / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20))
                              .instrument;
  const model::TofPatternRecord& measured = data.pattern;
  const std::vector<double>& t = measured.tof_us();
  // The smoothed background is computed from the observed counts and stored in a rebuilt pattern
  // record. It stays fixed, and the 16 Chebyshev terms, which start at zero, refine on top of it.
  auto background = take(profiles::background::smooth_bruckner(*measured.observed_y(), 20, 50));
  auto pattern = take(model::TofPatternRecord::create(t, measured.observed_y(), measured.uncertainty(), measured.mask(),
                                                      std::move(background)));

  const double a = 4.156826;
  const crystallography::UnitCell cell{a, a, a, 90.0, 90.0, 90.0};
  // group is not const because it is moved into the lattice parameterization further down. The
  // reflection generator has to be created from it before that move.
  auto group = take(crystallography::space_group_by_number(221)).space_group;
  const auto generator = take(crystallography::PreparedReflectionGenerator::create(group, true, 1'000'000));
  const auto& v = instrument.values();
  // The range takes its ends from the measured times and its conversion values from the bank's own
  // instrument, so the families are selected with the calibration the refinement will use.
  const auto families =
      take(generator.generate(cell, crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]}));
  // Another count would mean a problem of another size, whose timings could not be compared with
  // earlier ones.
  if (families.size() != 330) stop(fmt::format("expected 330 LaB6 families, got {}", families.size()));
  // The id, hkl, d-spacing and intensity lists run in parallel: index i describes the same family
  // in all four. The loop therefore appends to three of them together, and the intensities are
  // sized in advance at zero.
  TofPawleyPhase phase{"lab6", {}, {}, {}, std::vector<double>(families.size(), 0.0)};
  for (const auto& family : families) {
    phase.reflection_ids.push_back(family.id);
    phase.hkl.push_back(family.hkl);
    phase.d_spacing_angstrom.push_back(family.d_spacing_angstrom);
  }
  auto parameterization = take(LatticeParameterization::create(std::move(group), cell));
  // The bounds are derived from the parameterization, so they must exist before the next statement
  // moves it into the shared phase.
  auto bounds = take(LatticeBounds::around(parameterization, 0.01, 1.0));
  auto shared = take(TofSharedLatticePhase::create(take(model::RecordId::create("lab6")), std::move(parameterization),
                                                   std::move(bounds), cell));
  std::vector<TofPawleyBank> banks = {bank_of("bank2", std::move(pattern), {std::move(phase)}, 16, instrument)};
  std::vector<TofSharedLatticePhase> cells = {std::move(shared)};
  const auto table = take(tof_pawley_parameters(banks, cells, false));
  std::vector<ParameterSpec> specs;
  // Specs are rebuilt field by field to change one thing: the refine flag is forced on for the
  // pawley_lattice module and otherwise keeps the table's choice. This is what frees the cell
  // edge.
  for (const ParameterSpec& spec : table.specs()) {
    specs.push_back(take(ParameterSpec::create(spec.key(), spec.unit(), spec.value(), spec.lower(), spec.upper(),
                                               spec.scale(), spec.refine() || spec.key().module() == "pawley_lattice")));
  }
  return TofPawleyInput{std::move(banks), std::move(cells), false, 20.0, take(ParameterSet::create(std::move(specs))), {}};
}

// Three banks, 10,000 samples and 1,000 families each at d-spacings spread
// over the bank's range, observed with Poisson-like noise.
TofPawleyInput synthetic_input() {
  const auto instrument = take(profiles::TofInstrument::from_values(
      {0.0, 5000.0, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0, 25.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  // The fixed seed gives the same noise on every run with the same standard library.
  std::mt19937_64 generator(36);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<TofPawleyBank> banks;
  for (int b = 0; b < 3; ++b) {
    std::vector<double> t(10'000);
    const double first = 4000.0 + 1000.0 * b;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = first + 2.0 * static_cast<double>(i);
    TofPawleyPhase phase{"p", {}, {}, {}, {}};
    for (int r = 0; r < 1000; ++r) {
      phase.reflection_ids.push_back(fmt::format("r{}", r));
      // Dividing by the instrument's 5000 places the peaks at even steps in time. In the first
      // bank r = 0 gives 4100 / 5000 = 0.82 and r = 999 gives 23830.25 / 5000 = 4.76605, inside
      // the bank's 4000 to 23998.
      phase.d_spacing_angstrom.push_back((first + 100.0 + 19.75 * r) / 5000.0);
      // Intensities run from 1000 to 6000 in steps of 500 and repeat after 11 families, so
      // neighbours differ: r = 0, 1, 2 give 1000, 4500, 2500.
      phase.intensities.push_back(1000.0 + 500.0 * ((r * 7) % 11));
    }
    auto truth = take(model::TofPatternRecord::create(t, std::vector<double>(t.size(), 0.0)));
    banks.push_back(bank_of(fmt::format("bank{}", b + 1), std::move(truth), {std::move(phase)}, 4, instrument));
  }
  // banks is copied, not moved, because the same initializer list reads it again, further right,
  // to build the parameter table.
  TofPawleyInput input{banks, {}, false, 20.0, take(tof_pawley_parameters(banks, {}, false)), {}};
  PawleyOptions options;
  options.solver = PawleySolverKind::MatrixFree;
  options.linear_tolerance = 1e-8;
  options.max_linear_iterations = 5000;
  options.support_fwhm = 20.0;
  options.max_elements = 2'000'000'000;
  options.rank_tolerance = 1e-10;
  options.tolerance = 1e-8;
  options.damping = 1e-3;
  options.max_active_iterations = 5000;
  // The packed starting values describe the true intensities, so this evaluation yields the
  // noise-free pattern. The result holds the banks one after another, which is why the loop below
  // advances offset by each bank's sample count.
  const auto calculated = take(evaluate_tof_pawley(input, take(take(ConstraintTransform::create(input.parameters, {})).pack()),
                                                   options)).calculated_y;
  std::size_t offset = 0;
  for (TofPawleyBank& bank : input.banks) {
    const std::size_t m = bank.pattern.sample_count();
    std::vector<double> y(m), sigma(m);
    for (std::size_t i = 0; i < m; ++i) {
      // The flat 50 keeps sigma above zero where no peak reaches: there it is sqrt(50), about
      // 7.07. It also gives the Chebyshev terms a level to find.
      const double value = calculated[offset + i] + 50.0;
      sigma[i] = std::sqrt(value);
      y[i] = value + sigma[i] * normal(generator);
    }
    bank.pattern = take(model::TofPatternRecord::create(bank.pattern.tof_us(), y, sigma));
    // Starting at 100, far from the true 1000 to 6000, leaves the refinement real work to do.
    for (double& intensity : bank.phases[0].intensities) intensity = 100.0;
    offset += m;
  }
  // The first table was made from the true intensities, so it is replaced by one that matches the
  // reset banks and the new patterns.
  input.parameters = take(tof_pawley_parameters(input.banks, {}, false));
  return input;
}

// Solver and element limit are the only settings that vary, so differences between the benchmarks
// do not come from tolerances or damping.
PawleyOptions options_for(PawleySolverKind solver, std::uint64_t max_elements) {
  return {.solver = solver, .linear_tolerance = 1e-8, .max_linear_iterations = 5000, .support_fwhm = 20.0,
          .use_uncertainty = true, .max_elements = max_elements, .rank_tolerance = 1e-10, .tolerance = 1e-8,
          .damping = 1e-3, .max_active_iterations = 5000};
}

void run(benchmark::State& state, const TofPawleyInput& input, const PawleyOptions& options) {
  for (auto _ : state) {
    // Opened before the runtime is created, so the allocations of both setup and refinement fall
    // within its life. The peak is read straight after the refinement, before the reporting below
    // allocates.
    persistence::test::AllocationCounter counter;
    TofPawleyRuntime runtime = take(TofPawleyRuntime::create(
        take(RefinementLimits::create(std::nullopt, 500, 1'000'000, 20)), std::nullopt));
    const auto result = take(refine_tof_pawley_with_runtime(input, options, std::nullopt, runtime));
    const auto peak = counter.count().peak_bytes;
    // The history also holds the starting chi-square, so nine entries mean eight iterations. It
    // must have at least one entry, as the subtraction is unsigned.
    state.counters["iterations"] = static_cast<double>(result.checkpoint.chi_square_history.size() - 1);
    state.counters["evaluations"] = static_cast<double>(result.diagnostics.evaluations);
    state.counters["krylov"] = static_cast<double>(result.diagnostics.krylov_iterations);
    state.counters["rwp"] = result.evaluation.rwp;
    state.counters["heap_peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB.
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["converged"] = result.termination_reason == TerminationReason::Converged ? 1.0 : 0.0;
    // The refined edge exists only as a free parameter, so it is unpacked through the constraints
    // to find its value. A cubic cell has one free edge; with several lattice keys the last would
    // overwrite the others.
    if (!input.shared_lattice.empty()) {
      const auto transform = take(ConstraintTransform::create(input.parameters, input.constraints));
      const auto values = take(transform.unpack(result.checkpoint.free, false));
      for (const auto& [key, value] : values) {
        if (key.module() == "pawley_lattice") state.counters["a_angstrom"] = value;
      }
    }
  }
}

const TofPawleyInput& powgen() {
  static const TofPawleyInput input = powgen_input();
  return input;
}

const TofPawleyInput& synthetic() {
  static const TofPawleyInput input = synthetic_input();
  return input;
}

void BM_PowgenMatrixFree(benchmark::State& state) {
  run(state, powgen(), options_for(PawleySolverKind::MatrixFree, 17'384'688));
}
void BM_PowgenDense(benchmark::State& state) { run(state, powgen(), options_for(PawleySolverKind::Dense, 17'384'688)); }
void BM_ThreeBanksMatrixFree(benchmark::State& state) {
  run(state, synthetic(), options_for(PawleySolverKind::MatrixFree, 2'000'000'000));
}

// Registration order is run order, and the resident-memory counter depends on it because a
// process's peak cannot fall. With one iteration the counters describe a single refinement.
BENCHMARK(BM_PowgenMatrixFree)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_PowgenDense)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ThreeBanksMatrixFree)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
