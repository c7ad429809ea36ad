/*
 * Lists a sample-physics model's refinable parameters and builds copies that carry new values.
 * Listing dispatches on the variant to one overload per kind and doubles as validation; a
 * composite recurses, so its list is the concatenation of its components' lists. Replacement lists
 * the old model to learn its names, compares them with the given keys, writes into a copy and
 * lists that copy again to validate the new numbers. The public functions wrap these steps and
 * turn an exhausted allocation into an error value.
 */
#include "workflows/sample_physics/sample_physics_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <type_traits>

namespace velkarinth::workflows {

namespace {

using Parameters = std::vector<SamplePhysicsParameter>;
using ParametersResult = std::expected<Parameters, SamplePhysicsError>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The smallest positive normal double: the lower bound of sizes and ratios.
constexpr double kSmallestPositive = 2.2250738585072014e-308;

bool is_finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

SamplePhysicsParameter make_parameter(std::string_view name, std::string_view unit, double value, double lower,
                                      double upper, double scale) {
  return {std::string(name), std::string(unit), value, lower, upper, scale};
}

// Declared ahead because the recursion is mutual: this function dispatches to the overloads below,
// and the composite overload calls it for each component.
ParametersResult list_parameters(const RietveldSamplePhysicsModel& model);

ParametersResult list_kind(const IsotropicSize& size) {
  if (!is_finite_positive(size.crystallite_size_nm) || !is_finite_positive(size.shape_factor)) {
    // The shape factor is checked here although it is not listed, so a bad one makes the model
    // invalid even though it can't be refined.
    return std::unexpected(SamplePhysicsError::invalid_model());
  }
  const double d = size.crystallite_size_nm;
  // The scale has a floor of 1: a size of 50 gives scale 50, a size of 0.2 gives scale 1.
  return Parameters{make_parameter(kSizeParameterName, "nanometre", d, kSmallestPositive, kInfinity, std::max(d, 1.0))};
}

// The floor keeps the scale positive when the strain is zero: 0.002 gives scale 0.002, 0 gives
// 1e-4.
SamplePhysicsParameter strain_parameter(std::string_view name, double strain) {
  return make_parameter(name, "fraction", strain, 0.0, kInfinity, std::max(std::abs(strain), 1e-4));
}

ParametersResult list_kind(const IsotropicMicrostrain& strain) {
  if (!sample_physics::is_valid_strain(strain.rms_microstrain)) {
    return std::unexpected(SamplePhysicsError::invalid_model());
  }
  return Parameters{strain_parameter(kMicrostrainParameterName, strain.rms_microstrain)};
}

ParametersResult list_kind(const IsotropicLorentzianMicrostrain& strain) {
  if (!sample_physics::is_valid_strain(strain.microstrain)) return std::unexpected(SamplePhysicsError::invalid_model());
  return Parameters{strain_parameter(kLorentzianMicrostrainParameterName, strain.microstrain)};
}

ParametersResult list_kind(const StephensOrthorhombic& stephens) {
  if (!sample_physics::has_valid_values(stephens)) return std::unexpected(SamplePhysicsError::invalid_model());
  Parameters out;
  out.reserve(7);
  for (std::size_t j = 0; j < 6; ++j) {
    // Index j pairs a coefficient with its name here and in take_values, so both arrays must keep
    // the same order.
    const double s = stephens.coefficients_angstrom_minus4[j];
    // A single coefficient may be negative, hence the open bounds; whether the sum is acceptable
    // depends on the reflection and is decided in write_stephens.
    out.push_back(make_parameter(kStephensCoefficientNames[j], "angstrom^-4", s, -kInfinity, kInfinity,
                                 std::max(std::abs(s), 1e-12)));
  }
  out.push_back(make_parameter(kStephensFractionName, "fraction", stephens.lorentzian_fraction, 0.0, 1.0, 1.0));
  return out;
}

ParametersResult list_kind(const MarchDollase& march) {
  if (!sample_physics::has_valid_values(march)) return std::unexpected(SamplePhysicsError::invalid_model());
  const double r = march.ratio;
  return Parameters{
      make_parameter(kMarchDollaseRatioName, "relative", r, kSmallestPositive, kInfinity, std::max(r, 1.0))};
}

// Appends each component's parameters in component order and stops at the first component that
// fails. Names shared between components are not noticed here but by list_parameters, once the
// joined list comes back.
ParametersResult list_kind(const SamplePhysicsComposite& composite) {
  if (composite.components.empty()) return std::unexpected(SamplePhysicsError::empty_composite());
  Parameters out;
  for (const auto& component : composite.components) {
    auto listed = list_parameters(component);
    if (!listed) return listed;
    std::ranges::move(*listed, std::back_inserter(out));
  }
  return out;
}

std::vector<std::string> names_of(const Parameters& listed) {
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const auto& parameter : listed) names.push_back(parameter.name);
  return names;
}

ParametersResult list_parameters(const RietveldSamplePhysicsModel& model) {
  auto listed = std::visit([](const auto& kind) { return list_kind(kind); }, model.kind);
  // The check runs again at each nesting level. Names are fixed per kind, so two IsotropicSize
  // components are valid one by one but collide in the composite that holds them, even if one sits
  // inside a nested composite.
  if (listed && has_duplicate_names(names_of(*listed))) {
    return std::unexpected(SamplePhysicsError::duplicate_parameter_names());
  }
  return listed;
}

// The name must be present, since the iterator is dereferenced without a test; replace ensures
// this by matching the keys before take_values runs.
double value_of(const SamplePhysicsValues& values, std::string_view name) { return values.find(name)->second; }

std::expected<RietveldSamplePhysicsModel, SamplePhysicsError> replace(const RietveldSamplePhysicsModel& model,
                                                                      const SamplePhysicsValues& values);

// Writes the values into `model` (a copy of the model being replaced); they
// are known to name exactly its parameters.
std::expected<void, SamplePhysicsError> take_values(RietveldSamplePhysicsModel& model,
                                                    const SamplePhysicsValues& values) {
  // Visiting the variant mutably keeps its alternative and overwrites just the listed quantities,
  // so the shape factor and the preferred axis survive from the copied model.
  return std::visit(
      [&](auto& kind) -> std::expected<void, SamplePhysicsError> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, IsotropicSize>) {
          kind.crystallite_size_nm = value_of(values, kSizeParameterName);
        } else if constexpr (std::is_same_v<Kind, IsotropicMicrostrain>) {
          kind.rms_microstrain = value_of(values, kMicrostrainParameterName);
        } else if constexpr (std::is_same_v<Kind, IsotropicLorentzianMicrostrain>) {
          kind.microstrain = value_of(values, kLorentzianMicrostrainParameterName);
        } else if constexpr (std::is_same_v<Kind, StephensOrthorhombic>) {
          for (std::size_t j = 0; j < 6; ++j) {
            kind.coefficients_angstrom_minus4[j] = value_of(values, kStephensCoefficientNames[j]);
          }
          kind.lorentzian_fraction = value_of(values, kStephensFractionName);
        } else if constexpr (std::is_same_v<Kind, MarchDollase>) {
          kind.ratio = value_of(values, kMarchDollaseRatioName);
        } else {
          for (auto& component : kind.components) {
            const auto own = list_parameters(component);
            if (!own) return std::unexpected(own.error());
            // Each component gets a map cut down to its own names, because replace demands an
            // exact key set and would reject the whole map. With a size and a March-Dollase
            // component, a two-entry map is split into two one-entry maps.
            SamplePhysicsValues subset;
            for (const auto& parameter : *own) {
              if (const auto found = values.find(parameter.name); found != values.end()) subset.insert(*found);
            }
            auto replaced = replace(component, subset);
            if (!replaced) return std::unexpected(replaced.error());
            // Assigned after the component's replacement has succeeded; on failure the caller
            // drops the partly updated copy.
            component = std::move(*replaced);
          }
        }
        return {};
      },
      model.kind);
}

std::expected<RietveldSamplePhysicsModel, SamplePhysicsError> replace(const RietveldSamplePhysicsModel& model,
                                                                      const SamplePhysicsValues& values) {
  const auto listed = list_parameters(model);
  if (!listed) return std::unexpected(listed.error());
  // The views point into the strings of `listed`, which must stay alive and unchanged while
  // `names` is used.
  std::set<std::string_view> names;
  for (const auto& parameter : *listed) names.insert(parameter.name);
  // Both sides hold unique keys, so equal counts plus containment mean equal sets. One missing and
  // one unknown name would pass the count but fail the containment.
  const bool keys_match = values.size() == names.size() &&
                          std::ranges::all_of(values, [&](const auto& entry) { return names.contains(entry.first); });
  if (!keys_match) return std::unexpected(SamplePhysicsError::parameter_mismatch());
  // Working on a copy leaves the caller's model untouched when a later step fails.
  RietveldSamplePhysicsModel next = model;
  if (auto taken = take_values(next, values); !taken) return std::unexpected(taken.error());
  // Matching names say nothing about the numbers: a size of -5 gets this far and is rejected by
  // this second listing.
  if (const auto valid = list_parameters(next); !valid) return std::unexpected(valid.error());
  return next;
}

}  // namespace

// insert reports false for a name already in the set, which ends the scan at the first repeat. An
// empty list has no duplicates.
bool has_duplicate_names(std::span<const std::string> names) {
  std::set<std::string_view> seen;
  return !std::ranges::all_of(names, [&](const std::string& name) { return seen.insert(name).second; });
}

namespace sample_physics {

// Zero is accepted here, unlike for sizes and ratios, so a strain can be refined from or down to
// none.
bool is_valid_strain(double strain) { return std::isfinite(strain) && strain >= 0.0; }

bool has_valid_values(const StephensOrthorhombic& model) {
  const double fraction = model.lorentzian_fraction;
  return std::ranges::all_of(model.coefficients_angstrom_minus4, [](double s) { return std::isfinite(s); }) &&
         std::isfinite(fraction) && fraction >= 0.0 && fraction <= 1.0;
}

bool has_valid_values(const MarchDollase& model) {
  const auto& axis = model.preferred_axis_hkl;
  // A zero vector has no direction; the comparison also catches negative zeros, since -0.0 equals
  // 0.0.
  return is_finite_positive(model.ratio) && std::ranges::all_of(axis, [](double u) { return std::isfinite(u); }) &&
         !(axis[0] == 0.0 && axis[1] == 0.0 && axis[2] == 0.0);
}

}  // namespace sample_physics

std::expected<std::vector<SamplePhysicsParameter>, SamplePhysicsError> parameters(
    const RietveldSamplePhysicsModel& model) try {
  // Listing builds strings and vectors, which may throw; the function-level try turns that into an
  // error value.
  return list_parameters(model);
} catch (const std::bad_alloc&) {
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

std::expected<RietveldSamplePhysicsModel, SamplePhysicsError> replace_parameters(
    const RietveldSamplePhysicsModel& model, const SamplePhysicsValues& values) try {
  return replace(model, values);
} catch (const std::bad_alloc&) {
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

}  // namespace velkarinth::workflows
