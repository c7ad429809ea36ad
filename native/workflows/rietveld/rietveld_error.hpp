// RietveldError: the one error of the CW Rietveld phases, their input and
// the pattern calculation. Variants that wrap another module's error render
// its message unchanged; the others have one fixed text each.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "engine/structural_multiphase_error.hpp"
#include "engine/structural_pattern_error.hpp"
#include "engine/structural_spectrum_error.hpp"
#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "profiles/cw_contributions_error.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows {

namespace rietveld {

// The message of the error a wrapping variant holds; empty for
// std::monostate. Shared by the Rietveld errors that wrap others.
template <class... Errors>
std::string wrapped_message(const std::variant<Errors...>& inner) {
  return std::visit(
      []<class Inner>(const Inner& error) -> std::string {
        if constexpr (std::is_same_v<Inner, std::monostate>) {
          return {};
        } else {
          return error.message();
        }
      },
      inner);
}

}  // namespace rietveld

class RietveldError {
 public:
  enum class Kind {
    Domain,  // model::DomainError
    ObservationsRequired,
    InvalidInstrument,
    InvalidAxialGeometry,
    InvalidPositionCorrection,
    NoPhases,
    EmptyPhaseName,
    DuplicatePhaseId,
    ContributionCountMismatch,
    InvalidReflectionIdentities,
    TopologyMismatch,
    DomainWavelengthMismatch,
    CorrectionWavelengthMismatch,
    SpectrumReferenceMismatch,
    DynamicDomainWithFixedSpectrum,
    FixedPhaseRegeneration,
    SiteCountMismatch,
    DuplicateSiteId,
    StructuralPattern,     // engine::StructuralPatternError
    StructuralSpectrum,    // engine::StructuralSpectrumError
    StructuralMultiphase,  // engine::StructuralMultiphaseError
    Lattice,               // LatticeError
    CwContributions,       // profiles::CwContributionsError
    SamplePhysics,         // SamplePhysicsError
    Residual,              // ResidualError
    Background,            // BackgroundError
    InvalidOptions,
    NonFinitePattern,
    PhaseShapeMismatch,
  };

  // The variants without a wrapped error.
  static RietveldError of(Kind kind) { return RietveldError(kind, std::monostate{}); }
  static RietveldError domain(model::DomainError error) { return RietveldError(Kind::Domain, std::move(error)); }
  static RietveldError structural_pattern(engine::StructuralPatternError error) {
    return RietveldError(Kind::StructuralPattern, std::move(error));
  }
  static RietveldError structural_spectrum(engine::StructuralSpectrumError error) {
    return RietveldError(Kind::StructuralSpectrum, std::move(error));
  }
  static RietveldError structural_multiphase(engine::StructuralMultiphaseError error) {
    return RietveldError(Kind::StructuralMultiphase, std::move(error));
  }
  static RietveldError lattice(LatticeError error) { return RietveldError(Kind::Lattice, std::move(error)); }
  static RietveldError cw_contributions(profiles::CwContributionsError error) {
    return RietveldError(Kind::CwContributions, std::move(error));
  }
  static RietveldError sample_physics(SamplePhysicsError error) {
    return RietveldError(Kind::SamplePhysics, std::move(error));
  }
  static RietveldError residual(ResidualError error) { return RietveldError(Kind::Residual, std::move(error)); }
  static RietveldError background(BackgroundError error) {
    return RietveldError(Kind::Background, std::move(error));
  }
  // Memory ran out: reported as the contributions' allocation overflow
  // ("contribution allocation size overflow"), as the engine does.
  static RietveldError allocation_failure() {
    return cw_contributions(profiles::CwContributionsError::out_of_memory());
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, model::DomainError, engine::StructuralPatternError,
                             engine::StructuralSpectrumError, engine::StructuralMultiphaseError, LatticeError,
                             profiles::CwContributionsError, SamplePhysicsError, ResidualError, BackgroundError>;

  RietveldError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
