// LatticeError: the one error of the lattice parameterisation, its bounds,
// the reflection positions and the lattice reflection domains. The wrapped
// cell, reflection-generation and TOF errors show their own messages.
#pragma once

#include <string>
#include <variant>

#include "crystallography/cell.hpp"
#include "crystallography/reflection_generation_error.hpp"
#include "execution/resource_failure.hpp"
#include "profiles/tof_error.hpp"

namespace velkarinth::workflows {

// Pairs a kind with an optional wrapped error. The constructor is private, so new errors come from
// the factories below, and these keep the two in step: the first three store the matching wrapped
// error, the rest store none. Code that dereferences an accessor after testing kind() depends on
// this.
class LatticeError {
 public:
  enum class Kind {
    Cell,                  // CellError
    ReflectionGeneration,  // ReflectionGenerationError
    Tof,                   // TofError
    UnsupportedSetting,
    IncompatibleCell,
    InvalidValues,
    InvalidBounds,
    CellOutsideBounds,
    InvalidDomain,
    InvalidWavelength,
    ReflectionOutsideBraggDomain,
    NoPhysicalReflections,
    InvalidTransferredIntensities,
    AngleBoundsTooBroad,
    // Memory ran out while building a result; nothing was returned.
    AllocationFailed,
  };

  // A new wrapping kind needs its enumerator, an alternative in Inner, a factory, an accessor and
  // a case in message().
  static LatticeError cell(crystallography::CellError error);
  static LatticeError reflection_generation(crystallography::ReflectionGenerationError error);
  static LatticeError tof(profiles::TofError error);
  // This factory and those after it pass no inner error, so the variant holds std::monostate and
  // all three accessors return nullptr.
  static LatticeError unsupported_setting() { return LatticeError(Kind::UnsupportedSetting); }
  static LatticeError incompatible_cell() { return LatticeError(Kind::IncompatibleCell); }
  static LatticeError invalid_values() { return LatticeError(Kind::InvalidValues); }
  static LatticeError invalid_bounds() { return LatticeError(Kind::InvalidBounds); }
  static LatticeError cell_outside_bounds() { return LatticeError(Kind::CellOutsideBounds); }
  static LatticeError invalid_domain() { return LatticeError(Kind::InvalidDomain); }
  static LatticeError invalid_wavelength() { return LatticeError(Kind::InvalidWavelength); }
  static LatticeError reflection_outside_bragg_domain() { return LatticeError(Kind::ReflectionOutsideBraggDomain); }
  static LatticeError no_physical_reflections() { return LatticeError(Kind::NoPhysicalReflections); }
  static LatticeError invalid_transferred_intensities() { return LatticeError(Kind::InvalidTransferredIntensities); }
  static LatticeError angle_bounds_too_broad() { return LatticeError(Kind::AngleBoundsTooBroad); }
  static LatticeError allocation_failed() { return LatticeError(Kind::AllocationFailed); }

  Kind kind() const { return kind_; }
  // The wrapped error of Cell, ReflectionGeneration and Tof; nullptr for
  // every other kind.
  const crystallography::CellError* cell_error() const { return std::get_if<crystallography::CellError>(&inner_); }
  const crystallography::ReflectionGenerationError* reflection_generation_error() const {
    return std::get_if<crystallography::ReflectionGenerationError>(&inner_);
  }
  const profiles::TofError* tof_error() const { return std::get_if<profiles::TofError>(&inner_); }
  std::string message() const;
  // True for this class's own allocation failure and also when the wrapped error counts as one, so
  // callers need not unwrap it to tell lack of memory from bad input.
  bool is_resource_failure() const {
    return kind_ == Kind::AllocationFailed || execution::is_resource_failure(inner_);
  }

  // Compares the kind and the wrapped error, so two Cell errors are equal only if their CellErrors
  // are equal too.
  friend bool operator==(const LatticeError&, const LatticeError&) = default;

 private:
  using Inner = std::variant<std::monostate, crystallography::CellError, crystallography::ReflectionGenerationError,
                             profiles::TofError>;

  // The default {} selects the first alternative, std::monostate, which stands for no wrapped
  // error.
  LatticeError(Kind kind, Inner inner = {}) : kind_(kind), inner_(std::move(inner)) {}

  // Tells which alternative inner_ holds; the two must change together.
  Kind kind_;
  Inner inner_;
};

}  // namespace velkarinth::workflows
