/*
 * Calculates a constant-wavelength powder pattern in two stages, preparation and peak evaluation.
 * `prepare_cached` checks the request and derives every reflection's position and position
 * derivatives from the tables; the structure factors are then formed from those same tables, and
 * `PatternWork::prepare` joins both into an accumulator over the 2θ grid. Evaluating the peaks
 * consumes the work, whose structure factors move into the result while its numerics stay behind.
 * The stages must run in this order, because the accumulator needs both positions and intensities.
 * Expected failures travel as `StructuralPatternError`, and `guard_allocation` turns allocation
 * exceptions into the same type.
 */
#include "engine/structural_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <variant>

#include "crystallography/powder_structure_factor.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/grid.hpp"

namespace velkarinth::engine {

using crystallography::IntegratedIntensityCorrectionModel;
using Kind = StructuralPatternError::Kind;

namespace {

std::unexpected<StructuralPatternError> failure(Kind kind) {
  return std::unexpected(StructuralPatternError::of(kind));
}

// Returns the first failure found, so the order of the checks decides which error a request with
// several faults reports. It covers the correction model, species and offset lists, instrument and
// position correction; the grid is checked later, in `PatternWork::prepare`.
std::expected<void, StructuralPatternError> check_request(const StructuralPatternRequest& request) {
  // A time-of-flight Lorentz factor belongs to a measurement over many wavelengths, while
  // everything below uses the instrument's single wavelength.
  if (std::holds_alternative<IntegratedIntensityCorrectionModel::TimeOfFlightNeutronLorentz>(
          request.correction_model.model())) {
    return failure(Kind::TofCorrection);
  }
  const std::size_t sites = request.fractional_xyz.size();
  if (request.scattering_species.size() != sites) return failure(Kind::SpeciesCountMismatch);
  const auto& real = request.scattering_real_offset;
  const auto& imag = request.scattering_imag_offset;
  // Offsets are optional as a pair: two empty lists mean none, but once either has values both
  // need one entry per site. With 3 sites, 3 real and 0 imaginary offsets give
  // OffsetCountMismatch.
  if (!real.empty() || !imag.empty()) {
    const std::size_t keys = request.scattering_species.size();
    if (real.size() != keys || imag.size() != keys) return failure(Kind::OffsetCountMismatch);
    for (double value : real) {
      if (!std::isfinite(value)) return failure(Kind::NonFiniteOffset);
    }
    for (double value : imag) {
      if (!std::isfinite(value)) return failure(Kind::NonFiniteOffset);
    }
    // Neutron requests may still carry offset lists, provided each value is zero. The finiteness
    // checks come first, so a NaN here has already been reported as NonFiniteOffset.
    if (request.scattering_model == ScatteringModel::neutron_nuclear) {
      for (double value : real) {
        if (value != 0.0) return failure(Kind::NeutronOffset);
      }
      for (double value : imag) {
        if (value != 0.0) return failure(Kind::NeutronOffset);
      }
    }
  }
  if (auto valid = request.conditions.instrument.validate(); !valid) {
    return std::unexpected(StructuralPatternError::cw(valid.error()));
  }
  return request.conditions.position_correction.validate();
}

}  // namespace

// The limit is tested before anything is allocated, and a count equal to it is refused too. Past
// that test, running out of memory and exceeding the vector's own maximum size remain distinct
// errors.
std::expected<std::vector<double>, StructuralPatternError> zeroed_values(std::size_t count) {
  if (count >= profiles::kMaximumElementCount) return std::unexpected(StructuralPatternError::allocation_overflow());
  try {
    return std::vector<double>(count, 0.0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralPatternError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(StructuralPatternError::allocation_overflow());
  }
}

// The output vectors get their full size before the parallel pass, so parts can write their own
// reflections' slots at once without locks or reallocation. An empty reflection list gives empty
// vectors.
std::expected<PreparedNumerics, StructuralPatternError> prepare_cached(const crystallography::UnitCell& cell,
                                                                       const StructuralPatternRequest& request,
                                                                       StructuralPreparationCache* cache,
                                                                       const execution::ExecutionContext& context) {
  if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());
  auto tables = prepared_tables(cell, request, cache, context);
  if (!tables) return std::unexpected(tables.error());

  const std::size_t count = request.hkl.size();
  const double wavelength = request.conditions.instrument.wavelength_angstrom;
  const PositionCorrection& correction = request.conditions.position_correction;
  PreparedNumerics numerics;
  numerics.tables = std::move(*tables);
  numerics.d_spacing_angstrom.resize(count);
  numerics.two_theta_deg.resize(count);
  numerics.d_two_theta_d_cell.resize(6 * count);
  numerics.d_two_theta_d_wavelength.resize(count);
  // The displacement vectors stay empty unless their geometry is active. The same two flags guard
  // the writes in the loop below and the instrument rows in `PatternWork::prepare`, so all three
  // places must change together.
  if (correction.bragg_brentano) numerics.d_two_theta_d_sample_displacement.resize(count);
  if (correction.debye_scherrer) {
    numerics.d_two_theta_d_displace_x.resize(count);
    numerics.d_two_theta_d_displace_y.resize(count);
  }
  // Read through `numerics`, because the local `tables` pointer has just been moved from.
  const PreparedTables& prepared = *numerics.tables;
  // Each reflection's geometry depends on that reflection alone; the first
  // failure in reflection order is reported.
  const ReflectionParts parts = reflection_parts(count, context);
  // A part stops at its first failing reflection and returns that error; other parts may still run
  // to their end. `failures` is in part order, so the scan after the map finds the earliest one.
  auto failures = context.map_ordered(parts.count, 2, [&](std::size_t part) -> std::optional<StructuralPatternError> {
    for (std::size_t r = parts.first(part); r < parts.last(part); ++r) {
      const double q_squared = prepared.q_squared[r];
      const auto position = reflection_position(q_squared, wavelength, correction);
      if (!position) return position.error();
      const double q = std::sqrt(q_squared);
      // Chain factor from the Bragg position to the observed one. It multiplies the cell and
      // wavelength derivatives, which are worked out for the Bragg angle.
      const double d = position->d_observed_d_bragg;
      numerics.two_theta_deg[r] = position->two_theta_deg;
      // The spacing comes from the cell alone, whereas the stored 2θ includes the position
      // correction, so the two need not satisfy Bragg's law exactly.
      numerics.d_spacing_angstrom[r] = 1.0 / q;
      for (std::size_t k = 0; k < 6; ++k) {
        // From sinθ = λq/2 follows d(2θ)/d(q²) = λ/(2q·cosθ), here in degrees and times the
        // table's dq²/dcell. For λ = 1 and q = 1, cosθ ≈ 0.866, giving about 33.1° per unit of q²
        // before the chain factor.
        numerics.d_two_theta_d_cell[6 * r + k] = prepared.d_q_squared_d_cell[6 * r + k] * wavelength * d *
                                                 kDegreesPerRadian / (2.0 * q * position->cos_theta);
      }
      // The same relation gives d(2θ)/dλ = q/cosθ. With λ = 1 and q = 1 that is about 66.2° per Å
      // before the chain factor.
      numerics.d_two_theta_d_wavelength[r] = q * d * kDegreesPerRadian / position->cos_theta;
      if (correction.bragg_brentano) {
        numerics.d_two_theta_d_sample_displacement[r] = position->d_two_theta_d_sample_displacement;
      }
      if (correction.debye_scherrer) {
        numerics.d_two_theta_d_displace_x[r] = position->d_two_theta_d_displace_x;
        numerics.d_two_theta_d_displace_y[r] = position->d_two_theta_d_displace_y;
      }
    }
    return std::nullopt;
  });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  return numerics;
}

// Joins the request's site and reflection lists with scattering and correction values from the
// tables. The numerics must come from this same request, since the lists are matched by position.
crystallography::StructureFactorBatch structure_factor_batch(const StructuralPatternRequest& request,
                                                             const PreparedNumerics& numerics) {
  const PreparedTables& tables = *numerics.tables;
  crystallography::StructureFactorBatch batch;
  batch.hkl = request.hkl;
  batch.multiplicity = request.multiplicity;
  batch.fractional_xyz = request.fractional_xyz;
  batch.occupancy = request.occupancy;
  batch.u_iso_angstrom2 = request.u_iso_angstrom2;
  batch.anisotropic_mask = request.anisotropic_mask;
  batch.u_aniso_cif_angstrom2 = request.u_aniso_cif_angstrom2;
  batch.scattering_real = tables.scattering.scattering_real;
  batch.scattering_imag = tables.scattering.scattering_imag;
  batch.d_scattering_real_d_s = tables.scattering.d_scattering_real_d_s;
  batch.d_scattering_imag_d_s = tables.scattering.d_scattering_imag_d_s;
  batch.correction = tables.correction.correction;
  batch.d_correction_d_q_squared = tables.correction.d_correction_d_q_squared;
  batch.scale = request.scale;
  batch.coordinate_tolerance = request.coordinate_tolerance;
  return batch;
}

// An invalid grid gives empty windows and no error here, because `prepare` builds the grid view
// again and reports the failure. The conditions passed on must stay the same as those `prepare`
// gives the accumulator, or the windows would not fit its peaks.
profiles::cw_contributions::PreparedWindows PatternWork::prepare_windows(const StructuralPatternRequest& request,
                                                                         const PreparedNumerics& numerics,
                                                                         const execution::ExecutionContext& context) {
  const auto grid = profiles::GridView::create(request.x_deg);
  if (!grid) return {};
  const CwPatternConditions& c = request.conditions;
  return profiles::cw_contributions::ContributionAccumulator::prepare_windows(
      *grid, numerics.two_theta_deg, c.support_fwhm, c.instrument, request.contributions, c.axial_geometry, c.accuracy,
      context);
}

// Takes ownership of the numerics and structure factors before any view of them is made, so that
// the views refer to storage belonging to the work and not to the parameters.
std::expected<PatternWork, StructuralPatternError> PatternWork::prepare(
    const StructuralPatternRequest& request, PreparedNumerics numerics,
    crystallography::StructureFactorValues structure_factors, const execution::ExecutionContext& context,
    profiles::cw_contributions::PreparedWindows* windows) {
  const auto grid = profiles::GridView::create(request.x_deg);
  if (!grid) return std::unexpected(StructuralPatternError::profile(grid.error()));
  PatternWork work;
  work.numerics_ = std::move(numerics);
  work.structure_factors_ = std::move(structure_factors);
  // Rows after the five widths: wavelength (the position and the correction's
  // wavelength derivative, through the intensity m·scale·|F|²·∂c/∂λ), zero
  // shift, then the displacements.
  const PreparedNumerics& n = work.numerics_;
  const auto& d_correction_d_wavelength = n.tables->correction.d_correction_d_wavelength;
  const std::size_t reflections = n.two_theta_deg.size();
  work.wavelength_intensity_factor_.resize(reflections);
  for (std::size_t i = 0; i < reflections; ++i) {
    // Change of a reflection's intensity per unit of wavelength through the correction alone. For
    // multiplicity 8, scale 0.5, |F|² = 100 and ∂c/∂λ = 0.02 it is 8. Each list indexed here needs
    // one entry per reflection.
    work.wavelength_intensity_factor_[i] = static_cast<double>(request.multiplicity[i]) * request.scale *
                                           work.structure_factors_.squared_modulus[i] *
                                           d_correction_d_wavelength[i];
  }
  const CwPatternConditions& c = request.conditions;
  auto& rows = work.instrument_rows_;
  // A row pairs position derivatives with intensity factors. Wavelength needs both, as it moves
  // the peak and changes its correction; the displacement rows move the peak only and leave the
  // second part empty.
  rows.push_back({n.d_two_theta_d_wavelength, work.wavelength_intensity_factor_});
  // The empty entry holds the zero shift's place. Counting from 0, wavelength is row 5, zero shift
  // row 6 and the first displacement row 7, so the push order is the row order callers see.
  rows.push_back({});
  if (c.position_correction.bragg_brentano) rows.push_back({n.d_two_theta_d_sample_displacement, {}});
  if (c.position_correction.debye_scherrer) {
    rows.push_back({n.d_two_theta_d_displace_x, {}});
    rows.push_back({n.d_two_theta_d_displace_y, {}});
  }
  auto accumulator = profiles::cw_contributions::ContributionAccumulator::prepare(
      *grid, n.two_theta_deg, work.structure_factors_.intensity, c.support_fwhm, c.instrument, request.contributions,
      c.axial_geometry, c.accuracy, c.axial_derivatives, context, rows, windows);
  if (!accumulator) return std::unexpected(StructuralPatternError::cw_contributions(accumulator.error()));
  // The accumulator is set last, once the data it views is in place. `local_count`, `run` and
  // `take` dereference it unchecked, so they need a work that came from `prepare`.
  work.accumulator_.emplace(std::move(*accumulator));
  return work;
}

// The accumulator finishes before `result_of` is entered, so the intensities are still in place
// while the peaks are evaluated.
StructuralPatternResult PatternWork::run(std::span<double> local) && {
  return result_of(std::move(*accumulator_).run(local));
}

StructuralPatternResult PatternWork::take() && { return result_of(std::move(*accumulator_).take()); }

// Moves the structure factors out but copies spacings and positions, which keeps `numerics()`
// complete for a caller that reads it afterwards.
StructuralPatternResult PatternWork::result_of(profiles::Accumulation&& accumulation) {
  StructuralPatternResult result;
  result.accumulation = std::move(accumulation);
  result.structure_factors = std::move(structure_factors_);
  result.d_spacing_angstrom = numerics_.d_spacing_angstrom;
  result.two_theta_deg = numerics_.two_theta_deg;
  return result;
}

// The local list is allocated before the work is consumed, and `run` fills it through a span. It
// is moved into the result only afterwards, because the accumulation from `run` carries no local
// rows.
std::expected<StructuralPatternResult, StructuralPatternError> complete_pattern(PatternWork&& work) {
  return guard_allocation([&]() -> std::expected<StructuralPatternResult, StructuralPatternError> {
    auto local = profiles::unset_local_list(work.local_count());
    if (!local) {
      return std::unexpected(
          StructuralPatternError::cw_contributions(profiles::CwContributionsError::profile(local.error())));
    }
    StructuralPatternResult result = std::move(work).run(*local);
    result.accumulation.local_jacobian = std::move(*local);
    return result;
  });
}

// The structure factors read the tables held by `numerics`, so they must be finished before
// `numerics` is moved into the work. No cache and no ready-made windows are passed on this path.
std::expected<PatternWork, StructuralPatternError> prepare_structural_pattern(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context) {
  return guard_allocation([&]() -> std::expected<PatternWork, StructuralPatternError> {
    auto numerics = prepare_cached(cell, request, nullptr, context);
    if (!numerics) return std::unexpected(numerics.error());
    auto values = crystallography::calculate_powder_structure_factor_values_with_context(
        cell, space_group, structure_factor_batch(request, *numerics), context);
    if (!values) return std::unexpected(StructuralPatternError::structure_factor(values.error()));
    return PatternWork::prepare(request, std::move(*numerics), std::move(*values), context);
  });
}

std::expected<StructuralPatternResult, StructuralPatternError> calculate_structural_pattern_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context) {
  auto work = prepare_structural_pattern(cell, space_group, request, context);
  if (!work) return std::unexpected(work.error());
  return complete_pattern(std::move(*work));
}

// Finds positions straight from the cell, serially and without tables or a full request. One
// reflection without a valid position fails the whole call, and no partial list is returned.
std::expected<MonochromaticReflectionGeometry, StructuralPatternError> calculate_monochromatic_reflection_geometry(
    const crystallography::UnitCell& cell, std::span<const crystallography::Hkl> hkl,
    const profiles::ConstantWavelengthInstrument& instrument, const PositionCorrection& position_correction) {
  return guard_allocation([&]() -> std::expected<MonochromaticReflectionGeometry, StructuralPatternError> {
    if (auto valid = instrument.validate(); !valid) return std::unexpected(StructuralPatternError::cw(valid.error()));
    if (auto valid = position_correction.validate(); !valid) return std::unexpected(valid.error());
    const auto geometry = cell.geometry();
    if (!geometry) {
      return std::unexpected(
          StructuralPatternError::structure_factor(crystallography::StructureFactorBatchError::cell(geometry.error())));
    }
    MonochromaticReflectionGeometry result;
    result.d_spacing_angstrom.reserve(hkl.size());
    result.two_theta_deg.reserve(hkl.size());
    for (const auto& h : hkl) {
      // For a cubic cell with a = 4 Å, reflection (2,0,0) has q² = 4/16 = 0.25 and d = 2 Å. At λ =
      // 2 Å, sinθ = 0.5, so 2θ is 60° before any position correction.
      const double q_squared = geometry->q_squared(h);
      const auto position = reflection_position(q_squared, instrument.wavelength_angstrom, position_correction);
      if (!position) return std::unexpected(position.error());
      result.d_spacing_angstrom.push_back(1.0 / std::sqrt(q_squared));
      result.two_theta_deg.push_back(position->two_theta_deg);
    }
    return result;
  });
}

}  // namespace velkarinth::engine
