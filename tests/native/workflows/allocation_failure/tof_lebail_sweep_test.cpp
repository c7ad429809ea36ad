// A two-cycle TOF Le Bail run (three reflections over a refined Chebyshev
// background) with each allocation failing in turn, on one and four workers.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "allocation_sweep.hpp"
#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

// The pattern is computed exactly from a known phase and background, while the returned input
// starts with all three intensities and all three background coefficients at zero. The run
// therefore has real work to do in its two cycles, and the cell is the same in truth and start.
TofLeBailInput small_input() {
  const std::vector<double> grid = small_grid();
  const auto background = value_of(TofChebyshevBackground::create("cheb", {15.0, 3.0, -1.0}, {1000.0, 3000.0}));
  const auto truth = phase("p", {1.3, 1.8, 1.81}, {4000.0, 2500.0, 1500.0});
  auto pattern = exact_pattern(grid, small_instrument(), {truth}, value_of(background.calculate(grid)));
  // The pattern above already used the true coefficients 15, 3 and -1, so zeroing them here
  // affects the starting model alone.
  auto start = value_of(background.with_coefficients({0.0, 0.0, 0.0}));
  // The inner value_of unwraps the created input and the outer one the copy with the background
  // attached; either step can refuse.
  return value_of(value_of(TofLeBailInput::create(std::move(pattern), small_instrument(),
                                                  {phase("p", {1.3, 1.8, 1.81}, {0.0, 0.0, 0.0})}))
                      .with_refinable_background(std::move(start)));
}

TEST(RefinementAllocationFailure, TofLeBail) {
  const TofLeBailInput input = small_input();
  for (const std::size_t workers : {1, 4}) {
    const TofLeBailOptions run_options = options(2, workers);
    const auto run = [&] {
      auto result = allocation_sweep::armed_call([&] { return refine_tof_lebail(input, run_options); });
      if (!result) return allocation_sweep::failure_of(result.error());
      // Pattern, weighted residual and the intensities of each phase make up the fingerprint, so a
      // run that completed with different numbers can be told from a good one.
      std::vector<double> fingerprint = result->calculation.y;
      fingerprint.push_back(result->residuals.rwp);
      for (const auto& p : result->phases) {
        fingerprint.insert(fingerprint.end(), p.integrated_intensity.begin(), p.integrated_intensity.end());
      }
      return allocation_sweep::Outcome{"", std::move(fingerprint)};
    };
    const auto swept = allocation_sweep::sweep(workers == 1 ? "TOF Le Bail, 1 worker" : "TOF Le Bail, 4 workers", run,
                                               
                                               {{"TOF Le Bail allocation overflow", "TOF allocation size overflow",
                                                 "requested Jacobian is too large"}},
                                               11);
    // At least 31 points are required, so a sweep that stops early fails.
    EXPECT_GT(swept.points, 30);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
