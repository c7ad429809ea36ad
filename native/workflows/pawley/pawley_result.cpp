#include "workflows/pawley/pawley_result.hpp"

#include <cmath>
#include <vector>

#include "workflows/pawley/banded_step.hpp"
#include "workflows/refinement/svd.hpp"

namespace velkarinth::workflows {

namespace {

constexpr double kActiveWidthTolerance = 1e-9;

}  // namespace

bool has_active_width_row(const InequalitySystem& system, std::size_t bound_rows) {
  for (std::size_t i = bound_rows; i < system.rows(); ++i) {
    if (std::abs(system.value(i)) <= kActiveWidthTolerance) return true;
  }
  return false;
}

std::size_t refined_bound_count(const ParameterSet& parameters, const RowMajorMatrix& derivatives) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    const auto row = derivatives.row(k);
    bool refined = false;
    for (const double entry : row) refined = refined || entry != 0.0;
    if (!refined) continue;
    const ParameterSpec& spec = parameters.specs()[k];
    count += std::isfinite(spec.lower()) ? 1 : 0;
    count += std::isfinite(spec.upper()) ? 1 : 0;
  }
  return count;
}

std::expected<DesignSpectrum, PawleyError> design_spectrum(const Eigen::MatrixXd& design) {
  // A tall design shares its singular values and right vectors with the
  // triangle of its QR (free × free), whose decomposition costs a fraction
  // of the design's: the banded row-wise QR gives it in a pass.
  Eigen::MatrixXd triangle;
  if (design.rows() > design.cols()) {
    const std::vector<double> zeros(static_cast<std::size_t>(design.rows()), 0.0);
    triangle = dense_triangle(factor_banded_step(design, zeros, 0.0));
  }
  const Eigen::MatrixXd& reduced = design.rows() > design.cols() ? triangle : design;
  Eigen::BDCSVD<Eigen::MatrixXd> svd(reduced, Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success || svd.matrixV().cols() != svd.singularValues().size()) {
    return std::unexpected(PawleyError("missing singular vectors"));
  }
  return DesignSpectrum{svd.singularValues(), svd.matrixV()};
}

RowMajorMatrix scaled_covariance(const DesignSpectrum& spectrum, std::span<const double> column_scales, double s2) {
  const std::size_t n = column_scales.size();
  RowMajorMatrix covariance{std::vector<double>(n * n, 0.0), n, n};
  const Eigen::MatrixXd& v = spectrum.right_vectors;
  const Eigen::VectorXd& sigma = spectrum.singular_values;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (Eigen::Index k = 0; k < sigma.size(); ++k) {
        sum += v(static_cast<Eigen::Index>(i), k) * v(static_cast<Eigen::Index>(j), k) / (sigma[k] * sigma[k]);
      }
      covariance.values[i * n + j] = s2 * sum / (column_scales[i] * column_scales[j]);
    }
  }
  return covariance;
}

}  // namespace velkarinth::workflows
