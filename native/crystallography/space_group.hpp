// SpaceGroup: a validated, exact space group — its sorted operations
// (centring copies included), distinct rotations, metric constraints and
// crystal system. SpaceGroup::create is the only way to make one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crystallography/metric_constraints.hpp"
#include "crystallography/reflection_family.hpp"
#include "crystallography/site_expansion.hpp"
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

  // All images of each site in the unit cell. Images of one site closer than
  // `coordinate_tolerance` on every axis (periodic distance) are merged, the
  // first operation in sorted order keeping its image and rotation; each
  // site's images are then sorted by x, y, z. InvalidTolerance unless
  // 0 < tolerance < 0.5, NonFiniteCoordinate for any non-finite coordinate.
  std::expected<ExpandedSites, SymmetryError> expand_sites(std::span<const FractionalPosition> sites,
                                                           double coordinate_tolerance) const;

  // The distinct images h·R (h as a row vector) over all operations, with
  // their negatives when `merge_friedel` is set, ascending; Overflow when an
  // index leaves 32 bits.
  std::expected<std::vector<Hkl>, SymmetryError> reflection_orbit(const Hkl& hkl, bool merge_friedel) const;
  std::expected<ReflectionFamily, SymmetryError> reflection_family(const Hkl& hkl, bool merge_friedel) const;

  // Exactly whether the translations make F(hkl) vanish for every structure
  // (no tolerance). (0, 0, 0) is never absent. Overflow, or
  // PhaseDenominatorTooLarge when an image's phases need roots of unity of
  // order above 4096.
  std::expected<bool, SymmetryError> is_systematically_absent(const Hkl& hkl) const;

  friend bool operator==(const SpaceGroup&, const SpaceGroup&) = default;

 private:
  SpaceGroup() = default;

  std::vector<SymmetryOperation> operations_;
  std::vector<IntegerRotation> rotations_;
  MetricConstraints metric_constraints_;
  CrystalSystem crystal_system_ = CrystalSystem::Triclinic;
  // Derived from `operations_` for the absence test: the lcm L of all
  // translation denominators and, per operation, the translation as integer
  // numerators over L; both empty (L = 0) when L does not fit in 64 bits.
  std::int64_t translation_denominator_ = 0;
  std::vector<std::array<std::int64_t, 3>> scaled_translations_;
};

}  // namespace velkarinth::crystallography
