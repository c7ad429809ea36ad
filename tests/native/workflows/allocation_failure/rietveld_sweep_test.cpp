// A three-iteration CW Rietveld run (silicon: cell, zero shift, widths,
// background and scale refined, with the covariance) with each allocation
// failing in turn, on one and three workers.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_sweep.hpp"
#include "rietveld_solver_test_support.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::workflows {
namespace {

using namespace solver_test;

// The Rietveld allocation error and those of the modules under it.
allocation_sweep::Expected expected() {
  return {{"contribution allocation size overflow", "native Rietveld diagnostic allocation overflowed",
           "Rietveld derivative allocation overflow", "Rietveld dense linearization allocation overflow",
           "lattice computation ran out of memory", "background matrix size overflow",
           "requested Jacobian is too large", "scattering batch allocation overflow",
           "structure-factor output allocation overflow", "symmetry computation ran out of memory"}};
}

TEST(RefinementAllocationFailure, CwRietveld) {
  // The start is built once, outside both loops, so the runs on one and on three workers refine
  // the same input.
  const RietveldInput start = silicon_start(silicon_pattern());
  for (const std::size_t workers : {1, 3}) {
    Settings settings;
    settings.workers = workers;
    settings.max_iterations = 3;
    const RietveldRefinementOptions options = refinement_options(settings);
    const RietveldRequest request{start, silicon_selection(), silicon_bounds(start), {}, options, covariance_on()};
    // It captures by reference, which holds because the sweep calls it only while this iteration's
    // request and options are alive.
    const auto run = [&] {
      // Each run makes its own runtime, so nothing held in it passes from one failure point to the
      // next. Its creation stands outside armed_call, and a refusal there is still reported as an
      // outcome.
      auto runtime = RietveldGeneralRuntime::create(options.limits, std::nullopt);
      if (!runtime) return allocation_sweep::failure_of(runtime.error());
      auto result = allocation_sweep::armed_call(
          [&] { return refine_general_rietveld_with_runtime(request, nullptr, *runtime); });
      if (!result) return allocation_sweep::failure_of(result.error());
      // The fingerprint joins the calculated pattern, the objective, the refined parameter values
      // and the covariance, so a difference in any of these shows when two completed runs are
      // compared.
      std::vector<double> fingerprint = result->calculation.calculated_y;
      fingerprint.push_back(result->checkpoint.objective);
      for (const auto& spec : result->parameters.specs()) fingerprint.push_back(spec.value());
      // The covariance is optional in the result and may be read only when present.
      if (result->covariance) {
        fingerprint.insert(fingerprint.end(), result->covariance->values.begin(), result->covariance->values.end());
      }
      return allocation_sweep::Outcome{"", std::move(fingerprint)};
    };
    const auto swept = allocation_sweep::sweep(workers == 1 ? "CW Rietveld, 1 worker" : "CW Rietveld, 3 workers", run,
                                               expected(), 47);
    // The bound is strict: 40 points fail and 41 pass. A sweep that reached few allocations would
    // otherwise pass while testing little.
    EXPECT_GT(swept.points, 40);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
