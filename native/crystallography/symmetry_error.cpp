/*
 * Maps each symmetry error code to a fixed English sentence. The returned views refer to string
 * literals, so they stay valid for the whole run and callers need not copy them.
 */
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

std::string_view message(SymmetryError error) {
  // There is no default label, so a compiler that checks enum switches can warn when a new
  // enumerator lacks a text.
  switch (error) {
    case SymmetryError::ZeroDenominator:
      return "symmetry rational denominator must be non-zero";
    case SymmetryError::Overflow:
      return "symmetry integer arithmetic overflow";
    case SymmetryError::InvalidDeterminant:
      return "symmetry rotation determinant must be exactly +1 or -1";
    case SymmetryError::EmptyGroup:
      return "space group must contain at least one operation";
    case SymmetryError::DuplicateOperation:
      return "space-group operations must be unique modulo translations";
    case SymmetryError::MissingIdentity:
      return "space-group operations must include the exact identity";
    case SymmetryError::NotClosed:
      return "space-group operation set is not closed under composition";
    case SymmetryError::NonFiniteCoordinate:
      return "fractional coordinates must be finite";
    case SymmetryError::InvalidTolerance:
      return "coordinate tolerance must be finite and lie strictly within (0, 0.5)";
    case SymmetryError::PhaseDenominatorTooLarge:
      return "exact phase denominator exceeds the supported bound";
    case SymmetryError::InvalidRotationOrder:
      return "symmetry rotation order must be finite and no greater than 12";
    case SymmetryError::AllocationFailed:
      return "symmetry computation ran out of memory";
  }
  // Reached only by a value that matches no enumerator, for instance one cast from an integer; the
  // caller then gets an empty view.
  return {};
}

}  // namespace velkarinth::crystallography
