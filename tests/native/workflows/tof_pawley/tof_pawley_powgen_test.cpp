// TOF Pawley on bank 2 of the POWGEN LaB6 calibration run (PG3_17541.gsa with
// PGHR_60-2015A.prm), read in place: the Bruckner background fixed, 16
// Chebyshev terms from 0 over the grid, the 330 Pm-3m families as one shared
// cubic cell (a = 4.156826 Å, bounds ±1 %), σ weights, peaks over ±20 FWHM
// and tails of 20 e-folds. The reference figures come from
// scipy.optimize.lsq_linear on the same bounded linear problem (intensities
// ≥ 0, background free) at a = 4.156826 Å (Rwp 0.21680), and minimised over
// a (a = 4.1579027 Å, Rwp 0.13154).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "profiles/background.hpp"
#include "tof_lebail_test_support.hpp"
#include "tof_pawley_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_pawley_test;

// The suite loads the bank once and the tests share it through a static pointer to an optional.
// The pointer is set for the suite's lifetime, and an empty optional means that the dataset could
// not be read, in which case SetUp skips each test.
class PowgenTofPawley : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Allocated before the read, so that SetUp can dereference the pointer even when this function
    // returns early without data.
    input_ = new std::optional<TofPawleyInput>();
    const auto bank = tof_lebail_test::read_powgen_bank();
    if (!bank) return;
    const model::TofPatternRecord& measured = bank->pattern;
    const std::vector<double>& t = measured.tof_us();
    const auto background = value_of(profiles::background::smooth_bruckner(*measured.observed_y(), 20, 50));
    auto pattern = value_of(model::TofPatternRecord::create(t, measured.observed_y(), measured.uncertainty(),
                                                            measured.mask(), background));
    const auto& v = bank->instrument.values();
    // The families are limited to the time range that the grid covers, using the instrument's own
    // calibration values. Ids, hkl, d-spacings and intensities below are parallel vectors, so the
    // one loop appends to the first three in the same order.
    const auto families = tof_lebail_test::lab6_families(
        crystallography::TofRange{t.front(), t.back(), 0.25, 5.0, v[0], v[1], v[2], v[3]});
    TofPawleyPhase phase{"lab6", {}, {}, {}, std::vector<double>(families.size(), 0.0)};
    for (const auto& family : families) {
      phase.reflection_ids.push_back(family.id);
      phase.hkl.push_back(family.hkl);
      phase.d_spacing_angstrom.push_back(family.d_spacing_angstrom);
    }
    *input_ = input_of({bank_of("bank2", std::move(pattern), {std::move(phase)},
                                chebyshev(std::vector<double>(16, 0.0), t), bank->instrument)},
                       {cubic_cell("lab6", 4.156826)});
  }
  static void TearDownTestSuite() {
    delete input_;
    input_ = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so input() never dereferences an
    // empty optional.
    if (!*input_) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  }

  static const TofPawleyInput& input() { return **input_; }

  static PawleyOptions options(PawleySolverKind solver, std::uint64_t max_elements) {
    PawleyOptions o = tof_options(solver, true);
    o.max_elements = max_elements;
    o.tolerance = 1e-8;
    return o;
  }

  static std::optional<TofPawleyInput>* input_;
};

std::optional<TofPawleyInput>* PowgenTofPawley::input_ = nullptr;

TofPawleyResult refine(const TofPawleyInput& input, const PawleyOptions& options) {
  TofPawleyRuntime runtime = runtime_of(500);
  return value_of(refine_tof_pawley_with_runtime(input, options, std::nullopt, runtime));
}

TEST_F(PowgenTofPawley, BoundedLinearFitAtTheCertifiedCell) {
  ASSERT_EQ(input().banks[0].phases[0].reflection_ids.size(), 330u);
  // This limit is the smallest that the dense solve accepts: it converges here, and one element
  // fewer fails below before any result is returned. A change in the workspace count therefore
  // shows up as a failure of one of the two checks.
  const TofPawleyResult result = refine(input(), options(PawleySolverKind::Dense, 17'357'056));
  EXPECT_EQ(result.termination_reason, TerminationReason::Converged);
  EXPECT_NEAR(result.evaluation.rwp, 0.21680, 5e-5);
  for (const double intensity : result.evaluation.intensities) EXPECT_GE(intensity, 0.0);
  EXPECT_EQ(result.evaluation.unobserved_reflections.size(), 0u);
  PawleyOptions tight = options(PawleySolverKind::Dense, 17'357'055);
  TofPawleyRuntime runtime = runtime_of();
  EXPECT_EQ(failure(refine_tof_pawley_with_runtime(input(), tight, std::nullopt, runtime)),
            "TOF Pawley workspace element limit exceeded");
}

TEST_F(PowgenTofPawley, FreeCellEdgeWithDenseAndMatrixFreeSteps) {
  // A copy, because the suite's input is shared and the other test needs its cell held.
  TofPawleyInput free_edge = input();
  free_edge.parameters = with_refined(free_edge.parameters, [](const ParameterKey& key, bool refine) {
    return refine || key.module() == "pawley_lattice";
  });
  const TofPawleyResult dense = refine(free_edge, options(PawleySolverKind::Dense, 17'384'688));
  const TofPawleyResult product = refine(free_edge, options(PawleySolverKind::MatrixFree, 17'384'688));
  for (const TofPawleyResult* result : {&dense, &product}) {
    EXPECT_EQ(result->termination_reason, TerminationReason::Converged);
    const auto transform = value_of(ConstraintTransform::create(free_edge.parameters, {}));
    // The free vector has meaning only with the refinement flags it was packed under, so the
    // transform is built from free_edge and not from input().
    const double a = value_of(transform.unpack(result->checkpoint.free, false)).at(key_of("lattice", "lab6", "a_angstrom"));
    // The accepted range of 4.15780 to 4.15800 holds the reference edge 4.1579027 and excludes the
    // starting value 4.156826.
    EXPECT_NEAR(a, 4.15790, 1e-4);
    EXPECT_LE(result->evaluation.rwp, 0.1320);
  }
  EXPECT_NEAR(dense.evaluation.chi_square, product.evaluation.chi_square, 1e-8 * dense.evaluation.chi_square);
}

}  // namespace
}  // namespace velkarinth::workflows
