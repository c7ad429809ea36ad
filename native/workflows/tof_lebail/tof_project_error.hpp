// TofProjectError: why TOF Le Bail analyses could not be rebuilt into or
// checked against a project.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"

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
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

  friend bool operator==(const TofProjectError&, const TofProjectError&) = default;

 private:
  using Inner = std::variant<model::DomainError, TofLeBailError, model::RecordId>;
  TofProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
