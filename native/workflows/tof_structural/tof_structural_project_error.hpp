// StructuralTofProjectError: why structural TOF multi-bank analyses could
// not be rebuilt into or checked against a project.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "model/domain_error.hpp"
#include "model/record_id.hpp"
#include "workflows/refinement/kinded_error.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::workflows {

enum class StructuralTofProjectErrorKind {
  Domain,                      // model::DomainError
  Structural,                  // StructuralTofMultiBankError
  Refinement,                  // StructuralTofMultiBankRefinementError
  DuplicateAnalysis,           // analysis ID
  HistogramInSeveralAnalyses,  // bank ID
  UnknownHistogram,            // bank ID
  BankStateDiffers,            // bank ID
  PhaseOrderDiffers,           // bank ID
  PhaseStateDiffers,           // phase ID
};

// inner<model::RecordId>() gives the named record of the naming kinds.
class StructuralTofProjectError
    : public KindedError<StructuralTofProjectErrorKind, model::DomainError, StructuralTofMultiBankError,
                         StructuralTofMultiBankRefinementError, model::RecordId> {
 public:
  using Kind = StructuralTofProjectErrorKind;

  static StructuralTofProjectError domain(model::DomainError e) { return {Kind::Domain, std::move(e)}; }
  static StructuralTofProjectError structural(StructuralTofMultiBankError e) {
    return {Kind::Structural, std::move(e)};
  }
  static StructuralTofProjectError refinement(StructuralTofMultiBankRefinementError e) {
    return {Kind::Refinement, std::move(e)};
  }
  // One of the kinds that name a record.
  static StructuralTofProjectError naming(Kind kind, const model::RecordId& id) { return {kind, id}; }

  std::string message() const;

 private:
  template <class Payload = std::monostate>
  StructuralTofProjectError(Kind kind, Payload payload) : KindedError(kind, std::move(payload)) {}
};

}  // namespace velkarinth::workflows
