// StructuralTofMultiBankError: the one error of the structural TOF banks and
// request, their parameter layout and the joint objective. Wrapped errors of
// other modules show their own message unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/structural_tof_error.hpp"
#include "model/domain_error.hpp"
#include "profiles/tof_error.hpp"
#include "workflows/refinement/kinded_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_parameter_error.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"

namespace velkarinth::workflows {

enum class StructuralTofMultiBankErrorKind {
  NoBanks,
  DuplicateBankId,
  MissingObservations,
  InvalidPhase,  // the rule's fixed text
  InvalidBank,   // the rule's fixed text
  InvalidSupport,
  ContractChanged,
  VectorLength,
  WeightVectorCount,
  InvalidDamping,
  ShapeInvariant,
  OutOfMemory,
  Domain,             // model::DomainError
  Rietveld,           // RietveldError
  RietveldParameter,  // RietveldParameterError
  Parameter,          // ParameterError
  TofLeBail,          // TofLeBailError
  StructuralTof,      // engine::StructuralTofError
  Tof,                // profiles::TofError
  Residual,           // ResidualError
};

// inner<std::string_view>() is the fixed text of InvalidPhase and InvalidBank,
// always a string literal.
class StructuralTofMultiBankError
    : public KindedError<StructuralTofMultiBankErrorKind, std::monostate, std::string_view, model::DomainError,
                         RietveldError, RietveldParameterError, ParameterError, TofLeBailError,
                         engine::StructuralTofError, profiles::TofError, ResidualError> {
 public:
  using Kind = StructuralTofMultiBankErrorKind;

  // The payload-free kinds.
  static StructuralTofMultiBankError of(Kind kind) { return StructuralTofMultiBankError(kind, std::monostate{}); }
  static StructuralTofMultiBankError invalid_phase(std::string_view text) {
    return StructuralTofMultiBankError(Kind::InvalidPhase, text);
  }
  static StructuralTofMultiBankError invalid_bank(std::string_view text) {
    return StructuralTofMultiBankError(Kind::InvalidBank, text);
  }
  static StructuralTofMultiBankError domain(model::DomainError e) { return {Kind::Domain, std::move(e)}; }
  static StructuralTofMultiBankError rietveld(RietveldError e) { return {Kind::Rietveld, std::move(e)}; }
  static StructuralTofMultiBankError rietveld_parameter(RietveldParameterError e) {
    return {Kind::RietveldParameter, std::move(e)};
  }
  static StructuralTofMultiBankError parameter(ParameterError e) { return {Kind::Parameter, std::move(e)}; }
  static StructuralTofMultiBankError tof_lebail(TofLeBailError e) { return {Kind::TofLeBail, std::move(e)}; }
  static StructuralTofMultiBankError structural_tof(engine::StructuralTofError e) {
    return {Kind::StructuralTof, std::move(e)};
  }
  static StructuralTofMultiBankError tof(profiles::TofError e) { return {Kind::Tof, std::move(e)}; }
  static StructuralTofMultiBankError residual(ResidualError e) { return {Kind::Residual, std::move(e)}; }

  // The fixed text of InvalidPhase and InvalidBank, else empty.
  std::string_view text() const { return fixed_text(); }
  std::string message() const;
  bool is_resource_failure() const { return kind_ == Kind::OutOfMemory || KindedError::is_resource_failure(); }

 private:
  template <class Payload = std::monostate>
  StructuralTofMultiBankError(Kind kind, Payload payload) : KindedError(kind, std::move(payload)) {}
};

}  // namespace velkarinth::workflows
