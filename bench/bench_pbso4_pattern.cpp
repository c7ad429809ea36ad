// The lead sulfate tutorial patterns, read from their published files in
// shared/datasets/gsasii-pbso4-cw: the X-ray pattern (PBSO4.XRA on 16.0 to
// 158.4°, 5,697 points; Cu Kα1/Kα2 at ratio 0.5, polarisation 0.7, Caglioti
// and Lorentzian widths and the FCJ axial ratio of INST_XRY.PRM; 383
// reflections per line) and the neutron pattern (PBSO4.CWN on 19.0 to 153.0°,
// 2,681 points; inst_d1a.prm). Windows by 75 FWHM or by a tail-area tolerance
// of 1e-3, the 4-node FCJ rule off and on, values (`calculate`) and values
// with the dense structural Jacobian (`linearize`), on one worker and on every
// processor; the CPU time is the whole process's, every worker's included, so
// that it can be read beside the wall time. Counters: the profile points
// evaluated per pattern (window samples over all reflections and lines) and
// nanoseconds per profile point.
// BM_Pbso4Scaling times the X-ray `linearize` on one worker and on every
// processor in alternate blocks of one run, for their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "crystallography/reflection_generation.hpp"
#include "engine/structural_spectrum.hpp"
#include "execution/execution_policy.hpp"
#include "pbso4_rietveld.hpp"

namespace {

using namespace velkarinth;
using crystallography::IntegratedIntensityCorrectionModel;
namespace pbso4 = workflows::pbso4;
using pbso4::kCenti;  // GSAS widths and zero shifts are in centidegrees

using bench::stop;

// The numbers after the key of the first "INS" line that holds it, e.g.
// "1 ICONS" or "1PRCF11".
std::vector<double> instrument_values(const char* file, const std::string& key) {
  std::ifstream in(pbso4::dataset(file));
  if (!in) stop(std::string("cannot open ") + file);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(key);
    if (line.rfind("INS", 0) != 0 || at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + key.size()));
    std::vector<double> values;
    for (double v = 0.0; rest >> v;) values.push_back(v);
    return values;
  }
  stop("no " + key + " in " + file);
}

std::vector<double> grid(const char* file, double first_deg, double last_deg) {
  const auto pattern = pbso4::pattern(file, first_deg, last_deg);
  if (!pattern) stop(pattern.error());
  return {pattern->x_deg().begin(), pattern->x_deg().end()};
}

// PbSO4-Wyckoff.cif with every reflection of the first line inside the grid.
engine::StructuralPhaseDefinition phase(engine::ScatteringModel scattering,
                                        IntegratedIntensityCorrectionModel correction, double wavelength,
                                        const std::vector<double>& x) {
  auto structure = pbso4::definition(scattering, std::move(correction));
  if (!structure) stop(structure.error());
  engine::StructuralPhaseDefinition d = std::move(structure->first);
  const auto generator = crystallography::PreparedReflectionGenerator::create(d.space_group, true, 10'000'000);
  if (!generator) stop("no reflection generator");
  const auto reflections =
      generator->generate(d.cell, crystallography::ConstantWavelengthRange{x.front(), x.back(), wavelength});
  if (!reflections) stop(std::string(reflections.error().message()));
  for (const auto& r : *reflections) {
    d.hkl.push_back(r.hkl);
    d.multiplicity.push_back(r.multiplicity);
  }
  return d;
}

struct Pattern {
  std::vector<double> x;
  engine::StructuralPhaseDefinition definition;
  std::vector<double> wavelengths;
  std::vector<double> relative_intensities;
  profiles::ConstantWavelengthInstrument instrument;
  engine::PositionCorrection correction;
  std::optional<profiles::AxialGeometry> axial;
};

// ICONS: λ1, λ2, zero, (unused), polarisation, (unused), Kα2/Kα1 ratio.
// PRCF11 and PRCF12 of profile type 3: U, V, W, X, then Y, (unused) and the
// axial ratio SH/L, split evenly between sample and detector.
Pattern xray() {
  const auto icons = instrument_values("INST_XRY.PRM", "1 ICONS");
  const auto widths = instrument_values("INST_XRY.PRM", "1PRCF11");
  const auto more = instrument_values("INST_XRY.PRM", "1PRCF12");
  auto x = grid("PBSO4.XRA", 16.0, 158.4);
  auto definition = phase(engine::ScatteringModel::xray_non_resonant,
                          IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(icons[0], icons[4]),
                          icons[0], x);
  return Pattern{
      .x = std::move(x),
      .definition = std::move(definition),
      .wavelengths = {icons[0], icons[1]},
      .relative_intensities = {1.0, icons[6]},
      .instrument = {icons[0], widths[0] * kCenti * kCenti, widths[1] * kCenti * kCenti,
                     widths[2] * kCenti * kCenti, widths[3] * kCenti, more[0] * kCenti},
      .correction = {.zero_shift_deg = icons[2] * kCenti,
                     .bragg_brentano = std::nullopt,
                     .debye_scherrer = std::nullopt},
      .axial = profiles::AxialGeometry{more[2] / 2.0, more[2] / 2.0},
  };
}

// ICONS: λ, (unused), zero; PRCF11 of profile type 1: U, V, W (Gaussian
// only, no asymmetry).
Pattern neutron() {
  const auto icons = instrument_values("inst_d1a.prm", "1 ICONS");
  const auto widths = instrument_values("inst_d1a.prm", "1PRCF11");
  auto x = grid("PBSO4.CWN", 19.0, 153.0);
  auto definition = phase(engine::ScatteringModel::neutron_nuclear,
                          IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(icons[0]), icons[0],
                          x);
  return Pattern{
      .x = std::move(x),
      .definition = std::move(definition),
      .wavelengths = {icons[0]},
      .relative_intensities = {1.0},
      .instrument = {icons[0], widths[0] * kCenti * kCenti, widths[1] * kCenti * kCenti,
                     widths[2] * kCenti * kCenti, 0.0, 0.0},
      .correction = {.zero_shift_deg = icons[2] * kCenti,
                     .bragg_brentano = std::nullopt,
                     .debye_scherrer = std::nullopt},
      .axial = std::nullopt,
  };
}

const Pattern& pattern(bool is_xray) {
  static const Pattern x = xray();
  static const Pattern n = neutron();
  return is_xray ? x : n;
}

enum Argument { kRadiation, kWindows, kFastFcj, kOperation, kWorkers };

engine::PreparedStructuralSpectrum spectrum_of(const Pattern& p, std::size_t workers) {
  auto policy = execution::ExecutionPolicy::create(workers, 1);
  if (!policy) stop(policy.error().message());
  auto spectrum =
      engine::PreparedStructuralSpectrum::create(p.definition, p.wavelengths, p.relative_intensities, *policy);
  if (!spectrum) stop(spectrum.error().message());
  return std::move(*spectrum);
}

// The input of a pattern with neutral sample physics, which `views` (kept by
// the caller with `owned`) borrow.
engine::StructuralSpectrumInput input_of(const Pattern& p, std::vector<profiles::OwnedCwContributions>& owned,
                                         std::vector<profiles::CwContributionsView>& views) {
  for (std::size_t k = 0; k < p.wavelengths.size(); ++k) {
    owned.push_back(profiles::OwnedCwContributions::neutral(p.definition.hkl.size()));
  }
  for (const auto& batch : owned) views.push_back(batch.as_view());
  engine::StructuralSpectrumInput input;
  input.x_deg = p.x;
  input.conditions.instrument = p.instrument;
  input.conditions.position_correction = p.correction;
  input.conditions.axial_geometry = p.axial;
  input.conditions.support_fwhm = 75.0;
  input.conditions.axial_derivatives = true;
  input.contributions = views;
  return input;
}

// Arguments: X-ray (1) or neutron (0); windows by 75 FWHM (0) or by the
// tail-area tolerance 1e-3 (1); fast FCJ off (0) or on (1); calculate (0) or
// linearize (1); one worker (1) or every processor (0).
void BM_Pbso4(benchmark::State& state) {
  const Pattern& p = pattern(state.range(kRadiation) == 1);
  const std::size_t workers = bench::workers_of(state, kWorkers);
  const auto spectrum = spectrum_of(p, workers);
  std::vector<profiles::OwnedCwContributions> owned;
  std::vector<profiles::CwContributionsView> views;
  engine::StructuralSpectrumInput input = input_of(p, owned, views);
  if (state.range(kWindows) == 1) input.conditions.accuracy.tail_area_tolerance = 1e-3;
  input.conditions.accuracy.fast_fcj = state.range(kFastFcj) == 1;

  const bool linearize = state.range(kOperation) == 1;
  std::size_t points = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (linearize) {
      auto result = spectrum.linearize(input);
      if (!result) stop(result.error().message());
      points = result->pattern.accumulation.support_offsets.back();
      benchmark::DoNotOptimize(result);
    } else {
      auto result = spectrum.calculate(input);
      if (!result) stop(result.error().message());
      points = result->accumulation.support_offsets.back();
      benchmark::DoNotOptimize(result);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["points"] = static_cast<double>(points);
  state.counters["ns_per_point"] =
      1e9 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(points));
  state.SetLabel(std::string(state.range(kRadiation) == 1 ? "X-ray" : "neutron") +
                 (state.range(kWindows) == 1 ? ", tail 1e-3" : ", 75 FWHM") +
                 (state.range(kFastFcj) == 1 ? ", fast FCJ" : "") + (linearize ? ", linearize" : ", calculate") +
                 (state.range(kWorkers) == 1 ? ", 1 worker" : ", all workers"));
}

void arguments(benchmark::internal::Benchmark* b) {
  for (const int radiation : {1, 0}) {
    for (const int windows : {0, 1}) {
      for (const int fast : {0, 1}) {
        if (radiation == 0 && fast == 1) continue;  // no axial asymmetry in the neutron pattern
        for (const int operation : {0, 1}) {
          for (const int workers : {1, 0}) b->Args({radiation, windows, fast, operation, workers});
        }
      }
    }
  }
}

BENCHMARK(BM_Pbso4)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The X-ray `linearize` (75 FWHM) on one worker against every processor, in
// one process: each iteration runs a block of calls on one worker, then a
// block on all, each block after five calls that are not timed (the pool's
// workers, idle during the one-worker block, wake and the caches fill). Counters: the median call of each side and
// their ratio. Blocks taken in turn share whatever the host does meanwhile,
// which separate runs of BM_Pbso4 do not: on a shared host, the speed of one
// processor can change by a third from one minute to the next.
void BM_Pbso4Scaling(benchmark::State& state) {
  constexpr int kBlock = 20;
  constexpr int kWarm = 5;
  const Pattern& p = pattern(true);
  const auto one = spectrum_of(p, 1);
  const auto all = spectrum_of(p, execution::available_processors());
  std::vector<profiles::OwnedCwContributions> owned;
  std::vector<profiles::CwContributionsView> views;
  const engine::StructuralSpectrumInput input = input_of(p, owned, views);
  std::vector<double> one_ms;
  std::vector<double> all_ms;
  const auto block = [&](const engine::PreparedStructuralSpectrum& spectrum, std::vector<double>& times) {
    for (int call = 0; call < kWarm + kBlock; ++call) {
      const auto started = std::chrono::steady_clock::now();
      auto result = spectrum.linearize(input);
      const auto ended = std::chrono::steady_clock::now();
      if (!result) stop(result.error().message());
      benchmark::DoNotOptimize(result);
      if (call >= kWarm) times.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
    }
  };
  for (auto _ : state) {
    block(one, one_ms);
    block(all, all_ms);
  }
  const auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["one_worker_ms"] = median(one_ms);
  state.counters["all_workers_ms"] = median(all_ms);
  state.counters["ratio"] = median(all_ms) > 0.0 ? median(one_ms) / median(all_ms) : 0.0;
  state.SetLabel("X-ray, 75 FWHM, linearize, 1 worker against " +
                 std::to_string(execution::available_processors()) + " in alternate blocks");
}

BENCHMARK(BM_Pbso4Scaling)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
