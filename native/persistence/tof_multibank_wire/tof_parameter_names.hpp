// The stored names of the 15 TOF instrument coefficients ("zero" … "z", the
// order of TOF_GLOBAL_PARAMETER_ORDER), matched exactly and case-sensitively.
#pragma once

#include <optional>
#include <string_view>

#include "profiles/tof_instrument.hpp"

namespace velkarinth::persistence::tof_multibank_wire {

std::string_view tof_parameter_name(profiles::TofInstrumentParameter parameter);
std::optional<profiles::TofInstrumentParameter> find_tof_parameter(std::string_view name);

}  // namespace velkarinth::persistence::tof_multibank_wire
