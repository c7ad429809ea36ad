// TofMultiBankProjectError: why joint TOF geometry analyses could not be
// rebuilt into or checked against a project.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_error.hpp"

namespace velkarinth::workflows {

class TofMultiBankProjectError {
 public:
  enum class Kind {
    Domain,                      // model::DomainError
    Geometry,                    // TofMultiBankGeometryError
    DuplicateAnalysis,           // analysis ID
    HistogramInSeveralAnalyses,  // bank ID
    UnknownHistogram,            // bank ID
    BankStateDiffers,            // bank ID
    PhaseOrderDiffers,           // bank ID
    PhaseStateDiffers,           // phase ID
    LatticeStateDiffers,         // lattice phase ID
  };

  static TofMultiBankProjectError domain(model::DomainError error) {
    return TofMultiBankProjectError(Kind::Domain, std::move(error));
  }
  static TofMultiBankProjectError geometry(TofMultiBankGeometryError error) {
    return TofMultiBankProjectError(Kind::Geometry, std::move(error));
  }
  // One of the kinds that name a record.
  static TofMultiBankProjectError naming(Kind kind, const model::RecordId& id) {
    return TofMultiBankProjectError(kind, id);
  }

  Kind kind() const { return kind_; }
  // The analysis, histogram or phase the error names.
  const model::RecordId* record_id() const { return std::get_if<model::RecordId>(&inner_); }
  const TofMultiBankGeometryError* geometry_error() const { return std::get_if<TofMultiBankGeometryError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

  friend bool operator==(const TofMultiBankProjectError&, const TofMultiBankProjectError&) = default;

 private:
  using Inner = std::variant<model::DomainError, TofMultiBankGeometryError, model::RecordId>;
  TofMultiBankProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
