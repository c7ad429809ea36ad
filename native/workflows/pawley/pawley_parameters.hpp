// The parameter table of a CW Pawley model: the keys "pawley_{kind}[owner].name"
// of intensities, profile coefficients, background coefficients and lattice
// variables, and the canonical table (units, starting values, bounds, scales,
// refine flags) that an input's own parameter set must match.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

struct PawleyPhase;

// The owner of the five profile keys and their names, in table order (U, V,
// W in degrees², X, Y in degrees).
inline constexpr std::string_view kPawleyProfileOwner = "instrument";
inline constexpr std::array<std::string_view, 5> kPawleyProfileNames = {"u_deg2", "v_deg2", "w_deg2", "x_deg",
                                                                         "y_deg"};

// The key with module "pawley_{kind}"; the key error's message otherwise.
std::expected<ParameterKey, PawleyError> pawley_key(std::string_view kind, std::string_view owner_id,
                                                    std::string_view name);

// The five profile keys in table order.
std::expected<std::array<ParameterKey, 5>, PawleyError> pawley_profile_keys();

// The canonical table: every intensity (phase by phase, reflection by
// reflection; lower bound 0, or −∞ with signed intensities), the five
// profile coefficients (unbounded, held), the background coefficients
// (refined) and the lattice variables of each lattice phase (the domain's
// bounds, held). Scales are max(|value|, 0.001). The first failing
// specification ends the build with its message.
std::expected<ParameterSet, PawleyError> pawley_parameters(const std::vector<PawleyPhase>& phases,
                                                           const profiles::ConstantWavelengthInstrument& instrument,
                                                           const std::optional<BackgroundModel>& background,
                                                           bool signed_intensities);

}  // namespace velkarinth::workflows
