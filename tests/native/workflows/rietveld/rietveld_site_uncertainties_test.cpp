/*
 * Checks how the covariance of a refinement becomes standard uncertainties for each site's
 * coordinates and U_iso. The tests lay out the parameters for a selection, build a covariance
 * whose diagonal reveals the position, and look up by key which position each U_iso should have
 * used. Zero stands for a value known exactly and NaN for one that is not known, so the two must
 * not be confused.
 */
#include "workflows/rietveld/rietveld_site_uncertainties.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "rietveld_general_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace general_test;

std::size_t position_of(const RietveldParameterLayout& layout, const char* key) {
  const auto& specs = layout.parameters().specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key().text() == key) return i;
  }
  // A missing key is recorded as a failure and the search falls back to 0, since gtest's fatal
  // macros cannot be used in a function that returns a value.
  ADD_FAILURE() << key;
  return 0;
}

// A covariance with variance (i + 1)² · 10⁻⁶ at position i and a
// correlation of 0.5 between neighbours.
RowMajorMatrix banded(std::size_t p) {
  RowMajorMatrix c{std::vector<double>(p * p, 0.0), p, p};
  for (std::size_t i = 0; i < p; ++i) {
    c.values[i * p + i] = 1e-6 * double((i + 1) * (i + 1));
    // Written to both triangles to keep the matrix symmetric. For i = 0 the deviations are 1e-3
    // and 2e-3, so the covariance is 0.5 · 2e-6 = 1e-6. The last row has no right neighbour.
    if (i + 1 < p) c.values[i * p + i + 1] = c.values[(i + 1) * p + i] = 0.5e-6 * double((i + 1) * (i + 2));
  }
  return c;
}

// Rock salt: both sites on centres, so refined coordinates are exact (0)
// and each U_iso takes its own variance; without the coordinates, without
// a covariance or with one of the wrong size, nothing is known.
TEST(SiteUncertainties, CentredSitesAndTheirDisplacements) {
  const auto input = general_input(Geometry::BraggBrentanoAxial);
  const auto selection = everything(Geometry::BraggBrentanoAxial);
  const auto layout = layout_for(input, selection);
  const RowMajorMatrix c = banded(layout.parameter_count());

  const auto known = site_uncertainties(input, selection, bounds_around(input), c);
  ASSERT_TRUE(known) << failure(known);
  ASSERT_EQ(known->size(), 1u);
  const PhaseSiteUncertainties& salt = known->front();
  ASSERT_EQ(salt.fractional_xyz.size(), 2u);
  ASSERT_EQ(salt.u_iso_angstrom2.size(), 2u);
  const std::size_t u0 = position_of(layout, "site[salt/Na1].u_iso_angstrom2");
  const std::size_t u1 = position_of(layout, "site[salt/Cl1].u_iso_angstrom2");
  // The root of (u0 + 1)² · 10⁻⁶. It differs at each position, so reading the wrong diagonal entry
  // would be noticed.
  EXPECT_DOUBLE_EQ(salt.u_iso_angstrom2[0], 1e-3 * double(u0 + 1));
  EXPECT_DOUBLE_EQ(salt.u_iso_angstrom2[1], 1e-3 * double(u1 + 1));
  for (const auto& xyz : salt.fractional_xyz) EXPECT_EQ(xyz, (std::array{0.0, 0.0, 0.0}));

  auto without_coordinates = selection;
  without_coordinates.structural.coordinates = false;
  // The covariance must match the layout of its own selection, so both are built anew.
  const auto layout_without = layout_for(input, without_coordinates);
  const auto unrefined = site_uncertainties(input, without_coordinates, bounds_around(input),
                                            banded(layout_without.parameter_count()));
  ASSERT_TRUE(unrefined) << failure(unrefined);
  for (const auto& xyz : unrefined->front().fractional_xyz) {
    for (double value : xyz) EXPECT_TRUE(std::isnan(value));
  }
  EXPECT_FALSE(std::isnan(unrefined->front().u_iso_angstrom2[0]));

  // No covariance is a valid input: the result keeps its usual shape and holds NaN throughout.
  const auto none = site_uncertainties(input, selection, bounds_around(input), std::nullopt);
  ASSERT_TRUE(none) << failure(none);
  ASSERT_EQ(none->front().fractional_xyz.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::isnan(none->front().u_iso_angstrom2[i]));
    for (double value : none->front().fractional_xyz[i]) EXPECT_TRUE(std::isnan(value));
  }

  // One row and column too few is reported as an error, not as NaN values.
  const auto wrong = site_uncertainties(layout, true, banded(layout.parameter_count() - 1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), RietveldGeneralParameterError::Kind::CompleteLengthMismatch);
}

}  // namespace
}  // namespace velkarinth::workflows
