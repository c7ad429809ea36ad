#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_spectrum.hpp"
#include "engine_test_definitions.hpp"
#include "engine_test_phases.hpp"
#include "profiles/kernel_width.hpp"

namespace velkarinth::engine {
namespace {

using testing::definition_of;
using testing::TestPhase;

execution::ExecutionPolicy policy(std::size_t threads) { return *execution::ExecutionPolicy::create(threads, 1); }

// Lead sulfate on a grid whose length is no multiple of any lane width, so
// that windows begin and end inside the lanes of every width and the sample
// ranges of each worker count end in short groups.
TestPhase odd_lead_sulfate() {
  TestPhase phase = testing::lead_sulfate(70.0);
  phase.grid = testing::grid_values(15.0, 70.0, 0.0213);
  phase.position.bragg_brentano = BraggBrentanoDisplacement{0.02, 240.0};
  return phase;
}

constexpr std::size_t kCellRows = 6;

// Row k of the dense Jacobian against the forward product along the k-th unit
// vector, which sums ∂I/∂p_k·L_I + ∂pos/∂p_k·L_pos per window sample in
// reflection order by plain loops. The cell rows and the scale row take the
// same factors both ways and must agree bit for bit; the forward intensity
// tangents of the other rows differ from the dense ones in the last bit, so
// those rows agree to a few ulps of their largest element. A selected row is
// the row of the full Jacobian, bit for bit, and a row left out is +0.
TEST(DenseRows, EachRowIsTheForwardProductAlongItsParameter) {
  const TestPhase phase = odd_lead_sulfate();
  const StructuralPhaseInput input = testing::phase_input_of(phase);
  const profiles::KernelWidth original = profiles::kernel_width();
  for (auto width : {profiles::KernelWidth::sse2, profiles::KernelWidth::avx2, profiles::KernelWidth::avx512}) {
    if (!profiles::use_kernel_width(width)) continue;
    for (std::size_t workers : {1u, 3u, 8u}) {
      const auto prepared = PreparedStructuralPhase::create(definition_of(phase), policy(workers).context());
      ASSERT_TRUE(prepared);
      const auto dense = prepared->linearize(input);
      ASSERT_TRUE(dense) << dense.error().message();
      const std::size_t p = dense->parameter_count;
      const std::size_t n = phase.grid.size();
      ASSERT_GT(p, 16u + kCellRows);  // more rows than one pass of the widest lanes holds
      std::vector<double> tangent(p, 0.0);
      for (std::size_t k = 0; k < p; ++k) {
        tangent.assign(p, 0.0);
        tangent[k] = 1.0;
        const auto forward = prepared->jvp(input, tangent);
        ASSERT_TRUE(forward) << forward.error().message();
        const double* row = dense->jacobian.data() + k * n;
        const auto& expected = forward->pattern_tangent;
        if (k < kCellRows || k + 1 == p) {
          EXPECT_EQ(std::memcmp(expected.data(), row, n * sizeof(double)), 0)
              << "row " << k << ", " << workers << " workers";
          continue;
        }
        double largest = 0.0;
        for (std::size_t s = 0; s < n; ++s) largest = std::max(largest, std::abs(expected[s]));
        ASSERT_GT(largest, 0.0) << "row " << k;
        for (std::size_t s = 0; s < n; ++s) {
          ASSERT_NEAR(row[s], expected[s], 1e-15 * largest) << "row " << k << ", sample " << s;
        }
      }

      // Selections that leave a cell row, the first rows of the second pass
      // of the widest lanes and the scale row out, or keep a single row.
      for (const std::vector<std::size_t>& left_out :
           {std::vector<std::size_t>{2, 16, 17, p - 1}, std::vector<std::size_t>{0, 1, 3, 4, 5}}) {
        const auto selection = std::make_unique<bool[]>(p);
        for (std::size_t k = 0; k < p; ++k) {
          selection[k] = std::find(left_out.begin(), left_out.end(), k) == left_out.end();
        }
        const auto selected = prepared->linearize_selected(input, std::span<const bool>(selection.get(), p), nullptr);
        ASSERT_TRUE(selected) << selected.error().message();
        for (std::size_t k = 0; k < p; ++k) {
          const double* row = selected->jacobian.data() + k * n;
          if (selection[k]) {
            EXPECT_EQ(std::memcmp(row, dense->jacobian.data() + k * n, n * sizeof(double)), 0) << "row " << k;
          } else {
            EXPECT_TRUE(std::all_of(row, row + n, [](double v) { return std::signbit(v) == false && v == 0.0; }))
                << "row " << k;
          }
        }
      }
    }
  }
  profiles::use_kernel_width(original);
}

// Factors that are not finite: a scale so large that the strongest
// reflections' derivatives overflow while their intensities and the other
// reflections' stay finite. An infinite factor times a sample outside its
// reflection's window would be NaN, so each term must reach only the samples
// its window holds: the rows are those formed sample by sample within the
// peaks (linearize_selected_in_blocks) bit for bit, at every lane width.
TEST(DenseRows, FactorsThatAreNotFiniteStayInTheirWindows) {
  TestPhase phase = odd_lead_sulfate();
  double strongest = 0.0;
  {
    const auto prepared = PreparedStructuralPhase::create(definition_of(phase), policy(1).context());
    ASSERT_TRUE(prepared);
    const auto values = prepared->calculate(testing::phase_input_of(phase));
    ASSERT_TRUE(values) << values.error().message();
    for (double i : values->structure_factors.intensity) strongest = std::max(strongest, i);
  }
  ASSERT_GT(strongest, 0.0);
  phase.scale *= std::numeric_limits<double>::max() / strongest * 0.5;
  const StructuralPhaseInput input = testing::phase_input_of(phase);
  const profiles::KernelWidth original = profiles::kernel_width();
  for (auto width : {profiles::KernelWidth::sse2, profiles::KernelWidth::avx2, profiles::KernelWidth::avx512}) {
    if (!profiles::use_kernel_width(width)) continue;
    const auto prepared = PreparedStructuralPhase::create(definition_of(phase), policy(3).context());
    ASSERT_TRUE(prepared);
    const auto dense = prepared->linearize(input);
    ASSERT_TRUE(dense) << dense.error().message();
    const auto blocked = prepared->linearize_selected_in_blocks(input, std::nullopt, nullptr);
    ASSERT_TRUE(blocked) << blocked.error().message();
    EXPECT_TRUE(testing::same_bits(dense->jacobian, blocked->jacobian));
    EXPECT_TRUE(std::any_of(dense->jacobian.begin(), dense->jacobian.end(), [](double v) { return std::isinf(v); }));
  }
  profiles::use_kernel_width(original);
}

// The samples of a two-line spectrum go in ranges of two to four tiers, by
// the grid length and the worker count; every split gives the bits of one
// worker, values, local and global rows and the dense rows alike.
TEST(DenseRows, SpectrumRangesOfEveryWorkerCountGiveTheSameBits) {
  TestPhase phase = odd_lead_sulfate();
  const auto same = testing::same_bits;
  for (const double step : {0.0213, 0.0071}) {
    phase.grid = testing::grid_values(15.0, 70.0, step);
    const std::vector<profiles::CwContributionsView> batches(2, phase.contributions.as_view());
    const StructuralSpectrumInput input = testing::spectrum_input_of(phase, batches);
    std::optional<StructuralPatternDenseResult> expected;
    for (std::size_t workers : {1u, 2u, 3u, 8u, 13u}) {
      const auto spectrum = PreparedStructuralSpectrum::create(definition_of(phase), {1.5405929, 1.5444274},
                                                               std::vector<double>{2.0, 1.0}, policy(workers));
      ASSERT_TRUE(spectrum);
      auto dense = spectrum->linearize(input);
      ASSERT_TRUE(dense) << dense.error().message();
      if (!expected) {
        expected = std::move(*dense);
        continue;
      }
      const auto& a = dense->pattern.accumulation;
      const auto& b = expected->pattern.accumulation;
      EXPECT_TRUE(same(a.values, b.values) && same(a.local_jacobian, b.local_jacobian) &&
                  same(a.global_jacobian->values, b.global_jacobian->values) &&
                  same(dense->jacobian, expected->jacobian))
          << workers << " workers, step " << step;
    }
  }
}

}  // namespace
}  // namespace velkarinth::engine
