/*
 * Builds an error's display text from its kind, passing on the wrapped error's message or stored
 * text where there is one.
 */
#include "workflows/tof_multibank/tof_multibank_instrument_error.hpp"

namespace velkarinth::workflows {

std::string TofMultiBankInstrumentError::message() const {
  switch (kind_) {
    // std::get throws if the payload does not match the kind, so payload kinds must be built by
    // their own factories, not of_kind.
    case Kind::MultiBank: return std::get<TofMultiBankError>(inner_).message();
    case Kind::Tof: return std::get<profiles::TofError>(inner_).message();
    case Kind::InvalidInput: return std::string(text_);
    case Kind::InvalidOptions: return "invalid multi-bank TOF instrument options";
    case Kind::LinearSolveFailed: return "multi-bank TOF instrument linear solve failed";
    case Kind::Message: return std::get<std::string>(inner_);
    case Kind::AllocationOverflow: return "multi-bank TOF instrument allocation overflow";
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
    case Kind::InternalArrayInvariant: return "multi-bank TOF instrument internal array invariant failed";
  }
  return {};
}

}  // namespace velkarinth::workflows
