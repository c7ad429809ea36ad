// StructureFactorBatchError: why a batch of structure-factor inputs was
// refused.
#pragma once

#include <optional>
#include <string>

#include "crystallography/cell.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

class StructureFactorBatchError {
 public:
  enum class Kind {
    Cell,
    Symmetry,
    IncompatibleMetric,
    SiteLengthMismatch,
    ReflectionLengthMismatch,
    ScatteringLengthMismatch,
    NonFinite,
    NotPhysical,
    ZeroReflection,
    AllocationOverflow,
    TangentLengthMismatch,
    ReverseWeightLengthMismatch,
  };

  static StructureFactorBatchError cell(CellError error) { return {Kind::Cell, error, {}}; }
  static StructureFactorBatchError symmetry(SymmetryError error) { return {Kind::Symmetry, {}, error}; }
  static StructureFactorBatchError of(Kind kind) { return {kind, {}, {}}; }

  Kind kind() const { return kind_; }
  const std::optional<CellError>& cell_error() const { return cell_error_; }
  const std::optional<SymmetryError>& symmetry_error() const { return symmetry_error_; }
  std::string message() const;
  friend bool operator==(const StructureFactorBatchError&, const StructureFactorBatchError&) = default;

 private:
  StructureFactorBatchError(Kind kind, std::optional<CellError> cell, std::optional<SymmetryError> symmetry)
      : kind_(kind), cell_error_(cell), symmetry_error_(symmetry) {}
  Kind kind_;
  std::optional<CellError> cell_error_;
  std::optional<SymmetryError> symmetry_error_;
};

}  // namespace velkarinth::crystallography
