// Builders shared by the CW Pawley tests: grids and patterns, phases at fixed
// positions and phases that follow a cubic (Im-3m) or tetragonal (P4/mmm)
// lattice, inputs with their canonical parameter table, parameter tables with
// other values or refine flags, and synthetic observations with Poisson-like
// σ from a seeded generator.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/pawley/cw_pawley.hpp"
#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::workflows::pawley_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// The builders below take this as the default wavelength, so a test that names none runs at Kα1
// alone.
inline constexpr double kCuKa1 = 1.5405929;  // Å
inline constexpr double kCuKa2 = 1.5444274;  // Å

// The message of a result's error, or "ok".
template <class Result>
std::string failure(const Result& result) {
  if (result) return "ok";
  // Copies the message into an owning string, so the text stays valid after a temporary result is
  // gone.
  return std::string(result.error().message());
}

// Takes the result by value so that its content can be moved out, which also serves types that
// can't be copied. The streamed message is evaluated only when the expectation fails, so error()
// isn't called on a result that holds a value.
template <class Result>
auto value_of(Result result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

// Each point is computed from its index instead of by repeated addition, so rounding errors don't
// build up along the grid. The 1e-9 margin keeps an end point that rounding puts just above last:
// grid(10, 11, 0.5) gives 10, 10.5 and 11. The step must be positive for the loop to end, and a
// first value above last gives an empty grid.
inline std::vector<double> grid(double first, double last, double step) {
  std::vector<double> x;
  for (std::size_t i = 0;; ++i) {
    const double value = first + static_cast<double>(i) * step;
    if (value > last + 1e-9) break;
    x.push_back(value);
  }
  return x;
}

inline model::PatternRecord pattern_of(std::vector<double> x, std::optional<std::vector<double>> observed,
                                       std::optional<std::vector<double>> sigma = std::nullopt,
                                       std::optional<model::PatternMask> mask = std::nullopt,
                                       std::optional<std::vector<double>> background = std::nullopt) {
  return value_of(model::PatternRecord::create(std::move(x), std::move(observed), std::move(sigma), std::move(mask),
                                               std::move(background)));
}

// U, V, W in degrees², X, Y in degrees.
inline profiles::ConstantWavelengthInstrument instrument_of(double u, double v, double w, double x, double y,
                                                            double wavelength = kCuKa1) {
  // The wavelength is the last argument so that it can have a default, but the instrument is
  // initialised with it first. All six are doubles, so the compiler can't catch a wrong order.
  return {wavelength, u, v, w, x, y};
}

// Reflections "r0", "r1", … at fixed positions.
inline PawleyPhase fixed_phase(std::string id, std::vector<double> two_theta, std::vector<double> intensities) {
  PawleyPhase phase{std::move(id), {}, std::move(two_theta), std::move(intensities), {}, std::nullopt};
  // The ids are made from the positions stored in the phase, because the argument itself has
  // already been moved from. An empty position list gives a phase without ids, and the number of
  // intensities isn't compared with the number of positions here.
  for (std::size_t r = 0; r < phase.two_theta_deg.size(); ++r) {
    std::string reflection = std::to_string(r);
    reflection.insert(reflection.begin(), 'r');
    phase.reflection_ids.push_back(std::move(reflection));
  }
  return phase;
}

inline crystallography::SpaceGroup group_of(const char* symbol) {
  return value_of(crystallography::space_group_by_symbol(symbol)).space_group;
}

// A domain over the window with ±1 % edges and ±1° angles around `cell`.
inline LatticeReflectionDomain domain_of(const char* symbol, const crystallography::UnitCell& cell,
                                         std::array<double, 2> window, double wavelength = kCuKa1,
                                         double initial_intensity = 100.0) {
  auto parameterization = value_of(LatticeParameterization::create(group_of(symbol), cell));
  // The bounds read the parameterization, so they must be built before it is moved into the
  // domain. With 0.01, an edge of 4 Å may run from 3.96 to 4.04 Å.
  auto bounds = value_of(LatticeBounds::around(parameterization, 0.01, 1.0));
  return value_of(LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), wavelength, window,
                                                  initial_intensity, true, 10'000'000, 1.0));
}

inline PawleyInput input_of(model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
                            std::vector<PawleyPhase> phases, std::optional<BackgroundModel> background = std::nullopt,
                            bool signed_intensities = false,
                            std::optional<model::FixedWavelengthSpectrum> spectrum = std::nullopt,
                            std::optional<profiles::AxialGeometry> axial = std::nullopt) {
  // The table is derived from the phases and the background, so it has to be built before both are
  // moved into the input.
  auto parameters = value_of(pawley_parameters(phases, instrument, background, signed_intensities));
  return PawleyInput{std::move(pattern),       instrument,         axial,
                     std::move(spectrum),      std::move(phases),  std::move(background),
                     signed_intensities,       std::move(parameters), {}};
}

// The set with each refine flag decided from the key and its current flag.
inline ParameterSet with_refined(const ParameterSet& set,
                                 const std::function<bool(const ParameterKey&, bool)>& refine) {
  std::vector<ParameterSpec> specs;
  for (const ParameterSpec& spec : set.specs()) {
    // Copies everything but the refine flag, in the order of the original set. The callback gets
    // the current flag so that it can change one key and return the flag unchanged for the rest.
    specs.push_back(value_of(ParameterSpec::create(spec.key(), spec.unit(), spec.value(), spec.lower(), spec.upper(),
                                                   spec.scale(), refine(spec.key(), spec.refine()))));
  }
  return value_of(ParameterSet::create(std::move(specs)));
}

inline ParameterKey key_of(const char* kind, const std::string& owner, const std::string& name) {
  return value_of(pawley_key(kind, owner, name));
}

// The set with the listed values (by key) replaced.
inline ParameterSet with_values(const ParameterSet& set, const ParameterValues& values) {
  return value_of(set.replace_values(values));
}

// Observations around `calculated`: σ = √max(y, 1), y + σ·N(0, 1) from a
// generator seeded with `seed`.
inline std::pair<std::vector<double>, std::vector<double>> noisy(const std::vector<double>& calculated,
                                                                 std::uint64_t seed) {
  // The standard fixes the numbers of this engine but not the algorithm of normal_distribution, so
  // exact noise values can differ between standard libraries.
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> observed, sigma;
  for (const double y : calculated) {
    // The floor of 1 keeps σ away from zero where the pattern is empty: y = 100 gives σ = 10,
    // while y = 0 and y = 0.25 both give σ = 1.
    const double s = std::sqrt(std::max(y, 1.0));
    sigma.push_back(s);
    observed.push_back(y + s * normal(generator));
  }
  // Observed values come first and σ second; both are vectors of doubles, so a swap would still
  // compile.
  return {observed, sigma};
}

// The controls of most tests.
inline PawleyOptions options_of(PawleySolverKind solver, bool use_uncertainty = true) {
  // Options not assigned below keep their defaults, so a changed default also reaches the tests
  // that use these controls.
  PawleyOptions options;
  options.solver = solver;
  options.linear_tolerance = 1e-10;
  options.max_linear_iterations = 2000;
  options.support_fwhm = 12.0;
  options.use_uncertainty = use_uncertainty;
  options.max_elements = 100'000'000;
  options.rank_tolerance = 1e-10;
  options.tolerance = 1e-9;
  options.damping = 1e-3;
  options.max_active_iterations = 500;
  return options;
}

inline CwPawleyRuntime runtime_of(std::uint64_t max_iterations = 200, std::uint64_t max_evaluations = 100'000,
                                  std::uint64_t max_rejections = 20) {
  return value_of(CwPawleyRuntime::create(
      value_of(RefinementLimits::create(std::nullopt, max_iterations, max_evaluations, max_rejections)),
      std::nullopt));
}

inline std::vector<double> packed(const PawleyInput& input) {
  // The transform comes from the input's own parameters and constraints, so the packed vector has
  // the order and length that fit this input.
  auto transform = value_of(ConstraintTransform::create(input.parameters, input.constraints));
  return value_of(transform.pack());
}

}  // namespace velkarinth::workflows::pawley_test
