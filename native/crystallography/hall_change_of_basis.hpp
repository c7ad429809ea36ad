// The change of basis of a Hall symbol, the operator V in parentheses after
// the matrix symbols: Hall's origin shift in twelfths, "(0 0 1)", or an
// operator in x, y, z, "(x,y,z+1/12)", "(x-y,x+y,z)". A point x of the
// symbol's basis is V·x = P·x + p in the new one, so "(0 0 1)" and
// "(x,y,z+1/12)" are the same operator; each operation S becomes V·S·V⁻¹.
// Used by the Hall-symbol parser only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crystallography/hall_symbol.hpp"

namespace velkarinth::crystallography::hall {

// An exact fraction in lowest terms with a positive denominator; the values
// here stay small (crystallographic fractions and unimodular-ish matrices).
struct Fraction {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;

  friend bool operator==(const Fraction&, const Fraction&) = default;
};

using FractionVector = std::array<Fraction, 3>;

struct ChangeOfBasis {
  std::array<FractionVector, 3> matrix;  // P, row by row
  FractionVector shift;                  // p
};

// The text between the parentheses; nothing when it is neither form, or when
// P is singular.
std::optional<ChangeOfBasis> parse_change_of_basis(std::string_view text);

struct ExactGroup {
  std::vector<FractionVector> lattice_points;  // the zero vector first
  std::vector<IntegerRotation> rotations;      // the identity first
  std::vector<FractionVector> translations;    // one per rotation, in [0, 1)
};

// The group in the new basis, as the parser returns it; nothing when V does
// not map it onto a space group of integer rotations whose lattice contains
// every integer translation.
std::optional<HallSymbol> change_basis(const ExactGroup& group, const ChangeOfBasis& v);

}  // namespace velkarinth::crystallography::hall
