/*
 * Sums a batch of pseudo-Voigt peaks onto a grid and keeps four derivatives per peak and window
 * sample. A first pass turns each peak's widths into a shape and a window, which fixes the number
 * of rows; only then are the arrays allocated and filled by a second pass. The batch view refers
 * to the caller's arrays, which must outlive it.
 */
#include "profiles/tch_accumulation.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "profiles/pseudo_voigt.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {

std::expected<TchPeakBatchView, ProfileError> TchPeakBatchView::create(std::span<const double> positions,
                                                                       std::span<const double> intensities,
                                                                       std::span<const double> gaussian_fwhms,
                                                                       std::span<const double> lorentzian_fwhms) {
  const std::size_t n = positions.size();
  if (intensities.size() != n || gaussian_fwhms.size() != n || lorentzian_fwhms.size() != n) {
    return std::unexpected(ProfileError::tch_peak_length_mismatch());
  }
  // Zero peaks skip the loop and give an empty, valid batch.
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(positions[k]) || !std::isfinite(intensities[k])) {
      return std::unexpected(ProfileError::non_finite_peak(k));
    }
    if (auto valid = TchShape::validate_component_fwhm(gaussian_fwhms[k], lorentzian_fwhms[k]); !valid) {
      return std::unexpected(ProfileError::invalid_tch_peak(k, valid.error()));
    }
  }
  TchPeakBatchView view;
  view.positions_ = positions;
  view.intensities_ = intensities;
  view.gaussian_fwhms_ = gaussian_fwhms;
  view.lorentzian_fwhms_ = lorentzian_fwhms;
  return view;
}

namespace {

std::expected<Accumulation, ProfileError> accumulate(const GridView& grid, const TchPeakBatchView& peaks,
                                                     double support_fwhm) {
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return std::unexpected(valid.error());
  std::vector<TchShape> shapes;
  shapes.reserve(peaks.size());
  auto layout = SupportLayout::reserve(peaks.size());
  if (!layout) return std::unexpected(layout.error());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const auto shape = TchShape::from_component_fwhm(peaks.gaussian_fwhms()[k], peaks.lorentzian_fwhms()[k]);
    // The component widths passed the same rules in create, so what can still fail is the total:
    // two widths of 1.5e308 give about 1.63 times that, which overflows a double.
    if (!shape) return std::unexpected(ProfileError::invalid_tch_peak(k, shape.error()));
    const double position = peaks.positions()[k];
    const double half_width = support_fwhm * shape->fwhm;
    if (auto pushed = layout->push(find_window(grid, position - half_width, position + half_width)); !pushed) {
      return std::unexpected(pushed.error());
    }
    // Pushed in step with the layout, so shapes[k], starts[k] and offsets[k] belong to the same
    // peak.
    shapes.push_back(*shape);
  }
  const auto rows = checked_element_count(layout->total_samples(), kTchParameterCount);
  if (!rows) return std::unexpected(rows.error());
  auto values = zeroed_f64_vec(grid.size());
  if (!values) return std::unexpected(values.error());
  auto local = zeroed_local_list(*rows);
  if (!local) return std::unexpected(local.error());

  const auto& starts = layout->starts();
  const auto& offsets = layout->offsets();
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const double position = peaks.positions()[k];
    const double intensity = peaks.intensities()[k];
    const std::size_t width = offsets[k + 1] - offsets[k];
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t sample = starts[k] + j;
      const auto point = shapes[k].evaluate(grid[sample] - position);
      (*values)[sample] += intensity * point.value;
      // Rows run through the windows one after another, not through the grid, so overlapping peaks
      // keep separate rows. With offsets 0, 3, 8, sample 1 of peak 1 is row 4 and begins at
      // element 16.
      double* row = local->data() + (offsets[k] + j) * kTchParameterCount;
      row[0] = point.value;
      // The minus sign is there because the shape is differentiated by grid point minus position,
      // which shrinks as the position grows. Column 0 has no intensity factor, since the profile
      // is linear in intensity.
      row[1] = -intensity * point.d_offset;
      row[2] = intensity * point.d_gaussian_fwhm;
      row[3] = intensity * point.d_lorentzian_fwhm;
    }
  }

  // The references starts and offsets point into the layout, so it may be moved only after the
  // last row is written.
  return assemble_accumulation(std::move(*values), std::move(*layout), std::move(*local), kTchParameterCount,
                               grid.size());
}

}  // namespace

std::expected<Accumulation, ProfileError> accumulate_tch_batch(const GridView& grid, const TchPeakBatchView& peaks,
                                                               double support_fwhm) {
  // The reserve and push_back calls on the vectors can throw, while callers expect each failure as
  // a ProfileError.
  try {
    return accumulate(grid, peaks, support_fwhm);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ProfileError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(ProfileError::jacobian_too_large());
  }
}

}  // namespace velkarinth::profiles
