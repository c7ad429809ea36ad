// The canonical parameter table of a TOF Pawley problem: per bank its family
// intensities, its 15 instrument coefficients and its background
// coefficients, then the lattice variables of every shared cell, with their
// keys, units, bounds, scales and refine flags.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "profiles/tof_instrument.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/tof_pawley/tof_pawley_input.hpp"

namespace velkarinth::workflows {

// The unit of each instrument coefficient, in coefficient order.
inline constexpr std::array<std::string_view, profiles::kTofCoefficientCount> kTofPawleyCoefficientUnits = {
    "microsecond",
    "microsecond/angstrom",
    "microsecond/angstrom^2",
    "microsecond*angstrom",
    "angstrom/microsecond",
    "1/microsecond",
    "angstrom^4/microsecond",
    "angstrom^2/microsecond",
    "microsecond^2",
    "microsecond^2/angstrom^2",
    "microsecond^2/angstrom^4",
    "microsecond^2/angstrom",
    "microsecond/angstrom",
    "microsecond/angstrom^2",
    "microsecond"};

// Per bank in order: "pawley_intensity" ["{bank}:{phase}"] per family (unit
// "y*microsecond", lower 0 or −∞ with signed intensities, refined), the 15
// "pawley_profile" [bank] coefficients (unbounded but difc ≥ the smallest
// positive normal double, held), "pawley_background" [bank] "c0", "c1", …
// (unbounded, refined); then per shared cell its "pawley_lattice" variables
// (the cell's bounds, held). Scales max(|value|, 0.001). The first failing
// entry ends the build with its message.
std::expected<ParameterSet, PawleyError> tof_pawley_parameters(const std::vector<TofPawleyBank>& banks,
                                                               const std::vector<TofSharedLatticePhase>& shared_lattice,
                                                               bool signed_intensities);

}  // namespace velkarinth::workflows
