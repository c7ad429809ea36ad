/*
 * Sums intensity-weighted pseudo-Voigt peaks onto a grid, with or without the derivatives per peak
 * and sample. Peaks are checked once, when the batch view is created, so the loops divide by the
 * FWHM without testing it again. With derivatives, a first pass places the windows to learn the
 * buffer size and a second fills it; values alone need one pass.
 */
#include "profiles/pseudo_voigt.hpp"

#include <cmath>
#include <numbers>

namespace velkarinth::profiles {

// Runs the full evaluation and keeps one field, rebuilding the factors on each call.
double evaluate_pseudo_voigt_value(double offset, double inverse_fwhm, double eta) {
  return evaluate_pseudo_voigt(offset, inverse_fwhm, eta).value;
}

// Stops at the first faulty peak. The view keeps spans, not copies, so the four arrays must
// outlive it and stay unchanged for the checks to hold; an empty batch is accepted.
std::expected<PeakBatchView, ProfileError> PeakBatchView::create(std::span<const double> positions,
                                                                 std::span<const double> intensities,
                                                                 std::span<const double> fwhms,
                                                                 std::span<const double> etas) {
  const std::size_t n = positions.size();
  if (intensities.size() != n || fwhms.size() != n || etas.size() != n) {
    return std::unexpected(ProfileError::peak_length_mismatch());
  }
  for (std::size_t k = 0; k < n; ++k) {
    // This test comes first because NaN compares false and would slip through both range checks
    // below.
    if (!std::isfinite(positions[k]) || !std::isfinite(intensities[k]) || !std::isfinite(fwhms[k]) ||
        !std::isfinite(etas[k])) {
      return std::unexpected(ProfileError::non_finite_peak(k));
    }
    if (fwhms[k] <= 0.0) return std::unexpected(ProfileError::non_positive_fwhm(k));
    if (etas[k] < 0.0 || etas[k] > 1.0) return std::unexpected(ProfileError::eta_out_of_range(k));
  }
  PeakBatchView view;
  view.positions_ = positions;
  view.intensities_ = intensities;
  view.fwhms_ = fwhms;
  view.etas_ = etas;
  return view;
}

std::expected<void, ProfileError> validate_support_fwhm(double support_fwhm) {
  // The negated comparison also rejects NaN; positive infinity is left to isfinite.
  if (!(support_fwhm > 0.0) || !std::isfinite(support_fwhm)) {
    return std::unexpected(ProfileError::invalid_support());
  }
  return {};
}

namespace {

// With a support of 4, an FWHM of 0.5 and a position of 10, the half-width is 2 and the range
// searched is 8 to 12.
SampleWindow peak_window(const GridView& grid, double position, double half_width) {
  return find_window(grid, position - half_width, position + half_width);
}

}  // namespace

std::expected<Accumulation, ProfileError> accumulate_batch(const GridView& grid, const PeakBatchView& peaks,
                                                           double support_fwhm) {
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return std::unexpected(valid.error());
  auto layout = SupportLayout::reserve(peaks.size());
  if (!layout) return std::unexpected(layout.error());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const auto window = peak_window(grid, peaks.positions()[k], support_fwhm * peaks.fwhms()[k]);
    if (auto pushed = layout->push(window); !pushed) return std::unexpected(pushed.error());
  }
  // Counts doubles, not rows: windows of 3 and 5 samples need 8·4 = 32.
  const auto rows = checked_element_count(layout->total_samples(), kPseudoVoigtParameterCount);
  if (!rows) return std::unexpected(rows.error());
  auto values = zeroed_f64_vec(grid.size());
  if (!values) return std::unexpected(values.error());
  auto local = zeroed_local_list(*rows);
  if (!local) return std::unexpected(local.error());

  // These refer into the layout, so they must not be used once it is moved from below.
  const auto& starts = layout->starts();
  const auto& offsets = layout->offsets();
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const double position = peaks.positions()[k];
    const double intensity = peaks.intensities()[k];
    const auto factors = PseudoVoigtFactors::of(1.0 / peaks.fwhms()[k], peaks.etas()[k]);
    const std::size_t width = offsets[k + 1] - offsets[k];
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t sample = starts[k] + j;
      const auto terms = evaluate_pseudo_voigt(factors, grid[sample] - position);
      (*values)[sample] += intensity * terms.value;
      // Rows of all peaks lie end to end: with offsets[k] = 3 and j = 2 the row begins at element
      // 20.
      double* row = local->data() + (offsets[k] + j) * kPseudoVoigtParameterCount;
      // The contribution is I·P, so its intensity derivative is P itself, unscaled and still
      // useful at zero intensity.
      row[0] = terms.value;
      row[1] = intensity * terms.d_position;
      row[2] = intensity * terms.d_fwhm;
      row[3] = intensity * terms.d_eta;
    }
  }

  return assemble_accumulation(std::move(*values), std::move(*layout), std::move(*local), kPseudoVoigtParameterCount,
                               grid.size());
}

std::expected<std::vector<double>, ProfileError> accumulate_values_batch(const GridView& grid,
                                                                          const PeakBatchView& peaks,
                                                                          double support_fwhm) {
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return std::unexpected(valid.error());
  auto values = zeroed_f64_vec(grid.size());
  if (!values) return std::unexpected(values.error());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const double position = peaks.positions()[k];
    const double intensity = peaks.intensities()[k];
    // The same reciprocal as in accumulate_batch, which keeps the two results equal.
    const double inverse_fwhm = 1.0 / peaks.fwhms()[k];
    const double eta = peaks.etas()[k];
    const auto window = peak_window(grid, position, support_fwhm * peaks.fwhms()[k]);
    // The end is exclusive, so a window with start equal to end adds nothing.
    for (std::size_t sample = window.start; sample < window.end; ++sample) {
      (*values)[sample] += intensity * evaluate_pseudo_voigt_value(grid[sample] - position, inverse_fwhm, eta);
    }
  }
  return values;
}

}  // namespace velkarinth::profiles
