#include <gtest/gtest.h>

#include <cmath>

#include "pbso4_staged.hpp"

namespace velkarinth::workflows {
namespace {

// The neutron tutorial refined in its six stages from the CIF to Rwp of at
// most 5 %. At the instrument's 1.909 Å the pattern puts every edge 0.17 %
// below the CIF's 8.48, 5.398, 6.958 Å (with a zero shift of −0.14°), so
// the edges are held to 0.02 Å and the cell's shape to 0.05 %.
TEST(RietveldGeneralSolverPbso4, NeutronStagesFromTheCif) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto staged = pbso4::staged_neutron();
  ASSERT_TRUE(staged) << staged.error();
  const auto result = pbso4::run_stages(*staged, 2);
  ASSERT_TRUE(result) << result.error();
  EXPECT_LE(result->calculation.residuals.rwp, 0.05);
  const auto& cell = result->input.phases[0].definition().cell;
  EXPECT_NEAR(cell.a_angstrom, 8.48, 0.02);
  EXPECT_NEAR(cell.b_angstrom, 5.398, 0.02);
  EXPECT_NEAR(cell.c_angstrom, 6.958, 0.02);
  EXPECT_NEAR(cell.a_angstrom / cell.b_angstrom, 8.48 / 5.398, 5e-4 * 8.48 / 5.398);
  EXPECT_NEAR(cell.a_angstrom / cell.c_angstrom, 8.48 / 6.958, 5e-4 * 8.48 / 6.958);
  EXPECT_EQ(result->jacobian_rank, result->free_keys.size());
  ASSERT_TRUE(result->covariance);
}

}  // namespace
}  // namespace velkarinth::workflows
