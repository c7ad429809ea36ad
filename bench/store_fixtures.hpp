// What the store benchmarks save and load: an empty project record, a TOF
// Le Bail phase of 100 families, a TOF instrument, n observations of full
// precision on an even grid, σ = √y, the options and residuals of stored
// TOF Le Bail histories; and the timed load of a project's files.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/store/project_parts.hpp"
#include "profiles/tof_instrument.hpp"
#include "project_fixtures.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"

namespace velkarinth::bench {

// Revision 1 of project `id`, with no histograms, phases or metadata yet.
inline model::ProjectRecord empty_project(std::string_view id, std::string name) {
  return project_fixtures::empty_project(checked(model::RecordId::create(std::string(id))), std::move(name));
}

// TOF Le Bail phase "p" of 100 families h00 (h = 1 to 100): d from 1.1 Å
// in steps of 0.018 Å, intensities from 10 in steps of 1.
inline workflows::TofLeBailPhase hundred_families() {
  std::vector<std::string> ids;
  std::vector<std::array<std::int32_t, 3>> hkl;
  std::vector<double> d, intensities;
  for (int r = 0; r < 100; ++r) {
    ids.push_back(fmt::format("r{}", r));
    hkl.push_back({r + 1, 0, 0});
    d.push_back(1.1 + 0.018 * r);
    intensities.push_back(10.0 + r);
  }
  return checked(workflows::TofLeBailPhase::create(checked(model::RecordId::create("p")), "phase", std::move(ids),
                                                   std::move(hkl), std::move(d), std::move(intensities), 1.0));
}

// t = 1000·d µs; rise 1/d per µs, decay 0.5 per µs, Gaussian σ = 2 µs.
inline profiles::TofInstrument store_instrument() {
  return checked(profiles::TofInstrument::from_values(
      {0.0, 1000.0, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
}

// n points from `first` in steps of span / n: y = 100 + 37 sin(0.001 i) + 1/3,
// σ = √y.
struct Observations {
  std::vector<double> x, y, sigma;
};

inline Observations observations(std::size_t n, double first, double span) {
  Observations o{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  const double step = span / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    o.x[i] = first + step * static_cast<double>(i);
    o.y[i] = 100.0 + 37.0 * std::sin(0.001 * static_cast<double>(i)) + 1.0 / 3.0;
    o.sigma[i] = std::sqrt(o.y[i]);
  }
  return o;
}

// 5 plus a ramp of 1e-3 per point that restarts every 1,000 points.
inline std::vector<double> sawtooth_background(std::size_t n) {
  std::vector<double> background(n);
  for (std::size_t i = 0; i < n; ++i) background[i] = 5.0 + 1e-3 * static_cast<double>(i % 1000);
  return background;
}

// The TOF Le Bail options of the stored analyses: `cycles` cycles on one
// worker, damping 1, floor 1e-12, minimum calculated 1e-15, support and tail
// 20.
inline workflows::TofLeBailOptions store_lebail_options(std::uint64_t cycles) {
  return checked(workflows::TofLeBailOptions::create(cycles, true, checked(execution::ExecutionPolicy::create(1, 1)),
                                                     1.0, 1e-12, 1e-15, 20.0, 20.0));
}

// The residuals of history entry `k` over n points: sin(0.01 (i + k)) / 3,
// weighted a seventh of that, every point included; Rp = Rwp = 0.1, χ² = 2,
// reduced χ² = 1.
template <class Residuals>
void fill_history_residuals(Residuals& entry, std::size_t n, std::size_t k) {
  entry.included.assign(n, 1);
  entry.residual.resize(n);
  entry.weighted_residual.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    entry.residual[i] = std::sin(0.01 * static_cast<double>(i + k)) / 3.0;
    entry.weighted_residual[i] = entry.residual[i] / 7.0;
  }
  entry.rp = entry.rwp = 0.1;
  entry.chi_square = 2.0;
  entry.reduced_chi_square = 1.0;
}

// Times loading a project from its files: the parts read under `limits`,
// then `decode(parts, contexts)`, which rebuilds the analyses (and ends the
// program if one is lost).
template <class Decode>
void time_loading(benchmark::State& state, const persistence::ProjectFiles& files,
                  const persistence::ProjectReadLimits& limits, Decode decode) {
  for (auto _ : state) {
    persistence::ProjectParts parts = checked(persistence::decode_project_files(files.manifest, files.archive, limits));
    persistence::LoadExecutionContexts contexts;
    decode(parts, contexts);
  }
}

}  // namespace velkarinth::bench
