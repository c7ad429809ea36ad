/*
 * Builds the ordered list of refined parameters from an input and a selection, and maps vectors
 * between that complete order and the structural sub-order. Creation checks the input first, then
 * appends the specifications family by family, recording each position as the list's length just
 * before the append. The two vector functions at the end work from those recorded positions, so
 * the positions and the parameter set have to come from the same creation. Failures travel back as
 * values, and exhausted memory is turned into one as well.
 */
#include "workflows/rietveld/rietveld_general_parameters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows {
namespace {

using Kind = RietveldGeneralParameterError::Kind;
using Instrument = RietveldInstrumentParameter;

std::unexpected<RietveldGeneralParameterError> fail(Kind kind) {
  return std::unexpected(RietveldGeneralParameterError::of(kind));
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The smallest positive normal double: the wavelength's lower bound.
constexpr double kSmallestPositive = 2.2250738585072014e-308;

// Indexed by the enumerator's integer value, in both directions, so this order must match the
// declaration order of the enum. Changing one without the other would silently attach names to the
// wrong members.
constexpr std::array<std::string_view, 10> kInstrumentNames = {
    "u_deg2", "v_deg2",         "w_deg2",         "x_deg",          "y_deg", "wavelength_angstrom",
    "zero_shift_deg", "sample_displacement_mm", "displace_x_micrometre", "displace_y_micrometre"};

// Keeps one flag per enumerator and stops at the second sighting, in one pass without allocating.
// An empty list has no repeats.
bool has_repeats(std::span<const Instrument> members) {
  std::array<bool, kInstrumentNames.size()> seen{};
  for (const Instrument member : members) {
    bool& flag = seen[static_cast<std::size_t>(member)];
    if (flag) return true;
    flag = true;
  }
  return false;
}

// max(|value|, floor): |value| when larger than the floor, else the floor.
double scale_with_floor(double value, double floor) { return std::max(floor, std::abs(value)); }

// The scale floor keeps the scale away from zero when the value is zero: a zero shift of 0 gets
// scale 0.05, one of -0.2 gets 0.2. No upper bound is stored, because the layout passes infinity
// for every instrument member.
struct InstrumentSpec {
  const char* unit;
  double value;
  double lower;
  double scale_floor;
};

// The unit, current value, lower bound and scale floor of a member, or
// PositionGeometryMismatch when the input lacks its displacement geometry.
std::expected<InstrumentSpec, RietveldGeneralParameterError> instrument_spec(Instrument member,
                                                                           const RietveldInput& input) {
  const auto& instrument = input.instrument;
  const auto& correction = input.position_correction;
  switch (member) {
    case Instrument::UDeg2: return InstrumentSpec{"degree^2", instrument.u_deg2, -kInfinity, 1e-4};
    case Instrument::VDeg2: return InstrumentSpec{"degree^2", instrument.v_deg2, -kInfinity, 1e-4};
    case Instrument::WDeg2: return InstrumentSpec{"degree^2", instrument.w_deg2, -kInfinity, 1e-4};
    case Instrument::XDeg: return InstrumentSpec{"degree", instrument.x_width_deg, -kInfinity, 0.001};
    case Instrument::YDeg: return InstrumentSpec{"degree", instrument.y_width_deg, -kInfinity, 0.001};
    // The wavelength is the one member here with a finite lower bound, since it has to stay
    // positive.
    case Instrument::WavelengthAngstrom:
      return InstrumentSpec{"angstrom", instrument.wavelength_angstrom, kSmallestPositive, 0.1};
    case Instrument::ZeroShiftDeg: return InstrumentSpec{"degree", correction.zero_shift_deg, -kInfinity, 0.05};
    // Each displacement lives in an optional geometry block, which must be tested before it is
    // dereferenced. Selecting a displacement of the geometry that the input does not use is
    // therefore reported as an error.
    case Instrument::SampleDisplacementMm:
      if (!correction.bragg_brentano) return fail(Kind::PositionGeometryMismatch);
      return InstrumentSpec{"millimetre", correction.bragg_brentano->sample_displacement_mm, -kInfinity, 0.01};
    case Instrument::DisplaceXMicrometre:
      if (!correction.debye_scherrer) return fail(Kind::PositionGeometryMismatch);
      return InstrumentSpec{"micrometre", correction.debye_scherrer->displace_x_micrometre, -kInfinity, 1000.0};
    case Instrument::DisplaceYMicrometre:
      if (!correction.debye_scherrer) return fail(Kind::PositionGeometryMismatch);
      return InstrumentSpec{"micrometre", correction.debye_scherrer->displace_y_micrometre, -kInfinity, 1000.0};
  }
  // Every declared enumerator returns inside the switch, so only a value outside the enum gets
  // here.
  return fail(Kind::PositionGeometryMismatch);
}

// Creates the key, then the specification, and wraps a failure of either as the Parameter kind.
// All families go through here except the structural one, whose specifications arrive ready made.
std::expected<ParameterSpec, RietveldGeneralParameterError> make_spec(std::string module, std::string owner_id,
                                                                     std::string name, std::string unit,
                                                                     double value, double lower, double upper,
                                                                     double scale) {
  auto key = ParameterKey::create(std::move(module), std::move(owner_id), std::move(name));
  if (!key) return std::unexpected(RietveldGeneralParameterError::parameter(std::move(key.error())));
  auto spec = ParameterSpec::create(std::move(*key), std::move(unit), value, lower, upper, scale, true);
  if (!spec) return std::unexpected(RietveldGeneralParameterError::parameter(std::move(spec.error())));
  return std::move(*spec);
}

}  // namespace

std::string_view name(RietveldInstrumentParameter parameter) {
  return kInstrumentNames[static_cast<std::size_t>(parameter)];
}

std::span<const std::string_view> instrument_parameter_names() { return kInstrumentNames; }

// The index of the match is the enumerator's value. The comparison is exact, so a different case
// or a stray blank finds nothing.
std::optional<RietveldInstrumentParameter> find_instrument_parameter(std::string_view name) {
  for (std::size_t i = 0; i < kInstrumentNames.size(); ++i) {
    if (kInstrumentNames[i] == name) return static_cast<RietveldInstrumentParameter>(i);
  }
  return std::nullopt;
}

std::expected<RietveldParameterSelection, RietveldGeneralParameterError> RietveldParameterSelection::create(
    RietveldStructuralSelection structural, std::vector<RietveldInstrumentParameter> instrument, bool background,
    bool sample_physics) {
  if (has_repeats(instrument)) return fail(Kind::InstrumentNotUnique);
  return RietveldParameterSelection{structural, std::move(instrument), background, sample_physics};
}

// The handler at the end covers an allocation failure in any step below. Everything is gathered in
// locals first, so a failure leaves no half-filled layout behind.
std::expected<RietveldParameterLayout, RietveldGeneralParameterError> RietveldParameterLayout::create(
    const RietveldInput& input, const RietveldParameterSelection& selection,
    std::span<const std::optional<LatticeBounds>> lattice_bounds) try {
  if (auto valid = input.validate(); !valid) {
    return std::unexpected(RietveldGeneralParameterError::rietveld(std::move(valid.error())));
  }
  // Repeated although the selection's own create checks it: the selection is a plain aggregate and
  // can be filled in without passing through create.
  if (has_repeats(selection.instrument)) return fail(Kind::InstrumentNotUnique);
  if (input.fixed_spectrum) {
    if (selection.structural.lattice) return fail(Kind::FixedSpectrumLattice);
    if (std::ranges::count(selection.instrument, Instrument::WavelengthAngstrom) > 0) {
      return fail(Kind::FixedSpectrumWavelength);
    }
  }
  // Built ahead of the other families so that its errors are reported before theirs, though its
  // parameters are appended last.
  auto structural = RietveldStructuralLayout::create(input.phases, selection.structural, lattice_bounds);
  if (!structural) return std::unexpected(RietveldGeneralParameterError::structural(std::move(structural.error())));

  std::vector<ParameterSpec> specs;
  std::vector<std::pair<Instrument, std::size_t>> instrument;
  for (const Instrument member : selection.instrument) {
    const auto described = instrument_spec(member, input);
    if (!described) return std::unexpected(described.error());
    auto spec = make_spec("instrument", "cw", std::string(name(member)), described->unit, described->value,
                          described->lower, kInfinity, scale_with_floor(described->value, described->scale_floor));
    if (!spec) return std::unexpected(std::move(spec.error()));
    // The length before the append is the new parameter's position. With two instrument members,
    // three background coefficients and no sample physics, the positions are 0 and 1, then 2 to 4,
    // and the structure starts at 5.
    instrument.emplace_back(member, specs.size());
    specs.push_back(std::move(*spec));
  }

  std::vector<std::size_t> background_indices;
  std::optional<std::string> background_id;
  if (selection.background) {
    if (!input.background) return fail(Kind::BackgroundNotAnalytical);
    const BackgroundModel& model = *input.background;
    const auto names = model.parameter_names();
    const auto coefficients = model.coefficients();
    const auto bounds = model.parameter_bounds();
    // The three lists are read in step, so the shortest one sets the count and no index runs past
    // an end.
    const std::size_t count = std::min({names.size(), coefficients.size(), bounds.size()});
    for (std::size_t m = 0; m < count; ++m) {
      // The scale is at least 1: a coefficient of 0.2 gets scale 1, one of -350 gets 350.
      auto spec = make_spec("background", model.background_id(), names[m], "intensity", coefficients[m],
                            bounds[m].lower, bounds[m].upper, scale_with_floor(coefficients[m], 1.0));
      if (!spec) return std::unexpected(std::move(spec.error()));
      background_indices.push_back(specs.size());
      specs.push_back(std::move(*spec));
    }
    background_id = model.background_id();
  }

  std::vector<SamplePhysicsMapping> sample_physics;
  if (selection.sample_physics) {
    for (std::size_t p = 0; p < input.phases.size(); ++p) {
      const RietveldPhase& phase = input.phases[p];
      // A phase without a model is skipped but still counted by p, so the mapping stores the
      // phase's position in the input and not among the modelled phases.
      if (!phase.sample_physics()) continue;
      auto listed = workflows::parameters(*phase.sample_physics());
      if (!listed) return std::unexpected(RietveldGeneralParameterError::sample_physics(std::move(listed.error())));
      for (auto& parameter : *listed) {
        auto spec = make_spec("sample", phase.phase_id().text(), parameter.name, parameter.unit, parameter.value,
                              parameter.lower, parameter.upper, parameter.scale);
        if (!spec) return std::unexpected(std::move(spec.error()));
        // The name can be moved out now because make_spec took its own copy. The position must be
        // read before the append on the next line.
        sample_physics.push_back({std::move(parameter.name), p, specs.size()});
        specs.push_back(std::move(*spec));
      }
    }
  }

  std::vector<std::size_t> structural_indices;
  // One position is appended per structural parameter, and its place in this list is the
  // parameter's structural index.
  structural_indices.reserve(structural->parameter_count());
  for (const ParameterSpec& spec : structural->parameters().specs()) {
    structural_indices.push_back(specs.size());
    // Copied, not moved, because the structural layout is kept whole inside the result.
    specs.push_back(spec);
  }

  // The positions recorded above refer to the order of this list, so nothing may be reordered or
  // dropped between the appends and here.
  auto parameters = ParameterSet::create(std::move(specs));
  if (!parameters) return std::unexpected(RietveldGeneralParameterError::parameter(std::move(parameters.error())));
  RietveldParameterLayout layout(std::move(*parameters), std::move(*structural));
  layout.structural_indices_ = std::move(structural_indices);
  layout.instrument_ = std::move(instrument);
  layout.background_indices_ = std::move(background_indices);
  layout.sample_physics_ = std::move(sample_physics);
  layout.background_id_ = std::move(background_id);
  return layout;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralParameterError::allocation_failure());
}

// Gathers the entries at the structural positions, in structural order. With structural positions
// 5 and 6, a direction of seven entries gives its last two.
std::expected<std::vector<double>, RietveldGeneralParameterError> RietveldParameterLayout::structural_direction(
    std::span<const double> direction) const try {
  if (direction.size() != parameters_.size()) return fail(Kind::CompleteLengthMismatch);
  std::vector<double> structural;
  structural.reserve(structural_indices_.size());
  for (const std::size_t index : structural_indices_) structural.push_back(direction[index]);
  return structural;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralParameterError::allocation_failure());
}

// The reverse of structural_direction: scatters the values to their complete positions and leaves
// zeros elsewhere. With positions 5 and 6 of seven, the gradient (a, b) becomes five zeros
// followed by a and b.
std::expected<std::vector<double>, RietveldGeneralParameterError> RietveldParameterLayout::expand_structural_gradient(
    std::span<const double> structural_gradient) const try {
  if (structural_gradient.size() != structural_indices_.size()) return fail(Kind::StructuralGradientLengthMismatch);
  std::vector<double> complete(parameters_.size(), 0.0);
  for (std::size_t k = 0; k < structural_indices_.size(); ++k) {
    complete[structural_indices_[k]] = structural_gradient[k];
  }
  return complete;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldGeneralParameterError::allocation_failure());
}

}  // namespace velkarinth::workflows
