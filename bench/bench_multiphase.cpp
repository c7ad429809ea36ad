// The three-phase mixture of the IUCr quantitative-analysis round robin
// (corundum, fluorite, zincite; sample 1g) under Cu Kα1/Kα2 on the measured
// grid of cpd-1g.prn (5 to 150° 2θ, 7,251 samples): the summed pattern and
// the full dense Jacobian of every phase, on one worker and on all. The
// structures are those of the CIFs beside the pattern, entered by hand;
// the profile values are those of cuka.instprm.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/bare_phase_definition.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/structural_multiphase.hpp"

namespace {

using namespace velkarinth;
using crystallography::IntegratedIntensityCorrectionModel;

// Times an engine that computes a mixture of three phases under two wavelengths. phase turns a
// cell and a short atom list into a definition with generated reflections, and Mixture builds from
// the definitions one engine and one input per phase, all in the order of round_robin_phases. The
// timed loops then call only calculate or linearize. Failures go to stop, and as the lines after
// it use the result without another test, the code relies on stop not returning.
constexpr double kKalpha1 = 1.54051;
constexpr double kKalpha2 = 1.54433;

using bench::stop;

// Keeps the first number of each pair and drops the second. Reading ends without an error at the
// end of the file or at the first text that is not a number, so a file starting with other text
// gives an empty grid.
std::vector<double> read_grid() {
  const std::string path = std::string(VELKARINTH_DATASETS_DIR) + "/iucr-qarr-1g/cpd-1g.prn";
  std::ifstream file(path);
  if (!file) stop("cannot open " + path);
  std::vector<double> grid;
  double x = 0.0;
  double y = 0.0;
  while (file >> x >> y) grid.push_back(x);
  return grid;
}

struct Site {
  const char* species;
  std::array<double, 3> xyz;
  double u_iso;
};

// The phase with every reflection up to 150° at Kα2 (the longer line).
engine::StructuralPhaseDefinition phase(const char* hall_symbol, crystallography::UnitCell cell,
                                        std::vector<Site> sites, double scale) {
  auto group = crystallography::space_group_from_hall_symbol(hall_symbol);
  if (!group) stop(std::string("no space group ") + hall_symbol);
  auto generator = crystallography::PreparedReflectionGenerator::create(*group, true, 100'000'000);
  if (!generator) stop("no reflection generator");
  // The range goes one degree past each end of the 5 to 150° grid, so that peaks centred just
  // outside can still add their tails. As sin θ grows with the wavelength, a reflection at 151°
  // for Kα2 lies near 149.9° for Kα1.
  auto reflections = generator->generate(cell, crystallography::ConstantWavelengthRange{4.0, 151.0, kKalpha2});
  if (!reflections) stop(std::string(reflections.error().message()));

  auto d = engine::testing::bare_definition(
      cell, *group, scale, engine::ScatteringModel::xray_non_resonant,
      IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kKalpha1, 0.7));
  for (const auto& r : *reflections) {
    d.hkl.push_back(r.hkl);
    d.multiplicity.push_back(r.multiplicity);
  }
  // Every site appends to all six arrays, so one index means the same atom in each. The zero
  // tensor keeps that alignment, while the mask marks the atom as not anisotropic.
  for (const auto& site : sites) {
    d.fractional_xyz.push_back(site.xyz);
    d.occupancy.push_back(1.0);
    d.u_iso_angstrom2.push_back(site.u_iso);
    d.anisotropic_mask.push_back(false);
    d.u_aniso_cif_angstrom2.push_back({0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    d.scattering_species.push_back(site.species);
  }
  return d;
}

// Only independent atoms are listed, and the space group supplies the others: the two corundum
// entries stand for 12 Al and 18 O in the hexagonal cell.
std::vector<engine::StructuralPhaseDefinition> round_robin_phases() {
  return {
      phase("-R 3 2\"c", {4.7605, 4.7605, 12.9956, 90.0, 90.0, 120.0},
            {{"Al", {0.0, 0.0, 0.35216}, 0.0019}, {"O", {0.30668, 0.0, 0.25}, 0.0025}}, 2e-4),
      phase("-F 4 2 3", {5.4625, 5.4625, 5.4625, 90.0, 90.0, 90.0},
            {{"Ca", {0.0, 0.0, 0.0}, 0.005}, {"F", {0.25, 0.25, 0.25}, 0.007}}, 3e-4),
      phase("P 6c -2c", {3.2495, 3.2495, 5.2069, 90.0, 90.0, 120.0},
            {{"Zn", {1.0 / 3.0, 2.0 / 3.0, 0.0}, 0.006}, {"O", {1.0 / 3.0, 2.0 / 3.0, 0.345}, 0.007}}, 5e-4),
  };
}

// Keeps the data behind the views and inputs alive for the whole timed loop; batches must live as
// long as the views taken from it.
struct Mixture {
  std::vector<double> grid = read_grid();
  std::vector<std::size_t> reflection_counts;
  std::vector<profiles::OwnedCwContributions> batches;  // one per phase, shared by its two lines
  std::vector<std::vector<profiles::CwContributionsView>> views;
  // Optional because the engine can be made only after the models, in the constructor body.
  std::optional<engine::PreparedStructuralMultiphase> engine;
  std::vector<engine::PreparedStructuralModelInputView> inputs;

  explicit Mixture(std::size_t threads) {
    auto policy = execution::ExecutionPolicy::create(threads, 2);
    if (!policy) stop(policy.error().message());
    std::vector<engine::PreparedStructuralModel> models;
    for (const auto& definition : round_robin_phases()) {
      reflection_counts.push_back(definition.hkl.size());
      batches.push_back(profiles::OwnedCwContributions::neutral(definition.hkl.size()));
      // Kα2 enters with half the weight of Kα1.
      auto spectrum = engine::PreparedStructuralSpectrum::create(definition, {kKalpha1, kKalpha2},
                                                                 std::vector{1.0, 0.5}, *policy);
      if (!spectrum) stop(spectrum.error().message());
      models.push_back(engine::PreparedStructuralModel::fixed_spectrum(std::move(*spectrum)));
    }
    auto multiphase = engine::PreparedStructuralMultiphase::create(std::move(models), *policy);
    if (!multiphase) stop(multiphase.error().message());
    engine.emplace(std::move(*multiphase));
    // Runs after the last push_back into batches, since a later one could move the elements
    // already viewed.
    for (const auto& batch : batches) views.push_back({batch.as_view(), batch.as_view()});
    for (const auto& pair : views) {
      engine::PreparedStructuralModelInputView input;
      input.x_deg = grid;
      // cuka.instprm: U, V, W in centidegrees squared, SH/L split evenly.
      input.conditions.instrument = {kKalpha1, 2e-4, -2e-4, 5e-4, 0.0, 0.0};
      input.conditions.axial_geometry = profiles::AxialGeometry{0.001, 0.001};
      input.conditions.support_fwhm = 12.0;
      input.contributions = pair;
      inputs.push_back(input);
    }
  }
};

std::size_t workers(const benchmark::State& state) {
  return bench::workers_of(state);
}

// A reflection is counted once per phase, although it gives a peak for each of the two lines.
void report(benchmark::State& state, const Mixture& mixture, std::size_t threads) {
  state.counters["workers"] = static_cast<double>(threads);
  state.counters["samples"] = static_cast<double>(mixture.grid.size());
  std::size_t reflections = 0;
  for (std::size_t count : mixture.reflection_counts) reflections += count;
  state.counters["reflections"] = static_cast<double>(reflections);
}

// 1 = one worker, 0 = every available processor.
void multiphase_pattern(benchmark::State& state) {
  const std::size_t threads = workers(state);
  // Built before the loop, so reading the grid, generating reflections and preparing the engine
  // are not timed.
  const Mixture mixture(threads);
  for (auto _ : state) {
    auto result = mixture.engine->calculate(mixture.inputs);
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result->total.data());
  }
  report(state, mixture, threads);
}
BENCHMARK(multiphase_pattern)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void multiphase_dense_jacobian(benchmark::State& state) {
  const std::size_t threads = workers(state);
  const Mixture mixture(threads);
  for (auto _ : state) {
    auto result = mixture.engine->linearize(mixture.inputs);
    if (!result) stop(result.error().message());
    benchmark::DoNotOptimize(result->front().jacobian.data());
  }
  report(state, mixture, threads);
}
BENCHMARK(multiphase_dense_jacobian)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
