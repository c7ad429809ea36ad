// StructuralTofMultiBankRefinementError: the one error of the structural TOF
// refinement, its options and its checkpoint. Wrapped errors show their own
// message unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "workflows/refinement/kinded_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"

namespace velkarinth::workflows {

// The first five kinds carry no payload; each of the last three belongs to the error type named
// beside it.
enum class StructuralTofMultiBankRefinementErrorKind {
  InvalidOptions,
  NoParameters,
  InvalidCheckpoint,
  NormalSystem,
  OutOfMemory,
  Structural,  // StructuralTofMultiBankError
  Parameter,   // ParameterError
  Runtime,     // RuntimeError
};

// A kind and its payload must match, because message() looks into the payload for the wrapped
// kinds. Use of() only for the payload-free kinds and the named factories for the others.
class StructuralTofMultiBankRefinementError
    : public KindedError<StructuralTofMultiBankRefinementErrorKind, std::monostate, StructuralTofMultiBankError,
                         ParameterError, RuntimeError> {
 public:
  using Kind = StructuralTofMultiBankRefinementErrorKind;

  // The payload-free kinds.
  static StructuralTofMultiBankRefinementError of(Kind kind) { return {kind, std::monostate{}}; }
  // Takes the error by value and moves it in, so a caller can hand over its own without a copy.
  static StructuralTofMultiBankRefinementError structural(StructuralTofMultiBankError e) {
    return {Kind::Structural, std::move(e)};
  }
  static StructuralTofMultiBankRefinementError parameter(ParameterError e) { return {Kind::Parameter, std::move(e)}; }
  static StructuralTofMultiBankRefinementError runtime(RuntimeError e) { return {Kind::Runtime, std::move(e)}; }

  std::string message() const;
  // Adds this class's own OutOfMemory to what the base reports.
  bool is_resource_failure() const { return kind_ == Kind::OutOfMemory || KindedError::is_resource_failure(); }

 private:
  // Private, so that outside code has to go through the factories.
  template <class Payload = std::monostate>
  StructuralTofMultiBankRefinementError(Kind kind, Payload payload) : KindedError(kind, std::move(payload)) {}
};

}  // namespace velkarinth::workflows
