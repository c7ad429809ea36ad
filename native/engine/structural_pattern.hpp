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
#include <optional>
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
#include "profiles/cw_contribution_accumulation.hpp"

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
// of every reflection, reflections in parts on the context.
std::expected<PreparedNumerics, StructuralPatternError> prepare_cached(
    const crystallography::UnitCell& cell, const StructuralPatternRequest& request, StructuralPreparationCache* cache,
    const execution::ExecutionContext& context = {});

// The structure-factor input of the request over the numerics' tables.
crystallography::StructureFactorBatch structure_factor_batch(const StructuralPatternRequest& request,
                                                             const PreparedNumerics& numerics);

// A pattern up to its peaks: the grid checked, the windows prepared and every
// output sized and allocated except the local derivative rows, which `run`
// writes where the caller says (local_count() values). So a failure to size
// comes before any peak is evaluated, and calculations of several patterns
// (the components of a spectrum) place all their blocks in one list. The
// request must outlive the work.
class PatternWork {
 public:
  // The accumulation of the peaks at the numerics' positions with the
  // structure factors' intensities; the structure factors become part of the
  // result. `windows`, when given, holds prepare_windows(request, numerics).
  static std::expected<PatternWork, StructuralPatternError> prepare(
      const StructuralPatternRequest& request, PreparedNumerics numerics,
      crystallography::StructureFactorValues structure_factors, const execution::ExecutionContext& context,
      profiles::cw_contributions::PreparedWindows* windows = nullptr);
  // The peak windows and records of `prepare`, made ahead while the
  // structure factors are formed.
  static profiles::cw_contributions::PreparedWindows prepare_windows(const StructuralPatternRequest& request,
                                                                     const PreparedNumerics& numerics,
                                                                     const execution::ExecutionContext& context);

  std::size_t local_count() const { return accumulator_->local_count(); }
  const PreparedNumerics& numerics() const { return numerics_; }
  // Sample ranges of about equal work for the caller's own parallel passes.
  const std::vector<std::size_t>& sample_bounds() const { return accumulator_->sample_bounds(); }

  // The peaks and the instrument rows (wavelength, zero shift, displacements
  // after the fifth row); the result's accumulation keeps no local rows of
  // its own. The numerics stay readable.
  StructuralPatternResult run(std::span<double> local) &&;
  // The same as a step that could fail, like the derivative works' finish.
  std::expected<StructuralPatternResult, StructuralPatternError> finish(std::span<double> local) && {
    return std::move(*this).run(local);
  }

  // `run` in steps, for callers that evaluate the peaks in a map of their
  // own: run_samples evaluates them at the samples [first, last) (calls on
  // disjoint ranges may run at once), and once every sample has been
  // evaluated, take() returns what run() would have. Until then the windows,
  // their costs and the values and global rows written so far are readable.
  void run_samples(std::span<double> local, std::size_t first, std::size_t last) const {
    accumulator_->run_samples(local, first, last);
  }
  StructuralPatternResult take() &&;
  std::span<const std::size_t> window_starts() const { return accumulator_->window_starts(); }
  std::span<const std::size_t> window_offsets() const { return accumulator_->window_offsets(); }
  std::span<const double> reflection_costs() const { return accumulator_->reflection_costs(); }
  std::span<double> values() { return accumulator_->values(); }
  std::span<double> global_values() { return accumulator_->global_values(); }

 private:
  PatternWork() = default;
  StructuralPatternResult result_of(profiles::Accumulation&& accumulation);
  PreparedNumerics numerics_;
  crystallography::StructureFactorValues structure_factors_;
  // The wavelength row's intensity factors and the instrument rows, which the
  // accumulator forms from the local pairs (on the heap: the accumulator
  // holds views of them across moves of the work).
  std::vector<double> wavelength_intensity_factor_;
  std::vector<profiles::cw_contributions::PairRow> instrument_rows_;
  std::optional<profiles::cw_contributions::ContributionAccumulator> accumulator_;
};

// The value calculation up to its peaks: request checks, tables, geometry,
// structure factors and the work.
std::expected<PatternWork, StructuralPatternError> prepare_structural_pattern(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context);

// The pattern of a work with its own local rows.
std::expected<StructuralPatternResult, StructuralPatternError> complete_pattern(PatternWork&& work);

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
    return std::unexpected(StructuralPatternError::out_of_memory());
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
