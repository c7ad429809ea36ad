// A three-iteration CW Le Bail run (an Im-3m phase whose cell, widths and
// intensities are refined, on a fixed Chebyshev background) with each
// allocation failing in turn, on one and three workers.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "allocation_sweep.hpp"
#include "lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace lebail_test;

// Builds a synthetic pattern from a cubic phase with a = 4.0, then an input that starts the
// refinement at 4.004, and sweeps refine_lebail over it. The input is built once and only read, so
// each run starts from the same state. A run's fingerprint joins the calculated curve, rwp and the
// phases' intensities, which the sweep compares bit for bit with its clean run. Each worker count
// has a sweep and a clean run of its own.
LeBailInput cubic_input() {
  const std::array<double, 2> window = {20.0, 90.0};
  const LatticeReflectionDomain domain = cubic_domain(4.004, window);
  // This first phase only supplies the reflections' ids and angles; it is built again below with
  // the intensities keyed by those ids.
  LeBailPhase truth = cubic_phase(domain, 4.0);
  std::map<std::string, double> intensities;
  for (std::size_t k = 0; k < truth.reflection_count(); ++k) {
    // The intensity falls with angle: at 40° it is 5000 / 3 + 200, about 1867.
    intensities[truth.reflection_ids[k]] = 5000.0 / (1.0 + std::round(truth.two_theta_deg[k]) / 20.0) + 200.0;
  }
  truth = cubic_phase(domain, 4.0, intensities);
  const auto chebyshev = value_of(ChebyshevBackground::create("chebyshev", {100.0, -20.0, 5.0}, window));
  const auto x = grid(20.0, 90.0, 0.02);
  const auto pattern = exact_pattern(x, instrument(), {truth}, nullptr, value_of(chebyshev.calculate(x)));
  const auto start = instrument(0.0045);
  std::vector<LeBailPhase> phases = {cubic_phase(domain, 4.004)};
  // The set is made from the phases, so it must come before they are moved into the input.
  auto set = value_of(build_lebail_parameter_set_with_lattice(start, phases, {"u_deg2", "w_deg2"}, false, false, true));
  return value_of(LeBailInput::create_with_parameters(pattern, start, std::move(phases), std::move(set), {}));
}

TEST(RefinementAllocationFailure, CwLeBail) {
  const LeBailInput input = cubic_input();
  for (const std::size_t workers : {1, 3}) {
    const LeBailOptions run_options = options(3, 1, 1e-300, 1e-300, true, workers);
    const auto run = [&] {
      // Only the refinement is inside the Armed scope. The copies into the fingerprint come after
      // it, so their allocations are neither counted nor failed.
      auto result = allocation_sweep::armed_call([&] { return refine_lebail(input, run_options); });
      if (!result) return allocation_sweep::failure_of(result.error());
      std::vector<double> fingerprint = result->calculation.calculated_y;
      fingerprint.push_back(result->statistics.rwp);
      for (const auto& p : result->phases) fingerprint.insert(fingerprint.end(), p.intensities.begin(), p.intensities.end());
      return allocation_sweep::Outcome{"", std::move(fingerprint)};
    };
    const auto swept = allocation_sweep::sweep(workers == 1 ? "CW Le Bail, 1 worker" : "CW Le Bail, 3 workers", run,
                                               
                                               {{"Le Bail workflow size or budget overflowed",
                                                 "contribution allocation size overflow",
                                                 "lattice computation ran out of memory",
                                                 "requested Jacobian is too large",
                                                 "symmetry computation ran out of memory",
                                                 "background matrix size overflow"}},
                                               31);
    // With a stride of 31 the 41st point is k = 1 + 40 × 31 = 1241, so the run must make at least
    // that many allocations.
    EXPECT_GT(swept.points, 40);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
