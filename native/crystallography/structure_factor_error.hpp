// StructureFactorBatchError: why a batch of structure-factor inputs was
// refused.
#pragma once

#include <optional>
#include <string>

#include "crystallography/cell.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

// Carries one Kind and, where a nested cell or symmetry error caused the refusal, that error as
// well. Values come from the static factories, since the constructor is private, so `cell_error_`
// is filled only by `cell()` and `symmetry_error_` only by `symmetry()`. Equality compares every
// field, the memory flag included: `out_of_memory()` and `of(Kind::AllocationOverflow)` share a
// kind yet differ.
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
  // AllocationOverflow, its message too, when the allocation itself failed.
  static StructureFactorBatchError out_of_memory() {
    StructureFactorBatchError error = of(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  const std::optional<CellError>& cell_error() const { return cell_error_; }
  const std::optional<SymmetryError>& symmetry_error() const { return symmetry_error_; }
  std::string message() const;
  // A bare AllocationOverflow from `of()` gives false, because the flag decides and not the kind.
  // A symmetry error counts only when it is AllocationFailed.
  bool is_resource_failure() const {
    return out_of_memory_ || (symmetry_error_ && crystallography::is_resource_failure(*symmetry_error_));
  }
  friend bool operator==(const StructureFactorBatchError&, const StructureFactorBatchError&) = default;

 private:
  // Must stay non-explicit: the factories return braced lists, which an explicit constructor would
  // reject.
  StructureFactorBatchError(Kind kind, std::optional<CellError> cell, std::optional<SymmetryError> symmetry)
      : kind_(kind), cell_error_(cell), symmetry_error_(symmetry) {}
  Kind kind_;
  std::optional<CellError> cell_error_;
  std::optional<SymmetryError> symmetry_error_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::crystallography
