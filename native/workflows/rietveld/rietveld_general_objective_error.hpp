// RietveldGeneralObjectiveError: the one error of the complete CW Rietveld
// objective, its free linearization and the scale basis. The wrapping
// variants render the wrapped error's message unchanged.
#pragma once

#include <string>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_objective_error.hpp"

namespace velkarinth::workflows {

class RietveldGeneralObjectiveError {
 public:
  enum class Kind {
    Parameter,  // RietveldGeneralParameterError
    Objective,  // RietveldObjectiveError
    Rietveld,   // RietveldError
    Lattice,    // LatticeError
    MissingGlobalDerivatives,
    GlobalDerivativeShape,
    BackgroundDerivativeShape,
    SampleWeightLength,
    InvalidDamping,
  };

  // The variants without a wrapped error.
  static RietveldGeneralObjectiveError of(Kind kind) {
    return RietveldGeneralObjectiveError(kind, std::monostate{});
  }
  static RietveldGeneralObjectiveError parameter(RietveldGeneralParameterError error) {
    return RietveldGeneralObjectiveError(Kind::Parameter, std::move(error));
  }
  static RietveldGeneralObjectiveError parameter(RietveldGeneralParameterError::Kind kind) {
    return parameter(RietveldGeneralParameterError::of(kind));
  }
  static RietveldGeneralObjectiveError objective(RietveldObjectiveError error) {
    return RietveldGeneralObjectiveError(Kind::Objective, std::move(error));
  }
  static RietveldGeneralObjectiveError rietveld(RietveldError error) {
    return RietveldGeneralObjectiveError(Kind::Rietveld, std::move(error));
  }
  static RietveldGeneralObjectiveError lattice(LatticeError error) {
    return RietveldGeneralObjectiveError(Kind::Lattice, std::move(error));
  }
  // "Rietveld dense linearization allocation overflow": a size past the
  // limits, or (dense_out_of_memory) memory running out.
  static RietveldGeneralObjectiveError dense_allocation_overflow() {
    return objective(RietveldObjectiveError::of(RietveldObjectiveError::Kind::DenseAllocationOverflow));
  }
  static RietveldGeneralObjectiveError dense_out_of_memory() {
    return objective(RietveldObjectiveError::dense_out_of_memory());
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, RietveldGeneralParameterError, RietveldObjectiveError, RietveldError,
                             LatticeError>;

  RietveldGeneralObjectiveError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
