// Shared fixtures of the TOF Le Bail tests: a small synthetic bank, phases,
// options with an explicit worker count, and the POWGEN LaB6 bank read in
// place from the shared datasets.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expected_value.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "profiles/tof_accumulation.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::workflows::tof_lebail_test {

using test_support::value_of;

inline model::RecordId id(const char* text) { return value_of(model::RecordId::create(text)); }

// threads 0: as many workers as the machine offers.
inline execution::ExecutionPolicy policy(std::size_t threads) {
  return value_of(execution::ExecutionPolicy::create(threads > 0 ? std::optional(threads) : std::nullopt, 1));
}

// Damping 1, floor 1e-12, minimum calculated 1e-15, support and tail 20.
inline TofLeBailOptions options(std::uint64_t cycles, std::size_t threads = 1, bool use_uncertainty = true) {
  return value_of(TofLeBailOptions::create(cycles, use_uncertainty, policy(threads), 1.0, 1e-12, 1e-15, 20.0, 20.0));
}

// t = zero + 1000·d µs; rise 1/d per µs, decay 0.5 per µs, Gaussian σ = 2 µs.
inline profiles::TofInstrument small_instrument() {
  return value_of(
      profiles::TofInstrument::from_values({0.0, 1000.0, 0.0, 0.0, 1.0, 0.5, 0.0, 0.0, 4.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
}

// 1000 to 3000 µs in steps of 2 µs.
inline std::vector<double> small_grid() {
  std::vector<double> t;
  for (int i = 0; i <= 1000; ++i) t.push_back(1000.0 + 2.0 * i);
  return t;
}

inline TofLeBailPhase phase(const char* phase_id, std::vector<double> d, std::vector<double> intensities,
                            double scale = 1.0) {
  std::vector<std::string> ids;
  std::vector<std::array<std::int32_t, 3>> hkl;
  for (std::size_t i = 0; i < d.size(); ++i) {
    ids.push_back(fmt::format("r{}", i));
    hkl.push_back({static_cast<std::int32_t>(i + 1), 0, 0});
  }
  return value_of(TofLeBailPhase::create(id(phase_id), fmt::format("phase {}", phase_id), std::move(ids),
                                         std::move(hkl), std::move(d), std::move(intensities), scale));
}

// The pattern of `phases` on `grid` plus `background`, observed without
// noise with σ = √y.
inline model::TofPatternRecord exact_pattern(const std::vector<double>& grid, const profiles::TofInstrument& instrument,
                                             const std::vector<TofLeBailPhase>& phases,
                                             const std::vector<double>& background,
                                             std::optional<model::PatternMask> mask = std::nullopt) {
  std::vector<double> d;
  std::vector<double> amplitudes;
  for (const auto& p : phases) {
    for (std::size_t i = 0; i < p.reflection_count(); ++i) {
      d.push_back(p.d_spacing_angstrom[i]);
      amplitudes.push_back(p.integrated_intensity[i] * p.scale);
    }
  }
  const auto view = value_of(profiles::GridView::create(grid));
  const auto accumulation = value_of(profiles::accumulate_tof_batch(view, d, amplitudes, 20.0, 20.0, instrument));
  std::vector<double> y(grid.size());
  std::vector<double> sigma(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    y[i] = accumulation.values[i] + background[i];
    sigma[i] = std::sqrt(y[i]);
  }
  return value_of(model::TofPatternRecord::create(grid, y, sigma, std::move(mask), std::nullopt));
}

// Bank 2 of the POWGEN LaB6 calibration run with its instrument.
struct PowgenBank {
  model::TofPatternRecord pattern;
  profiles::TofInstrument instrument;
};

inline std::optional<PowgenBank> read_powgen_bank() {
  const std::filesystem::path dir = std::filesystem::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration";
  if (!std::filesystem::exists(dir / "PG3_17541.gsa") || !std::filesystem::exists(dir / "PGHR_60-2015A.prm")) {
    return std::nullopt;
  }
  auto data = value_of(io::read_tof_powder_file_as(dir / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                                   std::uint64_t{64} << 20, 5'000'000));
  auto instrument = value_of(io::read_gsas_tof_instrument_file(dir / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20));
  return PowgenBank{std::move(data.pattern), instrument.instrument};
}

// The Pm-3m families of LaB6 (a = 4.156826 Å) in a d-spacing window,
// optionally limited to positions on the TOF grid.
inline std::vector<crystallography::GeneratedReflection> lab6_families(const crystallography::ReflectionRange& range) {
  const auto group = value_of(crystallography::space_group_by_number(221));
  const auto generator =
      value_of(crystallography::PreparedReflectionGenerator::create(group.space_group, true, 1'000'000));
  const crystallography::UnitCell cell{4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0};
  auto generated = generator.generate(cell, range);
  if (!generated) {
    ADD_FAILURE() << generated.error().message();
    std::abort();
  }
  return *generated;
}

inline TofLeBailPhase lab6_phase(const std::vector<crystallography::GeneratedReflection>& families,
                                 std::vector<double> intensities) {
  return value_of(TofLeBailPhase::from_reflections(id("lab6"), "NIST SRM 660b LaB6 calibration material", families,
                                                   std::move(intensities), 1.0));
}

}  // namespace velkarinth::workflows::tof_lebail_test
