/*
 * Derives summary quantities from a fit: whether width rows are active, how many finite bounds
 * belong to refined parameters, the design's singular values and the covariance. design_spectrum
 * factors the design once, and scaled_covariance reuses that factor, so it must run second.
 */
#include "workflows/pawley/pawley_result.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace velkarinth::workflows {

namespace {

constexpr double kActiveWidthTolerance = 1e-9;

}  // namespace

bool has_active_width_row(const InequalitySystem& system, std::size_t bound_rows) {
  for (std::size_t i = bound_rows; i < system.rows(); ++i) {
    // The test is absolute and two-sided: a row value of -5e-10 counts as active, while 2e-9 does
    // not. Rows before bound_rows are left out.
    if (std::abs(system.value(i)) <= kActiveWidthTolerance) return true;
  }
  return false;
}

std::size_t refined_bound_count(const ParameterSet& parameters, const RowMajorMatrix& derivatives) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    const auto row = derivatives.row(k);
    bool refined = false;
    // A parameter counts as refined when at least one free variable moves it; an all-zero
    // derivative row means it is held.
    for (const double entry : row) refined = refined || entry != 0.0;
    if (!refined) continue;
    const ParameterSpec& spec = parameters.specs()[k];
    // Each finite side counts separately: bounds of 0 and +∞ add one, 0 and 1 add two.
    count += std::isfinite(spec.lower()) ? 1 : 0;
    count += std::isfinite(spec.upper()) ? 1 : 0;
  }
  return count;
}

std::expected<std::optional<DesignSpectrum>, PawleyError> design_spectrum(const Eigen::MatrixXd& design,
                                                                          const execution::ExecutionContext& context) {
  // D shares its singular values with R (free × free), whose decomposition
  // costs a fraction of the design's; the banded row-wise QR gives R in a
  // pass.
  if (context.stop_requested()) return std::nullopt;
  // Only the triangular factor is used, so the right-hand side can be zero.
  const std::vector<double> zeros(static_cast<std::size_t>(design.rows()), 0.0);
  DesignSpectrum spectrum{factor_banded_step(design, zeros, 0.0), {}};
  auto sigma = singular_values(dense_upper_triangle(spectrum.factor.triangle), context);
  if (!sigma && sigma.error() == SpectrumFailure::Stopped) return std::nullopt;
  if (!sigma) return std::unexpected(PawleyError("missing singular vectors"));
  spectrum.singular_values = std::move(*sigma);
  return spectrum;
}

std::expected<RowMajorMatrix, SpectrumFailure> scaled_covariance(const DesignSpectrum& spectrum,
                                                                 std::span<const double> column_scales, double s2,
                                                                 const execution::ExecutionContext& context) {
  const auto inverse = inverse_gram(spectrum.factor.triangle, context);
  if (!inverse) return std::unexpected(inverse.error());
  const std::size_t n = column_scales.size();
  const std::vector<std::size_t>& position = spectrum.factor.position;
  RowMajorMatrix covariance{std::vector<double>(n * n, 0.0), n, n};
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = inverse->data() + position[i] * n;
    for (std::size_t j = 0; j < n; ++j) {
      // position maps a design column to its place in the factor, and dividing by both scales
      // undoes the column scaling: s2 = 4, entry 0.5 and scales 2 and 1 give 1.
      covariance.values[i * n + j] = s2 * row[position[j]] / (column_scales[i] * column_scales[j]);
    }
  }
  return covariance;
}

}  // namespace velkarinth::workflows
