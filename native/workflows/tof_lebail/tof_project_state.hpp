// The stored TOF Le Bail analyses of a project: each ties one TOF histogram
// of the project record to the input, options and optional resume
// checkpoint used for it, and validate() checks that they still agree with
// the histograms and phases.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::workflows {

class TofProjectError {
 public:
  enum class Kind {
    Domain,             // model::DomainError
    TofLeBail,          // TofLeBailError
    DuplicateAnalysis,  // histogram ID
    UnknownHistogram,   // histogram ID
    StateDiffers,       // histogram ID
    PhaseOrderDiffers,  // histogram ID
    PhaseStateDiffers,  // phase ID
  };

  static TofProjectError domain(model::DomainError error) { return TofProjectError(Kind::Domain, std::move(error)); }
  static TofProjectError tof_lebail(TofLeBailError error) {
    return TofProjectError(Kind::TofLeBail, std::move(error));
  }
  // One of the kinds that name a record.
  static TofProjectError naming(Kind kind, const model::RecordId& id) { return TofProjectError(kind, id); }

  Kind kind() const { return kind_; }
  // The histogram or phase the error names.
  const model::RecordId* record_id() const { return std::get_if<model::RecordId>(&inner_); }
  std::string message() const;

  friend bool operator==(const TofProjectError&, const TofProjectError&) = default;

 private:
  using Inner = std::variant<model::DomainError, TofLeBailError, model::RecordId>;
  TofProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

struct TofLeBailAnalysis {
  model::RecordId histogram_id;
  TofLeBailInput input;
  TofLeBailOptions options;
  std::optional<TofLeBailCheckpoint> checkpoint;
};

struct TofLeBailProjectState {
  model::ProjectRecord project;
  std::vector<TofLeBailAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its input, options and
  // checkpoint; a histogram analysed once; that TOF histogram exists with an
  // equal pattern and instrument; the phase IDs in the histogram's order;
  // each phase's name as the project's phase of that ID.
  std::expected<void, TofProjectError> validate() const;
};

}  // namespace velkarinth::workflows
