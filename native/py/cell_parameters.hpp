// The Python names of the six unit-cell arguments (a, b, c in Å; α, β, γ in
// degrees), in that order, shared by every function that takes a cell.
#pragma once

#define VELKARINTH_CELL_PARAMETERS \
  {"a_angstrom"}, {"b_angstrom"}, {"c_angstrom"}, {"alpha_deg"}, {"beta_deg"}, {"gamma_deg"}
