/*
 * Builds the parameter table of a Pawley model as one flat list of specifications, in the order
 * intensities, profile, background, lattice. Each entry goes through append, which combines a key
 * from pawley_key with unit, value, bounds and scale and stops the build at the first error. The
 * finished list is handed to ParameterSet::create, whose own error is converted like the others.
 * The public entry point wraps the build so that running out of memory also comes back as a
 * PawleyError.
 */
#include "workflows/pawley/pawley_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "workflows/pawley/pawley_input.hpp"

namespace velkarinth::workflows {

namespace {

constexpr double kScaleFloor = 0.001;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The floor keeps the scale above zero for small or zero values: -2.5 gives 2.5, while 0 gives
// 0.001.
double scale_of(double value) { return std::max(std::abs(value), kScaleFloor); }

// The unit follows from the name's ending: "u_deg2" gives degree^2 and "x_deg" gives degree.
std::string profile_unit(std::string_view name) {
  return name.size() > 3 && name.ends_with("deg2") ? "degree^2" : "degree";
}

// Names that do not end in "deg" count as lengths, so a new kind of lattice variable would get
// angstrom unless it is handled here.
std::string lattice_unit(std::string_view name) {
  return name.size() >= 3 && name.ends_with("deg") ? "degree" : "angstrom";
}

// Appends the specification of `key` or returns the first error.
std::expected<void, PawleyError> append(std::vector<ParameterSpec>& specs, std::expected<ParameterKey, PawleyError> key,
                                        std::string unit, double value, double lower, double upper, bool refine) {
  // The key arrives as an expected so that callers can pass the result of pawley_key directly; its
  // error leaves before the key is dereferenced and moved from.
  if (!key) return std::unexpected(std::move(key.error()));
  auto spec = ParameterSpec::create(std::move(*key), std::move(unit), value, lower, upper, scale_of(value), refine);
  if (!spec) return std::unexpected(PawleyError::from(spec.error()));
  specs.push_back(std::move(*spec));
  return {};
}

std::expected<ParameterSet, PawleyError> build(const std::vector<PawleyPhase>& phases,
                                               const profiles::ConstantWavelengthInstrument& instrument,
                                               const std::optional<BackgroundModel>& background,
                                               bool signed_intensities) {
  std::vector<ParameterSpec> specs;
  // Signed intensities may go negative, so the lower bound at zero is dropped for all of them
  // together.
  const double intensity_lower = signed_intensities ? -kInfinity : 0.0;
  for (const PawleyPhase& phase : phases) {
    // The loop below reads both vectors with one index, so unequal lengths must be refused first.
    if (phase.reflection_ids.size() != phase.intensities.size()) {
      return std::unexpected(PawleyError("reflection/area shape mismatch"));
    }
    for (std::size_t r = 0; r < phase.intensities.size(); ++r) {
      auto added = append(specs, pawley_key("intensity", phase.id, phase.reflection_ids[r]), "y*degree",
                          phase.intensities[r], intensity_lower, kInfinity, true);
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }

  // The values are paired with kPawleyProfileNames by position alone, so reordering either array
  // would store a coefficient under another one's key.
  const std::array<double, 5> profile = {instrument.u_deg2, instrument.v_deg2, instrument.w_deg2,
                                         instrument.x_width_deg, instrument.y_width_deg};
  for (std::size_t k = 0; k < kPawleyProfileNames.size(); ++k) {
    const std::string_view name = kPawleyProfileNames[k];
    auto added = append(specs, pawley_key("profile", kPawleyProfileOwner, name), profile_unit(name), profile[k],
                        -kInfinity, kInfinity, false);
    if (!added) return std::unexpected(std::move(added.error()));
  }

  if (background) {
    const std::vector<std::string> names = background->parameter_names();
    const std::vector<double> coefficients = background->coefficients();
    const std::vector<ParameterBounds> bounds = background->parameter_bounds();
    // Names, coefficients and bounds are read with one index, so the loop ends at the shortest of
    // the three.
    const std::size_t count = std::min({names.size(), coefficients.size(), bounds.size()});
    for (std::size_t k = 0; k < count; ++k) {
      auto added = append(specs, pawley_key("background", background->background_id(), names[k]), "y",
                          coefficients[k], bounds[k].lower, bounds[k].upper, true);
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }

  for (const PawleyPhase& phase : phases) {
    // A phase without a lattice domain adds intensities above but no rows here.
    if (!phase.lattice) continue;
    const LatticeReflectionDomain& domain = *phase.lattice;
    // Starting values come from the reference cell, expressed in the parameterization's own
    // variables.
    const auto values = domain.parameterization().values_from_cell(domain.parameterization().reference_cell());
    if (!values) return std::unexpected(PawleyError::from(values.error()));
    const std::vector<std::string>& names = domain.parameterization().names();
    const std::size_t count = std::min(names.size(), values->size());
    for (std::size_t k = 0; k < count; ++k) {
      const double lower = domain.bounds().lower()[k];
      const double upper = domain.bounds().upper()[k];
      // Comparisons with NaN are false, so NaN bounds need their own tests. Equal bounds pass this
      // check.
      if (upper < lower || std::isnan(lower) || std::isnan(upper)) {
        return std::unexpected(PawleyError::from(ParameterError::invalid_bounds()));
      }
      auto added = append(specs, pawley_key("lattice", phase.id, names[k]), lattice_unit(names[k]), (*values)[k],
                          lower, upper, false);
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }

  auto set = ParameterSet::create(std::move(specs));
  if (!set) return std::unexpected(PawleyError::from(set.error()));
  return std::move(*set);
}

}  // namespace

std::expected<ParameterKey, PawleyError> pawley_key(std::string_view kind, std::string_view owner_id,
                                                    std::string_view name) {
  // The kind becomes part of the module name: "intensity" gives "pawley_intensity".
  auto key = ParameterKey::create("pawley_" + std::string(kind), std::string(owner_id), std::string(name));
  if (!key) return std::unexpected(PawleyError::from(key.error()));
  return std::move(*key);
}

std::expected<std::array<ParameterKey, 5>, PawleyError> pawley_profile_keys() {
  // Optionals let the keys be filled one at a time without a default-constructed ParameterKey.
  std::array<std::optional<ParameterKey>, 5> keys;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    auto key = pawley_key("profile", kPawleyProfileOwner, kPawleyProfileNames[k]);
    if (!key) return std::unexpected(std::move(key.error()));
    keys[k] = std::move(*key);
  }
  // Every slot holds a key here, because the loop returns at the first failure.
  return std::array<ParameterKey, 5>{*keys[0], *keys[1], *keys[2], *keys[3], *keys[4]};
}

std::expected<ParameterSet, PawleyError> pawley_parameters(const std::vector<PawleyPhase>& phases,
                                                           const profiles::ConstantWavelengthInstrument& instrument,
                                                           const std::optional<BackgroundModel>& background,
                                                           bool signed_intensities) {
  try {
    return build(phases, instrument, background, signed_intensities);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

}  // namespace velkarinth::workflows
