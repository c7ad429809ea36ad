// A one-cycle joint TOF geometry run over three synthetic banks that share
// one tetragonal cell, with each allocation failing in turn, on one and
// three workers.
#include <gtest/gtest.h>

#include <vector>

#include "allocation_sweep.hpp"
#include "tof_geometry_problems.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace velkarinth::workflows {
namespace {

namespace synthetic = tof_geometry_problems::synthetic;

TEST(RefinementAllocationFailure, TofMultiBank) {
  // One problem serves both worker counts, since the refinement gets it as a const object and each
  // run starts from the same banks.
  const TofMultiBankGeometryInput input = synthetic::problem();
  for (const std::size_t workers : {1, 3}) {
    const TofMultiBankGeometryOptions options = synthetic::options(1, workers, 0.0, 0.1, 4);
    const auto run = [&] {
      auto result = allocation_sweep::armed_call([&] { return refine_tof_multibank_geometry(input, options); });
      if (!result) return allocation_sweep::failure_of(result.error());
      // With two doubles in braces the vector holds exactly these two elements; parentheses would
      // select the size and value constructor. The calculated pattern of each bank follows, in the
      // order of the result.
      std::vector<double> fingerprint{result->metrics.rwp, result->metrics.chi_square};
      for (const auto& bank : result->banks) {
        fingerprint.insert(fingerprint.end(), bank.calculation.y.begin(), bank.calculation.y.end());
      }
      return allocation_sweep::Outcome{"", std::move(fingerprint)};
    };
    // The accepted messages span the joint refinement and the lattice, instrument and Le Bail
    // code, because a failed allocation may surface at any of these levels.
    const auto swept = allocation_sweep::sweep(
        workers == 1 ? "TOF multi-bank, 1 worker" : "TOF multi-bank, 3 workers", run,
        {{"joint TOF geometry allocation overflow", "TOF Le Bail allocation overflow", "TOF allocation size overflow",
          "requested Jacobian is too large", "shared TOF lattice allocation overflow",
          "multi-bank TOF instrument allocation overflow", "lattice computation ran out of memory"}},
        457);
    // Nine points are the least that pass, so a sweep with hardly any failures is not taken for
    // success.
    EXPECT_GT(swept.points, 8);
  }
}

}  // namespace
}  // namespace velkarinth::workflows
