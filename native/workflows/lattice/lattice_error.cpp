/*
 * Builds the lattice errors that wrap another module's error and turns any lattice error into
 * text. Wrapped errors supply their own message, and the other kinds have a fixed sentence here.
 */
#include "workflows/lattice/lattice_error.hpp"

namespace velkarinth::workflows {

LatticeError LatticeError::cell(crystallography::CellError error) { return LatticeError(Kind::Cell, error); }

LatticeError LatticeError::reflection_generation(crystallography::ReflectionGenerationError error) {
  return LatticeError(Kind::ReflectionGeneration, error);
}

LatticeError LatticeError::tof(profiles::TofError error) { return LatticeError(Kind::Tof, std::move(error)); }

std::string LatticeError::message() const {
  switch (kind_) {
    // The pointer is not null: the constructor is private, and the one factory that sets this kind
    // stores a CellError with it. The next two cases rest on the same pairing.
    case Kind::Cell: return std::string(crystallography::message(*cell_error()));
    case Kind::ReflectionGeneration: return std::string(reflection_generation_error()->message());
    case Kind::Tof: return tof_error()->message();
    case Kind::UnsupportedSetting: return "unsupported lattice setting";
    case Kind::IncompatibleCell: return "cell is incompatible with lattice setting";
    case Kind::InvalidValues: return "lattice values must match the independent variables and be finite";
    case Kind::InvalidBounds: return "lattice bounds must be finite, ordered, physical, and contain the reference";
    case Kind::CellOutsideBounds: return "lattice cell lies outside the reflection-domain bounds";
    case Kind::InvalidDomain: return "lattice reflection domain is invalid";
    case Kind::InvalidWavelength: return "wavelength must be positive and finite";
    case Kind::ReflectionOutsideBraggDomain: return "reflection lies outside the monochromatic Bragg domain";
    case Kind::NoPhysicalReflections: return "no physical reflections lie in the guarded CW domain";
    case Kind::InvalidTransferredIntensities:
      return "transferred reflection intensities must be finite and non-negative";
    case Kind::AngleBoundsTooBroad: return "lattice angle bounds are too broad for a finite guarded domain";
    case Kind::AllocationFailed: return "lattice computation ran out of memory";
  }
  // No default label is used, so compilers can warn when a new kind lacks a case. A value outside
  // the enumerators gives an empty string.
  return {};
}

}  // namespace velkarinth::workflows
