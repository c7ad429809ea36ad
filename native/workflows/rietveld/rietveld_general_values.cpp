// The write-back half of RietveldParameterLayout: complete values turned into
// a new validated input.
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows {
namespace {

using Kind = RietveldGeneralParameterError::Kind;
using Instrument = RietveldInstrumentParameter;

// Wraps a kind that carries no inner error; the result converts to either expected type returned
// in this file.
std::unexpected<RietveldGeneralParameterError> fail(Kind kind) {
  return std::unexpected(RietveldGeneralParameterError::of(kind));
}

// The instrument or position-correction field of `member` becomes `value`
// (PositionGeometryMismatch when the input lacks the displacement geometry).
std::expected<void, RietveldGeneralParameterError> write_instrument(RietveldInput& input, Instrument member,
                                                                   double value) {
  // Both names refer into the caller's input, so a write lands there directly. A refused member
  // changes nothing, but fields written by earlier calls stay written, which is why
  // apply_value_change passes its own copy.
  auto& instrument = input.instrument;
  auto& correction = input.position_correction;
  switch (member) {
    case Instrument::UDeg2: instrument.u_deg2 = value; return {};
    case Instrument::VDeg2: instrument.v_deg2 = value; return {};
    case Instrument::WDeg2: instrument.w_deg2 = value; return {};
    case Instrument::XDeg: instrument.x_width_deg = value; return {};
    case Instrument::YDeg: instrument.y_width_deg = value; return {};
    case Instrument::WavelengthAngstrom: instrument.wavelength_angstrom = value; return {};
    case Instrument::ZeroShiftDeg: correction.zero_shift_deg = value; return {};
    case Instrument::SampleDisplacementMm:
      // The geometry is optional and must be tested before it is dereferenced. A missing one is
      // refused, not created: with only debye_scherrer present, SampleDisplacementMm fails.
      if (!correction.bragg_brentano) return fail(Kind::PositionGeometryMismatch);
      correction.bragg_brentano->sample_displacement_mm = value;
      return {};
    case Instrument::DisplaceXMicrometre:
      if (!correction.debye_scherrer) return fail(Kind::PositionGeometryMismatch);
      correction.debye_scherrer->displace_x_micrometre = value;
      return {};
    case Instrument::DisplaceYMicrometre:
      if (!correction.debye_scherrer) return fail(Kind::PositionGeometryMismatch);
      correction.debye_scherrer->displace_y_micrometre = value;
      return {};
  }
  // Reached only by a member value that matches no case above.
  return fail(Kind::PositionGeometryMismatch);
}

}  // namespace

// Works on a copy, so a failure at any step leaves the caller's input as it was. The order
// matters: lengths are checked before indexing, the structural step builds the phases, a refined
// wavelength is then pushed into those phases, background and sample physics follow, and validate
// judges the combined result. current_values serves only the length check and the structural step;
// the other groups are written straight from new_values.
std::expected<RietveldInput, RietveldGeneralParameterError> RietveldParameterLayout::apply_value_change(
    const RietveldInput& input, std::span<const double> current_values, std::span<const double> new_values) const
    try {
  const std::size_t count = parameters_.size();
  // The stored positions used below index both spans without a further check and rely on this
  // test. With 5 parameters, spans of 5 and 4 values are refused here.
  if (current_values.size() != count || new_values.size() != current_values.size()) {
    return fail(Kind::CompleteLengthMismatch);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ParameterSpec& spec = parameters_.specs()[i];
    const double value = new_values[i];
    // The finite test matters when a bound is infinite: +inf against an upper bound of +inf would
    // pass the comparison. The negated form also refuses every value if a bound is NaN. Both
    // bounds are inclusive, so with bounds 0 and 1 the value 1 passes and 1.5 fails.
    if (!std::isfinite(value) || !(spec.lower() <= value && value <= spec.upper())) {
      return std::unexpected(
          RietveldGeneralParameterError::parameter(ParameterError::value_out_of_bounds(spec.key(), value)));
    }
  }
  std::vector<double> structural_current;
  std::vector<double> structural_new;
  structural_current.reserve(structural_indices_.size());
  structural_new.reserve(structural_indices_.size());
  // Both vectors are gathered in the order of structural_indices_. With indices 0 and 3, elements
  // 0 and 3 become structural values 0 and 1.
  for (const std::size_t index : structural_indices_) {
    structural_current.push_back(current_values[index]);
    structural_new.push_back(new_values[index]);
  }

  auto phases = structural_.apply_value_change(input.phases, structural_current, structural_new);
  if (!phases) return std::unexpected(RietveldGeneralParameterError::structural(std::move(phases.error())));
  // A copy of the input around the new phases.
  RietveldInput changed{input.pattern,      input.instrument, input.axial_geometry, input.position_correction,
                        std::move(*phases), input.background, input.fixed_spectrum};

  bool wavelength_refined = false;
  for (const auto& [member, position] : instrument_) {
    if (auto written = write_instrument(changed, member, new_values[position]); !written) {
      return std::unexpected(std::move(written.error()));
    }
    wavelength_refined = wavelength_refined || member == Instrument::WavelengthAngstrom;
  }
  if (wavelength_refined) {
    // Also at an unchanged value: every phase's correction and domain follow
    // the instrument's wavelength.
    for (RietveldPhase& phase : changed.phases) {
      // validate compares wavelengths bit for bit, so a phase left at the old one could be
      // refused. The fixed spectrum is copied unchanged, so an input that has one passes only if
      // its first wavelength already equals the new value.
      auto moved = phase.with_wavelength(changed.instrument.wavelength_angstrom);
      if (!moved) return std::unexpected(RietveldGeneralParameterError::rietveld(std::move(moved.error())));
      phase = std::move(*moved);
    }
  }

  // Without background parameters the copied background, present or absent, is kept and its
  // identity is not compared.
  if (!background_indices_.empty()) {
    if (!changed.background) return fail(Kind::BackgroundNotAnalytical);
    // Coefficients are matched by position alone, so they are accepted only for the background
    // whose ID the layout holds. A layout without an ID counts as a mismatch.
    if (!background_id_ || *background_id_ != changed.background->background_id()) {
      return fail(Kind::BackgroundIdentityChanged);
    }
    std::vector<double> coefficients;
    coefficients.reserve(background_indices_.size());
    for (const std::size_t index : background_indices_) coefficients.push_back(new_values[index]);
    auto replaced = changed.background->replace_coefficients(std::move(coefficients));
    if (!replaced) return std::unexpected(RietveldGeneralParameterError::background(std::move(replaced.error())));
    changed.background = std::move(*replaced);
  }

  for (std::size_t p = 0; p < changed.phases.size(); ++p) {
    SamplePhysicsValues values;
    // Collects this phase's values by name; if a name repeats, the last mapping wins. For p = 1,
    // mappings to phases 0, 1 and 1 contribute the second and third. A phase without mappings
    // keeps its model.
    for (const SamplePhysicsMapping& mapping : sample_physics_) {
      if (mapping.phase == p) values.insert_or_assign(mapping.name, new_values[mapping.parameter]);
    }
    if (values.empty()) continue;
    RietveldPhase& phase = changed.phases[p];
    if (!phase.sample_physics()) {
      return std::unexpected(RietveldGeneralParameterError::sample_physics_changed(phase.phase_id().text()));
    }
    // The new model is built from the phase's present one, so this must come before the phase is
    // moved from below.
    auto model = replace_parameters(*phase.sample_physics(), values);
    if (!model) return std::unexpected(RietveldGeneralParameterError::sample_physics(std::move(model.error())));
    phase = std::move(phase).with_sample_physics(std::move(*model));
  }

  // The bounds test above looks at one parameter at a time; this one covers rules that join
  // several fields, such as equal wavelengths.
  if (auto valid = changed.validate(); !valid) {
    return std::unexpected(RietveldGeneralParameterError::rietveld(std::move(valid.error())));
  }
  return changed;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralParameterError::allocation_failure());
}

// Uses the values stored in the specs as the current ones, in spec order, so their count fits by
// construction. A wrong length of `values` is reported by apply_value_change.
std::expected<RietveldInput, RietveldGeneralParameterError> RietveldParameterLayout::apply_values(
    const RietveldInput& input, std::span<const double> values) const try {
  std::vector<double> construction;
  construction.reserve(parameters_.size());
  for (const ParameterSpec& spec : parameters_.specs()) construction.push_back(spec.value());
  return apply_value_change(input, construction, values);
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralParameterError::allocation_failure());
}

}  // namespace velkarinth::workflows
