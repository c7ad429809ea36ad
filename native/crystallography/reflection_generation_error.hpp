// ReflectionGenerationError: why a reflection generator could not be made or
// could not list the reflections of a cell and range.
#pragma once

#include <string_view>

#include "crystallography/cell.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

class ReflectionGenerationError {
 public:
  enum class Kind {
    Cell,
    Symmetry,
    InvalidRange,
    InvalidCandidateLimit,
    CandidateBoxTooLarge,
    IncompatibleMetric,
    InvalidReciprocalMetric,
    Stopped,  // the context's stop flag was set (ExecutionContext::with_stop_flag)
  };

  static ReflectionGenerationError cell(CellError error);
  static ReflectionGenerationError symmetry(SymmetryError error);
  static ReflectionGenerationError of_kind(Kind kind);  // the payload-free kinds

  Kind kind() const { return kind_; }
  CellError cell_error() const { return cell_error_; }
  SymmetryError symmetry_error() const { return symmetry_error_; }
  bool is_resource_failure() const {
    return kind_ == Kind::Symmetry && crystallography::is_resource_failure(symmetry_error_);
  }
  std::string_view message() const;

  friend bool operator==(const ReflectionGenerationError&, const ReflectionGenerationError&) = default;

 private:
  explicit ReflectionGenerationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  CellError cell_error_ = CellError::NonFiniteParameter;
  SymmetryError symmetry_error_ = SymmetryError::Overflow;
};

}  // namespace velkarinth::crystallography
