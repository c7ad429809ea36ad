// RietveldStructuralLayout: the refinable structural parameters of a list of
// Rietveld phases (lattice variables, site coordinates that keep special
// positions special, occupancies, isotropic displacements, phase scales) with
// their keys, units, bounds and scales, and the constant sparse map between
// them and the engine's native per-phase parameters: directions pushed
// forward, gradients and Jacobians pulled back, values written back into the
// phases.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crystallography/space_group.hpp"
#include "model/record_id.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/rietveld/site_coordinate_model.hpp"

namespace velkarinth::workflows {

// The structural families to refine.
struct RietveldStructuralSelection {
  bool phase_scale = false;
  bool lattice = false;
  bool coordinates = false;
  bool occupancy = false;
  bool u_iso = false;

  friend bool operator==(const RietveldStructuralSelection&, const RietveldStructuralSelection&) = default;
};

// ∂native[index]/∂parameter. The native parameters of a phase with n sites
// are the engine's 5n + 7: 0..5 the cell a, b, c (Å), alpha, beta, gamma
// (degrees); 6 + 3i + a coordinate a of site i; 6 + 3n + i occupancy;
// 6 + 4n + i U_iso (Å²); 6 + 5n the phase scale.
struct NativeCoefficient {
  std::size_t index = 0;
  double coefficient = 0.0;

  friend bool operator==(const NativeCoefficient&, const NativeCoefficient&) = default;
};

// The native effect of one structural parameter: only non-zero coefficients
// (NaN kept), in native order.
struct ParameterMapping {
  std::vector<NativeCoefficient> native;
  std::size_t parameter = 0;  // position in the layout's parameter set

  friend bool operator==(const ParameterMapping&, const ParameterMapping&) = default;
};

struct PhaseDerivativeLayout {
  std::vector<ParameterMapping> mappings;  // the phase's parameters in set order
  std::size_t native_count = 0;            // 5n + 7

  friend bool operator==(const PhaseDerivativeLayout&, const PhaseDerivativeLayout&) = default;
};

// One phase's dense Jacobian over its native parameters, parameter-major
// (native parameter m, sample t at m·s + t).
struct NativeJacobianView {
  std::span<const double> values;
  std::size_t parameter_count = 0;
};

// One flag per native parameter of every phase, true where some structural
// parameter moves it; contiguous, so that each phase's flags are a span.
class NativeActiveRows {
 public:
  std::size_t phase_count() const { return offsets_.size() - 1; }
  std::span<const bool> phase(std::size_t i) const {
    return {flags_.get() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

 private:
  friend class RietveldStructuralLayout;
  std::unique_ptr<bool[]> flags_;
  std::vector<std::size_t> offsets_;
};

class RietveldStructuralLayout {
 public:
  // The parameters in this order: phases in order; within a phase the lattice
  // variables, then per site its coordinates (direction order), occupancy and
  // U_iso (none for an anisotropic site), then the phase scale. A site model
  // is built for every site whatever the selection. `lattice_bounds` holds
  // one entry per phase, needed where the lattice is selected. The first
  // failure is returned.
  static std::expected<RietveldStructuralLayout, RietveldParameterError> create(
      std::span<const RietveldPhase> phases, const RietveldStructuralSelection& selection,
      std::span<const std::optional<LatticeBounds>> lattice_bounds);

  // The structural parameters, every one refined; P = parameter_count().
  const ParameterSet& parameters() const { return parameters_; }
  std::size_t parameter_count() const { return parameters_.size(); }
  const std::vector<PhaseDerivativeLayout>& derivatives() const { return derivatives_; }
  // Per phase, per site, at the positions of the layout's creation.
  const std::vector<std::vector<SiteCoordinateModel>>& site_models() const { return site_models_; }
  const std::vector<model::RecordId>& phase_ids() const { return phase_ids_; }
  const std::vector<std::vector<model::RecordId>>& site_ids() const { return site_ids_; }
  const std::vector<crystallography::SpaceGroup>& space_groups() const { return space_groups_; }
  const std::vector<std::vector<bool>>& anisotropic_masks() const { return anisotropic_masks_; }

  // Per phase, native_count values: Σ coefficient × direction[parameter]
  // (DirectionLengthMismatch unless the direction has P values).
  std::expected<std::vector<std::vector<double>>, RietveldParameterError> native_tangents(
      std::span<const double> direction) const;
  NativeActiveRows native_active_rows() const;
  // P values: per mapping, Σ coefficient × gradient[index] in entry order,
  // added to the parameter's entry (PhaseCountMismatch,
  // NativeGradientLengthMismatch).
  std::expected<std::vector<double>, RietveldParameterError> project_native_gradients(
      std::span<const std::span<const double>> native_gradients) const;
  // The s × P parameter-major structural Jacobian; sizes are checked for
  // overflow (DerivativeAllocationOverflow) before the one zeroed buffer is
  // allocated, then every stored coefficient adds one scaled native row.
  std::expected<std::vector<double>, RietveldParameterError> project_native_jacobians(
      std::span<const NativeJacobianView> native_jacobians, std::size_t sample_count) const;

  // PhaseIdentityMismatch unless the phases are the layout's: same count and,
  // in order, phase ID, site IDs, space group, anisotropic mask and native
  // count.
  std::expected<void, RietveldParameterError> validate_phases(std::span<const RietveldPhase> phases) const;
  // values[position of (module, owner_id, name)], or nothing when the layout
  // has no such key (Parameter when the key cannot be formed).
  std::expected<std::optional<double>, RietveldParameterError> value_for(std::string_view module,
                                                                         std::string_view owner_id,
                                                                         std::string_view name,
                                                                         std::span<const double> values) const;
  // The phases at `new_values`, given the values `current_values` that they
  // hold now (both P finite values, else PhysicalValueLengthMismatch; new
  // values inside their bounds, else Parameter). Special-position
  // coordinates move by the difference along their directions; every other
  // value replaces the phase's. The cell is rebuilt only when the layout
  // holds a lattice variable of the phase; each phase is rebuilt by
  // with_definition, so dynamic phases regenerate.
  std::expected<std::vector<RietveldPhase>, RietveldParameterError> apply_value_change(
      std::span<const RietveldPhase> phases, std::span<const double> current_values,
      std::span<const double> new_values) const;

 private:
  explicit RietveldStructuralLayout(ParameterSet parameters) : parameters_(std::move(parameters)) {}

  ParameterSet parameters_;
  std::vector<PhaseDerivativeLayout> derivatives_;
  std::vector<std::vector<SiteCoordinateModel>> site_models_;
  std::vector<model::RecordId> phase_ids_;
  std::vector<std::vector<model::RecordId>> site_ids_;
  std::vector<crystallography::SpaceGroup> space_groups_;
  std::vector<std::vector<bool>> anisotropic_masks_;
};

// "{phase ID}/{site ID}", the owner of a site's parameter keys.
std::string site_owner(const model::RecordId& phase_id, const model::RecordId& site_id);

}  // namespace velkarinth::workflows
