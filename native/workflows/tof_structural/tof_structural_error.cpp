/*
 * Turns a structural TOF error into text, chosen by its kind: a fixed sentence, the text stored
 * with the error, or the message of the lower-level error it wraps.
 */
#include "workflows/tof_structural/tof_structural_error.hpp"

namespace velkarinth::workflows {

std::string StructuralTofMultiBankError::message() const {
  switch (kind_) {
    case Kind::NoBanks: return "structural TOF requires at least one bank";
    case Kind::DuplicateBankId: return "structural TOF bank IDs must be unique";
    case Kind::MissingObservations: return "every structural TOF bank requires observations";
    // These two kinds carry their own wording, returned as a string of its own.
    case Kind::InvalidPhase:
    case Kind::InvalidBank: return std::string(text());
    case Kind::InvalidSupport: return "structural TOF support controls must be finite and positive";
    case Kind::ContractChanged: return "structural TOF bank contract changed under the prepared layout";
    case Kind::VectorLength: return "structural TOF parameter value/direction length is wrong";
    case Kind::WeightVectorCount: return "structural TOF reverse products require one weight vector per bank";
    case Kind::InvalidDamping: return "structural TOF damping must be finite and non-negative";
    case Kind::ShapeInvariant: return "structural TOF internal shape invariant failed";
    case Kind::OutOfMemory: return "structural TOF calculation ran out of memory";
    case Kind::Domain:
    case Kind::Rietveld:
    case Kind::RietveldParameter:
    case Kind::Parameter:
    case Kind::TofLeBail:
    case Kind::StructuralTof:
    case Kind::Tof:
    case Kind::Residual:
      // One visit serves all eight wrapping kinds, because the alternative held in inner_, not the
      // kind, selects whose message is called.
      return std::visit(
          []<class Inner>(const Inner& error) -> std::string {
            // These two alternatives have no message() member, so the choice must be made at
            // compile time; a plain if would not compile for them. They yield an empty string.
            if constexpr (std::is_same_v<Inner, std::monostate> || std::is_same_v<Inner, std::string_view>) {
              return {};
            } else {
              return error.message();
            }
          },
          inner_);
  }
  // Reached only when kind_ matches none of the cases. Leaving out a default label lets compilers
  // warn about an enumerator without a case.
  return {};
}

}  // namespace velkarinth::workflows
