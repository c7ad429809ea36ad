// The CW structural pattern: a crystal phase and the per-call instrument and
// sample values turned into a calculated 2θ pattern with its per-reflection
// quantities, the sparse per-peak derivatives and the global instrument rows
// "u", "v", "w", "x", "y", wavelength, zero shift, displacement(s), then the
// accumulator's axial-ratio and sample-physics rows.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/space_group.hpp"
#include "crystallography/structure_factor.hpp"
#include "engine/position_correction.hpp"
#include "engine/preparation_cache.hpp"
#include "engine/structural_pattern_error.hpp"
#include "engine/structural_pattern_request.hpp"
#include "execution/execution_policy.hpp"
#include "profiles/accumulation.hpp"

namespace velkarinth::engine {

// Per-call data from the tables for the call's wavelength and position
// correction. The tables are shared, not copied.
struct PreparedNumerics {
  std::shared_ptr<const PreparedTables> tables;
  std::vector<double> d_spacing_angstrom;
  std::vector<double> two_theta_deg;       // observed positions
  std::vector<double> d_two_theta_d_cell;  // six per reflection: a, b, c, α, β, γ
  std::vector<double> d_two_theta_d_wavelength;
  std::vector<double> d_two_theta_d_sample_displacement;  // Bragg-Brentano only, else empty
  std::vector<double> d_two_theta_d_displace_x;           // Debye-Scherrer only, else empty
  std::vector<double> d_two_theta_d_displace_y;
};

struct MonochromaticReflectionGeometry {
  std::vector<double> d_spacing_angstrom;
  std::vector<double> two_theta_deg;
};

struct StructuralPatternResult {
  crystallography::StructureFactorValues structure_factors;
  std::vector<double> d_spacing_angstrom;
  std::vector<double> two_theta_deg;
  profiles::Accumulation accumulation;
};

// Request checks in their fixed order, the (cached) tables and the geometry
// of every reflection.
std::expected<PreparedNumerics, StructuralPatternError> prepare_cached(const crystallography::UnitCell& cell,
                                                                       const StructuralPatternRequest& request,
                                                                       StructuralPreparationCache* cache);

// The structure-factor input of the request over the numerics' tables.
crystallography::StructureFactorBatch structure_factor_batch(const StructuralPatternRequest& request,
                                                             const PreparedNumerics& numerics);

// Grid, accumulation of the peaks at the numerics' positions with the given
// intensities, and the instrument rows; the structure factors become part of
// the result.
std::expected<StructuralPatternResult, StructuralPatternError> accumulate_pattern(
    const StructuralPatternRequest& request, const PreparedNumerics& numerics,
    crystallography::StructureFactorValues structure_factors, const execution::ExecutionContext& context);

// Inserts wavelength, zero-shift and displacement rows after the fifth row.
std::expected<void, StructuralPatternError> append_instrument_derivatives(profiles::Accumulation& accumulation,
                                                                          std::span<const double> squared_modulus,
                                                                          const StructuralPatternRequest& request,
                                                                          const PreparedNumerics& numerics);

// `count` zeros, or the allocation-overflow error.
std::expected<std::vector<double>, StructuralPatternError> zeroed_values(std::size_t count);

// `work()`, with an allocation failure (std::bad_alloc, or a size past a
// container's limit) turned into the allocation-overflow error so that no
// exception leaves the module.
template <class Work>
auto guard_allocation(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralPatternError::allocation_overflow());
  } catch (const std::length_error&) {
    return std::unexpected(StructuralPatternError::allocation_overflow());
  }
}

std::expected<StructuralPatternResult, StructuralPatternError> calculate_structural_pattern_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context);

std::expected<MonochromaticReflectionGeometry, StructuralPatternError> calculate_monochromatic_reflection_geometry(
    const crystallography::UnitCell& cell, std::span<const crystallography::Hkl> hkl,
    const profiles::ConstantWavelengthInstrument& instrument, const PositionCorrection& position_correction);

}  // namespace velkarinth::engine
