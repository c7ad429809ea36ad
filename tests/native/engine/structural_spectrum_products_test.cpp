/*
 * Tests a spectrum summed over two wavelengths, using lead sulfate with the Cu Kα1 and Kα2 lines
 * weighted 2 to 1. The dense Jacobian is checked first, against the scale rule and a finite
 * difference, and then serves as the reference for the forward and reverse products. A second test
 * covers the choice of single rows and the errors raised by one call. Input and spectrum come from
 * one shared fixture, so the tests differ only in what they ask of it.
 */
#include "engine/structural_spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_test_definitions.hpp"

namespace velkarinth::engine {
namespace {

using testing::kCuKalpha1;
using testing::kCuKalpha2;

// Gives 0 for an empty vector. A NaN is passed over, because std::max keeps m when the comparison
// is false.
double max_abs(const std::vector<double>& values) {
  double m = 0.0;
  for (double v : values) m = std::max(m, std::abs(v));
  return m;
}

// |a - b| within `relative` of the largest |b|, sample by sample.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, double relative) {
  // A failed ASSERT leaves only this helper; the calling test goes on. The order of arguments
  // matters, as b sets the tolerance: if b is all zeros, a must be exactly zero too.
  ASSERT_EQ(a.size(), b.size());
  const double tolerance = relative * max_abs(b);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << "at " << i;
}

// The Jacobian is stored parameter by parameter with n samples each, so for n = 100 row 2 is
// elements 200 to 299.
std::vector<double> row(const std::vector<double>& matrix, std::size_t r, std::size_t n) {
  return {matrix.begin() + static_cast<std::ptrdiff_t>(r * n), matrix.begin() + static_cast<std::ptrdiff_t>((r + 1) * n)};
}

// Members are initialised in the order they are declared, and both `base` and `batches` are built
// from `phase`, so `phase` must stay first. There is one batch per wavelength, here the same
// contributions twice.
struct Doublet {
  testing::TestPhase phase = testing::lead_sulfate(40.0);
  StructuralPhaseDefinition base = testing::definition_of(phase);
  std::vector<profiles::CwContributionsView> batches{phase.contributions.as_view(), phase.contributions.as_view()};

  std::expected<PreparedStructuralSpectrum, StructuralSpectrumError> spectrum(
      execution::ExecutionPolicy policy = testing::policy_of(1)) const {
    return PreparedStructuralSpectrum::create(base, {kCuKalpha1, kCuKalpha2}, std::vector{2.0, 1.0},
                                              std::move(policy));
  }
  StructuralSpectrumInput input() const { return testing::spectrum_input_of(phase, batches); }
};

TEST(StructuralSpectrumProducts, ScaleRowAndCellRowAgainstDifferences) {
  const Doublet doublet;
  const auto spectrum = doublet.spectrum();
  ASSERT_TRUE(spectrum);
  const auto input = doublet.input();
  const auto dense = spectrum->linearize(input);
  ASSERT_TRUE(dense);
  const std::size_t n = doublet.phase.grid.size();
  const std::size_t p = dense->parameter_count;
  // Row 0 is the cell length a and the last row, p - 1, is the scale. The 32 is also the size of
  // the selection array in the next test.
  ASSERT_EQ(p, 32u);
  const auto& values = dense->pattern.accumulation.values;

  // The pattern is linear in the scale: ∂y/∂s = Σ w_k ∂y_k/∂s_k = y/s.
  std::vector<double> by_scale(n);
  for (std::size_t i = 0; i < n; ++i) by_scale[i] = values[i] / doublet.base.scale;
  expect_close(row(dense->jacobian, p - 1, n), by_scale, 1e-12);

  // Cell length a against a central difference of two spectra, a
  // reference independent of the component derivatives.
  const double h = 1e-5;
  auto plus = doublet.base;
  auto minus = doublet.base;
  plus.cell.a_angstrom += h;
  minus.cell.a_angstrom -= h;
  // Only the cell differs between the two spectra; grid, reflections and batches come from the
  // same input. Their difference is therefore the effect of a alone.
  const auto y_plus = PreparedStructuralSpectrum::create(plus, {kCuKalpha1, kCuKalpha2}, std::vector{2.0, 1.0},
                                                         testing::policy_of(1))
                          ->calculate(input);
  const auto y_minus = PreparedStructuralSpectrum::create(minus, {kCuKalpha1, kCuKalpha2}, std::vector{2.0, 1.0},
                                                          testing::policy_of(1))
                           ->calculate(input);
  ASSERT_TRUE(y_plus && y_minus);
  std::vector<double> difference(n);
  for (std::size_t i = 0; i < n; ++i) {
    difference[i] = (y_plus->accumulation.values[i] - y_minus->accumulation.values[i]) / (2.0 * h);
  }
  // An all-zero difference would make the tolerance zero and let an all-zero Jacobian row pass.
  ASSERT_GT(max_abs(difference), 0.0);
  expect_close(row(dense->jacobian, 0, n), difference, 1e-5);

  // Forward product: J·t, and the scale direction alone gives the scale row.
  std::vector<double> tangent(p);
  // Each parameter gets its own value, so rows that are swapped or left out change the product.
  // The scale gets a much larger step than the rest.
  for (std::size_t k = 0; k < p; ++k) tangent[k] = std::sin(1.0 + static_cast<double>(k)) * 1e-3;
  tangent[p - 1] = 0.7;
  std::vector<double> product(n, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = 0; i < n; ++i) product[i] += dense->jacobian[k * n + i] * tangent[k];
  }
  const auto jvp = spectrum->jvp(input, tangent);
  ASSERT_TRUE(jvp);
  expect_close(jvp->pattern_tangent, product, 1e-10);
  // One entry per reflection and wavelength, hence twice the length of the reflection list.
  EXPECT_EQ(jvp->intensity_tangent.size(), 2 * doublet.phase.hkl.size());
  EXPECT_EQ(jvp->two_theta_tangent.size(), 2 * doublet.phase.hkl.size());
  std::vector<double> scale_only(p, 0.0);
  scale_only[p - 1] = 1.0;
  const auto along_scale = spectrum->jvp(input, scale_only);
  ASSERT_TRUE(along_scale);
  expect_close(along_scale->pattern_tangent, row(dense->jacobian, p - 1, n), 1e-12);

  // Reverse product: Jᵀu.
  std::vector<double> weights(n);
  for (std::size_t i = 0; i < n; ++i) weights[i] = std::cos(0.01 * static_cast<double>(i));
  const auto vjp = spectrum->vjp(input, weights);
  ASSERT_TRUE(vjp);
  ASSERT_EQ(vjp->gradient.size(), p);
  for (std::size_t k = 0; k < p; ++k) {
    double expected = 0.0;
    double scale = 0.0;
    // The terms may cancel, so the tolerance follows the sum of their absolute values and not the
    // result. For 1e6, -1e6 and 1 the sum is 1, but the bound is about 2e-4. The added 1e-300
    // keeps it above zero when every term is zero.
    for (std::size_t i = 0; i < n; ++i) {
      expected += dense->jacobian[k * n + i] * weights[i];
      scale += std::abs(dense->jacobian[k * n + i] * weights[i]);
    }
    EXPECT_NEAR(vjp->gradient[k], expected, 1e-10 * scale + 1e-300) << "parameter " << k;
  }
  // The reverse product also returns the pattern, which must equal the one from linearize exactly.
  EXPECT_EQ(vjp->pattern.accumulation.values, values);
}

TEST(StructuralSpectrumProducts, SelectedRowsAndPerCallErrors) {
  const Doublet doublet;
  const auto spectrum = doublet.spectrum();
  ASSERT_TRUE(spectrum);
  const auto input = doublet.input();
  const std::size_t n = doublet.phase.grid.size();

  // Only cell length a: every other row, the scale's included, stays zero.
  bool selection[32] = {true};
  const auto selected = spectrum->linearize_selected(input, std::span<const bool>(selection), nullptr);
  const auto full = spectrum->linearize(input);
  ASSERT_TRUE(selected && full);
  // Exact equality: leaving out the other rows must not change how this one is computed.
  EXPECT_EQ(row(selected->jacobian, 0, n), row(full->jacobian, 0, n));
  EXPECT_TRUE(std::all_of(selected->jacobian.begin() + static_cast<std::ptrdiff_t>(n), selected->jacobian.end(),
                          [](double v) { return v == 0.0; }));

  // One batch for a spectrum of two wavelengths, which calculate, linearize and vjp must all
  // refuse with the same message.
  const profiles::CwContributionsView one[] = {doublet.phase.contributions.as_view()};
  const auto short_input = testing::spectrum_input_of(doublet.phase, one);
  const char* batch_message = "sample-physics contributions must match the wavelength component count";
  EXPECT_EQ(spectrum->calculate(short_input).error().message(), batch_message);
  EXPECT_EQ(spectrum->linearize(short_input).error().message(), batch_message);
  EXPECT_EQ(spectrum->vjp(short_input, std::vector<double>(n, 1.0)).error().message(), batch_message);
  EXPECT_EQ(spectrum->jvp(input, {}).error().message(), "wavelength component result layouts must match");

  // A component's own error passes through unchanged.
  const auto wrong_weights = spectrum->vjp(input, std::vector<double>(n - 1, 1.0));
  ASSERT_FALSE(wrong_weights);
  EXPECT_EQ(wrong_weights.error().kind(), StructuralSpectrumError::Kind::StructuralPattern);
  EXPECT_EQ(wrong_weights.error().message(), wrong_weights.error().pattern_error()->message());
  EXPECT_EQ(combine_pattern_results({}).error().message(), "at least one wavelength component is required");
}

}  // namespace
}  // namespace velkarinth::engine
