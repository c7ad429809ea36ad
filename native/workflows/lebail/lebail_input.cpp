/*
 * Checks the parts of an extraction and joins them into a LeBailInput, returning the first error
 * met. create holds the base checks; create_with_parameters runs it first and then tests the
 * parameter set against the phases and instrument just stored. with_refinable_background consumes
 * an existing input, appends the background's coefficients to its set and checks the enlarged set
 * again. Both routes that store a set end in check_transform, so no returned input carries
 * constraints from which a transform cannot be built. A std::bad_alloc thrown inside the three
 * members is turned into an out_of_memory error.
 */
#include "workflows/lebail/lebail_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <set>
#include <string_view>

#include "workflows/lebail/lebail_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;

// The transform is built only to learn whether it can be built, and is then dropped; code that
// needs one creates it again from the stored set and constraints.
std::expected<void, LeBailError> check_transform(const ParameterSet& parameters,
                                                 const std::vector<Constraint>& constraints) {
  auto transform = ConstraintTransform::create(parameters, constraints);
  if (!transform) return std::unexpected(LeBailError::constraint(std::move(transform.error())));
  return {};
}

}  // namespace

std::expected<void, LeBailError> validate_instrument(const profiles::ConstantWavelengthInstrument& instrument) {
  if (auto valid = instrument.validate(); !valid) {
    return std::unexpected(LeBailError::invalid_instrument(valid.error().message()));
  }
  return {};
}

std::expected<LeBailInput, LeBailError> LeBailInput::create(model::PatternRecord pattern,
                                                            const profiles::ConstantWavelengthInstrument& instrument,
                                                            std::vector<LeBailPhase> phases) try {
  if (auto valid = pattern.validate(); !valid) return std::unexpected(LeBailError::domain(std::move(valid.error())));
  if (!pattern.observed_y()) return lebail_failure(Kind::MissingObserved);
  if (auto valid = validate_instrument(instrument); !valid) return std::unexpected(std::move(valid.error()));
  if (phases.empty()) return std::unexpected(LeBailError::invalid_phase("at least one phase is required"));
  // The set holds views into the phase_id strings of `phases`, so the vector must stay unchanged
  // while the set is in use; it is moved from only after the last insert.
  std::set<std::string_view> ids;
  for (const LeBailPhase& phase : phases) {
    if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
    // Comparing bits leaves no tolerance: a domain wavelength one unit in the last place away from
    // the instrument's is refused. Phases without a domain skip this test.
    if (phase.domain && std::bit_cast<std::uint64_t>(phase.domain->wavelength_angstrom()) !=
                            std::bit_cast<std::uint64_t>(instrument.wavelength_angstrom)) {
      return std::unexpected(LeBailError::invalid_phase("dynamic phase wavelength must match the Le Bail instrument"));
    }
    if (!ids.insert(phase.phase_id).second) return std::unexpected(LeBailError::invalid_phase("phase IDs must be unique"));
  }
  return LeBailInput(std::move(pattern), instrument, std::move(phases));
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

std::expected<LeBailInput, LeBailError> LeBailInput::create_with_parameters(
    model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
    std::vector<LeBailPhase> phases, ParameterSet parameters, std::vector<Constraint> constraints) try {
  auto input = create(std::move(pattern), instrument, std::move(phases));
  if (!input) return input;
  const std::span<const ParameterSpec> specs = parameters.specs();
  // No background is attached yet, hence the null pointer: a set that already holds a "background"
  // key is refused here as unsupported.
  if (auto valid = validate_parameter_selection(input->phases_, nullptr, specs); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The values themselves are thrown away. The call is made for its errors: a key that names
  // nothing in this input, or a current value outside the bounds of its specification.
  if (auto values = domain_parameter_values(input->instrument_, input->phases_, nullptr, specs); !values) {
    return std::unexpected(std::move(values.error()));
  }
  if (auto valid = check_transform(parameters, constraints); !valid) return std::unexpected(std::move(valid.error()));
  input->parameters_ = std::move(parameters);
  input->constraints_ = std::move(constraints);
  return input;
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

std::expected<LeBailInput, LeBailError> LeBailInput::with_refinable_background(BackgroundModel background) && try {
  const std::vector<double>& x = pattern_.x_deg();
  // Basis and values are calculated only to bring out their errors on this grid before anything is
  // stored; both results are dropped.
  if (auto basis = background.basis(x); !basis) return std::unexpected(LeBailError::background(std::move(basis.error())));
  if (auto values = background.calculate(x); !values) {
    return std::unexpected(LeBailError::background(std::move(values.error())));
  }
  const std::vector<std::string> names = background.parameter_names();
  const std::vector<double> coefficients = background.coefficients();
  const std::vector<ParameterBounds> bounds = background.parameter_bounds();
  const bool refine = !background.basis_is_invariant();

  // Specifications already present keep their places and the background's follow them, so earlier
  // parameters keep their indices.
  std::vector<ParameterSpec> specs;
  if (parameters_) specs = parameters_->specs();
  // Starting from 1.0 keeps the scale positive when coefficients and background are zero. With a
  // largest |background_y| of 250, a coefficient of 3 gets scale 250 and one of 900 gets scale
  // 900.
  double magnitude = 1.0;
  for (double value : pattern_.background_y()) magnitude = std::max(magnitude, std::abs(value));
  const std::size_t count = std::min({names.size(), coefficients.size(), bounds.size()});
  for (std::size_t i = 0; i < count; ++i) {
    auto key = ParameterKey::create("background", background.background_id(), names[i]);
    if (!key) return std::unexpected(LeBailError::parameter(std::move(key.error())));
    auto spec = ParameterSpec::create(std::move(*key), "intensity", coefficients[i], bounds[i].lower,
                                      bounds[i].upper, std::max(std::abs(coefficients[i]), magnitude), refine);
    if (!spec) return std::unexpected(LeBailError::parameter(std::move(spec.error())));
    specs.push_back(std::move(*spec));
  }
  auto set = ParameterSet::create(std::move(specs));
  if (!set) return std::unexpected(LeBailError::parameter(std::move(set.error())));
  parameters_ = std::move(*set);
  background_ = std::move(background);
  // The check reads the members just assigned, so the assignments must come first. If it or the
  // next check fails, this object keeps the new background and set; the caller has already given
  // it up through the && call.
  if (auto valid = validate_parameter_selection(phases_, &*background_, parameters_->specs()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Constraints stored earlier are tested again because the transform is now built from a larger
  // set.
  if (auto valid = check_transform(*parameters_, constraints_); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*this);
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

}  // namespace velkarinth::workflows
