// RietveldGeneralRefinementError: the one error of the complete CW Rietveld
// solver, its checkpoints and its covariance diagnostics. The wrapping
// variants render the wrapped error's message unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_objective_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_refinement_error.hpp"

namespace velkarinth::workflows {

// Pairs a kind with the payload that belongs to it: a wrapped error in the variant, or a text or
// key in its own member. The constructor is private, so the factories keep kind and payload
// matched.
class RietveldGeneralRefinementError {
 public:
  // A new kind needs a case in message(), and one that wraps a new error type also needs an
  // alternative in the variant below.
  enum class Kind {
    InvalidCovarianceOptions,
    InvalidCheckpoint,  // text
    DiagnosticAllocation,
    Invariant,
    InitialConstraint,  // parameter key
    Refinement,         // RietveldRefinementError
    Parameters,         // RietveldGeneralParameterError
    ConstraintFailure,  // ConstraintError
    Rietveld,           // RietveldError
    Objective,          // RietveldGeneralObjectiveError
    Runtime,            // RuntimeError
    Residual,           // ResidualError
  };

  // The variants without a wrapped error, text or key.
  static RietveldGeneralRefinementError of(Kind kind) {
    // The kind is not checked, so a wrapping kind passed here would carry an empty payload and
    // inner() would return nullptr for it.
    return RietveldGeneralRefinementError(kind, std::monostate{});
  }
  static RietveldGeneralRefinementError invalid_checkpoint(std::string text) {
    RietveldGeneralRefinementError error(Kind::InvalidCheckpoint, std::monostate{});
    error.text_ = std::move(text);
    return error;
  }
  // Stores the key beside the variant, which stays at monostate, so inner() finds nothing for this
  // kind.
  static RietveldGeneralRefinementError initial_constraint(ParameterKey key) {
    RietveldGeneralRefinementError error(Kind::InitialConstraint, std::monostate{});
    error.key_ = std::move(key);
    return error;
  }
  static RietveldGeneralRefinementError refinement(RietveldRefinementError error) {
    return RietveldGeneralRefinementError(Kind::Refinement, std::move(error));
  }
  static RietveldGeneralRefinementError parameters(RietveldGeneralParameterError error) {
    return RietveldGeneralRefinementError(Kind::Parameters, std::move(error));
  }
  static RietveldGeneralRefinementError constraint(ConstraintError error) {
    return RietveldGeneralRefinementError(Kind::ConstraintFailure, std::move(error));
  }
  static RietveldGeneralRefinementError rietveld(RietveldError error) {
    return RietveldGeneralRefinementError(Kind::Rietveld, std::move(error));
  }
  static RietveldGeneralRefinementError objective(RietveldGeneralObjectiveError error) {
    return RietveldGeneralRefinementError(Kind::Objective, std::move(error));
  }
  static RietveldGeneralRefinementError runtime(RuntimeError error) {
    return RietveldGeneralRefinementError(Kind::Runtime, std::move(error));
  }
  static RietveldGeneralRefinementError residual(ResidualError error) {
    return RietveldGeneralRefinementError(Kind::Residual, std::move(error));
  }
  // Memory ran out: reported as the diagnostic allocation overflow.
  static RietveldGeneralRefinementError allocation_failure() {
    // The kind and the message are the same as for a size overflow. Only the flag set here tells
    // the two apart, and is_resource_failure() reads it.
    RietveldGeneralRefinementError error = of(Kind::DiagnosticAllocation);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The text of InvalidCheckpoint.
  const std::string& text() const { return text_; }
  // The parameter of InitialConstraint.
  const std::optional<ParameterKey>& key() const { return key_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    // The template parameter hides the private alias of the same name, so Inner is the type asked
    // for. A type that is not an alternative of the variant does not compile.
    return std::get_if<Inner>(&inner_);
  }
  // Chooses the text by kind; for the wrapping kinds it comes from the variant.
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, RietveldRefinementError, RietveldGeneralParameterError, ConstraintError,
                             RietveldError, RietveldGeneralObjectiveError, RuntimeError, ResidualError>;

  // Takes the variant by value, so each factory can move its error in and the conversion picks the
  // alternative.
  RietveldGeneralRefinementError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  // Stays false for every factory but allocation_failure().
  bool out_of_memory_ = false;
  std::string text_;
  std::optional<ParameterKey> key_;
};

}  // namespace velkarinth::workflows
