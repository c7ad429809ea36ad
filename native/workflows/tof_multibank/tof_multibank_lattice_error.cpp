/*
 * Chooses the text of a shared-lattice error by its kind, reading the stored payload for kinds
 * that carry one.
 */
#include "workflows/tof_multibank/tof_multibank_lattice_error.hpp"

namespace velkarinth::workflows {

std::string TofMultiBankLatticeError::message() const {
  switch (kind_) {
    // std::get throws if the payload does not match the kind, so a kind with a payload must be
    // built by its own factory, not by of_kind.
    case Kind::MultiBank: return std::get<TofMultiBankError>(inner_).message();
    case Kind::Lattice: return std::get<LatticeError>(inner_).message();
    case Kind::InvalidInput: return std::string(text_);
    case Kind::InvalidOptions: return "invalid shared TOF lattice options";
    case Kind::LinearSolveFailed: return "shared TOF lattice linear solve failed";
    case Kind::Message: return std::get<std::string>(inner_);
    case Kind::AllocationOverflow: return "shared TOF lattice allocation overflow";
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
    case Kind::InternalArrayInvariant: return "shared TOF lattice internal array invariant failed";
  }
  return {};
}

}  // namespace velkarinth::workflows
