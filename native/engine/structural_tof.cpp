/*
 * Turns a crystal structure into a time-of-flight powder pattern, with its forward (JVP) and
 * reverse (VJP) derivative products. A request is first checked and reduced to per-reflection
 * numerics: d-spacings with their cell derivatives, scattering and intensity correction. These
 * feed the structure factor batch, whose intensities go with the d-spacings into the peak
 * accumulation on the time grid. A cell parameter thus acts along two paths, through the
 * intensities and through the peak positions, and the derivative code joins both. The public calls
 * run this chain inside one guard that turns allocation exceptions into error values.
 */
#include "engine/structural_tof.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <variant>

#include "crystallography/powder_structure_factor.hpp"
#include "profiles/grid.hpp"
#include "profiles/tof_accumulation.hpp"

namespace velkarinth::engine {

namespace {

using crystallography::IntegratedIntensityCorrectionModel;
using crystallography::StructureFactorBatch;

// Both ends are excluded, and NaN or an infinity fails too.
bool is_valid_bank_angle(double two_theta_deg) {
  return std::isfinite(two_theta_deg) && two_theta_deg > 0.0 && two_theta_deg < 180.0;
}

// Neutral, or the TOF Lorentz factor of exactly this bank: the same bits,
// so that a refinement cannot pair a bank with another bank's correction.
bool is_accepted_correction(const IntegratedIntensityCorrectionModel& model, double two_theta_deg) {
  const auto& variant = model.model();
  if (std::holds_alternative<IntegratedIntensityCorrectionModel::Neutral>(variant)) return true;
  if (const auto* lorentz = std::get_if<IntegratedIntensityCorrectionModel::TimeOfFlightNeutronLorentz>(&variant)) {
    // There is no tolerance: an angle that differs in its last bit, for example after a round trip
    // through radians, is refused.
    return std::bit_cast<std::uint64_t>(lorentz->two_theta_deg) == std::bit_cast<std::uint64_t>(two_theta_deg);
  }
  // Any other correction model is refused, so an alternative added to the variant stays rejected
  // until it is handled here.
  return false;
}

// Checks the request, then fills the arrays that depend only on the cell, the reflections and the
// species; the first failure is returned. The time grid is not looked at here but in accumulate,
// so a bad grid is reported only after the structure factors have been calculated.
std::expected<PreparedTofNumerics, StructuralTofError> prepare_numerics(const crystallography::UnitCell& cell,
                                                                        const StructuralTofRequest& request) {
  if (request.scattering_species.size() != request.fractional_xyz.size()) {
    return std::unexpected(StructuralTofError::species_count_mismatch());
  }
  if (!is_valid_bank_angle(request.two_theta_deg)) {
    return std::unexpected(StructuralTofError::tof(profiles::TofError::invalid_bank_angle()));
  }
  if (!is_accepted_correction(request.correction_model, request.two_theta_deg)) {
    return std::unexpected(StructuralTofError::invalid_correction());
  }
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(StructuralTofError::cell(geometry.error()));

  const std::size_t count = request.hkl.size();
  PreparedTofNumerics out;
  out.d_spacing_angstrom.resize(count);
  out.d_spacing_d_cell.resize(count);
  std::vector<double> q_squared(count), s(count);
  for (std::size_t r = 0; r < count; ++r) {
    const auto q2 = geometry->q_squared_and_derivatives(request.hkl[r]);
    // Written as a negated condition so that NaN fails as well. The reflection (0,0,0) gives zero,
    // which would make the d-spacing below infinite; a non-finite value is reported under the same
    // error kind.
    if (!(std::isfinite(q2.value) && q2.value > 0.0)) {
      return std::unexpected(StructuralTofError::structure_factor(
          crystallography::StructureFactorBatchError::of(crystallography::StructureFactorBatchError::Kind::ZeroReflection)));
    }
    const double d = 1.0 / std::sqrt(q2.value);
    out.d_spacing_angstrom[r] = d;
    // With d = q2^(-1/2), the derivative of d by q2 is -q2^(-3/2)/2 = -d^3/2; the chain rule then
    // gives the six cell derivatives. For q2 = 0.25, d = 2 and the factor is -4.
    const double factor = -0.5 * d * d * d;
    for (std::size_t k = 0; k < 6; ++k) out.d_spacing_d_cell[r][k] = factor * q2.derivatives[k];
    q_squared[r] = q2.value;
    // This is 1/(2d), the argument of the scattering evaluation, while the correction below takes
    // q2 itself. For q2 = 0.25 it is 0.25.
    s[r] = std::sqrt(q2.value) * 0.5;
  }

  const auto neutron = crystallography::PreparedNeutronScattering::create(request.scattering_species);
  if (!neutron) return std::unexpected(StructuralTofError::scattering(neutron.error()));
  auto scattering = neutron->evaluate(s);
  if (!scattering) return std::unexpected(StructuralTofError::scattering(scattering.error()));
  out.scattering = std::move(*scattering);

  auto correction = request.correction_model.evaluate(q_squared);
  if (!correction) return std::unexpected(StructuralTofError::intensity_correction(correction.error()));
  out.correction = std::move(*correction);
  return out;
}

// Joins the caller's structure with the prepared numerics. The scale enters the calculation here
// and nowhere else, so the intensities that reach accumulate already carry it and must not be
// scaled again. Callers keep both arguments alive until the call that reads the batch has
// returned.
StructureFactorBatch batch_of(const StructuralTofRequest& request, const PreparedTofNumerics& numerics) {
  return StructureFactorBatch{
      .hkl = request.hkl,
      .multiplicity = request.multiplicity,
      .fractional_xyz = request.fractional_xyz,
      .occupancy = request.occupancy,
      .u_iso_angstrom2 = request.u_iso_angstrom2,
      .anisotropic_mask = request.anisotropic_mask,
      .u_aniso_cif_angstrom2 = request.u_aniso_cif_angstrom2,
      .scattering_real = numerics.scattering.scattering_real,
      .scattering_imag = numerics.scattering.scattering_imag,
      .d_scattering_real_d_s = numerics.scattering.d_scattering_real_d_s,
      .d_scattering_imag_d_s = numerics.scattering.d_scattering_imag_d_s,
      .correction = numerics.correction.correction,
      .d_correction_d_q_squared = numerics.correction.d_correction_d_q_squared,
      .scale = request.scale,
      .coordinate_tolerance = request.coordinate_tolerance,
  };
}

// Spreads each reflection's intensity over the samples of its window. The result holds, per
// reflection, a start sample and a range of local rows, and per row two derivatives: by intensity
// first, by d-spacing second. The JVP and VJP loops rely on that layout.
std::expected<profiles::Accumulation, StructuralTofError> accumulate(const StructuralTofRequest& request,
                                                                     const PreparedTofNumerics& numerics,
                                                                     std::span<const double> intensity,
                                                                     const execution::ExecutionContext& context) {
  const auto grid = profiles::GridView::create(request.tof_us);
  if (!grid) return std::unexpected(StructuralTofError::tof(profiles::TofError::profile(grid.error())));
  auto accumulation =
      profiles::accumulate_tof_batch_with_context(*grid, numerics.d_spacing_angstrom, intensity, request.support_fwhm,
                                                  request.tail_log, request.instrument, context, request.profile_memo);
  if (!accumulation) return std::unexpected(StructuralTofError::tof(accumulation.error()));
  return std::move(*accumulation);
}

// The pattern of prepared numerics, which stay with the caller.
std::expected<StructuralTofResult, StructuralTofError> pattern_from(const crystallography::UnitCell& cell,
                                                                   const crystallography::SpaceGroup& space_group,
                                                                   const StructuralTofRequest& request,
                                                                   const PreparedTofNumerics& numerics,
                                                                   const execution::ExecutionContext& context) {
  auto values = crystallography::calculate_powder_structure_factor_values_with_context(
      cell, space_group, batch_of(request, numerics), context);
  if (!values) return std::unexpected(StructuralTofError::structure_factor(values.error()));
  auto accumulation = accumulate(request, numerics, values->intensity, context);
  if (!accumulation) return std::unexpected(accumulation.error());
  // The d-spacings are not moved out, since the numerics are const here and the VJP still reads
  // them after this call.
  return StructuralTofResult{std::move(*values), numerics.d_spacing_angstrom, std::move(*accumulation)};
}

std::expected<StructuralTofResult, StructuralTofError> calculate_values(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, const execution::ExecutionContext& context) {
  auto numerics = prepare_numerics(cell, request);
  if (!numerics) return std::unexpected(numerics.error());
  return pattern_from(cell, space_group, request, *numerics, context);
}

// Pushes a parameter tangent forward: once to the intensities, by the structure factor JVP, and
// once to the d-spacings, by the cell derivatives. The local rows then combine the two into a
// change per sample.
std::expected<StructuralTofJvpResult, StructuralTofError> calculate_jvp(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> tangent, const execution::ExecutionContext& context) {
  auto numerics = prepare_numerics(cell, request);
  if (!numerics) return std::unexpected(numerics.error());
  auto forward = crystallography::calculate_powder_structure_factor_jvp_with_context(
      cell, space_group, batch_of(request, *numerics), tangent, context);
  if (!forward) return std::unexpected(StructuralTofError::structure_factor(forward.error()));

  // The tangent has the parameter count (checked above), so its six cell
  // entries exist.
  const std::size_t count = request.hkl.size();
  // Only the six cell entries, which lead the tangent, move a peak. A cell derivative of -4 with a
  // tangent entry of 0.01 contributes -0.04 to the d-spacing.
  std::vector<double> d_spacing_tangent(count, 0.0);
  for (std::size_t r = 0; r < count; ++r) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 6; ++k) sum += numerics->d_spacing_d_cell[r][k] * tangent[k];
    d_spacing_tangent[r] = sum;
  }

  auto accumulation = accumulate(request, *numerics, forward->values.intensity, context);
  if (!accumulation) return std::unexpected(accumulation.error());
  const auto& acc = *accumulation;
  std::vector<double> pattern_tangent(acc.sample_count, 0.0);
  for (std::size_t r = 0; r < count; ++r) {
    // Local row indices run on across reflections, so the reflection's own offset is subtracted to
    // reach its samples. With start 100 and rows 40 to 44, row 42 adds to sample 102 and reads
    // Jacobian entries 84 and 85. Overlapping windows add up, and an empty one adds nothing.
    const std::size_t start = acc.support_starts[r];
    for (std::size_t row = acc.support_offsets[r]; row < acc.support_offsets[r + 1]; ++row) {
      pattern_tangent[start + (row - acc.support_offsets[r])] +=
          acc.local_jacobian[2 * row + 1] * d_spacing_tangent[r] + acc.local_jacobian[2 * row] * forward->d_intensity[r];
    }
  }
  // The moves wait until here because acc refers into the accumulation and the loop above still
  // reads the intensity tangent.
  return StructuralTofJvpResult{
      .pattern = {std::move(forward->values), std::move(numerics->d_spacing_angstrom), std::move(*accumulation)},
      .pattern_tangent = std::move(pattern_tangent),
      .intensity_tangent = std::move(forward->d_intensity),
      .d_spacing_tangent = std::move(d_spacing_tangent),
  };
}

// Pulls sample weights back to a gradient over the structural parameters, the transpose of the
// JVP. The weights are checked before any calculation: one finite value per time sample. The
// pattern is calculated first, since its local rows are needed for the way back.
std::expected<StructuralTofVjpResult, StructuralTofError> calculate_vjp(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> weights, const execution::ExecutionContext& context) {
  if (weights.size() != request.tof_us.size()) return std::unexpected(StructuralTofError::reverse_weights_length());
  for (const double w : weights) {
    if (!std::isfinite(w)) return std::unexpected(StructuralTofError::non_finite_reverse_weights());
  }
  auto numerics = prepare_numerics(cell, request);
  if (!numerics) return std::unexpected(numerics.error());
  auto pattern = pattern_from(cell, space_group, request, *numerics, context);
  if (!pattern) return std::unexpected(pattern.error());

  const auto& acc = pattern->accumulation;
  const std::size_t count = request.hkl.size();
  std::vector<double> intensity_cotangent(count, 0.0), d_spacing_cotangent(count, 0.0);
  // The JVP loop transposed: it gathers from the samples instead of adding to them. A two-sample
  // window with intensity derivatives 0.2 and 0.5 under weights 1 and 2 gives an intensity
  // cotangent of 1.2.
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t start = acc.support_starts[r];
    double a = 0.0, b = 0.0;
    for (std::size_t row = acc.support_offsets[r]; row < acc.support_offsets[r + 1]; ++row) {
      const double w = weights[start + (row - acc.support_offsets[r])];
      a += acc.local_jacobian[2 * row] * w;
      b += acc.local_jacobian[2 * row + 1] * w;
    }
    intensity_cotangent[r] = a;
    d_spacing_cotangent[r] = b;
  }
  // Covers every path that runs through the intensities, including their own dependence on the
  // cell.
  auto reverse = crystallography::calculate_powder_structure_factor_intensity_vjp_with_context(
      cell, space_group, batch_of(request, *numerics), intensity_cotangent, context);
  if (!reverse) return std::unexpected(StructuralTofError::structure_factor(reverse.error()));
  std::vector<double> gradient = std::move(reverse->gradient);
  for (std::size_t r = 0; r < count; ++r) {
    // Adds the peak position path to the six leading cell entries. It must add and not assign, as
    // those entries already hold the share that came through the intensities.
    for (std::size_t k = 0; k < 6; ++k) gradient[k] += numerics->d_spacing_d_cell[r][k] * d_spacing_cotangent[r];
  }
  return StructuralTofVjpResult{std::move(*pattern), std::move(gradient)};
}

// Allocation failures anywhere in a calculation become the module's error.
template <class Call>
auto guarded(Call&& call) -> decltype(call()) {
  // A request too large for a container raises length_error and is kept apart from memory running
  // out. Other exceptions pass through, and ordinary failures are returned as the call gave them.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralTofError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(StructuralTofError::allocation_overflow());
  }
}

}  // namespace

namespace structural_tof {

// Gives the numerics alone, under the same checks as a full calculation, but without checking the
// time grid.
std::expected<PreparedTofNumerics, StructuralTofError> prepare(const crystallography::UnitCell& cell,
                                                               const StructuralTofRequest& request) {
  return guarded([&] { return prepare_numerics(cell, request); });
}

}  // namespace structural_tof

std::expected<StructuralTofResult, StructuralTofError> calculate_structural_tof_pattern_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, const execution::ExecutionContext& context) {
  return guarded([&] { return calculate_values(cell, space_group, request, context); });
}

// The tangent's length is checked by the structure factor JVP, before its cell entries are read
// here.
std::expected<StructuralTofJvpResult, StructuralTofError> calculate_structural_tof_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context) {
  return guarded([&] { return calculate_jvp(cell, space_group, request, tangent, context); });
}

// The result carries the pattern as well as the gradient, so a caller needs no separate pattern
// call.
std::expected<StructuralTofVjpResult, StructuralTofError> calculate_structural_tof_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralTofRequest& request, std::span<const double> weights,
    const execution::ExecutionContext& context) {
  return guarded([&] { return calculate_vjp(cell, space_group, request, weights, context); });
}

}  // namespace velkarinth::engine
