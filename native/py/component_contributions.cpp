/*
 * Cuts nine flattened arrays into one contribution set per component and hands the sets out as a
 * shared constant list. copied_contribution_arrays first copies the Python arrays into the
 * ContributionArrays form that component_contributions takes; that function checks the sizes,
 * slices the arrays and has each set validated by its create function. contribution_views then
 * gives one view per finished set. All three rely on the same array order, with six per-reflection
 * arrays before three per-parameter ones.
 */
#include "py/component_contributions.hpp"

#include <fmt/format.h>

#include <limits>

#include "py/errors.hpp"

namespace velkarinth::py {

namespace {

// Divides before multiplying, because an unsigned product would wrap silently; a zero b skips the
// division. On overflow out is left unchanged.
bool multiply(std::size_t a, std::size_t b, std::size_t& out) {
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) return false;
  out = a * b;
  return true;
}

}  // namespace

std::optional<ComponentContributions> component_contributions(std::size_t component_count,
                                                              std::size_t reflection_count,
                                                              std::size_t parameter_count,
                                                              ContributionArrays&& arrays) {
  std::size_t block = 0, values = 0, parameters = 0;
  // With 2 components, 3 reflections and 4 parameters, block is 12, values is 6 and parameters is
  // 24.
  if (!multiply(reflection_count, parameter_count, block) || !multiply(component_count, reflection_count, values) ||
      !multiply(component_count, block, parameters)) {
    raise_value_error("component contribution size overflow");
    return std::nullopt;
  }
  // Exact sizes are required here because the slicing below does no bounds checks of its own.
  for (std::size_t a = 0; a < 9; ++a) {
    const std::size_t required = a < 6 ? values : parameters;
    if (arrays[a].size() != required) {
      raise_value_error(fmt::format("{} must contain {} flattened component values",
                                    profiles::kCwContributionArrayNames[a], required));
      return std::nullopt;
    }
  }
  auto sets = std::make_shared<std::vector<profiles::OwnedCwContributions>>();
  sets->reserve(component_count);
  for (std::size_t k = 0; k < component_count; ++k) {
    profiles::OwnedCwContributionArrays blocks;
    // The order must match kCwContributionArrayNames and the incoming arrays; swapping two entries
    // would store values in the wrong field without any error.
    std::vector<double>* targets[9] = {&blocks.gaussian_variance_deg2,
                                       &blocks.lorentzian_fwhm_deg,
                                       &blocks.intensity_multiplier,
                                       &blocks.d_gaussian_variance_d_position,
                                       &blocks.d_lorentzian_fwhm_d_position,
                                       &blocks.d_intensity_multiplier_d_position,
                                       &blocks.d_gaussian_variance_d_parameters,
                                       &blocks.d_lorentzian_fwhm_d_parameters,
                                       &blocks.d_intensity_multiplier_d_parameters};
    for (std::size_t a = 0; a < 9; ++a) {
      const std::size_t length = a < 6 ? reflection_count : block;
      // Component k owns the range from k * length up to (k + 1) * length. With the sizes above,
      // component 1 takes values 3 to 5 of the first six arrays and 12 to 23 of the last three.
      const auto first = arrays[a].begin() + static_cast<std::ptrdiff_t>(k * length);
      targets[a]->assign(first, first + static_cast<std::ptrdiff_t>(length));
    }
    auto set = profiles::OwnedCwContributions::create(reflection_count, parameter_count, std::move(blocks));
    // One rejected set discards the whole result, including the components already built.
    if (!set) {
      raise_error(set.error());
      return std::nullopt;
    }
    sets->push_back(std::move(*set));
  }
  return ComponentContributions(std::move(sets));
}

std::optional<ContributionArrays> copied_contribution_arrays(const std::array<const Float64Array*, 9>& arrays,
                                                             std::size_t per_reflection, std::size_t per_parameter,
                                                             std::string_view length_message) {
  ContributionArrays copies;
  for (std::size_t a = 0; a < 9; ++a) {
    const std::string_view name = profiles::kCwContributionArrayNames[a];
    const auto view = bool_slice(*arrays[a], name);
    if (!view) return std::nullopt;
    const std::size_t required = a < 6 ? per_reflection : per_parameter;
    if (view->size() != required) {
      // The message is only known at run time, so its placeholders are not checked at compile
      // time; it has to accept a name and then a count.
      raise_value_error(fmt::format(fmt::runtime(length_message), name, required));
      return std::nullopt;
    }
    copies[a].assign(view->begin(), view->end());
  }
  return copies;
}

// Dereferences sets without a check, so it must not be null; an empty list gives no views.
std::vector<profiles::CwContributionsView> contribution_views(const ComponentContributions& sets) {
  std::vector<profiles::CwContributionsView> views;
  views.reserve(sets->size());
  for (const auto& set : *sets) views.push_back(set.as_view());
  return views;
}

}  // namespace velkarinth::py
