// CW Le Bail on the 11-BM sucrose pattern: the gate of its reference
// validation, Rwp ≤ 0.22 and a correlation of at least 0.97 between the
// background-subtracted observed and calculated profiles, with Rwp lower
// than after the first cycle and every extracted intensity finite and not
// negative.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "lebail_test_support.hpp"
#include "sucrose_lebail.hpp"
#include "workflows/lebail/lebail_refinement.hpp"

namespace velkarinth::workflows {
namespace {

// r = Sxy / √(Sxx·Syy) about the means.
double pearson_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double mean_a = 0.0;
  double mean_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    mean_a += a[i] / n;
    mean_b += b[i] / n;
  }
  double sab = 0.0;
  double saa = 0.0;
  double sbb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - mean_a) * (b[i] - mean_b);
    saa += (a[i] - mean_a) * (a[i] - mean_a);
    sbb += (b[i] - mean_b) * (b[i] - mean_b);
  }
  return sab / std::sqrt(saa * sbb);
}

TEST(LeBailSucrose, FitsTheMeasuredPatternWithinTheValidationGate) {
  const std::optional<model::PatternRecord> pattern = sucrose::pattern(VELKARINTH_DATASETS_DIR);
  if (!pattern) GTEST_SKIP() << "sucrose dataset absent from " << VELKARINTH_DATASETS_DIR;
  const auto result = lebail_test::value_of(refine_lebail(sucrose::input(*pattern), sucrose::options()));
  ASSERT_FALSE(result.history.empty());
  const double first = result.history.front().rwp;
  const double final_rwp = result.statistics.rwp;
  EXPECT_LT(final_rwp, first);
  EXPECT_LE(final_rwp, 0.22);
  const std::vector<double>& observed = *pattern->observed_y();
  std::vector<double> net;
  for (std::size_t i = 0; i < observed.size(); ++i) net.push_back(observed[i] - result.calculation.background_y[i]);
  ASSERT_EQ(net.size(), result.calculation.profile_y.size());
  const double correlation = pearson_correlation(net, result.calculation.profile_y);
  EXPECT_GE(correlation, 0.97);
  for (const ReflectionIntensity& r : result.reflection_intensities) {
    EXPECT_TRUE(std::isfinite(r.intensity) && r.intensity >= 0.0) << r.reflection_id;
  }
  std::printf("sucrose: %zu points, %zu reflections, %zu iterations (%s), first Rwp %.6f, final Rwp %.6f, Rp %.6f, "
              "correlation %.6f\n",
              observed.size(), result.reflection_intensities.size(), result.history.size(),
              std::string(name(result.termination_reason)).c_str(), first, final_rwp, result.statistics.rp,
              correlation);
}

}  // namespace
}  // namespace velkarinth::workflows
