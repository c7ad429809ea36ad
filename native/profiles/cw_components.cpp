/*
 * Sums pseudo-Voigt peaks from several wavelength components onto a grid and forms the derivatives
 * of that sum. The public entry points run their work under an allocation guard, check the
 * request, then have the preparation step place each component's peak, find one window per
 * reflection and normalise the weights. The accumulation loop walks those windows in blocks of
 * four samples and fills the pattern, the local columns and the global rows together. The support
 * count stops after preparation, so it shares the checks and windows of the accumulation.
 * Preparation takes the instrument as already validated, so validation has to come first.
 */
#include "profiles/cw_components.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "profiles/pseudo_voigt.hpp"

namespace velkarinth::profiles {

CwComponentsBatchError CwComponentsBatchError::instrument(CwError error) {
  CwComponentsBatchError result(Kind::Instrument);
  result.cw_ = error;
  return result;
}
CwComponentsBatchError CwComponentsBatchError::components(WavelengthComponentsError error) {
  CwComponentsBatchError result(Kind::Components);
  result.components_ = error;
  return result;
}
CwComponentsBatchError CwComponentsBatchError::reference_wavelength_mismatch() {
  return CwComponentsBatchError(Kind::ReferenceWavelengthMismatch);
}
CwComponentsBatchError CwComponentsBatchError::outside_bragg_domain(std::size_t component, std::size_t reflection) {
  CwComponentsBatchError result(Kind::OutsideBraggDomain);
  result.component_ = component;
  result.reflection_ = reflection;
  return result;
}
CwComponentsBatchError CwComponentsBatchError::component(std::size_t component, std::size_t reflection,
                                                         CwError error) {
  CwComponentsBatchError result(Kind::Component);
  result.component_ = component;
  result.reflection_ = reflection;
  result.cw_ = error;
  return result;
}
CwComponentsBatchError CwComponentsBatchError::fcj_component(std::size_t component, std::size_t reflection,
                                                             FcjError error) {
  CwComponentsBatchError result(Kind::FcjComponent);
  result.component_ = component;
  result.reflection_ = reflection;
  result.fcj_ = error;
  return result;
}
CwComponentsBatchError CwComponentsBatchError::profile(ProfileError error) {
  CwComponentsBatchError result(Kind::Profile);
  result.profile_ = error;
  return result;
}

// Each case dereferences the optional that the matching factory filled, so a new kind needs its
// factory and its case here kept in step.
std::string CwComponentsBatchError::message() const {
  switch (kind_) {
    case Kind::Instrument: return fmt::format("invalid constant-wavelength instrument: {}", cw_->message());
    case Kind::Components: return fmt::format("invalid wavelength components: {}", components_->message());
    case Kind::ReferenceWavelengthMismatch:
      return "component zero wavelength must match the instrument reference wavelength";
    case Kind::OutsideBraggDomain:
      return fmt::format("wavelength component {} is outside the Bragg domain for reflection {}", component_,
                         reflection_);
    case Kind::Component:
      return fmt::format("CW component {} for reflection {} is invalid: {}", component_, reflection_, cw_->message());
    case Kind::FcjComponent:
      return fmt::format("FCJ component {} for reflection {} is invalid: {}", component_, reflection_,
                         fcj_->message());
    case Kind::Profile: return profile_->message();
  }
  // Reached only if kind_ holds no listed enumerator; it gives the function a return on that path
  // too.
  return "unknown wavelength-component batch error";
}

namespace {

// Turns θ in radians straight into 2θ in degrees, with the doubling included: θ = π/6 gives 60.
constexpr double kTwoThetaDegreesPerThetaRadian = 114.59155902616465;  // 360/π
// Component 0 must carry the instrument's wavelength to within 2^-48 relative.
constexpr double kReferenceWavelengthTolerance = 3.552713678800501e-15;

using Unexpected = std::unexpected<CwComponentsBatchError>;

// The bare unexpected converts to an expected of whatever value type the caller returns, so one
// helper serves functions with different results.
Unexpected profile_failure(ProfileError error) { return Unexpected(CwComponentsBatchError::profile(error)); }

// Support, instrument and reference wavelength, in this order.
std::expected<void, CwComponentsBatchError> validate_request(const ConstantWavelengthInstrument& instrument,
                                                             const WavelengthComponentsView& components,
                                                             double support_fwhm) {
  if (auto valid = validate_support_fwhm(support_fwhm); !valid) return profile_failure(valid.error());
  if (auto valid = instrument.validate(); !valid) return Unexpected(CwComponentsBatchError::instrument(valid.error()));
  const double reference = instrument.wavelength_angstrom;
  // Reads component 0 without a size check, so the view must hold at least one component.
  const double first = components.wavelengths()[0];
  // Written as a negated <= so that a NaN difference is rejected too. At a wavelength of 1.5 the
  // allowed gap is about 5.3e-15, some 24 steps between neighbouring doubles, which lets rounding
  // through but not a different wavelength.
  if (!(std::abs(first - reference) <= std::max(std::abs(first), reference) * kReferenceWavelengthTolerance)) {
    return Unexpected(CwComponentsBatchError::reference_wavelength_mismatch());
  }
  return {};
}

// Adds intensity · Σ w_k·P_k for each reflection over its window. Derivatives follow by the chain
// rule from each component's profile point, so the values and both Jacobians come from one
// evaluation. All result lists are allocated before the loop, so an allocation failure returns an
// error and no partial result.
std::expected<Accumulation, CwComponentsBatchError> accumulate_components(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double sample_over_radius, double detector_over_radius,
    bool with_fcj, double support_fwhm) {
  if (auto valid = validate_request(instrument, components, support_fwhm); !valid) {
    return std::unexpected(valid.error());
  }
  const std::size_t m = components.size();
  // h = 5 + (2 with FCJ) + 2·(m − 1); m is a span length, so this cannot overflow.
  const std::size_t wavelength_row = kCwProfileCoefficientCount + (with_fcj ? 2 : 0);
  // The two ratio blocks hold m − 1 rows each, since component 0 is the reference of both. With
  // FCJ and m = 3 the wavelength rows are 7 and 8, the intensity rows 9 and 10, and row_count is
  // 11. With m = 1 both blocks are empty.
  const std::size_t intensity_row = wavelength_row + (m - 1);
  const std::size_t row_count = intensity_row + (m - 1);

  // Without FCJ the ratios are forced to zero whatever was passed in, which reduces each profile
  // to the symmetric peak.
  auto batch = cw_components::prepare_batch(grid, reflections.two_theta_deg(), instrument, components,
                                            with_fcj ? sample_over_radius : 0.0,
                                            with_fcj ? detector_over_radius : 0.0, support_fwhm);
  if (!batch) return std::unexpected(batch.error());

  const std::size_t n = grid.size();
  // The last offset is the total number of window samples over the reflections, and each of them
  // gets its own local row.
  const auto local_count = checked_element_count(batch->support_offsets.back(), kCwLocalParameterCount);
  if (!local_count) return profile_failure(local_count.error());
  // The products are checked before anything is allocated, because a wrapped size would give a
  // list shorter than the loop writes.
  const auto global_count = checked_element_count(row_count, n);
  if (!global_count) return profile_failure(global_count.error());
  auto values = zeroed_f64_vec(n);
  if (!values) return profile_failure(values.error());
  auto local = zeroed_local_list(*local_count);
  if (!local) return profile_failure(local.error());
  auto global_values = zeroed_f64_vec(*global_count);
  if (!global_values) return profile_failure(global_values.error());
  auto component_values = zeroed_f64_vec(m);
  if (!component_values) return profile_failure(component_values.error());

  // The points of every component at the four samples of a block; the FCJ
  // four-sample evaluation equals the one-sample one, and each sample's sums
  // below run over the components in order as before.
  std::vector<std::array<FcjProfilePoint, 4>> block_points(m);
  // Row-major storage: the entry of row r at a grid sample lies at r · n + sample.
  double* global = global_values->data();
  const auto& weights = batch->weights;
  for (std::size_t i = 0; i < reflections.size(); ++i) {
    const double intensity = reflections.intensities()[i];
    const std::size_t start = batch->support_starts[i];
    const std::size_t width = batch->support_offsets[i + 1] - batch->support_offsets[i];
    // The components are stored reflection by reflection, so those of reflection i start at i · m.
    const cw_components::PreparedComponent* prepared = batch->components.data() + i * m;
    for (std::size_t block = 0; block < width; block += 4) {
      const std::size_t lanes = std::min<std::size_t>(4, width - block);
      std::array<double, 4> xs{};
      // A short last block repeats its last real sample, so that no read goes past the window or
      // the grid. A width of 6 gives a second block with lanes = 2 that holds samples 4, 5, 5, 5;
      // the loop over lanes below ignores the padding.
      for (std::size_t l = 0; l < 4; ++l) xs[l] = grid[start + block + std::min(l, lanes - 1)];
      for (std::size_t k = 0; k < m; ++k) {
        const auto& component = prepared[k];
        // The variant without ratios is enough here, because the two ratio derivatives are read
        // only under with_fcj.
        block_points[k] = with_fcj ? component.fcj.evaluate_batch(xs, component.half_width_deg)
                                   : component.fcj.evaluate_batch_without_ratios(xs, component.half_width_deg);
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::size_t j = block + l;
        const std::size_t sample = start + j;
        double value = 0.0;
        double position = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
          const auto& component = prepared[k];
          const FcjProfilePoint& p = block_points[k][l];
          (*component_values)[k] = p.value;
          const double c = intensity * weights[k];
          const auto& parameters = component.parameters;
          // The widths were computed at the component's own position, so moving the peak also
          // changes its shape. The total derivative is the direct shift plus the effect through
          // the Gaussian and the Lorentzian width.
          const double d_component_position = p.d_position +
                                              p.d_gaussian_fwhm * parameters.d_gaussian_fwhm_d_position +
                                              p.d_lorentzian_fwhm * parameters.d_lorentzian_fwhm_d_position;
          for (std::size_t q = 0; q < kCwProfileCoefficientCount; ++q) {
            // An instrument parameter acts on the profile only through the two widths. The sums
            // use += because windows of different reflections may overlap.
            global[q * n + sample] += c * (p.d_gaussian_fwhm * parameters.d_gaussian_fwhm_d_parameters[q] +
                                           p.d_lorentzian_fwhm * parameters.d_lorentzian_fwhm_d_parameters[q]);
          }
          if (with_fcj) {
            // Rows 5 and 6 are fixed numbers here and have to agree with wavelength_row, which is
            // 7 when with_fcj is set.
            global[5 * n + sample] += c * p.d_sample_over_radius;
            global[6 * n + sample] += c * p.d_detector_over_radius;
          }
          value += weights[k] * p.value;
          // The local column refers to the reference position, so each component's derivative is
          // scaled by how far its peak moves when the reference moves.
          position += weights[k] * d_component_position * component.d_position_d_reflection_position;
          // Component 0 has no wavelength row, so component 1 writes to the first one.
          if (k >= 1) {
            global[(wavelength_row + k - 1) * n + sample] +=
                c * d_component_position * component.d_position_d_wavelength_ratio;
          }
        }
        (*values)[sample] += intensity * value;
        // A local row belongs to one reflection and one sample, so it is assigned and not added
        // to.
        double* row = local->data() + (batch->support_offsets[i] + j) * kCwLocalParameterCount;
        row[0] = value;
        row[1] = intensity * position;
        // Needs the finished value, hence a second pass over the components. With r_0 as the unit,
        // w_k = r_k / Σr, and the derivative by r_k is w_0 · (P_k − value). For ratios 1 and 0.5
        // the weights are 2/3 and 1/3; with P = 3 and 6 the value is 4 and the derivative 2/3 · (6
        // − 4) = 4/3.
        for (std::size_t k = 1; k < m; ++k) {
          global[(intensity_row + k - 1) * n + sample] += intensity * weights[0] * ((*component_values)[k] - value);
        }
      }
    }
  }

  Accumulation result;
  result.values = std::move(*values);
  result.support_starts = std::move(batch->support_starts);
  result.support_offsets = std::move(batch->support_offsets);
  result.local_jacobian = std::move(*local);
  result.local_parameter_count = kCwLocalParameterCount;
  result.global_jacobian = GlobalJacobian{std::move(*global_values), row_count, n};
  result.sample_count = n;
  return result;
}

// Containers such as block_points and the prepared components throw when they cannot grow, while
// callers expect an error value. Both exceptions become Profile errors here. The return type is
// that of work, which must be an expected with this error type.
template <class Work>
auto guard_allocation(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return profile_failure(ProfileError::out_of_memory());
  } catch (const std::length_error&) {
    return profile_failure(ProfileError::jacobian_too_large());
  }
}

}  // namespace

namespace cw_components {

namespace {

// Visits the reflections in order and their components within each, and returns at the first
// failure, so the reported indices are the lowest reflection and then its lowest component.
std::expected<PreparedBatch, CwComponentsBatchError> prepare(const GridView& grid,
                                                             std::span<const double> two_theta_deg,
                                                             const ConstantWavelengthInstrument& instrument,
                                                             const WavelengthComponentsView& components,
                                                             double sample_over_radius, double detector_over_radius,
                                                             double support_fwhm) {
  const std::size_t reflection_count = two_theta_deg.size();
  const std::size_t m = components.size();
  const auto component_count = checked_element_count(reflection_count, m);
  if (!component_count) return profile_failure(component_count.error());
  PreparedBatch batch;
  batch.components.reserve(*component_count);
  auto layout = SupportLayout::reserve(reflection_count);
  if (!layout) return profile_failure(layout.error());

  const double reference = instrument.wavelength_angstrom;
  for (std::size_t i = 0; i < reflection_count; ++i) {
    const double two_theta = two_theta_deg[i];
    const double theta = two_theta * kThetaRadiansPerTwoThetaDegree;
    const double sin_theta = std::sin(theta);
    const double cos_theta = std::cos(theta);
    // Inverted infinities make the first component set both bounds through min and max.
    double lower = std::numeric_limits<double>::infinity();
    double upper = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < m; ++k) {
      const double ratio = components.wavelengths()[k] / reference;
      // Bragg's law at a fixed lattice spacing makes sin θ proportional to the wavelength, so x is
      // the sine of the component's own angle.
      const double x = ratio * sin_theta;
      // x = 1 is refused as well, because the cosine that the derivatives divide by would vanish
      // there. A ratio of 1.2 at 2θ = 120 gives x ≈ 1.04 and is rejected.
      if (!std::isfinite(x) || x < 0.0 || x >= 1.0) {
        return Unexpected(CwComponentsBatchError::outside_bragg_domain(k, i));
      }
      PreparedComponent prepared;
      double component_position = two_theta;
      double cos_component = cos_theta;
      // Component 0 keeps the given position exactly. Going through sine and arcsine would add
      // rounding, and its ratio may differ slightly from 1 within the accepted tolerance.
      if (k == 0) {
        prepared.d_position_d_reflection_position = 1.0;
      } else {
        const double component_theta = std::asin(x);
        component_position = component_theta * kTwoThetaDegreesPerThetaRadian;
        cos_component = std::cos(component_theta);
        // Follows from differentiating sin θ_k = ratio · sin θ. For a ratio of 1.1 at 2θ = 60, x
        // is 0.55, the component lies near 66.73 and the factor is about 1.14, so it moves faster
        // than the reference.
        prepared.d_position_d_reflection_position = ratio * cos_theta / cos_component;
      }
      prepared.d_position_d_wavelength_ratio = kTwoThetaDegreesPerThetaRadian * sin_theta / cos_component;
      auto parameters = CwProfileParameters::from_validated_instrument(instrument, component_position);
      if (!parameters) return Unexpected(CwComponentsBatchError::component(k, i, parameters.error()));
      prepared.parameters = *parameters;
      auto fcj = FcjProfile::with_tch_shape(false, component_position, parameters->tch, sample_over_radius,
                                            detector_over_radius);
      if (!fcj) return Unexpected(CwComponentsBatchError::fcj_component(k, i, fcj.error()));
      prepared.fcj = std::move(*fcj);
      prepared.half_width_deg = support_fwhm * parameters->tch.fwhm;
      // Axial asymmetry spreads the peak between its position and this minimum angle, which may
      // lie on either side. Taking the smaller and the larger of the two covers both cases:
      // position 30, minimum 29.8 and half width 0.5 give 29.3 to 30.5.
      const double minimum = prepared.fcj.minimum_angle_deg;
      lower = std::min(lower, std::min(minimum, component_position) - prepared.half_width_deg);
      upper = std::max(upper, std::max(minimum, component_position) + prepared.half_width_deg);
      batch.components.push_back(std::move(prepared));
    }
    // One window spans all components of the reflection, including any gap between them, so the
    // local columns need a single start and width per reflection.
    if (auto pushed = layout->push(find_window(grid, lower, upper)); !pushed) return profile_failure(pushed.error());
  }
  batch.support_starts = std::move(layout->starts());
  batch.support_offsets = std::move(layout->offsets());

  const auto relative = components.relative_intensities();
  // Dividing by the largest value first keeps the sum from overflowing when the intensities are
  // huge. Intensities 2 and 1 become 1 and 0.5, sum to 1.5 and give the weights 2/3 and 1/3.
  const double largest = *std::max_element(relative.begin(), relative.end());
  double sum = 0.0;
  for (double r : relative) sum += r / largest;
  batch.weights.reserve(m);
  for (double r : relative) batch.weights.push_back((r / largest) / sum);
  return batch;
}

}  // namespace

std::expected<PreparedBatch, CwComponentsBatchError> prepare_batch(const GridView& grid,
                                                                   std::span<const double> two_theta_deg,
                                                                   const ConstantWavelengthInstrument& instrument,
                                                                   const WavelengthComponentsView& components,
                                                                   double sample_over_radius,
                                                                   double detector_over_radius,
                                                                   double support_fwhm) {
  // Guarded here as well, because this function can be called directly and not just from the
  // accumulation.
  return guard_allocation([&] {
    return prepare(grid, two_theta_deg, instrument, components, sample_over_radius, detector_over_radius,
                   support_fwhm);
  });
}

}  // namespace cw_components

std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_components_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double support_fwhm) {
  return guard_allocation(
      [&] { return accumulate_components(grid, reflections, instrument, components, 0.0, 0.0, false, support_fwhm); });
}

std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_fcj_components_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double sample_over_radius, double detector_over_radius,
    double support_fwhm) {
  return guard_allocation([&] {
    return accumulate_components(grid, reflections, instrument, components, sample_over_radius, detector_over_radius,
                                 true, support_fwhm);
  });
}

std::expected<Accumulation, CwComponentsBatchError> accumulate_cw_fcj_batch(
    const GridView& grid, const CwReflectionBatchView& reflections, const ConstantWavelengthInstrument& instrument,
    double sample_over_radius, double detector_over_radius, double support_fwhm) {
  // With a single component the weight is 1 and both ratio blocks are empty, which leaves seven
  // global rows.
  const double wavelengths[1] = {instrument.wavelength_angstrom};
  const double relative_intensities[1] = {1.0};
  const auto components = WavelengthComponentsView::create(wavelengths, relative_intensities);
  // The view is created before the instrument is validated, so a wavelength that create refuses is
  // reported as a Components error and not as an Instrument error.
  if (!components) return std::unexpected(CwComponentsBatchError::components(components.error()));
  return accumulate_cw_fcj_components_batch(grid, reflections, instrument, *components, sample_over_radius,
                                            detector_over_radius, support_fwhm);
}

std::expected<std::size_t, CwComponentsBatchError> cw_components_support_samples(
    const GridView& grid, std::span<const double> two_theta_deg, const ConstantWavelengthInstrument& instrument,
    const WavelengthComponentsView& components, double sample_over_radius, double detector_over_radius,
    double support_fwhm) {
  // The return type is spelled out because the body returns both unexpected values and a plain
  // count, from which no single type could be deduced.
  return guard_allocation([&]() -> std::expected<std::size_t, CwComponentsBatchError> {
    if (auto valid = validate_request(instrument, components, support_fwhm); !valid) {
      return std::unexpected(valid.error());
    }
    const auto batch = cw_components::prepare_batch(grid, two_theta_deg, instrument, components, sample_over_radius,
                                                    detector_over_radius, support_fwhm);
    if (!batch) return std::unexpected(batch.error());
    return batch->support_offsets.back();
  });
}

}  // namespace velkarinth::profiles
