// The stored structural TOF analyses of a project: each ties TOF histograms
// of the project record (one per bank) and one of its phases to the request,
// options and optional checkpoint used for them; validate() checks that they
// still agree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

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

struct StructuralTofMultiBankAnalysis {
  model::RecordId analysis_id;
  StructuralTofMultiBankInput input;  // bank IDs name TOF histograms, the phase a project phase
  StructuralTofMultiBankRefinementOptions options;
  std::optional<StructuralTofMultiBankCheckpoint> checkpoint;
};

struct StructuralTofMultiBankProjectState {
  model::ProjectRecord project;
  std::vector<StructuralTofMultiBankAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its request, options
  // and checkpoint; a new analysis ID; a project phase of the same ID, name
  // and definition without provider requirements; per bank a histogram used
  // by no other bank, which exists with an equal pattern and instrument and
  // lists exactly the analysis phase.
  std::expected<void, StructuralTofProjectError> validate() const;
};

}  // namespace velkarinth::workflows
