// Hall symbols (S. R. Hall, Acta Cryst. A37 (1981) 517; International Tables
// B, section 1.4): the parser of the explicit-origin space-group notation into
// the centring lattice points and one operation per rotation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crystallography/symmetry_operation.hpp"

namespace velkarinth::crystallography {

struct HallOperation {
  IntegerRotation rotation;
  std::array<double, 3> translation;  // each component in [0, 1)
};

struct HallSymbol {
  // The centring translations, the zero vector first.
  std::vector<std::array<double, 3>> lattice_points;
  // The identity first, then one operation per further rotation, its
  // translation reduced modulo the centring: lattice points × operations list
  // every operation of the group once.
  std::vector<HallOperation> operations;
};

// Grammar, separated by blanks:  [-]L  M1 [M2 [M3 [M4]]]  [(V)]
//   L   lattice symbol P A B C I R S T F (either case);
//   M   [-]N[A][T...]: N in 1 2 3 4 6; axis A in x y z ' " * ('=' is read as
//       '"'); translations a b c n u v w d and one screw digit r < N, giving
//       r/N along x, y or z;
//   V   change of basis: Hall's origin shift in twelfths "(0 0 1)", or an
//       operator in x, y, z such as "(x,y,z+1/12)" or "(x-y,x+y,z)"
//       (see hall_change_of_basis.hpp).
// Axes left out follow Hall's defaults: the first symbol is along z; a
// two-fold second symbol is along x after a 2 or 4 and along ' after a 3 or
// 6; a three-fold third symbol is along *. ' and " are the face diagonals
// a-b and a+b perpendicular to the preceding x, y or z axis (z otherwise).
// Translations are exact fractions (twelfths unless a change of basis brings
// others), given as the nearest doubles. Nothing when the text is no Hall
// symbol, or when its generators do not form a crystallographic space group
// (a pure translation outside the centring, more than 48 rotations, a change
// of basis giving fractional rotations or losing lattice translations).
std::optional<HallSymbol> parse_hall_symbol(std::string_view text);

}  // namespace velkarinth::crystallography
