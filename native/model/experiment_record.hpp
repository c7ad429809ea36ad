// Experiments as the project holds them: a CW experiment (the probe with one
// wavelength or a fixed spectrum of lines, the CW instrument, optional axial
// geometry and the peak-position correction) and a TOF experiment (one bank's
// TOF instrument).
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "engine/position_correction.hpp"
#include "model/domain_error.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/tof_instrument.hpp"

namespace velkarinth::model {

enum class RadiationProbe { xray, neutron };

// Wavelength components of a laboratory source; component 0 is the
// reference wavelength.
class FixedWavelengthSpectrum {
 public:
  // WavelengthComponents wrapping the components' first violated rule.
  static std::expected<FixedWavelengthSpectrum, DomainError> create(std::vector<double> wavelengths_angstrom,
                                                                    std::vector<double> relative_intensities);

  std::expected<void, DomainError> validate() const;

  const std::vector<double>& wavelengths_angstrom() const { return wavelengths_angstrom_; }
  const std::vector<double>& relative_intensities() const { return relative_intensities_; }

  friend bool operator==(const FixedWavelengthSpectrum&, const FixedWavelengthSpectrum&) = default;

 private:
  FixedWavelengthSpectrum() = default;
  std::vector<double> wavelengths_angstrom_;
  std::vector<double> relative_intensities_;
};

// The probe with either one wavelength (monochromatic) or a fixed spectrum.
// Checked by the experiment that holds it.
class Radiation {
 public:
  static Radiation monochromatic(RadiationProbe probe, double wavelength_angstrom) {
    return Radiation(probe, wavelength_angstrom, std::nullopt);
  }
  static Radiation fixed_spectrum(RadiationProbe probe, FixedWavelengthSpectrum spectrum) {
    return Radiation(probe, 0.0, std::move(spectrum));
  }

  RadiationProbe probe() const { return probe_; }
  bool is_monochromatic() const { return !spectrum_; }
  // The one wavelength of a monochromatic radiation, else absent.
  std::optional<double> wavelength_angstrom() const {
    return spectrum_ ? std::nullopt : std::optional<double>(wavelength_angstrom_);
  }
  // The spectrum of a fixed-spectrum radiation, else null.
  const FixedWavelengthSpectrum* spectrum() const { return spectrum_ ? &*spectrum_ : nullptr; }

  friend bool operator==(const Radiation& a, const Radiation& b) {
    return a.probe_ == b.probe_ && a.wavelength_angstrom() == b.wavelength_angstrom() && a.spectrum_ == b.spectrum_;
  }

 private:
  Radiation(RadiationProbe probe, double wavelength_angstrom, std::optional<FixedWavelengthSpectrum> spectrum)
      : probe_(probe), wavelength_angstrom_(wavelength_angstrom), spectrum_(std::move(spectrum)) {}
  RadiationProbe probe_;
  double wavelength_angstrom_;  // monochromatic only
  std::optional<FixedWavelengthSpectrum> spectrum_;
};

class ExperimentRecord {
 public:
  // The record, or the first violated rule of validate().
  static std::expected<ExperimentRecord, DomainError> create(profiles::ConstantWavelengthInstrument instrument,
                                                             Radiation radiation,
                                                             std::optional<profiles::AxialGeometry> axial_geometry,
                                                             engine::PositionCorrection position_correction);

  // In order: the radiation (the instrument wavelength equal bit for bit to
  // the radiation's reference wavelength, then the radiation itself valid),
  // the instrument, the axial geometry, the position correction.
  std::expected<void, DomainError> validate() const;

  const profiles::ConstantWavelengthInstrument& instrument() const { return instrument_; }
  const Radiation& radiation() const { return radiation_; }
  const std::optional<profiles::AxialGeometry>& axial_geometry() const { return axial_geometry_; }
  const engine::PositionCorrection& position_correction() const { return position_correction_; }

  friend bool operator==(const ExperimentRecord& a, const ExperimentRecord& b);

 private:
  ExperimentRecord(profiles::ConstantWavelengthInstrument instrument, Radiation radiation,
                   std::optional<profiles::AxialGeometry> axial_geometry,
                   engine::PositionCorrection position_correction)
      : instrument_(instrument),
        radiation_(std::move(radiation)),
        axial_geometry_(axial_geometry),
        position_correction_(position_correction) {}

  profiles::ConstantWavelengthInstrument instrument_;
  Radiation radiation_;
  std::optional<profiles::AxialGeometry> axial_geometry_;
  engine::PositionCorrection position_correction_;
};

class TofExperimentRecord {
 public:
  // Tof wrapping the instrument's first violated rule.
  static std::expected<TofExperimentRecord, DomainError> create(profiles::TofInstrument instrument);

  std::expected<void, DomainError> validate() const;

  const profiles::TofInstrument& instrument() const { return instrument_; }

  friend bool operator==(const TofExperimentRecord&, const TofExperimentRecord&) = default;

 private:
  explicit TofExperimentRecord(profiles::TofInstrument instrument) : instrument_(instrument) {}
  profiles::TofInstrument instrument_;
};

}  // namespace velkarinth::model
