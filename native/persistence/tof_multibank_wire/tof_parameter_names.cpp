/*
 * Maps TOF instrument coefficients to their stored names and back, with the enum value as the
 * index into one shared name table.
 */
#include "persistence/tof_multibank_wire/tof_parameter_names.hpp"

#include <algorithm>
#include <cstddef>

namespace velkarinth::persistence::tof_multibank_wire {

// The enum's value must be a valid index of the table.
std::string_view tof_parameter_name(profiles::TofInstrumentParameter parameter) {
  return profiles::TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(parameter)];
}

// An unknown name gives nullopt; a match at offset 0 gives the enum value 0.
std::optional<profiles::TofInstrumentParameter> find_tof_parameter(std::string_view name) {
  const auto& names = profiles::TOF_GLOBAL_PARAMETER_ORDER;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<profiles::TofInstrumentParameter>(found - names.begin());
}

}  // namespace velkarinth::persistence::tof_multibank_wire
