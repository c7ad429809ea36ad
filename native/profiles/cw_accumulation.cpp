/*
 * Accumulates a batch of constant-wavelength reflections into a calculated pattern and its
 * derivatives. The batch view checks the input arrays once; a first pass then derives each
 * reflection's peak shape and sample window, and the totals size the output lists. A second pass
 * evaluates the peaks, adding to the shared pattern and global Jacobian while writing each peak's
 * own local rows. The public entry point wraps this work and turns allocation exceptions into
 * batch errors.
 */
#include "profiles/cw_accumulation.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

// The cases that print cw_ or profile_ dereference it, so an error of those kinds must be built
// with that member set.
std::string CwBatchError::message() const {
  switch (kind_) {
    case Kind::ReflectionLengthMismatch:
      return "two_theta positions and integrated intensities must have equal length";
    case Kind::NonFiniteIntensity: return fmt::format("reflection {} intensity must be finite", index_);
    case Kind::Instrument: return fmt::format("invalid constant-wavelength instrument: {}", cw_->message());
    case Kind::Reflection:
      return fmt::format("constant-wavelength reflection {} is invalid: {}", index_, cw_->message());
    case Kind::Profile: return profile_->message();
  }
  return "unknown constant-wavelength batch error";
}

std::expected<CwReflectionBatchView, CwBatchError> CwReflectionBatchView::create(
    std::span<const double> two_theta_deg, std::span<const double> intensities) {
  if (two_theta_deg.size() != intensities.size()) {
    return std::unexpected(CwBatchError::reflection_length_mismatch());
  }
  for (std::size_t i = 0; i < two_theta_deg.size(); ++i) {
    // Position is tested before intensity within each reflection, so the error names the first bad
    // reflection and, if both values are bad, its position.
    if (!is_valid_two_theta(two_theta_deg[i])) {
      return std::unexpected(CwBatchError::reflection(i, CwError::invalid_two_theta()));
    }
    if (!std::isfinite(intensities[i])) return std::unexpected(CwBatchError::non_finite_intensity(i));
  }
  // The view keeps only the spans, so the caller's arrays must outlive it and stay unchanged for
  // the checks to hold.
  CwReflectionBatchView view;
  view.two_theta_deg_ = two_theta_deg;
  view.intensities_ = intensities;
  return view;
}

namespace {

std::expected<Accumulation, CwBatchError> accumulate(const GridView& grid, const CwReflectionBatchView& reflections,
                                                     const ConstantWavelengthInstrument& instrument,
                                                     double support_fwhm) {
  const auto fail = [](ProfileError error) { return std::unexpected(CwBatchError::profile(error)); };
  // Settings shared by the whole batch are checked before any reflection, so their errors win over
  // a reflection's.
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return fail(valid.error());
  if (auto valid = instrument.validate(); !valid) return std::unexpected(CwBatchError::instrument(valid.error()));

  const std::size_t count = reflections.size();
  std::vector<CwProfileParameters> parameters;
  parameters.reserve(count);
  auto layout = SupportLayout::reserve(count);
  if (!layout) return fail(layout.error());
  // Finding all windows before evaluating gives the exact row count, so the lists are allocated
  // once. The parameters are kept so that the second pass need not derive them again.
  for (std::size_t i = 0; i < count; ++i) {
    const double position = reflections.two_theta_deg()[i];
    const auto reflection = CwProfileParameters::from_validated_instrument(instrument, position);
    if (!reflection) return std::unexpected(CwBatchError::reflection(i, reflection.error()));
    // With support_fwhm 20 and a FWHM of 0.1, a peak at 30 gets the window 28 to 32.
    const double half_width = support_fwhm * reflection->tch.fwhm;
    if (auto pushed = layout->push(find_window(grid, position - half_width, position + half_width)); !pushed) {
      return fail(pushed.error());
    }
    parameters.push_back(*reflection);
  }
  const std::size_t n = grid.size();
  const auto rows = checked_element_count(layout->total_samples(), kCwLocalParameterCount);
  if (!rows) return fail(rows.error());
  const auto global_count = checked_element_count(n, kCwProfileCoefficientCount);
  if (!global_count) return fail(global_count.error());
  auto values = zeroed_f64_vec(n);
  if (!values) return fail(values.error());
  auto local = zeroed_local_list(*rows);
  if (!local) return fail(local.error());
  auto global = zeroed_f64_vec(*global_count);
  if (!global) return fail(global.error());

  // These refer into the layout, so they may be used only until it is moved into the result below.
  const auto& starts = layout->starts();
  const auto& offsets = layout->offsets();
  for (std::size_t i = 0; i < count; ++i) {
    const double position = reflections.two_theta_deg()[i];
    const double intensity = reflections.intensities()[i];
    const auto& reflection = parameters[i];
    const std::size_t width = offsets[i + 1] - offsets[i];
    // An empty window has width 0 and adds nothing, but it keeps its entries so that peak indices
    // still match reflection indices.
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t sample = starts[i] + j;
      const auto point = reflection.tch.evaluate(grid[sample] - position);
      const double a_gaussian = point.d_gaussian_fwhm;
      const double a_lorentzian = point.d_lorentzian_fwhm;
      (*values)[sample] += intensity * point.value;
      // Rows of all peaks lie end to end: with offsets[i] = 3 and j = 2 this is row 5, starting at
      // element 10.
      double* row = local->data() + (offsets[i] + j) * kCwLocalParameterCount;
      row[0] = point.value;
      // The offset is grid minus position, so moving the peak up lowers it, hence the minus sign.
      // The two further terms are the chain rule through the widths, which also depend on
      // position.
      row[1] = intensity * (-point.d_offset + a_gaussian * reflection.d_gaussian_fwhm_d_position +
                            a_lorentzian * reflection.d_lorentzian_fwhm_d_position);
      // Instrument parameters are shared, so overlapping peaks add into the same element, unlike
      // the local rows, which belong to one peak. With n = 100, parameter 2 at sample 7 is element
      // 207.
      for (std::size_t p = 0; p < kCwProfileCoefficientCount; ++p) {
        (*global)[p * n + sample] += intensity * (a_gaussian * reflection.d_gaussian_fwhm_d_parameters[p] +
                                                  a_lorentzian * reflection.d_lorentzian_fwhm_d_parameters[p]);
      }
    }
  }

  auto result =
      assemble_accumulation(std::move(*values), std::move(*layout), std::move(*local), kCwLocalParameterCount, n);
  // The assembled result has no shared Jacobian, so it is attached here; samples outside all
  // windows keep their initial zeros.
  result.global_jacobian = GlobalJacobian{std::move(*global), kCwProfileCoefficientCount, n};
  return result;
}

}  // namespace

std::expected<Accumulation, CwBatchError> accumulate_cw_batch(const GridView& grid,
                                                              const CwReflectionBatchView& reflections,
                                                              const ConstantWavelengthInstrument& instrument,
                                                              double support_fwhm) {
  // The reserve for the peak parameters can throw directly, outside the checked list helpers; the
  // handlers map it to the same errors those helpers return.
  try {
    return accumulate(grid, reflections, instrument, support_fwhm);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CwBatchError::profile(ProfileError::out_of_memory()));
  } catch (const std::length_error&) {
    return std::unexpected(CwBatchError::profile(ProfileError::jacobian_too_large()));
  }
}

}  // namespace velkarinth::profiles
