// RietveldObjectiveError: why the structural Rietveld objective could not
// be built or evaluated.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "engine/structural_multiphase_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"

namespace velkarinth::workflows {

class RietveldObjectiveError {
 public:
  enum class Kind {
    Rietveld,              // RietveldError
    Parameter,             // RietveldParameterError
    StructuralMultiphase,  // engine::StructuralMultiphaseError
    InvalidDamping,
    DenseAllocationOverflow,
  };

  static RietveldObjectiveError of(Kind kind) { return RietveldObjectiveError(kind, std::monostate{}); }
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
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;

 private:
  using Inner =
      std::variant<std::monostate, RietveldError, RietveldParameterError, engine::StructuralMultiphaseError>;

  RietveldObjectiveError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
