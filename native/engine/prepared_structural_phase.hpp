// A structural phase prepared once and calculated many times: the immutable
// definition (structure, fixed reflections, scattering, scale, correction
// model) validated and bound to an execution context, and its five
// operations over a per-call input (grid, instrument, position corrections,
// axial geometry, accuracy, sample-physics contributions); a definition
// without reflections or sites for callers that append them. Calls too long
// or too large for one list (phase_call_route) run in blocks of reflections,
// which hold one block's peak records and read the context's stop flag
// between blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "crystallography/space_group.hpp"
#include "engine/phase_call_route.hpp"
#include "engine/structural_pattern.hpp"
#include "engine/structural_pattern_derivatives.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

struct StructuralPhaseDefinition {
  crystallography::UnitCell cell;
  crystallography::SpaceGroup space_group;
  std::vector<crystallography::Hkl> hkl;
  std::vector<std::size_t> multiplicity;
  std::vector<std::array<double, 3>> fractional_xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso_angstrom2;
  std::vector<bool> anisotropic_mask;
  std::vector<std::array<double, 6>> u_aniso_cif_angstrom2;
  std::vector<std::string> scattering_species;
  std::vector<double> scattering_real_offset;
  std::vector<double> scattering_imag_offset;
  double scale = 1.0;
  double coordinate_tolerance = 1e-4;
  ScatteringModel scattering_model = ScatteringModel::xray_non_resonant;
  crystallography::IntegratedIntensityCorrectionModel correction_model;

  // Cell, reflection count, site counts, finite offsets, known species.
  std::expected<void, StructuralPatternError> validate() const;

  // Every field equal; doubles by value (NaN never equal, −0 equals +0).
  friend bool operator==(const StructuralPhaseDefinition& a, const StructuralPhaseDefinition& b);
};

// The definition of `cell` and `group` at `scale`, without reflections or
// sites yet, for callers that append them.
StructuralPhaseDefinition siteless_definition(const crystallography::UnitCell& cell,
                                              crystallography::SpaceGroup group, double scale,
                                              double coordinate_tolerance, ScatteringModel scattering,
                                              crystallography::IntegratedIntensityCorrectionModel correction);

struct StructuralPhaseInput {
  std::span<const double> x_deg;
  CwPatternConditions conditions;
  profiles::CwContributionsView contributions;
};

class PreparedStructuralPhase {
 public:
  static std::expected<PreparedStructuralPhase, StructuralPatternError> create(
      StructuralPhaseDefinition definition, execution::ExecutionContext context);

  const StructuralPhaseDefinition& definition() const { return *definition_; }
  const execution::ExecutionContext& context() const { return context_; }
  // The same phase (the definition shared) on its context with `flag` as
  // the stop flag (ExecutionContext::with_stop_flag): a call routed to blocks
  // ends with StructuralPatternError::stopped() within a block of
  // reflections once the flag is set.
  PreparedStructuralPhase with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const;
  // The route of `call` on `input` (phase_call_route; `dense_rows`: a
  // linearize's selected structure parameters): one list, which reads no
  // stop flag, or blocks of reflections with every local row kept; the same
  // bits either way.
  PhaseCallRoute route(const StructuralPhaseInput& input, PhaseCall call, std::size_t dense_rows = 0) const;
  std::size_t structural_parameter_count() const { return 5 * definition_->fractional_xyz.size() + 7; }
  std::size_t reflection_count() const { return definition_->hkl.size(); }

  // The calls below take their route from `route` unless one is given (a
  // caller that chose its thread by it).
  std::expected<StructuralPatternResult, StructuralPatternError> calculate(
      const StructuralPhaseInput& input, std::optional<PhaseCallRoute> route = std::nullopt) const;
  std::expected<StructuralPatternDenseResult, StructuralPatternError> linearize(
      const StructuralPhaseInput& input, std::optional<PhaseCallRoute> route = std::nullopt) const;
  std::expected<StructuralPatternDenseResult, StructuralPatternError> linearize_selected(
      const StructuralPhaseInput& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache, std::optional<PhaseCallRoute> route = std::nullopt) const;
  // calculate and linearize_selected bit for bit, without the local rows,
  // which are formed block of reflections by block and never held all at
  // once (structural_pattern_blocks).
  std::expected<StructuralPatternResult, StructuralPatternError> calculate_in_blocks(
      const StructuralPhaseInput& input) const;
  std::expected<StructuralPatternDenseResult, StructuralPatternError> linearize_selected_in_blocks(
      const StructuralPhaseInput& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache) const;
  std::expected<StructuralPatternJvpResult, StructuralPatternError> jvp(
      const StructuralPhaseInput& input, std::span<const double> tangent,
      std::optional<PhaseCallRoute> route = std::nullopt) const;
  std::expected<StructuralPatternVjpResult, StructuralPatternError> vjp(
      const StructuralPhaseInput& input, std::span<const double> sample_weights,
      std::optional<PhaseCallRoute> route = std::nullopt) const;
  // jvp and vjp bit for bit without the local rows, in blocks as the two
  // calls above.
  std::expected<StructuralPatternJvpResult, StructuralPatternError> jvp_in_blocks(
      const StructuralPhaseInput& input, std::span<const double> tangent) const;
  std::expected<StructuralPatternVjpResult, StructuralPatternError> vjp_in_blocks(
      const StructuralPhaseInput& input, std::span<const double> sample_weights) const;

  // The request of one call: the definition's lists borrowed, the correction
  // wavelength replaced by the call's for the three models that carry one.
  StructuralPatternRequest request(const StructuralPhaseInput& input) const;

 private:
  PreparedStructuralPhase(StructuralPhaseDefinition definition, execution::ExecutionContext context);
  // Shared so that the borrowed spans stay valid when the phase is moved.
  std::shared_ptr<const StructuralPhaseDefinition> definition_;
  std::shared_ptr<const bool[]> anisotropic_mask_;
  execution::ExecutionContext context_;
};

}  // namespace velkarinth::engine
