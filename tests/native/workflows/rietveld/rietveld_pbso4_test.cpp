#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <Eigen/Dense>

#include "pbso4_rietveld.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"

namespace velkarinth::workflows {
namespace {

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

RietveldCalculationOptions options_with(std::size_t workers) {
  auto policy = execution::ExecutionPolicy::create(workers, 1).value();
  return RietveldCalculationOptions::create(true, std::move(policy), 20.0).value();
}

// Rwp of the weighted least-squares fit of the observations by a quadratic
// background in 2θ, with the calculated profile as a further column when one
// is given.
double fitted_rwp(const model::PatternRecord& pattern, std::span<const double> profile) {
  const auto& x = pattern.x_deg();
  const auto& y = *pattern.observed_y();
  const auto& sigma = *pattern.uncertainty();
  const Eigen::Index n = static_cast<Eigen::Index>(y.size());
  const Eigen::Index columns = profile.empty() ? 3 : 4;
  Eigen::MatrixXd design(n, columns);
  Eigen::VectorXd target(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double w = 1.0 / sigma[i];
    const double t = (x[i] - x.front()) / (x.back() - x.front());
    design(i, 0) = w;
    design(i, 1) = w * t;
    design(i, 2) = w * t * t;
    if (!profile.empty()) design(i, 3) = w * profile[i];
    target(i) = w * y[i];
  }
  const Eigen::VectorXd solution = design.colPivHouseholderQr().solve(target);
  return (design * solution - target).norm() / target.norm();
}

TEST(RietveldPbso4, NeutronDynamicPhaseIsTheEnginesPattern) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto input = pbso4::neutron_input();
  ASSERT_TRUE(input) << input.error();
  ASSERT_EQ(input->pattern.sample_count(), 2681u);
  const auto& phase = input->phases[0];
  ASSERT_TRUE(phase.is_dynamic());
  const auto calculation = calculate_rietveld_pattern(*input, options_with(1));
  ASSERT_TRUE(calculation) << calculation.error().message();

  // The engine alone, on the phase's definition and neutral contributions.
  const auto policy = execution::ExecutionPolicy::create(1, 1).value();
  std::vector<engine::PreparedStructuralModel> models;
  models.push_back(engine::PreparedStructuralModel::monochromatic(
      engine::PreparedStructuralPhase::create(phase.definition(), policy.context()).value()));
  const auto multiphase = engine::PreparedStructuralMultiphase::create(std::move(models), policy).value();
  engine::StructuralMultiphaseRequest request;
  request.conditions.instrument = input->instrument;
  request.conditions.position_correction = input->position_correction;
  request.conditions.support_fwhm = 20.0;
  request.x_deg = input->pattern.x_deg();
  request.model_inputs.push_back({{profiles::OwnedCwContributions::neutral(phase.reflection_count())}});
  const auto direct = multiphase.calculate_request(std::move(request));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(same_bits(calculation->profile_y, direct->result.total));

  const auto parallel = calculate_rietveld_pattern(*input, options_with(4));
  ASSERT_TRUE(parallel);
  EXPECT_TRUE(same_bits(parallel->calculated_y, calculation->calculated_y));

  // Unrefined, the tutorial's structure and instrument already explain the
  // measured peaks: with a scale and a quadratic background Rwp is 0.21,
  // against 0.46 for the background alone.
  EXPECT_LT(fitted_rwp(input->pattern, calculation->profile_y), 0.6 * fitted_rwp(input->pattern, {}));
}

TEST(RietveldPbso4, XrayFixedSpectrumWithSamplePhysics) {
  if (!pbso4::datasets_present()) GTEST_SKIP() << "PbSO4 dataset files absent";
  const auto input = pbso4::xray_input();
  ASSERT_TRUE(input) << input.error();
  ASSERT_EQ(input->pattern.sample_count(), 5697u);
  EXPECT_EQ(input->phases[0].reflection_count(), 383u);
  const auto calculation = calculate_rietveld_pattern(*input, options_with(1));
  ASSERT_TRUE(calculation) << calculation.error().message();
  const auto parallel = calculate_rietveld_pattern(*input, options_with(4));
  ASSERT_TRUE(parallel);
  EXPECT_TRUE(same_bits(parallel->calculated_y, calculation->calculated_y));
  // The per-reflection lists of the two components, one after the other.
  EXPECT_EQ(calculation->phases[0].pattern.structure_factors.intensity.size(), 766u);
  // Rwp 0.37 against 0.67 for the background alone; a zero shift of 0.05°
  // gives 0.53.
  EXPECT_LT(fitted_rwp(input->pattern, calculation->profile_y), 0.6 * fitted_rwp(input->pattern, {}));
}

}  // namespace
}  // namespace velkarinth::workflows
