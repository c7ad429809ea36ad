// The stored experiment of a CW histogram, inline in the manifest: the
// instrument (wavelength in Å, U, V, W in deg², X, Y in deg), the radiation
// (tagged: one wavelength or a fixed spectrum, with its probe), the optional
// axial geometry and the position correction; and the conversions to and
// from the validated ExperimentRecord.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "model/experiment_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::wire {

struct WireInstrument {
  double wavelength_angstrom = 0.0;
  double u_deg2 = 0.0;
  double v_deg2 = 0.0;
  double w_deg2 = 0.0;
  double x_deg = 0.0;
  double y_deg = 0.0;

  friend bool operator==(const WireInstrument&, const WireInstrument&) = default;
};

// Written as "xray" or "neutron".
enum class WireProbe { xray, neutron };

struct WireMonochromaticRadiation {
  WireProbe probe = WireProbe::xray;
  double wavelength_angstrom = 0.0;
  friend bool operator==(const WireMonochromaticRadiation&, const WireMonochromaticRadiation&) = default;
};

// Component 0 is the reference line.
struct WireFixedSpectrumRadiation {
  WireProbe probe = WireProbe::xray;
  std::vector<double> wavelengths_angstrom;
  std::vector<double> relative_intensities;
  friend bool operator==(const WireFixedSpectrumRadiation&, const WireFixedSpectrumRadiation&) = default;
};

// Tagged "monochromatic" or "fixed_spectrum".
struct WireRadiation {
  using Monochromatic = WireMonochromaticRadiation;
  using FixedSpectrum = WireFixedSpectrumRadiation;

  std::variant<Monochromatic, FixedSpectrum> value;

  friend bool operator==(const WireRadiation&, const WireRadiation&) = default;
};

struct WireAxialGeometry {
  double sample_over_radius = 0.0;
  double detector_over_radius = 0.0;
  friend bool operator==(const WireAxialGeometry&, const WireAxialGeometry&) = default;
};

struct WirePositionCorrection {
  double zero_shift_deg = 0.0;
  // [sample displacement mm, goniometer radius mm]
  std::optional<std::array<double, 2>> bragg_brentano_mm;
  // [x displacement µm, y displacement µm, goniometer radius mm]
  std::optional<std::array<double, 3>> debye_scherrer_micrometre;
  friend bool operator==(const WirePositionCorrection&, const WirePositionCorrection&) = default;
};

struct WireExperiment {
  WireInstrument instrument;
  WireRadiation radiation;
  std::optional<WireAxialGeometry> axial_geometry;
  WirePositionCorrection position_correction;
  friend bool operator==(const WireExperiment&, const WireExperiment&) = default;
};

WireExperiment encode_experiment(const model::ExperimentRecord& experiment);

// A fixed spectrum through FixedWavelengthSpectrum::create, then
// ExperimentRecord::create; the first DomainError as PersistenceError::Domain.
std::expected<model::ExperimentRecord, PersistenceError> decode_experiment(WireExperiment wire);

// Described, and compiled once, in experiment_codec.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireProbe, WireInstrument, WireRadiation, WireAxialGeometry, WirePositionCorrection,
                         WireExperiment)

}  // namespace velkarinth::persistence::wire
