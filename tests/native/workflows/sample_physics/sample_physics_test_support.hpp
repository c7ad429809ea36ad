// What the sample-physics tests share: the PbSO4 cell, point-group rotations
// from the library's space groups, array access by column and the check of a
// derivative column against central differences.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"

namespace velkarinth::workflows::testing {

// Anglesite PbSO4 (Pnma), Å and degrees.
inline constexpr crystallography::UnitCell kPbso4Cell{8.48, 5.398, 6.958, 90.0, 90.0, 90.0};

inline std::vector<crystallography::IntegerRotation> rotations_of(std::string_view hall_symbol) {
  const auto group = crystallography::space_group_from_hall_symbol(hall_symbol);
  EXPECT_TRUE(group.has_value()) << hall_symbol;
  return group ? group->rotations() : std::vector<crystallography::IntegerRotation>{};
}

enum class Quantity { GaussianVariance, LorentzianFwhm, IntensityMultiplier };
inline constexpr Quantity kQuantities[] = {Quantity::GaussianVariance, Quantity::LorentzianFwhm,
                                           Quantity::IntensityMultiplier};

inline std::span<const double> values_of(const EvaluatedSamplePhysics& e, Quantity q) {
  const auto& a = e.contributions.arrays();
  switch (q) {
    case Quantity::GaussianVariance: return a.gaussian_variance_deg2;
    case Quantity::LorentzianFwhm: return a.lorentzian_fwhm_deg;
    case Quantity::IntensityMultiplier: return a.intensity_multiplier;
  }
  return {};
}

inline std::span<const double> position_derivatives_of(const EvaluatedSamplePhysics& e, Quantity q) {
  const auto& a = e.contributions.arrays();
  switch (q) {
    case Quantity::GaussianVariance: return a.d_gaussian_variance_d_position;
    case Quantity::LorentzianFwhm: return a.d_lorentzian_fwhm_d_position;
    case Quantity::IntensityMultiplier: return a.d_intensity_multiplier_d_position;
  }
  return {};
}

// Column j of a quantity's parameter derivatives: one entry per reflection.
inline std::span<const double> column_of(const EvaluatedSamplePhysics& e, Quantity q, std::size_t column) {
  const auto& a = e.contributions.arrays();
  const std::size_t n = e.contributions.reflection_count();
  const std::vector<double>* all = nullptr;
  switch (q) {
    case Quantity::GaussianVariance: all = &a.d_gaussian_variance_d_parameters; break;
    case Quantity::LorentzianFwhm: all = &a.d_lorentzian_fwhm_d_parameters; break;
    case Quantity::IntensityMultiplier: all = &a.d_intensity_multiplier_d_parameters; break;
  }
  return std::span<const double>(*all).subspan(column * n, n);
}

// Every entry of `analytic` against the central difference of `at(±step)`
// within 1e-6 relative; entries near zero are measured against the largest
// derivative of the quantity (the differences' own rounding).
inline void expect_central_differences(std::string_view label, Quantity q, std::span<const double> analytic,
                                       const std::function<EvaluatedSamplePhysics(double)>& at, double step) {
  const auto plus = at(step);
  const auto minus = at(-step);
  const auto up = values_of(plus, q);
  const auto down = values_of(minus, q);
  ASSERT_EQ(up.size(), analytic.size());
  double largest = 0.0;
  for (double value : analytic) largest = std::max(largest, std::abs(value));
  for (std::size_t i = 0; i < analytic.size(); ++i) {
    const double difference = (up[i] - down[i]) / (2.0 * step);
    EXPECT_NEAR(analytic[i], difference, 1e-6 * std::max(std::abs(analytic[i]), 1e-3 * largest) + 1e-300)
        << label << ", quantity " << static_cast<int>(q) << ", reflection " << i;
  }
}

}  // namespace velkarinth::workflows::testing
