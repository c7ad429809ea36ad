// RietveldGeneralParameterError: the one error of the complete parameter
// layout of a CW Rietveld refinement and of writing its values back into an
// input. The wrapping variants render the wrapped error's message unchanged.
#pragma once

#include <string>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"
#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows {

class RietveldGeneralParameterError {
 public:
  enum class Kind {
    InstrumentNotUnique,
    SamplePhysicsChanged,  // phase ID
    BackgroundNotAnalytical,
    PositionGeometryMismatch,
    FixedSpectrumWavelength,
    FixedSpectrumLattice,
    BackgroundIdentityChanged,
    CompleteLengthMismatch,
    StructuralGradientLengthMismatch,
    Parameter,      // ParameterError
    Structural,     // RietveldParameterError
    Rietveld,       // RietveldError
    Background,     // BackgroundError
    SamplePhysics,  // SamplePhysicsError
  };

  // The variants without a wrapped error or phase ID.
  static RietveldGeneralParameterError of(Kind kind) {
    return RietveldGeneralParameterError(kind, std::monostate{});
  }
  static RietveldGeneralParameterError sample_physics_changed(std::string phase_id) {
    RietveldGeneralParameterError error(Kind::SamplePhysicsChanged, std::monostate{});
    error.phase_id_ = std::move(phase_id);
    return error;
  }
  static RietveldGeneralParameterError parameter(ParameterError error) {
    return RietveldGeneralParameterError(Kind::Parameter, std::move(error));
  }
  static RietveldGeneralParameterError structural(RietveldParameterError error) {
    return RietveldGeneralParameterError(Kind::Structural, std::move(error));
  }
  static RietveldGeneralParameterError rietveld(RietveldError error) {
    return RietveldGeneralParameterError(Kind::Rietveld, std::move(error));
  }
  static RietveldGeneralParameterError background(BackgroundError error) {
    return RietveldGeneralParameterError(Kind::Background, std::move(error));
  }
  static RietveldGeneralParameterError sample_physics(SamplePhysicsError error) {
    return RietveldGeneralParameterError(Kind::SamplePhysics, std::move(error));
  }
  // Memory ran out: reported as the Rietveld allocation failure.
  static RietveldGeneralParameterError allocation_failure() { return rietveld(RietveldError::allocation_failure()); }

  Kind kind() const { return kind_; }
  // The phase of SamplePhysicsChanged.
  const std::string& phase_id() const { return phase_id_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, ParameterError, RietveldParameterError, RietveldError, BackgroundError,
                             SamplePhysicsError>;

  RietveldGeneralParameterError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  std::string phase_id_;
};

}  // namespace velkarinth::workflows
