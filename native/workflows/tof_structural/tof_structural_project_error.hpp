// StructuralTofProjectError: why structural TOF multi-bank analyses could
// not be rebuilt into or checked against a project.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "model/domain_error.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::workflows {

class StructuralTofProjectError {
 public:
  enum class Kind {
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

  static StructuralTofProjectError domain(model::DomainError e) { return {Kind::Domain, std::move(e)}; }
  static StructuralTofProjectError structural(StructuralTofMultiBankError e) {
    return {Kind::Structural, std::move(e)};
  }
  static StructuralTofProjectError refinement(StructuralTofMultiBankRefinementError e) {
    return {Kind::Refinement, std::move(e)};
  }
  // One of the kinds that name a record.
  static StructuralTofProjectError naming(Kind kind, const model::RecordId& id) { return {kind, id}; }

  Kind kind() const { return kind_; }
  // The wrapped error or the named record of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;

 private:
  using Inner = std::variant<model::DomainError, StructuralTofMultiBankError, StructuralTofMultiBankRefinementError,
                             model::RecordId>;
  StructuralTofProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
