// RietveldProjectError: the one error of stored CW Rietveld analyses and of
// the project state that holds them. The wrapping variants render the
// wrapped error's message unchanged; the record variants name a histogram
// or phase by its identifier.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "model/record_id.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_general_parameter_error.hpp"
#include "workflows/rietveld/rietveld_general_refinement_error.hpp"
#include "workflows/rietveld/rietveld_refinement_error.hpp"

namespace velkarinth::workflows {

class RietveldProjectError {
 public:
  enum class Kind {
    Domain,                      // model::DomainError
    Rietveld,                    // RietveldError
    GeneralParameter,            // RietveldGeneralParameterError
    ConstraintFailure,           // ConstraintError
    Refinement,                  // RietveldRefinementError
    GeneralRefinement,           // RietveldGeneralRefinementError
    LatticeBoundsMisaligned,
    InitialConstraintViolation,
    CheckpointBeyondLimit,
    DuplicateAnalysis,           // histogram ID
    UnknownHistogram,            // histogram ID
    StateMismatch,               // histogram ID
    PhaseOrderMismatch,          // histogram ID
    ProviderRequired,            // phase ID
    OpaqueContributions,         // phase ID
    PhaseMismatch,               // phase ID
  };

  // The variants without a wrapped error or identifier.
  static RietveldProjectError of(Kind kind) { return RietveldProjectError(kind, std::monostate{}); }
  // The variants that name a histogram or a phase.
  static RietveldProjectError of_record(Kind kind, model::RecordId id) {
    RietveldProjectError error(kind, std::monostate{});
    error.id_ = std::move(id);
    return error;
  }
  static RietveldProjectError domain(model::DomainError error) {
    return RietveldProjectError(Kind::Domain, std::move(error));
  }
  static RietveldProjectError rietveld(RietveldError error) {
    return RietveldProjectError(Kind::Rietveld, std::move(error));
  }
  static RietveldProjectError general_parameter(RietveldGeneralParameterError error) {
    return RietveldProjectError(Kind::GeneralParameter, std::move(error));
  }
  static RietveldProjectError constraint(ConstraintError error) {
    return RietveldProjectError(Kind::ConstraintFailure, std::move(error));
  }
  static RietveldProjectError refinement(RietveldRefinementError error) {
    return RietveldProjectError(Kind::Refinement, std::move(error));
  }
  static RietveldProjectError general_refinement(RietveldGeneralRefinementError error) {
    return RietveldProjectError(Kind::GeneralRefinement, std::move(error));
  }
  // Memory ran out: reported as the Rietveld allocation failure.
  static RietveldProjectError allocation_failure() { return rietveld(RietveldError::allocation_failure()); }

  Kind kind() const { return kind_; }
  // The histogram or phase of the record variants.
  const std::optional<model::RecordId>& id() const { return id_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, model::DomainError, RietveldError, RietveldGeneralParameterError,
                             ConstraintError, RietveldRefinementError, RietveldGeneralRefinementError>;

  RietveldProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  std::optional<model::RecordId> id_;
};

}  // namespace velkarinth::workflows
