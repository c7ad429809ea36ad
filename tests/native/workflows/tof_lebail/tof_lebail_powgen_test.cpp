// TOF Le Bail on bank 2 of the POWGEN LaB6 calibration run (NIST SRM 660b,
// PG3_17541.gsa with PGHR_60-2015A.prm), read in place: a noiseless
// synthetic pattern on its grid and instrument, and the measured pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "profiles/background.hpp"
#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

class PowgenTofLeBail : public testing::Test {
 protected:
  static void SetUpTestSuite() { bank_ = new std::optional<PowgenBank>(read_powgen_bank()); }
  static void TearDownTestSuite() {
    delete bank_;
    bank_ = nullptr;
  }
  void SetUp() override {
    if (!*bank_) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  }

  static const PowgenBank& bank() { return **bank_; }
  static const std::vector<double>& grid() { return bank().pattern.tof_us(); }
  static std::array<double, 2> grid_domain() { return {grid().front(), grid().back()}; }

  // The 22 LaB6 families with d ≥ 0.9 Å, intensities from 1,000 to 20,000
  // by d-spacing (one value for families of equal d), over the background
  // (20, −5, 2, 1), observed without noise with σ = √y; the input starts
  // from zero intensities and zero coefficients.
  struct Synthetic {
    TofLeBailPhase truth;
    TofChebyshevBackground background;
    TofLeBailInput input;
  };
  static Synthetic synthetic() {
    const auto families = lab6_families(crystallography::DSpacingRange{0.9, 5.0});
    EXPECT_EQ(families.size(), 22u);
    // Families of one h² + k² + l² (300 and 221, 410 and 322, 411 and 330)
    // share their d-spacing up to rounding and one intensity.
    std::map<long, double> by_d;
    const auto key = [](double d) { return std::lround(d * 1e9); };
    for (const auto& f : families) by_d.emplace(key(f.d_spacing_angstrom), 0.0);
    std::size_t rank = 0;
    for (auto& [d, intensity] : by_d) intensity = 1000.0 + 19000.0 * rank++ / (by_d.size() - 1.0);
    std::vector<double> intensities;
    for (const auto& f : families) intensities.push_back(by_d.at(key(f.d_spacing_angstrom)));
    const TofLeBailPhase truth = lab6_phase(families, intensities);
    const auto background =
        value_of(TofChebyshevBackground::create("powgen-chebyshev-background", {20.0, -5.0, 2.0, 1.0}, grid_domain()));
    const auto pattern = exact_pattern(grid(), bank().instrument, {truth}, value_of(background.calculate(grid())));
    auto input = value_of(TofLeBailInput::create(pattern, bank().instrument,
                                                 {lab6_phase(families, std::vector<double>(families.size(), 0.0))}));
    input = value_of(std::move(input).with_refinable_background(value_of(background.with_coefficients({0, 0, 0, 0}))));
    return {truth, background, std::move(input)};
  }

  static std::optional<PowgenBank>* bank_;
};

std::optional<PowgenBank>* PowgenTofLeBail::bank_ = nullptr;

double relative(double value, double reference) { return std::abs(value - reference) / std::abs(reference); }

TEST_F(PowgenTofLeBail, SyntheticIntensitiesAndBackgroundAreRecovered) {
  const Synthetic s = synthetic();
  const auto result = value_of(refine_tof_lebail(s.input, options(20, 0)));
  for (std::size_t r = 0; r < s.truth.reflection_count(); ++r) {
    EXPECT_LT(relative(result.phases[0].integrated_intensity[r], s.truth.integrated_intensity[r]), 1e-7)
        << s.truth.reflection_ids[r];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_LT(relative(result.background->coefficients[k], s.background.coefficients[k]), 1e-7) << k;
  }
  EXPECT_LT(result.residuals.rwp, 1e-8);

  // From the true state one cycle changes nothing beyond 1e-12.
  const auto at_truth = value_of(state_input(s.input, {s.truth}, s.background));
  const auto one = value_of(refine_tof_lebail(at_truth, options(1, 0)));
  for (std::size_t r = 0; r < s.truth.reflection_count(); ++r) {
    EXPECT_LT(relative(one.phases[0].integrated_intensity[r], s.truth.integrated_intensity[r]), 1e-12);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_LT(relative(one.background->coefficients[k], s.background.coefficients[k]), 1e-12) << k;
  }
}

TEST_F(PowgenTofLeBail, WorkerCountAndResumeKeepEveryBit) {
  const Synthetic s = synthetic();
  // Twelve cycles on one worker against five on one worker resumed to twelve
  // on four: every bit agrees.
  const auto serial = value_of(refine_tof_lebail(s.input, options(12, 1)));
  const auto five = value_of(refine_tof_lebail(s.input, options(5, 1)));
  auto limits = value_of(RefinementLimits::create(std::nullopt, 12, 36, 1));
  auto runtime = value_of(TofLeBailRuntime::create(std::move(limits), std::nullopt));
  const auto resumed = value_of(refine_tof_lebail_with_runtime(s.input, options(12, 4), &five.checkpoint, runtime));
  EXPECT_EQ(resumed.history, serial.history);
  EXPECT_EQ(resumed.phases, serial.phases);
  EXPECT_EQ(resumed.background, serial.background);
  EXPECT_EQ(resumed.calculation.y, serial.calculation.y);
  EXPECT_EQ(resumed.calculation.profile_y, serial.calculation.profile_y);
  EXPECT_EQ(resumed.calculation.accumulation.global_jacobian->values,
            serial.calculation.accumulation.global_jacobian->values);
  EXPECT_EQ(runtime.evaluations(), 21u);
}

// Pearson correlation of (observed − background) with the profile over the
// included points, sums in index order.
double masked_correlation(const std::vector<double>& observed, const std::vector<double>& background,
                          const std::vector<double>& profile, const std::optional<model::PatternMask>& mask) {
  std::vector<std::pair<double, double>> pairs;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    if (!mask || (*mask)[i] != 0) pairs.emplace_back(observed[i] - background[i], profile[i]);
  }
  double mean_x = 0.0;
  double mean_y = 0.0;
  for (const auto& [x, y] : pairs) {
    mean_x += x;
    mean_y += y;
  }
  mean_x /= pairs.size();
  mean_y /= pairs.size();
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (const auto& [x, y] : pairs) {
    sxx += (x - mean_x) * (x - mean_x);
    sxy += (x - mean_x) * (y - mean_y);
    syy += (y - mean_y) * (y - mean_y);
  }
  return sxy / std::sqrt(syy * sxx);
}

// The settings of the POWGEN calibration check: Bruckner background
// (20 points, 50 passes) fixed, 16 Chebyshev terms from 0 over the grid, the
// 330 Pm-3m families with d in 0.25–5 Å whose positions lie on the grid,
// zero start intensities, 12 cycles. The Rwp figures are those of the
// independent NumPy cycle of tests/python/test_tof_lebail_reference.py (the
// closed-form exponential ⊗ Gaussian peak with its tails cut after tail_log
// e-folds, as the accumulator defines them).
TEST_F(PowgenTofLeBail, MeasuredBankFigures) {
  const model::TofPatternRecord& measured = bank().pattern;
  ASSERT_EQ(measured.sample_count(), 6824u);
  const auto background = value_of(profiles::background::smooth_bruckner(*measured.observed_y(), 20, 50));
  auto pattern = value_of(model::TofPatternRecord::create(measured.tof_us(), measured.observed_y(),
                                                          measured.uncertainty(), measured.mask(), background));
  const auto& v = bank().instrument.values();
  const auto families = lab6_families(
      crystallography::TofRange{grid().front(), grid().back(), 0.25, 5.0, v[0], v[1], v[2], v[3]});
  ASSERT_EQ(families.size(), 330u);
  const std::size_t included =
      pattern.mask() ? std::ranges::count(*pattern.mask(), std::uint8_t{1}) : pattern.sample_count();
  EXPECT_EQ(included, 6823u);
  const auto chebyshev =
      value_of(TofChebyshevBackground::create("powgen-chebyshev-background", std::vector<double>(16, 0.0), grid_domain()));
  const auto input = value_of(
      value_of(TofLeBailInput::create(std::move(pattern), bank().instrument,
                                      {lab6_phase(families, std::vector<double>(families.size(), 0.0))}))
          .with_refinable_background(chebyshev));

  struct Expected {
    bool redistribution_use_uncertainty;
    double first;
    double last;
  };
  for (const Expected e : {Expected{true, 0.438602, 0.392945}, Expected{false, 0.299526, 0.261919}}) {
    TofLeBailOptions o = options(12, 0);
    o.redistribution_use_uncertainty = e.redistribution_use_uncertainty;
    if (e.redistribution_use_uncertainty) {
      const auto start = value_of(calculate_tof_lebail_pattern(input, o));
      const auto fixed_only = value_of(evaluate_tof_residuals(input.pattern, start.y, 0, true));
      EXPECT_NEAR(fixed_only.rwp, 0.631545, 1e-6);
    }
    auto limits = value_of(RefinementLimits::create(std::nullopt, 12, 36, 1));
    auto runtime = value_of(TofLeBailRuntime::create(std::move(limits), std::nullopt));
    const auto result = value_of(refine_tof_lebail_with_runtime(input, o, nullptr, runtime));
    EXPECT_EQ(runtime.evaluations(), 36u);
    ASSERT_EQ(result.history.size(), 12u);
    EXPECT_NEAR(result.history.front().rwp, e.first, 5e-6);
    EXPECT_NEAR(result.history.back().rwp, e.last, 5e-6);
    for (std::size_t k = 1; k < 12; ++k) EXPECT_LT(result.history[k].rwp, result.history[k - 1].rwp) << k;
    for (double intensity : flatten_intensities(result.phases)) {
      EXPECT_TRUE(std::isfinite(intensity) && intensity >= 0.0);
    }
    if (e.redistribution_use_uncertainty) {
      const double r = masked_correlation(*input.pattern.observed_y(), result.calculation.background_y,
                                          result.calculation.profile_y, input.pattern.mask());
      EXPECT_NEAR(r, 0.962, 0.001);
    }
  }
}

}  // namespace
}  // namespace velkarinth::workflows
