/*
 * Builds the errors of the domain model through one factory per kind and renders them as text in
 * message(). Kinds that need names or IDs keep them in first_ and second_, and what those two mean
 * depends on the kind. Three kinds wrap an error from another module in inner_ and pass its
 * message on unchanged. A new kind therefore needs a factory that fills the slots and a case in
 * message() that reads them in the same order.
 */
#include "model/domain_error.hpp"

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::model {

// The rejected text is stored as received; quoting waits until message() is called.
DomainError DomainError::invalid_record_id(std::string rejected_text) {
  return {Kind::InvalidRecordId, std::move(rejected_text)};
}
DomainError DomainError::empty_label(std::string subject) { return {Kind::EmptyLabel, std::move(subject)}; }
DomainError DomainError::length_mismatch(std::string array_name) {
  return {Kind::LengthMismatch, std::move(array_name)};
}
DomainError DomainError::non_finite(std::string array_name) { return {Kind::NonFinite, std::move(array_name)}; }
DomainError DomainError::non_positive(std::string array_name) { return {Kind::NonPositive, std::move(array_name)}; }
DomainError DomainError::coordinates_not_increasing() { return {Kind::CoordinatesNotIncreasing}; }
// Starts from the kind alone and then assigns the wrapped error to inner_. Its type must be the
// one that message() asks for under this kind.
DomainError DomainError::wavelength_components(profiles::WavelengthComponentsError error) {
  DomainError out(Kind::WavelengthComponents);
  out.inner_ = std::move(error);
  return out;
}
DomainError DomainError::tof(profiles::TofError error) {
  DomainError out(Kind::Tof);
  out.inner_ = std::move(error);
  return out;
}
DomainError DomainError::structural_pattern(engine::StructuralPatternError error) {
  DomainError out(Kind::StructuralPattern);
  out.inner_ = std::move(error);
  return out;
}
DomainError DomainError::invalid_radiation_wavelength() { return {Kind::InvalidRadiationWavelength}; }
DomainError DomainError::instrument_wavelength_mismatch() { return {Kind::InstrumentWavelengthMismatch}; }
DomainError DomainError::invalid_instrument() { return {Kind::InvalidInstrument}; }
DomainError DomainError::invalid_axial_geometry() { return {Kind::InvalidAxialGeometry}; }
DomainError DomainError::invalid_position_correction() { return {Kind::InvalidPositionCorrection}; }
DomainError DomainError::empty_provider_requirement() { return {Kind::EmptyProviderRequirement}; }
DomainError DomainError::duplicate_phase_id(std::string phase_id) {
  return {Kind::DuplicatePhaseId, std::move(phase_id)};
}
DomainError DomainError::duplicate_histogram_id(std::string histogram_id) {
  return {Kind::DuplicateHistogramId, std::move(histogram_id)};
}
// The histogram goes into first_ and the phase into second_. Both are strings, so the compiler
// would not notice a swap, and the message would name the wrong records.
DomainError DomainError::unknown_phase_reference(std::string histogram_id, std::string phase_id) {
  return {Kind::UnknownPhaseReference, std::move(histogram_id), std::move(phase_id)};
}
DomainError DomainError::repeated_phase_reference(std::string histogram_id, std::string phase_id) {
  return {Kind::RepeatedPhaseReference, std::move(histogram_id), std::move(phase_id)};
}
// Here the phase comes first and the provider second, unlike the two factories above, where the
// phase is second.
DomainError DomainError::repeated_provider(std::string phase_id, std::string provider_id) {
  return {Kind::RepeatedProvider, std::move(phase_id), std::move(provider_id)};
}
DomainError DomainError::empty_metadata_key() { return {Kind::EmptyMetadataKey}; }

std::string DomainError::message() const {
  switch (kind_) {
    case Kind::InvalidRecordId:
      // The rejected ID is the one text that goes through quoted(); IDs and names in the other
      // messages are inserted as they are.
      return fmt::format("invalid stable record ID {}", crystallography::quoted(first_));
    case Kind::EmptyLabel:
      // first_ is the subject of the sentence: "phase" gives "phase label must not be empty".
      return fmt::format("{} label must not be empty", first_);
    case Kind::LengthMismatch:
      // For this kind and the next two, first_ is an array name that opens the sentence:
      // "intensity" gives "intensity must match the pattern sample count".
      return fmt::format("{} must match the pattern sample count", first_);
    case Kind::NonFinite:
      return fmt::format("{} must contain finite values", first_);
    case Kind::NonPositive:
      return fmt::format("{} must contain positive values", first_);
    case Kind::CoordinatesNotIncreasing:
      return "pattern coordinates must be strictly increasing";
    case Kind::WavelengthComponents:
      // std::get throws std::bad_variant_access if inner_ holds another type, so this case relies
      // on the factory having set both the kind and the error.
      return std::get<profiles::WavelengthComponentsError>(inner_).message();
    case Kind::Tof:
      return std::get<profiles::TofError>(inner_).message();
    case Kind::StructuralPattern:
      return std::get<engine::StructuralPatternError>(inner_).message();
    case Kind::InvalidRadiationWavelength:
      return "radiation wavelength must be positive and finite";
    case Kind::InstrumentWavelengthMismatch:
      return "instrument wavelength must match the radiation reference wavelength";
    case Kind::InvalidInstrument:
      return "constant-wavelength instrument parameters are invalid";
    case Kind::InvalidAxialGeometry:
      return "axial geometry must be finite and non-negative";
    case Kind::InvalidPositionCorrection:
      return "position-correction geometry is invalid";
    case Kind::EmptyProviderRequirement:
      return "provider ID and version must not be empty";
    case Kind::DuplicatePhaseId:
      return fmt::format("duplicate phase ID {}", first_);
    case Kind::DuplicateHistogramId:
      return fmt::format("duplicate histogram ID {}", first_);
    case Kind::UnknownPhaseReference:
      return fmt::format("histogram {} references unknown phase {}", first_, second_);
    case Kind::RepeatedPhaseReference:
      return fmt::format("histogram {} repeats phase {}", first_, second_);
    case Kind::RepeatedProvider:
      return fmt::format("phase {} repeats provider {}", first_, second_);
    case Kind::EmptyMetadataKey:
      return "metadata keys must not be empty";
  }
  // A kind without a case above yields an empty text here; running off the end of the function
  // instead would be undefined behaviour.
  return {};
}

}  // namespace velkarinth::model
