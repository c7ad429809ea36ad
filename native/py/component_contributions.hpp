// The per-component sample-physics contribution sets of the spectrum, model
// and multiphase classes: flattened arrays of C wavelength components cut
// into one checked, owned set per component, shared and never changed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "profiles/cw_contributions.hpp"
#include "py/arrays.hpp"

namespace velkarinth::py {

using ComponentContributions = std::shared_ptr<const std::vector<profiles::OwnedCwContributions>>;
using ContributionArrays = std::array<std::vector<double>, 9>;

// C components of n reflections and P provider parameters; the arrays in
// their fixed order (six of C·n values, three of C·n·P). Empty with
// ValueError set on failure.
std::optional<ComponentContributions> component_contributions(std::size_t component_count,
                                                              std::size_t reflection_count,
                                                              std::size_t parameter_count,
                                                              ContributionArrays&& arrays);

// The nine argument arrays, each contiguous and of its required length
// (per_reflection for the first six, per_parameter for the last three),
// copied; `length_message` formats the name and the count.
std::optional<ContributionArrays> copied_contribution_arrays(const std::array<const Float64Array*, 9>& arrays,
                                                             std::size_t per_reflection, std::size_t per_parameter,
                                                             std::string_view length_message);

// One view per component set, in component order.
std::vector<profiles::CwContributionsView> contribution_views(const ComponentContributions& sets);

}  // namespace velkarinth::py

// The Python names of the nine contribution arrays, in their fixed order, and
// of the provider parameter count, shared by every signature that takes them.
#define VELKARINTH_CONTRIBUTION_PARAMETERS                                                                    \
  {"gaussian_variance_deg2"}, {"lorentzian_fwhm_deg"}, {"intensity_multiplier"},                          \
      {"d_gaussian_variance_d_position"}, {"d_lorentzian_fwhm_d_position"},                               \
      {"d_intensity_multiplier_d_position"}, {"d_gaussian_variance_d_parameters"},                        \
      {"d_lorentzian_fwhm_d_parameters"}, {"d_intensity_multiplier_d_parameters"}, {"parameter_count"}
