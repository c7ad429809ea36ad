// StructuralTofMultiBankRefinementError: the one error of the structural TOF
// refinement, its options and its checkpoint. Wrapped errors show their own
// message unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_structural/tof_structural_error.hpp"

namespace velkarinth::workflows {

class StructuralTofMultiBankRefinementError {
 public:
  enum class Kind {
    InvalidOptions,
    NoParameters,
    InvalidCheckpoint,
    NormalSystem,
    Structural,  // StructuralTofMultiBankError
    Parameter,   // ParameterError
    Runtime,     // RuntimeError
  };

  // The payload-free kinds.
  static StructuralTofMultiBankRefinementError of(Kind kind) { return {kind, std::monostate{}}; }
  static StructuralTofMultiBankRefinementError structural(StructuralTofMultiBankError e) {
    return {Kind::Structural, std::move(e)};
  }
  static StructuralTofMultiBankRefinementError parameter(ParameterError e) { return {Kind::Parameter, std::move(e)}; }
  static StructuralTofMultiBankRefinementError runtime(RuntimeError e) { return {Kind::Runtime, std::move(e)}; }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;

 private:
  using Inner = std::variant<std::monostate, StructuralTofMultiBankError, ParameterError, RuntimeError>;
  StructuralTofMultiBankRefinementError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
