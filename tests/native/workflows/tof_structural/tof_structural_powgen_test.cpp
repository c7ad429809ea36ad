// Structural refinement of LaB6 against bank 2 of the POWGEN calibration run
// (PG3_17541.gsa with PGHR_60-2015A.prm), read in place: cell, boron x and
// both U_iso with the bank scale, zero and a 16-term Chebyshev background,
// to the minimum that scipy.optimize.least_squares finds from two starts.
#include <gtest/gtest.h>

#include "tof_structural_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_structural_test;

TEST(StructuralTofPowgen, LaB6BankTwoReachesTheLeastSquaresMinimum) {
  const auto input = powgen_input(VELKARINTH_DATASETS_DIR, 0);
  if (!input) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  EXPECT_EQ(input->phase.reflection_count(), 330u);
  EXPECT_NEAR(input->banks[0].scale, 1.9104, 1e-4);

  const auto result = value_of(refine_structural_tof_multibank(*input, powgen_options(), nullptr, std::nullopt));
  EXPECT_EQ(result.termination_reason, TerminationReason::Converged);
  EXPECT_EQ(result.parameters.size(), 22u);
  EXPECT_NEAR(static_cast<double>(result.history.size()), 33.0, 8.0);
  const auto& refined = result.input.phase.definition();
  EXPECT_NEAR(result.calculation.banks[0].residuals.rwp, 0.1442, 0.001);
  EXPECT_NEAR(refined.cell.a_angstrom, 4.15792, 0.00005);
  EXPECT_NEAR(refined.fractional_xyz[1][0], 0.19954, 0.0002);
  EXPECT_NEAR(refined.u_iso_angstrom2[0], 0.0090, 0.0005);
  EXPECT_NEAR(refined.u_iso_angstrom2[1], 0.0030, 0.0005);
  EXPECT_NEAR(result.input.banks[0].instrument[TofInstrumentParameter::Zero], 4.33, 0.05);
}

}  // namespace
}  // namespace velkarinth::workflows
