/*
 * Checks experiment records before they are handed out. Each factory moves its arguments into a
 * record, runs that record's own validate(), and returns either the record or the first broken
 * rule as a DomainError, so no exception is thrown for bad values. For a constant-wavelength
 * experiment the radiation is checked against the instrument first, then the instrument, the
 * optional axial geometry and the position correction. Small helpers in the anonymous namespace
 * hold the numeric rules.
 */
#include "model/experiment_record.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "profiles/radiation.hpp"

namespace velkarinth::model {
namespace {

// Compares representations, not values: +0 and −0 differ, while a NaN matches an identical NaN. A
// shared NaN wavelength therefore gets past the mismatch test and is left to the validity rules.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// NaN fails the comparison and +infinity fails isfinite, so both tests are needed.
bool positive_finite(double value) { return value > 0.0 && std::isfinite(value); }

std::expected<void, DomainError> validate_components(const std::vector<double>& wavelengths,
                                                     const std::vector<double>& relative_intensities) {
  // The view is built only for the rules its create() applies and is dropped on return; just its
  // error is kept, wrapped.
  auto view = profiles::WavelengthComponentsView::create(wavelengths, relative_intensities);
  if (!view) return std::unexpected(DomainError::wavelength_components(view.error()));
  return {};
}

std::expected<void, DomainError> validate_radiation(const Radiation& radiation, double instrument_wavelength) {
  if (const auto wavelength = radiation.wavelength_angstrom()) {
    // Agreement is tested before validity. With −1 in both places the error is an invalid
    // wavelength; with 1.5 in the instrument and −1 here it is a mismatch.
    if (!same_bits(instrument_wavelength, *wavelength)) {
      return std::unexpected(DomainError::instrument_wavelength_mismatch());
    }
    if (!positive_finite(*wavelength)) return std::unexpected(DomainError::invalid_radiation_wavelength());
    return {};
  }
  // Not null here, because wavelength_angstrom() is absent exactly when a spectrum is held.
  const FixedWavelengthSpectrum& spectrum = *radiation.spectrum();
  // An empty spectrum has no reference line; the component rules name it.
  if (!spectrum.wavelengths_angstrom().empty() &&
      !same_bits(instrument_wavelength, spectrum.wavelengths_angstrom().front())) {
    return std::unexpected(DomainError::instrument_wavelength_mismatch());
  }
  return spectrum.validate();
}

bool valid_instrument(const profiles::ConstantWavelengthInstrument& instrument) {
  // Only the wavelength must be positive; the other five values may be zero or negative as long as
  // they are finite.
  return positive_finite(instrument.wavelength_angstrom) && std::isfinite(instrument.u_deg2) &&
         std::isfinite(instrument.v_deg2) && std::isfinite(instrument.w_deg2) &&
         std::isfinite(instrument.x_width_deg) && std::isfinite(instrument.y_width_deg);
}

bool valid_position_correction(const engine::PositionCorrection& correction) {
  if (!std::isfinite(correction.zero_shift_deg)) return false;
  // At most one of the two geometries may be set; with neither, a finite zero shift is enough.
  if (correction.bragg_brentano && correction.debye_scherrer) return false;
  if (const auto& bb = correction.bragg_brentano) {
    // The displacement may have either sign, but the radius must be above zero.
    return std::isfinite(bb->sample_displacement_mm) && positive_finite(bb->goniometer_radius_mm);
  }
  if (const auto& ds = correction.debye_scherrer) {
    return std::isfinite(ds->displace_x_micrometre) && std::isfinite(ds->displace_y_micrometre) &&
           positive_finite(ds->goniometer_radius_mm);
  }
  return true;
}

// Uses value equality, unlike same_bits: +0 equals −0 and a NaN makes an instrument unequal to
// itself. A field added to the comparison rules has to be listed here by hand.
bool same_instrument(const profiles::ConstantWavelengthInstrument& a, const profiles::ConstantWavelengthInstrument& b) {
  return a.wavelength_angstrom == b.wavelength_angstrom && a.u_deg2 == b.u_deg2 && a.v_deg2 == b.v_deg2 &&
         a.w_deg2 == b.w_deg2 && a.x_width_deg == b.x_width_deg && a.y_width_deg == b.y_width_deg;
}

}  // namespace

std::expected<FixedWavelengthSpectrum, DomainError> FixedWavelengthSpectrum::create(
    std::vector<double> wavelengths_angstrom, std::vector<double> relative_intensities) {
  FixedWavelengthSpectrum spectrum;
  spectrum.wavelengths_angstrom_ = std::move(wavelengths_angstrom);
  spectrum.relative_intensities_ = std::move(relative_intensities);
  if (auto valid = spectrum.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return spectrum;
}

std::expected<void, DomainError> FixedWavelengthSpectrum::validate() const {
  return validate_components(wavelengths_angstrom_, relative_intensities_);
}

std::expected<ExperimentRecord, DomainError> ExperimentRecord::create(
    profiles::ConstantWavelengthInstrument instrument, Radiation radiation,
    std::optional<profiles::AxialGeometry> axial_geometry, engine::PositionCorrection position_correction) {
  ExperimentRecord record(instrument, std::move(radiation), axial_geometry, position_correction);
  if (auto valid = record.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return record;
}

std::expected<void, DomainError> ExperimentRecord::validate() const {
  if (auto valid = validate_radiation(radiation_, instrument_.wavelength_angstrom); !valid) return valid;
  if (!valid_instrument(instrument_)) return std::unexpected(DomainError::invalid_instrument());
  if (axial_geometry_) {
    // The finite tests come with the sign tests because NaN < 0.0 is false and would otherwise
    // pass.
    const auto& axial = *axial_geometry_;
    // −0 passes: it is not below zero.
    if (!std::isfinite(axial.sample_over_radius) || !std::isfinite(axial.detector_over_radius) ||
        axial.sample_over_radius < 0.0 || axial.detector_over_radius < 0.0) {
      return std::unexpected(DomainError::invalid_axial_geometry());
    }
  }
  if (!valid_position_correction(position_correction_)) {
    return std::unexpected(DomainError::invalid_position_correction());
  }
  return {};
}

bool operator==(const ExperimentRecord& a, const ExperimentRecord& b) {
  return same_instrument(a.instrument_, b.instrument_) && a.radiation_ == b.radiation_ &&
         a.axial_geometry_ == b.axial_geometry_ && a.position_correction_ == b.position_correction_;
}

std::expected<TofExperimentRecord, DomainError> TofExperimentRecord::create(profiles::TofInstrument instrument) {
  TofExperimentRecord record(instrument);
  if (auto valid = record.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return record;
}

std::expected<void, DomainError> TofExperimentRecord::validate() const {
  // The instrument reports its own error type, so it is wrapped to fit DomainError.
  if (auto valid = instrument_.validate(); !valid) return std::unexpected(DomainError::tof(std::move(valid.error())));
  return {};
}

}  // namespace velkarinth::model
