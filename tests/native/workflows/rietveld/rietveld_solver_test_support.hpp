// What the complete-solver tests share: silicon (Fd-3m, origin choice 1,
// a = 5.4309 Å) seen with Cu Kα1 (1.5406 Å) on 20 to 120° 2θ in steps of
// 0.02°, with a zero shift of 0.02°, a three-term Chebyshev background and
// peaks of about 10⁴ counts; its pattern written by the package itself
// (exact or with seeded Poisson noise); the refinement of scale, a, U, V, W,
// zero shift and background; the options and a runtime that records its
// events.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "rietveld_test_support.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::workflows::solver_test {

using rietveld_test::add_reflections;
using rietveld_test::failure;
using rietveld_test::grid;
using rietveld_test::id;

inline constexpr double kSiliconA = 5.4309;      // Å
inline constexpr double kCopperAlpha1 = 1.5406;  // Å
inline constexpr double kZeroShift = 0.02;       // degrees
inline constexpr double kW = 0.003;              // degrees²

// W is the one value a caller can change. The others are the same for the true pattern and for the
// start of a refinement.
inline profiles::ConstantWavelengthInstrument silicon_instrument(double w = kW) {
  return {kCopperAlpha1, 0.004, -0.002, w, 0.02, 0.0};
}

inline engine::StructuralPhaseDefinition silicon_definition(double a, double scale) {
  auto group = crystallography::space_group_by_hall_symbol("F 4d 2 3 -1d");
  EXPECT_TRUE(group);
  auto d = engine::testing::one_atom_cubic_definition(
      a, std::move(group->space_group), "Si", scale, engine::ScatteringModel::xray_non_resonant,
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_unpolarized_lp(kCopperAlpha1));
  // The reflection list is generated from the cell given by a, so a caller that wants a fixed list
  // has to pass the same a each time.
  add_reflections(d, {20.0, 120.0, kCopperAlpha1});
  return d;
}

// The phase at the true cell with a, zero shift, scale and W as given.
inline RietveldInput silicon_input(model::PatternRecord pattern, double a, double zero_shift, double scale, double w) {
  // The reflections are generated at the true cell and the cell is replaced afterwards. The start
  // of a refinement thus has the same reflection list as the true pattern, even for peaks near the
  // ends of the range that a different a would move across it.
  auto definition = silicon_definition(kSiliconA, scale);
  definition.cell = {a, a, a, 90.0, 90.0, 90.0};
  // The count has to be taken before the definition is moved into the phase below.
  const std::size_t n = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(id("Si"), "silicon", {id("Si1")}, std::move(definition),
                                                profiles::OwnedCwContributions::neutral(n));
  EXPECT_TRUE(phase) << failure(phase);
  engine::PositionCorrection correction;
  correction.zero_shift_deg = zero_shift;
  // These coefficients are fixed here, so a refinement that begins at silicon_start already has
  // the true background.
  auto background = ChebyshevBackground::create("chebyshev", {100.0, -10.0, 5.0}, {20.0, 120.0}).value();
  RietveldInput input{std::move(pattern), silicon_instrument(w), std::nullopt, correction, {std::move(*phase)},
                      BackgroundModel(std::move(background)), std::nullopt};
  EXPECT_TRUE(input.validate()) << failure(input.validate());
  return input;
}

inline RietveldCalculationOptions calculation_options(std::size_t workers = 1, bool use_uncertainty = true) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  return RietveldCalculationOptions::create(use_uncertainty, std::move(policy), 20.0).value();
}

// The scale that gives the strongest peak about 10⁴ counts.
inline double silicon_scale() {
  const auto x = grid(20.0, 120.0, 0.02);
  // The ones merely fill the observed intensities; the scale comes from the calculated profile.
  const std::size_t n = x.size();
  auto unit = silicon_input(model::PatternRecord::create(x, std::vector<double>(n, 1.0)).value(), kSiliconA,
                            kZeroShift, 1.0, kW);
  // The background is removed so that the maximum measures the peak alone. The profile grows in
  // proportion to the phase scale, so a maximum of 0.5 at scale 1 would give 1e4 / 0.5 = 20000.
  // The value is not cached: each call calculates a whole pattern.
  unit.background.reset();
  const auto profile = calculate_rietveld_pattern(unit, calculation_options()).value().profile_y;
  return 1e4 / *std::ranges::max_element(profile);
}

// The true pattern with σ = √max(y, 1) of the true counts (σ from the
// drawn counts would bias the fit low by about one count); with a seed, the
// counts drawn from Poisson distributions about it.
inline model::PatternRecord silicon_pattern(std::optional<std::uint64_t> seed = std::nullopt) {
  const auto x = grid(20.0, 120.0, 0.02);
  const std::size_t n = x.size();
  const auto truth = silicon_input(model::PatternRecord::create(x, std::vector<double>(n, 1.0)).value(), kSiliconA,
                                   kZeroShift, silicon_scale(), kW);
  auto y = calculate_rietveld_pattern(truth, calculation_options()).value().calculated_y;
  std::vector<double> sigma(n);
  // This must run before the draw below overwrites y. The floor of 1 keeps σ away from zero, which
  // would make a weight of 1/σ² infinite: 10000 counts give σ = 100, and 0.25 counts give σ = 1.
  for (std::size_t i = 0; i < n; ++i) sigma[i] = std::sqrt(std::max(y[i], 1.0));
  if (seed) {
    std::mt19937_64 random(*seed);
    // One generator serves the points in order, so a seed fixes the whole pattern. The algorithm
    // of std::poisson_distribution is left to the implementation, so another standard library may
    // draw other counts from the same seed. The mean must be positive.
    for (double& v : y) v = static_cast<double>(std::poisson_distribution<std::int64_t>(v)(random));
  }
  return model::PatternRecord::create(x, std::move(y), std::move(sigma)).value();
}

// a + 0.2 %, zero shift + 0.05°, scale × 1.3, W × 1.5.
inline RietveldInput silicon_start(model::PatternRecord pattern) {
  // In numbers, a starts at 5.4417618 Å, the zero shift at 0.07° and W at 0.0045. U, V and the
  // background start at their true values although they are refined.
  return silicon_input(std::move(pattern), kSiliconA * 1.002, kZeroShift + 0.05, silicon_scale() * 1.3, kW * 1.5);
}

inline RietveldParameterSelection silicon_selection() {
  using P = RietveldInstrumentParameter;
  return RietveldParameterSelection::create({.phase_scale = true, .lattice = true},
                                            {P::UDeg2, P::VDeg2, P::WDeg2, P::ZeroShiftDeg}, true, false)
      .value();
}

inline std::vector<std::optional<LatticeBounds>> silicon_bounds(const RietveldInput& input) {
  const auto& d = input.phases[0].definition();
  const auto parameterization = LatticeParameterization::create(d.space_group, d.cell).value();
  return {LatticeBounds::around(parameterization, 0.02, 1.0).value()};
}

// The values that tests vary. The defaults pass validation, and the tight tolerances make a run go
// on until it has really converged.
struct Settings {
  std::size_t workers = 1;
  std::uint64_t max_iterations = 100;
  std::uint64_t max_evaluations = 100'000;
  std::uint64_t max_backtracks = 4;
  double objective_tolerance = 1e-12;
  double parameter_tolerance = 1e-10;
  double initial_damping = 1e-3;
  double damping_decrease = 0.1;
  double max_step = 10.0;
  bool use_uncertainty = true;
};

inline RietveldRefinementOptions refinement_options(const Settings& s = {}) {
  auto limits = RefinementLimits::create(std::nullopt, s.max_iterations, s.max_evaluations, 20).value();
  // Filled by position. The fixed entries are a minimum of 1 iteration, a damping increase of 10,
  // and a conjugate gradient tolerance of 1e-12 with at most 500 iterations.
  RietveldRefinementOptions made{calculation_options(s.workers, s.use_uncertainty),
                                 std::move(limits),
                                 1,
                                 s.objective_tolerance,
                                 s.parameter_tolerance,
                                 s.initial_damping,
                                 10.0,
                                 s.damping_decrease,
                                 1e-12,
                                 500,
                                 s.max_step,
                                 s.max_backtracks};
  // A test with a bad setting, such as a damping_decrease of 1, is reported here and not later as
  // a puzzling solver error.
  EXPECT_EQ(failure(made.validate()), "ok");
  return made;
}

inline RietveldCovarianceOptions covariance_on(std::uint64_t max_parameters = 64) {
  return RietveldCovarianceOptions{true, max_parameters, 0.95};
}

// A runtime that keeps its events and the checkpoints handed to it.
struct RecordingRuntime {
  // The vectors are shared, and the sinks hold their own references. Recording thus keeps working
  // if the runtime is moved or outlives this object, and a copy of this object sees the same
  // events.
  std::shared_ptr<std::vector<RefinementEvent>> events = std::make_shared<std::vector<RefinementEvent>>();
  std::shared_ptr<std::vector<RietveldGeneralCheckpoint>> checkpoints =
      std::make_shared<std::vector<RietveldGeneralCheckpoint>>();
  RietveldGeneralRuntime runtime;

  explicit RecordingRuntime(const RietveldRefinementOptions& options)
      : runtime(RietveldGeneralRuntime::create(options.limits, std::nullopt).value()) {
    // The sink reports success each time, so recording does not itself end a run.
    runtime.set_event_sink(make_event_sink([events = events](const RefinementEvent& event)
                                               -> std::expected<void, std::string> {
      events->push_back(event);
      return {};
    }));
    runtime.set_checkpoint_sink(make_checkpoint_sink<RietveldGeneralCheckpoint>(
        [checkpoints = checkpoints](const RietveldGeneralCheckpoint& state) -> std::expected<void, std::string> {
          checkpoints->push_back(state);
          return {};
        }));
  }

  // The kinds come in order of arrival, so a test can compare the whole sequence.
  std::vector<RefinementEventKind> kinds() const {
    std::vector<RefinementEventKind> out;
    for (const auto& event : *events) out.push_back(event.kind());
    return out;
  }
  std::size_t count(RefinementEventKind kind) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(*events, [&](const RefinementEvent& event) { return event.kind() == kind; }));
  }
};

inline std::vector<double> values_of(const ParameterSet& parameters) {
  std::vector<double> values;
  for (const auto& spec : parameters.specs()) values.push_back(spec.value());
  return values;
}

}  // namespace velkarinth::workflows::solver_test
