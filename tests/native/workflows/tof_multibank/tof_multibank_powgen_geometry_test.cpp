// The joint TOF geometry refinement of the POWGEN LaB6 calibration run
// (PG3_17541.gsa with bank 2 of PGHR_60-2015A.prm, read in place) cut into
// two banks at 30,000 µs.
#include <gtest/gtest.h>

#include <cmath>

#include "tof_geometry_problems.hpp"
#include "tof_multibank_test_support.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;
namespace problems = tof_geometry_problems;

// From a = 4.156826 Å and zero intensities, λ 0, m 0.01, 4 backtracks, 10
// cycles: the cell lands at a = 4.15790 Å, as in the reference run of this
// request. Its records' aggregate Rwp fell from 0.388 to 0.366; this
// implementation fits better (0.3762 to 0.3414 with uncertainty weighting in
// the partition, peak windows of 20 FWHM and tails of 20 e-folds), so the
// figures are bounds here.
TEST(PowgenJointTofGeometry, CellAndAggregateRwp) {
  const auto input = problems::powgen::problem(VELKARINTH_DATASETS_DIR);
  if (!input) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  ASSERT_EQ(input->banks[0].input.phases[0].reflection_count(), 330u);
  const auto options = problems::options(10, 0, 0.0, 0.01, 4);
  auto runtime = value_of(TofMultiBankGeometryRuntime::create(
      value_of(RefinementLimits::create(std::nullopt, 10, 10 * 8, 1)), std::nullopt));
  const auto result = value_of(refine_tof_multibank_geometry_with_runtime(*input, options, nullptr, runtime));
  ASSERT_EQ(result.history.size(), 10u);
  EXPECT_LE(runtime.evaluations(), 80u);
  EXPECT_NEAR(result.lattice_phases[0].cell.a_angstrom, 4.15790, 0.0002);
  EXPECT_LE(result.history.front().metrics.rwp, 0.388 + 0.003);
  EXPECT_LE(result.history.back().metrics.rwp, 0.366 + 0.003);
  for (std::size_t k = 1; k < 10; ++k) {
    EXPECT_LT(result.history[k].metrics.rwp, result.history[k - 1].metrics.rwp) << k;
  }
  const double zero = result.instruments[1].instrument[profiles::TofInstrumentParameter::Zero];
  const double start = input->banks[1].input.instrument[profiles::TofInstrumentParameter::Zero];
  EXPECT_LE(std::abs(zero - start), 20.0);
  EXPECT_EQ(result.diagnostics.parameter_count, 2u);
}

}  // namespace
}  // namespace velkarinth::workflows
