// Short CW and TOF Pawley runs with each allocation failing in turn: one
// cubic phase on a linear background (CW) and one cubic cell seen by two
// banks (TOF), on the dense and the matrix-free step models.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_sweep.hpp"
#include "tof_pawley_test_support.hpp"
#include "workflows/background/polynomial_background.hpp"

namespace velkarinth::workflows {
namespace {

using namespace pawley_test;

// W (Im-3m) at a = 3.1650 Å observed over 30-80° with Poisson-like noise;
// the refinement starts at the domain's cell, refining it, U, W and the
// intensities.
PawleyInput cw_input() {
  const std::vector<double> x = grid(30.0, 80.0, 0.02);
  auto cubic = value_of(PawleyPhase::from_domain(
      "W", domain_of("I m -3 m", {3.1635, 3.1635, 3.1635, 90, 90, 90}, {30.0, 80.0}, kCuKa1, 1000.0)));
  const auto background = BackgroundModel(value_of(PolynomialBackground::create("bg", {25.0, 0.0})));
  // The zeros only give the pattern its grid: an input is needed before the true curve can be
  // calculated, and the noisy curve replaces them at the end.
  PawleyInput input = input_of(pattern_of(x, std::vector<double>(x.size(), 0.0)),
                               instrument_of(0.005, -0.002, 0.0025, 0.02, 0.004), {cubic}, background);
  // The callback gets each key with its present flag and returns the new one. The whole lattice is
  // refined, the profile only in u_deg2 and w_deg2, and other modules keep their flags.
  input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
    if (key.module() == "pawley_lattice") return true;
    if (key.module() == "pawley_profile") return key.name() == "u_deg2" || key.name() == "w_deg2";
    return refine;
  });
  // Parameters not listed here keep their starting values. The cell moves from 3.1635 to 3.1650
  // and coefficient_0 from 25 to 30, so the refinement has something to find.
  ParameterValues truth = {{key_of("lattice", "W", "a_angstrom"), 3.1650},
                           {key_of("profile", "instrument", "w_deg2"), 0.003},
                           {key_of("background", "bg", "coefficient_0"), 30.0}};
  for (std::size_t r = 0; r < cubic.reflection_count(); ++r) {
    // Since 7 and 9 share no factor, nine successive reflections get nine different intensities
    // between 400 and 3200, in uneven order: 400, 2850, 2150, 1450, 750, ...
    truth[key_of("intensity", "W", cubic.reflection_ids[r])] = 400.0 + 350.0 * static_cast<double>((r * 7) % 9);
  }
  // The true values go into a copy, so that input keeps the starting ones.
  PawleyInput truth_input = input;
  truth_input.parameters = with_values(input.parameters, truth);
  const auto calculated =
      value_of(evaluate_pawley_with_storage(truth_input, packed(truth_input), false, 100'000'000, 12.0, false));
  auto [observed, sigma] = noisy(calculated.calculated_y, 20240611);
  // Only the pattern changes here; the parameters stay at the start.
  input.pattern = pattern_of(x, observed, sigma);
  return input;
}

// Pawley's allocation error and those of the modules whose errors the
// evaluations pass on.
allocation_sweep::Expected cw_expected() {
  // The sweep matches a message as a whole string, so a reworded error in one of these modules
  // must be changed here too.
  return {{"Pawley allocation failed", "lattice computation ran out of memory", "requested Jacobian is too large",
           "background matrix size overflow"}};
}

allocation_sweep::Expected tof_expected() {
  // The TOF list extends the CW one, so a message added there is accepted here as well.
  allocation_sweep::Expected expected = cw_expected();
  expected.allocation_errors.insert(
      {"TOF allocation size overflow", "shared TOF lattice allocation overflow", "TOF Le Bail allocation overflow"});
  return expected;
}

// Serves both the CW and the TOF result, which share the members read here.
template <class Result>
allocation_sweep::Outcome outcome_of(const Result& result) {
  // The error has to be handled first, as a failed result holds no evaluation to read.
  if (!result) return allocation_sweep::failure_of(result.error());
  // Curve, free parameters and chi-square are joined in a fixed order, because the sweep compares
  // the bits position by position.
  std::vector<double> fingerprint = result->evaluation.calculated_y;
  fingerprint.insert(fingerprint.end(), result->checkpoint.free.begin(), result->checkpoint.free.end());
  fingerprint.push_back(result->evaluation.chi_square);
  return {"", std::move(fingerprint)};
}

TEST(RefinementAllocationFailure, CwPawley) {
  const PawleyInput input = cw_input();
  for (const PawleySolverKind solver : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    const PawleyOptions options = options_of(solver);
    const auto run = [&] {
      // Each run gets a new runtime, so nothing a failed run leaves in it reaches the next. It is
      // made outside the Armed scope, and its own allocations are not failed.
      CwPawleyRuntime runtime = runtime_of(8);
      return outcome_of(
          allocation_sweep::armed_call([&] { return refine_pawley_with_runtime(input, options, std::nullopt, runtime); }));
    };
    const auto swept = allocation_sweep::sweep(
        solver == PawleySolverKind::Dense ? "CW Pawley, dense" : "CW Pawley, matrix-free", run, cw_expected(), 47);
    // With a stride of 47, 41 points need at least 1 + 40 × 47 = 1881 allocations.
    EXPECT_GT(swept.points, 40);
  }
}

// One cubic cell (a = 4.003 Å in truth, 4.0 at the start) seen by two banks;
// intensities, the background of b1 and the edge refined.
TofPawleyInput tof_input() {
  using namespace tof_pawley_test;
  const std::vector<double> first = tof_grid(1000.0, 550, 4.0);
  const std::vector<double> second = tof_grid(1150.0, 500, 5.0);
  // The intensity vectors passed to build follow this order, one value for each of the five
  // reflections.
  const std::vector<crystallography::Hkl> hkl = {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 2, 0}, {3, 1, 0}};
  // The truth and the start come from the same builder, so they differ only in the arguments
  // given.
  const auto build = [&](double a, std::vector<double> i1, std::vector<double> i2, std::vector<double> background,
                         model::TofPatternRecord p1, model::TofPatternRecord p2) {
    // Both banks hold a phase "c" for the one cell "c"; b2 has no background and an instrument of
    // its own.
    TofPawleyInput input = input_of({bank_of("b1", std::move(p1), {cubic_phase("c", 4.0, hkl, std::move(i1))},
                                             chebyshev(std::move(background), first)),
                                     bank_of("b2", std::move(p2), {cubic_phase("c", 4.0, hkl, std::move(i2))},
                                             std::nullopt, instrument_of(1200.0, 1.0))},
                                    {cubic_cell("c", 4.0)});
    input.parameters = with_refined(input.parameters, [](const ParameterKey& key, bool refine) {
      return refine || key.module() == "pawley_lattice";
    });
    // Phases and cell are always built at 4.0, so another a is set through the lattice parameter,
    // and 4.0 itself needs no change.
    if (a != 4.0) input.parameters = with_values(input.parameters, {{key_of("lattice", "c", "a_angstrom"), a}});
    return input;
  };
  const TofPawleyInput truth = build(4.003, {900, 500, 700, 400, 300}, {600, 450, 800, 350, 200}, {20.0, -3.0},
                                     zero_pattern(first), zero_pattern(second));
  const auto e = value_of(evaluate_tof_pawley(truth, packed(truth), tof_options(PawleySolverKind::MatrixFree)));
  // The calculated curve holds the banks one after the other. The cut at 550 must equal the number
  // of points in the first grid.
  const std::vector<double> y1(e.calculated_y.begin(), e.calculated_y.begin() + 550);
  const std::vector<double> y2(e.calculated_y.begin() + 550, e.calculated_y.end());
  auto [o1, s1] = noisy(y1, 17);
  auto [o2, s2] = noisy(y2, 18);
  // The start is well away from the truth: flat intensities of 100, background 10 and 0 instead of
  // 20 and -3, and a = 4.0 instead of 4.003.
  return build(4.0, {100, 100, 100, 100, 100}, {100, 100, 100, 100, 100}, {10.0, 0.0}, tof_pattern(first, o1, s1),
               tof_pattern(second, o2, s2));
}

TEST(RefinementAllocationFailure, TofPawley) {
  const TofPawleyInput input = tof_input();
  for (const PawleySolverKind solver : {PawleySolverKind::Dense, PawleySolverKind::MatrixFree}) {
    const PawleyOptions options = tof_pawley_test::tof_options(solver);
    const auto run = [&] {
      TofPawleyRuntime runtime = tof_pawley_test::runtime_of(6);
      return outcome_of(allocation_sweep::armed_call(
          [&] { return refine_tof_pawley_with_runtime(input, options, std::nullopt, runtime); }));
    };
    const auto swept = allocation_sweep::sweep(
        solver == PawleySolverKind::Dense ? "TOF Pawley, dense" : "TOF Pawley, matrix-free", run, tof_expected(), 151);
    // With a stride of 151, 31 points need at least 1 + 30 × 151 = 4531 allocations; a larger
    // stride set in the environment can bring the count below the limit.
    EXPECT_GT(swept.points, 30);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
