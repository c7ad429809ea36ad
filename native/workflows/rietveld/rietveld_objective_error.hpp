// RietveldObjectiveError: why the structural Rietveld objective could not
// be built or evaluated.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "engine/structural_multiphase_error.hpp"
#include "execution/resource_failure.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"

namespace velkarinth::workflows {

// Pairs a kind with the error it wraps, if there is one. The constructor is private, so the
// factories keep the two in step; code that branches on kind() can then ask inner() for the
// matching type.
class RietveldObjectiveError {
 public:
  enum class Kind {
    Rietveld,              // RietveldError
    Parameter,             // RietveldParameterError
    StructuralMultiphase,  // engine::StructuralMultiphaseError
    InvalidDamping,
    DenseAllocationOverflow,
  };

  // Leaves the payload empty, so it suits the kinds without a wrapped error. For a wrapping kind,
  // inner() would return nullptr.
  static RietveldObjectiveError of(Kind kind) { return RietveldObjectiveError(kind, std::monostate{}); }
  // DenseAllocationOverflow, its message too, when the allocation itself
  // failed.
  static RietveldObjectiveError dense_out_of_memory() {
    RietveldObjectiveError error = of(Kind::DenseAllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }
  static RietveldObjectiveError rietveld(RietveldError error) {
    return RietveldObjectiveError(Kind::Rietveld, std::move(error));
  }
  static RietveldObjectiveError parameter(RietveldParameterError error) {
    return RietveldObjectiveError(Kind::Parameter, std::move(error));
  }
  static RietveldObjectiveError structural_multiphase(engine::StructuralMultiphaseError error) {
    return RietveldObjectiveError(Kind::StructuralMultiphase, std::move(error));
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    // Inner is the template parameter here, not the private variant alias. A type that is not one
    // of the variant's alternatives does not compile.
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  // The flag is needed because dense_out_of_memory leaves inner_ empty, so the payload alone could
  // not tell it from a plain DenseAllocationOverflow.
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

 private:
  using Inner =
      std::variant<std::monostate, RietveldError, RietveldParameterError, engine::StructuralMultiphaseError>;

  RietveldObjectiveError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
