// RietveldRefinementError: the error of the Rietveld solver's options, its
// kernels and its inner steps. The wrapping variants render the wrapped
// error's message unchanged; Message carries a text as is.
#pragma once

#include <string>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_objective_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_objective_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"

namespace velkarinth::workflows {

// Carries one solver failure as a kind, a variant holding the wrapped error, and a text. The
// constructor is private, so errors come from the static factories, and each wrapping factory sets
// the kind together with its matching alternative. That pairing is what lets a caller branch on
// kind(), fetch the typed error through inner() and still get a printable message(). The wrapped
// error is moved in whole, not flattened to text.
class RietveldRefinementError {
 public:
  enum class Kind {
    OptionsInvalid,
    CheckpointInvalid,
    NotPositiveDefinite,
    NonFinite,
    Message,           // text
    Rietveld,          // RietveldError
    Parameter,         // RietveldParameterError
    GeneralParameter,  // RietveldGeneralParameterError
    Objective,         // RietveldObjectiveError
    GeneralObjective,  // RietveldGeneralObjectiveError
    ConstraintFailure, // ConstraintError
    Runtime,           // RuntimeError
    Residual,          // ResidualError
  };

  // The variants without a wrapped error or text.
  static RietveldRefinementError of(Kind kind) { return RietveldRefinementError(kind, std::monostate{}); }
  // The variant stays at monostate, so inner() gives nullptr for each error type and the text
  // comes out only through message().
  static RietveldRefinementError message_text(std::string text) {
    RietveldRefinementError error(Kind::Message, std::monostate{});
    error.text_ = std::move(text);
    return error;
  }
  static RietveldRefinementError rietveld(RietveldError error) {
    return RietveldRefinementError(Kind::Rietveld, std::move(error));
  }
  static RietveldRefinementError parameter(RietveldParameterError error) {
    return RietveldRefinementError(Kind::Parameter, std::move(error));
  }
  static RietveldRefinementError general_parameter(RietveldGeneralParameterError error) {
    return RietveldRefinementError(Kind::GeneralParameter, std::move(error));
  }
  static RietveldRefinementError objective(RietveldObjectiveError error) {
    return RietveldRefinementError(Kind::Objective, std::move(error));
  }
  static RietveldRefinementError general_objective(RietveldGeneralObjectiveError error) {
    return RietveldRefinementError(Kind::GeneralObjective, std::move(error));
  }
  static RietveldRefinementError constraint(ConstraintError error) {
    return RietveldRefinementError(Kind::ConstraintFailure, std::move(error));
  }
  static RietveldRefinementError runtime(RuntimeError error) {
    return RietveldRefinementError(Kind::Runtime, std::move(error));
  }
  static RietveldRefinementError residual(ResidualError error) {
    return RietveldRefinementError(Kind::Residual, std::move(error));
  }
  // Memory ran out: reported as the Rietveld allocation failure.
  static RietveldRefinementError allocation_failure() { return rietveld(RietveldError::allocation_failure()); }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    // The pointer aims into this object, so it must not outlive the error or an assignment to it.
    // Asking for a type that is not one of the alternatives does not compile.
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  // Judged from the variant alone; an error that was reduced to a text has nothing left here to be
  // recognised by.
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, RietveldError, RietveldParameterError, RietveldGeneralParameterError,
                             RietveldObjectiveError, RietveldGeneralObjectiveError, ConstraintError, RuntimeError,
                             ResidualError>;

  // Does not check that kind and alternative belong together; a new factory has to pair them
  // correctly itself.
  RietveldRefinementError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  // Needed beside the variant: the four fixed kinds and Message all hold monostate, so the
  // alternative alone could not tell OptionsInvalid from NonFinite.
  Kind kind_;
  Inner inner_;
  // Set by message_text() only and empty for the other kinds.
  std::string text_;
};

}  // namespace velkarinth::workflows
