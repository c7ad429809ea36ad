// Shared pieces of the CW Le Bail tests: unwrapping, options, a small fixed
// phase, a cubic dynamic phase over a lattice reflection domain, and noise-free
// patterns written by the model itself.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "expected_value.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/lebail/lebail_refinement.hpp"

namespace velkarinth::workflows::lebail_test {

using test_support::value_of;

template <typename E>
void succeeds(const std::expected<void, E>& result) {
  if (!result) ADD_FAILURE() << result.error().message();
}

template <typename T>
std::string message_of(const std::expected<T, LeBailError>& result) {
  return result ? std::string("<success>") : result.error().message();
}

inline execution::ExecutionPolicy policy(std::size_t threads = 1) {
  return value_of(execution::ExecutionPolicy::create(threads, 1));
}

// Damping 1, minimum calculated 1e-15, floor 1e-12, correlation 0.99,
// support 20 FWHM.
inline LeBailOptions options(std::uint64_t max_iterations, std::uint64_t min_iterations = 1,
                             double intensity_tolerance = 1e-9, double rwp_tolerance = 1e-12,
                             bool use_uncertainty = true, std::size_t threads = 1) {
  return value_of(LeBailOptions::create(max_iterations, min_iterations, intensity_tolerance, rwp_tolerance, 1.0,
                                        1e-15, 1e-12, use_uncertainty, 0.99, false, 20.0, policy(threads)));
}

inline profiles::ConstantWavelengthInstrument instrument(double w = 0.003) {
  return {1.54, 0.006, -0.004, w, 0.02, 0.01};
}

// 2θ from `first` to `last` in `step` degrees.
inline std::vector<double> grid(double first, double last, double step) {
  std::vector<double> x;
  const auto count = static_cast<std::size_t>(std::llround((last - first) / step));
  for (std::size_t i = 0; i <= count; ++i) x.push_back(first + step * static_cast<double>(i));
  return x;
}

// A fixed phase of reflections at the given positions (d from Bragg's law
// at 1.54 Å) named "r0", "r1", …
inline LeBailPhase fixed_phase(const std::string& id, const std::vector<double>& positions,
                               const std::vector<double>& intensities) {
  std::vector<std::string> ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    ids.push_back(fmt::format("r{}", k));
    hkl.push_back({static_cast<std::int32_t>(k + 1), 0, 0});
    d.push_back(1.54 / (2.0 * std::sin(positions[k] * M_PI / 360.0)));
  }
  return value_of(LeBailPhase::create(id, fmt::format("{} phase", id), ids, hkl, d, positions, intensities, {}));
}

// The reflections at 1.54 Å in `window` (2θ degrees) of the space group
// numbered `group` with cells within `fraction` of `cell`.
inline LatticeReflectionDomain domain_around(std::int32_t group, const crystallography::UnitCell& cell,
                                             double fraction, std::array<double, 2> window) {
  const auto space_group = value_of(crystallography::space_group_by_number(group)).space_group;
  auto parameterization = value_of(LatticeParameterization::create(space_group, cell));
  auto bounds = value_of(LatticeBounds::around(parameterization, fraction, 1.0));
  return value_of(
      LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), 1.54, window, 0.0, true, 1'000'000, 1.0));
}

// The Im-3m domain around a: a ± 0.2 %, visible over the given window at
// 1.54 Å. The domain lists every reflection with λ < 2d; body centring
// leaves none whose d comes near λ/2 for a near 4 Å (333 and 511 of the
// primitive cell would sit at 2θ ≈ 180°, where the Caglioti widths reach
// across the whole pattern).
inline LatticeReflectionDomain cubic_domain(double a, std::array<double, 2> window) {
  return domain_around(229, {a, a, a, 90.0, 90.0, 90.0}, 0.002, window);
}

// The dynamic cubic phase at a over `domain`, intensities by reflection
// identifier (0 for those not given).
inline LeBailPhase cubic_phase(const LatticeReflectionDomain& domain, double a,
                               const std::map<std::string, double>& intensities = {}) {
  const crystallography::UnitCell cell{a, a, a, 90.0, 90.0, 90.0};
  ReflectionIntensities earlier(intensities.begin(), intensities.end());
  auto generated = value_of(domain.generate(cell, intensities.empty() ? nullptr : &earlier));
  LeBailPhase seed = fixed_phase("cubic", {30.0}, {0.0});
  seed.domain = domain;
  return value_of(seed.replace_generated_domain(cell, std::move(generated)));
}

// observed = the model's calculated pattern; σ = √max(observed, 1).
inline model::PatternRecord exact_pattern(const std::vector<double>& x,
                                          const profiles::ConstantWavelengthInstrument& instrument,
                                          const std::vector<LeBailPhase>& phases, const BackgroundModel* background,
                                          std::vector<double> fixed_background = {}) {
  if (fixed_background.empty()) fixed_background.assign(x.size(), 0.0);
  const auto bare = value_of(model::PatternRecord::create(x, std::vector<double>(x.size(), 0.0), std::nullopt,
                                                          std::nullopt, fixed_background));
  const auto calculation = value_of(
      calculate_lebail_pattern_with_background(bare, instrument, phases, background, 20.0, options(1)));
  std::vector<double> sigma;
  for (double y : calculation.calculated_y) sigma.push_back(std::sqrt(std::max(y, 1.0)));
  return value_of(model::PatternRecord::create(x, calculation.calculated_y, sigma, std::nullopt, fixed_background));
}

}  // namespace velkarinth::workflows::lebail_test
