// SpaceGroup: a validated, exact space group — its sorted operations
// (centring copies included), distinct rotations, metric constraints and
// crystal system. SpaceGroup::create is the only way to make one.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "crystallography/metric_constraints.hpp"
#include "crystallography/symmetry_error.hpp"
#include "crystallography/symmetry_operation.hpp"

namespace velkarinth::crystallography {

enum class CrystalSystem { Triclinic, Monoclinic, Orthorhombic, Tetragonal, Trigonal, Hexagonal, Cubic };

// "Triclinic", "Monoclinic", ..., "Cubic".
std::string_view name(CrystalSystem system);

class SpaceGroup {
 public:
  // Proves the list is a group and classifies it, checking in this order:
  // EmptyGroup, DuplicateOperation, MissingIdentity, NotClosed (full n² test),
  // then metric constraints and rotation orders (Overflow,
  // InvalidRotationOrder). The list is consumed either way.
  static std::expected<SpaceGroup, SymmetryError> create(std::vector<SymmetryOperation> operations);

  // All operations in the total order of SymmetryOperation.
  const std::vector<SymmetryOperation>& operations() const { return operations_; }
  // The distinct rotations, ascending by their nine entries in row order.
  const std::vector<IntegerRotation>& rotations() const { return rotations_; }
  const MetricConstraints& metric_constraints() const { return metric_constraints_; }
  CrystalSystem crystal_system() const { return crystal_system_; }

  friend bool operator==(const SpaceGroup&, const SpaceGroup&) = default;

 private:
  SpaceGroup() = default;

  std::vector<SymmetryOperation> operations_;
  std::vector<IntegerRotation> rotations_;
  MetricConstraints metric_constraints_;
  CrystalSystem crystal_system_ = CrystalSystem::Triclinic;
};

}  // namespace velkarinth::crystallography
