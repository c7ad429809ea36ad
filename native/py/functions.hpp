// The rows of the module-level functions, defined beside their
// implementations and registered in the module's order (module.cpp).
#pragma once

#include "py/binding.hpp"

namespace velkarinth::py {

extern const FunctionRow unit_cell_geometry_row;
extern const FunctionRow unit_cell_d_spacings_row;
extern const FunctionRow profile_row;

}  // namespace velkarinth::py
