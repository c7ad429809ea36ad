/*
 * Maps each error kind to its message: wrapped errors speak for themselves, the checkpoint kind
 * returns its stored text and the rest have fixed wording.
 */
#include "workflows/tof_multibank/tof_multibank_geometry_error.hpp"

namespace velkarinth::workflows {

std::string TofMultiBankGeometryError::message() const {
  // std::get throws when the kind and the held alternative disagree, so a wrapping kind must be
  // built through its own factory, which sets both together.
  switch (kind_) {
    case Kind::Lattice: return std::get<TofMultiBankLatticeError>(inner_).message();
    case Kind::Instrument: return std::get<TofMultiBankInstrumentError>(inner_).message();
    case Kind::MultiBank: return std::get<TofMultiBankError>(inner_).message();
    case Kind::InvalidOptions: return "invalid joint TOF geometry options";
    case Kind::LinearSolveFailed: return "joint TOF geometry linear solve failed";
    case Kind::Checkpoint: return std::string(text_);
    case Kind::AllocationOverflow: return "joint TOF geometry allocation overflow";
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
    case Kind::InternalArrayInvariant: return "joint TOF geometry internal array invariant failed";
  }
  return {};
}

}  // namespace velkarinth::workflows
