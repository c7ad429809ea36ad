// PhaseScaleEstimationError: why the phase scales could not be estimated
// from the observations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "execution/resource_failure.hpp"
#include "workflows/rietveld/rietveld_error.hpp"

namespace velkarinth::workflows {

class PhaseScaleEstimationError {
 public:
  enum class Kind : std::uint8_t {
    ObservedRequired,
    NoIncludedObservations,
    AllocationOverflow,  // also memory that could not be had
    Rietveld,            // RietveldError
    SolveFailed,
    NotConverged,
  };

  // Any kind but Rietveld.
  static PhaseScaleEstimationError of(Kind kind) { return PhaseScaleEstimationError(kind); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static PhaseScaleEstimationError out_of_memory() {
    PhaseScaleEstimationError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }
  static PhaseScaleEstimationError rietveld(RietveldError error) {
    PhaseScaleEstimationError out(Kind::Rietveld);
    out.rietveld_.emplace(std::move(error));
    return out;
  }

  Kind kind() const { return kind_; }
  const RietveldError* rietveld_error() const { return rietveld_ ? &*rietveld_ : nullptr; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::any_resource_failure(rietveld_); }

 private:
  explicit PhaseScaleEstimationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<RietveldError> rietveld_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
