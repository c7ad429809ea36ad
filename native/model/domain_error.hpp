// DomainError: the one error type of the record identifiers and the domain
// records (patterns, experiments, histograms, phases, projects).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine/structural_pattern_error.hpp"
#include "execution/resource_failure.hpp"
#include "profiles/radiation.hpp"
#include "profiles/tof_error.hpp"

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
    WavelengthComponents,      // profiles::WavelengthComponentsError
    InvalidRadiationWavelength,
    InstrumentWavelengthMismatch,
    InvalidInstrument,
    Tof,                       // profiles::TofError
    InvalidAxialGeometry,
    InvalidPositionCorrection,
    StructuralPattern,         // engine::StructuralPatternError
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
  static DomainError wavelength_components(profiles::WavelengthComponentsError error);
  static DomainError invalid_radiation_wavelength();
  static DomainError instrument_wavelength_mismatch();
  static DomainError invalid_instrument();
  static DomainError tof(profiles::TofError error);
  static DomainError invalid_axial_geometry();
  static DomainError invalid_position_correction();
  static DomainError structural_pattern(engine::StructuralPatternError error);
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
  // The wrapped error of WavelengthComponents, Tof or StructuralPattern.
  const profiles::WavelengthComponentsError* wavelength_components_error() const {
    return std::get_if<profiles::WavelengthComponentsError>(&inner_);
  }
  const profiles::TofError* tof_error() const { return std::get_if<profiles::TofError>(&inner_); }
  const engine::StructuralPatternError* structural_pattern_error() const {
    return std::get_if<engine::StructuralPatternError>(&inner_);
  }
  std::string message() const;
  // Whether memory ran out in the pattern or TOF error this wraps (a
  // phase's scattering tables, for one), which says nothing of the record.
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  DomainError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  std::variant<std::monostate, profiles::WavelengthComponentsError, profiles::TofError, engine::StructuralPatternError>
      inner_;
};

}  // namespace velkarinth::model
