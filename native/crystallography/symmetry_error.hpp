// The one error of exact symmetry: rationals, operations, space groups,
// metric constraints, site expansion, reflection families and absences.
#pragma once

#include <string_view>

namespace velkarinth::crystallography {

enum class SymmetryError {
  ZeroDenominator,
  Overflow,
  InvalidDeterminant,
  EmptyGroup,
  DuplicateOperation,
  MissingIdentity,
  NotClosed,
  NonFiniteCoordinate,
  InvalidTolerance,
  PhaseDenominatorTooLarge,
  InvalidRotationOrder,
  // Memory ran out while building a result list; nothing was returned.
  AllocationFailed,
};

std::string_view message(SymmetryError error);
// Whether the error reports memory running out.
constexpr bool is_resource_failure(SymmetryError error) { return error == SymmetryError::AllocationFailed; }

}  // namespace velkarinth::crystallography
