// PhaseScaleEstimationError: why the phase scales could not be estimated
// from the observations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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
  static PhaseScaleEstimationError rietveld(RietveldError error) {
    PhaseScaleEstimationError out(Kind::Rietveld);
    out.rietveld_.emplace(std::move(error));
    return out;
  }

  Kind kind() const { return kind_; }
  const RietveldError* rietveld_error() const { return rietveld_ ? &*rietveld_ : nullptr; }
  std::string message() const;

 private:
  explicit PhaseScaleEstimationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<RietveldError> rietveld_;
};

}  // namespace velkarinth::workflows
