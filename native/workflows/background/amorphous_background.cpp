/*
 * Models a broad background as a sum of Gaussian peaks, each given by area, centre and full width
 * at half maximum. The coefficients form one flat list of triples, and the names, bounds,
 * replacement values and basis columns all follow that same order, so a change to it must be made
 * in all of them. The basis holds the analytic derivatives of the curve that calculate sums
 * directly. Replacing coefficients builds a new validated background and leaves the current one
 * unchanged.
 */
#include "workflows/background/amorphous_background.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>

#include "profiles/pseudo_voigt.hpp"
#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {
namespace {

using profiles::kEightLn2;
using profiles::kFourLn2;
using profiles::kGaussianPeakFactor;  // √(4 ln 2 / π)

}  // namespace

std::expected<AmorphousPeak, BackgroundError> AmorphousPeak::create(double area, double center_deg,
                                                                    double fwhm_deg) {
  // Written as a negated conjunction so that NaN in any value is refused. An area of zero is
  // allowed, but a zero width is not, since the profile divides by it.
  if (!(std::isfinite(area) && area >= 0.0 && std::isfinite(center_deg) && std::isfinite(fwhm_deg) &&
        fwhm_deg > 0.0)) {
    return std::unexpected(BackgroundError::invalid_amorphous_peak());
  }
  return AmorphousPeak{area, center_deg, fwhm_deg};
}

std::expected<AmorphousBackground, BackgroundError> AmorphousBackground::create(std::string background_id,
                                                                                std::vector<AmorphousPeak> peaks) {
  auto id = backgrounds::validate_id(std::move(background_id));
  if (!id) return std::unexpected(id.error());
  if (peaks.empty()) return std::unexpected(BackgroundError::empty_components());
  return AmorphousBackground(std::move(*id), std::move(peaks));
}

std::vector<double> AmorphousBackground::coefficients() const {
  std::vector<double> values;
  values.reserve(3 * peaks_.size());
  for (const AmorphousPeak& peak : peaks_) values.insert(values.end(), {peak.area, peak.center_deg, peak.fwhm_deg});
  return values;
}

std::vector<std::string> AmorphousBackground::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(3 * peaks_.size());
  for (std::size_t k = 0; k < peaks_.size(); ++k) {
    // The index counts peaks from zero: with two peaks, entry 5 is "peak_1.fwhm_deg", matching
    // coefficient 5.
    for (const char* field : {"area", "center_deg", "fwhm_deg"}) names.push_back(fmt::format("peak_{}.{}", k, field));
  }
  return names;
}

std::vector<ParameterBounds> AmorphousBackground::parameter_bounds() const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // For a double, min() is the smallest positive normal value, not the most negative one. It keeps
  // the lower width bound above zero, as AmorphousPeak::create demands.
  constexpr double kSmallestNormal = std::numeric_limits<double>::min();
  std::vector<ParameterBounds> bounds;
  bounds.reserve(3 * peaks_.size());
  for (std::size_t k = 0; k < peaks_.size(); ++k) {
    bounds.insert(bounds.end(), {{0.0, kInf}, {-kInf, kInf}, {kSmallestNormal, kInf}});
  }
  return bounds;
}

std::expected<AmorphousBackground, BackgroundError> AmorphousBackground::replace_coefficients(
    std::vector<double> values) const {
  // The length check must come before the triples are indexed; it also fixes the number of peaks,
  // which a replacement cannot change.
  if (auto valid = backgrounds::validate_replacement(values, 3 * peaks_.size()); !valid) {
    return std::unexpected(valid.error());
  }
  std::vector<AmorphousPeak> peaks;
  peaks.reserve(peaks_.size());
  for (std::size_t k = 0; k < peaks_.size(); ++k) {
    const auto peak = AmorphousPeak::create(values[3 * k], values[3 * k + 1], values[3 * k + 2]);
    if (!peak) return std::unexpected(peak.error());
    peaks.push_back(*peak);
  }
  return create(background_id_, std::move(peaks));
}

std::expected<BackgroundBasis, BackgroundError> AmorphousBackground::basis(std::span<const double> grid) const {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  // Checked before the multiplication, which would otherwise wrap around and yield too small a
  // matrix.
  if (peaks_.size() > std::numeric_limits<std::size_t>::max() / 3) {
    return std::unexpected(BackgroundError::matrix_size_overflow());
  }
  const std::size_t m = 3 * peaks_.size();
  auto basis = backgrounds::zeroed_basis(grid.size(), m);
  if (!basis) return basis;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // The matrix is stored row by row, one row per grid point and three columns per peak. It
    // starts zeroed, so columns skipped below remain 0.
    double* row = basis->values.data() + i * m;
    for (std::size_t k = 0; k < peaks_.size(); ++k) {
      // Fields are unpacked by position, so reordering the members of AmorphousPeak would silently
      // swap their meaning here and in calculate.
      const auto [a, c, w] = peaks_[k];
      const double d = grid[i] - c;
      // Far in the tail the columns are exactly 0; skipping them keeps a width
      // near the smallest normal double from giving 0·∞.
      const double tail = std::exp((d / w) * (-kFourLn2) * (d / w));
      if (tail == 0.0) continue;
      // This is the profile of unit area, which is also the derivative with respect to area
      // because the curve is linear in it.
      const double g = tail * (kGaussianPeakFactor / w);
      row[3 * k] = g;
      // The centre derivative is positive to the right of the peak and negative to the left, as
      // moving the centre right raises the right flank.
      row[3 * k + 1] = a * g * 2.0 * kFourLn2 * d / (w * w);
      // At the centre this is -a·g/w, because a wider peak of equal area is lower. It changes sign
      // about 0.42 widths out, beyond which widening raises the curve.
      row[3 * k + 2] = (kEightLn2 * (d * d) / (w * w * w) - 1.0 / w) * a * g;
    }
  }
  return basis;
}

// The function try block covers the whole body, so running out of memory while allocating the
// result becomes an error value.
std::expected<std::vector<double>, BackgroundError> AmorphousBackground::calculate(
    std::span<const double> grid) const try {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  std::vector<double> values(grid.size(), 0.0);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    double sum = 0.0;
    for (const auto& [a, c, w] : peaks_) {
      const double u = (grid[i] - c) / w;
      // Half a width from the centre u is 0.5 and the exponential is 0.5, as the width at half
      // maximum requires. Beyond roughly 16.4 widths it underflows to 0.
      const double tail = std::exp(u * (-kFourLn2) * u);
      // With an extremely small width the amplitude can overflow to infinity; skipping a zero tail
      // avoids 0·∞, which would turn the whole sum into NaN.
      if (tail != 0.0) sum += tail * (a * kGaussianPeakFactor / w);
    }
    values[i] = sum;
  }
  return values;
} catch (const std::bad_alloc&) {
  return std::unexpected(BackgroundError::out_of_memory());
}

}  // namespace velkarinth::workflows
