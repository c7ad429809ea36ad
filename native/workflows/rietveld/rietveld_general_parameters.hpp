// The complete parameters of a CW Rietveld refinement of one histogram:
// which families are refined (RietveldParameterSelection), the ordered
// parameter set with the slot of the input each parameter stands for
// (RietveldParameterLayout: instrument and position correction, background
// coefficients, sample physics, structure) and the write-back of complete
// values into a validated input.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows {

// The refinable instrument and geometry quantities, compared by this order.
enum class RietveldInstrumentParameter {
  UDeg2,
  VDeg2,
  WDeg2,
  XDeg,
  YDeg,
  WavelengthAngstrom,
  ZeroShiftDeg,
  SampleDisplacementMm,     // Bragg-Brentano
  DisplaceXMicrometre,      // Debye-Scherrer
  DisplaceYMicrometre,      // Debye-Scherrer
};

// "u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg", "wavelength_angstrom",
// "zero_shift_deg", "sample_displacement_mm", "displace_x_micrometre",
// "displace_y_micrometre": the names of stored analyses and requests.
std::string_view name(RietveldInstrumentParameter parameter);
// The member of that exact name, or nothing.
std::optional<RietveldInstrumentParameter> find_instrument_parameter(std::string_view name);
// Every name above, in that order.
std::span<const std::string_view> instrument_parameter_names();

struct RietveldParameterSelection {
  RietveldStructuralSelection structural;
  // Without repeats; the caller's order is the order in the layout.
  std::vector<RietveldInstrumentParameter> instrument;
  bool background = false;
  bool sample_physics = false;

  // InstrumentNotUnique when a member occurs twice; the list is kept as
  // given.
  static std::expected<RietveldParameterSelection, RietveldGeneralParameterError> create(
      RietveldStructuralSelection structural, std::vector<RietveldInstrumentParameter> instrument, bool background,
      bool sample_physics);

  friend bool operator==(const RietveldParameterSelection&, const RietveldParameterSelection&) = default;
};

// One refined sample-physics parameter: its name in the phase's model, the
// phase's position in the input and the parameter's complete position.
struct SamplePhysicsMapping {
  std::string name;
  std::size_t phase = 0;
  std::size_t parameter = 0;

  friend bool operator==(const SamplePhysicsMapping&, const SamplePhysicsMapping&) = default;
};

class RietveldParameterLayout {
 public:
  // The complete parameters in this order: the instrument selection (in its
  // order), the background coefficients, the sample-physics parameters
  // (phases in order, each model's parameters in its order), the structural
  // parameters. The first failure, in order: the input (Rietveld), repeated
  // instrument members, a fixed spectrum with the lattice or the wavelength
  // selected, the structural layout (Structural), each instrument member
  // (PositionGeometryMismatch without its geometry), the background
  // (BackgroundNotAnalytical without a model), the sample-physics models,
  // a repeated key (Parameter). `lattice_bounds` holds one entry per phase.
  static std::expected<RietveldParameterLayout, RietveldGeneralParameterError> create(
      const RietveldInput& input, const RietveldParameterSelection& selection,
      std::span<const std::optional<LatticeBounds>> lattice_bounds);

  // Every parameter refined; P = parameter_count().
  const ParameterSet& parameters() const { return parameters_; }
  std::size_t parameter_count() const { return parameters_.size(); }
  const RietveldStructuralLayout& structural() const { return structural_; }
  // The complete position of each structural parameter, in structural order.
  const std::vector<std::size_t>& structural_indices() const { return structural_indices_; }
  // The selected instrument members in selection order with their positions.
  const std::vector<std::pair<RietveldInstrumentParameter, std::size_t>>& instrument() const { return instrument_; }
  // The positions of the background coefficients, in coefficient order.
  const std::vector<std::size_t>& background_indices() const { return background_indices_; }
  // Phases in order, then each model's parameter order.
  const std::vector<SamplePhysicsMapping>& sample_physics() const { return sample_physics_; }
  // The identifier of the background the layout was made for, present when
  // the background is refined.
  const std::optional<std::string>& background_id() const { return background_id_; }

  // The structural part of a complete direction (CompleteLengthMismatch
  // unless it has P entries).
  std::expected<std::vector<double>, RietveldGeneralParameterError> structural_direction(
      std::span<const double> direction) const;
  // P values, zero but at the structural positions
  // (StructuralGradientLengthMismatch unless one entry per structural
  // parameter).
  std::expected<std::vector<double>, RietveldGeneralParameterError> expand_structural_gradient(
      std::span<const double> structural_gradient) const;

  // The input at `new_values`, given the complete values `current_values`
  // that `input` describes (both P values, else CompleteLengthMismatch).
  // Every new value must be finite and within its bounds (Parameter). Then,
  // on a copy: the structure (special positions move by the difference),
  // the instrument and position correction, every phase re-expressed at the
  // wavelength whenever it is refined, the background (its identity must be
  // the layout's), the sample-physics models, and the copy validated.
  std::expected<RietveldInput, RietveldGeneralParameterError> apply_value_change(
      const RietveldInput& input, std::span<const double> current_values, std::span<const double> new_values) const;
  // apply_value_change from the values the layout was built with.
  std::expected<RietveldInput, RietveldGeneralParameterError> apply_values(const RietveldInput& input,
                                                                          std::span<const double> values) const;

 private:
  RietveldParameterLayout(ParameterSet parameters, RietveldStructuralLayout structural)
      : parameters_(std::move(parameters)), structural_(std::move(structural)) {}

  ParameterSet parameters_;
  RietveldStructuralLayout structural_;
  std::vector<std::size_t> structural_indices_;
  std::vector<std::pair<RietveldInstrumentParameter, std::size_t>> instrument_;
  std::vector<std::size_t> background_indices_;
  std::vector<SamplePhysicsMapping> sample_physics_;
  std::optional<std::string> background_id_;
};

}  // namespace velkarinth::workflows
