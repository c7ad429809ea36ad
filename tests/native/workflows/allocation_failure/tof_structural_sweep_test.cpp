// A two-iteration structural TOF run over the two synthetic banks (cell,
// coordinates and U_iso, scales, the north background and instrument
// refined) with each allocation failing in turn, on one and three workers:
// a trial whose calculation could not allocate is no refused trial.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_sweep.hpp"
#include "tof_structural_test_support.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_structural_test;

TEST(RefinementAllocationFailure, StructuralTof) {
  for (const std::size_t workers : {1, 3}) {
    const StructuralTofMultiBankInput input = synthetic_input(workers);
    const StructuralTofMultiBankRefinementOptions options = solver_options(2, 1000);
    const auto run = [&] {
      auto result = allocation_sweep::armed_call(
          [&] { return refine_structural_tof_multibank(input, options, nullptr, std::nullopt); });
      if (!result) return allocation_sweep::failure_of(result.error());
      std::vector<double> fingerprint{result->calculation.objective, static_cast<double>(result->history.size())};
      for (const auto& spec : result->parameters.specs()) fingerprint.push_back(spec.value());
      for (const auto& bank : result->calculation.banks) {
        fingerprint.insert(fingerprint.end(), bank.y.begin(), bank.y.end());
      }
      return allocation_sweep::Outcome{"", std::move(fingerprint)};
    };
    const auto swept = allocation_sweep::sweep(
        workers == 1 ? "structural TOF, 1 worker" : "structural TOF, 3 workers", run,
        {{"structural TOF calculation ran out of memory", "structural TOF solver ran out of memory",
          "structural TOF output allocation overflow", "TOF allocation size overflow",
          "requested Jacobian is too large", "TOF Le Bail allocation overflow",
          "scattering batch allocation overflow", "structure-factor output allocation overflow",
          "symmetry computation ran out of memory", "lattice computation ran out of memory",
          "Rietveld derivative allocation overflow", "contribution allocation size overflow"}},
        397);
    EXPECT_GT(swept.points, 10);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
