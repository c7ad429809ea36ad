// DomainError: the one error type of the record identifiers and the domain
// records (patterns, experiments, histograms, phases, projects).
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::model {

class DomainError {
 public:
  // In the order of the record rules that report them.
  enum class Kind {
    InvalidRecordId,           // the rejected text
    EmptyLabel,                // subject: "project", "phase", "histogram", "TOF histogram"
    LengthMismatch,            // array name
    NonFinite,                 // array name
    NonPositive,               // array name
    CoordinatesNotIncreasing,
    InvalidRadiationWavelength,
    InstrumentWavelengthMismatch,
    InvalidInstrument,
    InvalidAxialGeometry,
    InvalidPositionCorrection,
    EmptyProviderRequirement,
    DuplicatePhaseId,          // phase ID
    DuplicateHistogramId,      // histogram ID
    UnknownPhaseReference,     // histogram ID, phase ID
    RepeatedPhaseReference,    // histogram ID, phase ID
    RepeatedProvider,          // phase ID, provider ID
    EmptyMetadataKey,
  };

  static DomainError invalid_record_id(std::string rejected_text);
  static DomainError empty_label(std::string subject);
  static DomainError length_mismatch(std::string array_name);
  static DomainError non_finite(std::string array_name);
  static DomainError non_positive(std::string array_name);
  static DomainError coordinates_not_increasing();
  static DomainError invalid_radiation_wavelength();
  static DomainError instrument_wavelength_mismatch();
  static DomainError invalid_instrument();
  static DomainError invalid_axial_geometry();
  static DomainError invalid_position_correction();
  static DomainError empty_provider_requirement();
  static DomainError duplicate_phase_id(std::string phase_id);
  static DomainError duplicate_histogram_id(std::string histogram_id);
  static DomainError unknown_phase_reference(std::string histogram_id, std::string phase_id);
  static DomainError repeated_phase_reference(std::string histogram_id, std::string phase_id);
  static DomainError repeated_provider(std::string phase_id, std::string provider_id);
  static DomainError empty_metadata_key();

  Kind kind() const { return kind_; }
  // The first payload text (rejected text, subject, array name or the first
  // identifier) and the second identifier of the two-identifier variants.
  const std::string& subject() const { return first_; }
  const std::string& second_subject() const { return second_; }
  std::string message() const;

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  DomainError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace velkarinth::model
