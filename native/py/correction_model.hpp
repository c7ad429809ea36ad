// Integrated-intensity correction models named by Python callers, with the
// options each model keeps (shared by integrated_intensity_correction and
// the structural classes).
#pragma once

#include <optional>
#include <string_view>

#include "crystallography/intensity_correction.hpp"

namespace velkarinth::py {

// The model of a name with exactly the options it keeps; only presence is
// checked here, the values when it is evaluated. Empty with ValueError set.
std::optional<crystallography::IntegratedIntensityCorrectionModel> parse_correction_model(
    std::string_view name, std::optional<double> wavelength, std::optional<double> polarization,
    std::optional<double> two_theta);

}  // namespace velkarinth::py
