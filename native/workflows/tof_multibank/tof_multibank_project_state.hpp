// The stored joint TOF geometry analyses of a project: each ties several TOF
// histograms of the project record (one per bank) and some of its phases (the
// shared lattice phases) to the request, options and optional resume
// checkpoint used for them, and validate() checks that they still agree.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/project_record.hpp"
#include "model/record_id.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_checkpoint.hpp"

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

  friend bool operator==(const TofMultiBankProjectError&, const TofMultiBankProjectError&) = default;

 private:
  using Inner = std::variant<model::DomainError, TofMultiBankGeometryError, model::RecordId>;
  TofMultiBankProjectError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

struct TofMultiBankGeometryAnalysis {
  model::RecordId analysis_id;
  TofMultiBankGeometryInput input;  // bank IDs name TOF histograms, lattice phase IDs project phases
  TofMultiBankGeometryOptions options;
  std::optional<TofMultiBankGeometryCheckpoint> checkpoint;
};

struct TofMultiBankGeometryProjectState {
  model::ProjectRecord project;
  std::vector<TofMultiBankGeometryAnalysis> analyses;  // in stored order

  // The project record, then per analysis in order: its input, options and
  // checkpoint; a new analysis ID; per bank a histogram used by no other bank
  // of any analysis, which exists with an equal pattern and instrument and
  // lists the bank's phase IDs in order, each a project phase of the bank
  // phase's name; per lattice phase a project phase of equal cell and
  // parameterisation.
  std::expected<void, TofMultiBankProjectError> validate() const;
};

}  // namespace velkarinth::workflows
