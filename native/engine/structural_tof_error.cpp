/*
 * Turns an error's kind into the text a caller sees. Kinds that wrap another module's error fetch
 * it from inner_ and pass its text on; the rest answer with a fixed sentence.
 */
#include "engine/structural_tof_error.hpp"

namespace velkarinth::engine {

std::string StructuralTofError::message() const {
  using namespace crystallography;
  // The type named in each std::get must be the one the header's factory stores for that kind, or
  // the call throws std::bad_variant_access. A new wrapping kind therefore needs its factory and
  // its case added together.
  switch (kind_) {
    case Kind::Cell:
      return std::string(crystallography::message(std::get<CellError>(inner_)));
    case Kind::SpeciesCountMismatch:
      return "neutron scattering species must contain one key per asymmetric site";
    case Kind::Scattering:
      return std::get<ScatteringError>(inner_).message();
    case Kind::IntensityCorrection:
      return std::string(crystallography::message(std::get<IntegratedIntensityCorrectionError>(inner_)));
    case Kind::InvalidCorrection:
      return "structural TOF requires neutral correction or a TOF neutron Lorentz angle exactly matching the bank "
             "geometry";
    case Kind::StructureFactor:
      return std::get<StructureFactorBatchError>(inner_).message();
    case Kind::Tof:
      return std::get<profiles::TofError>(inner_).message();
    case Kind::AllocationOverflow:
      return "structural TOF output allocation overflow";
    case Kind::ReverseWeightsLength:
      return "pattern reverse weights must match the TOF sample count";
    case Kind::NonFiniteReverseWeights:
      return "pattern reverse weights must be finite";
  }
  return {};
}

}  // namespace velkarinth::engine
