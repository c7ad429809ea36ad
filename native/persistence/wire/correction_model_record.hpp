// The stored integrated-intensity correction of a structural phase: the
// tagged record {"type": name, ...} of the correction model's five variants
// (neutral; Bragg-Brentano Lorentz-polarisation, unpolarised or polarised;
// CW neutron Lorentz; TOF neutron Lorentz), values copied unchanged both
// ways and checked only where the correction is evaluated.
#pragma once

#include "crystallography/intensity_correction.hpp"
#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"

namespace velkarinth::persistence::wire {

// Variant for variant the domain model, so the mapping is the value itself.
struct WireCorrectionModel {
  crystallography::IntegratedIntensityCorrectionModel model;

  friend bool operator==(const WireCorrectionModel&, const WireCorrectionModel&) = default;
};

// "type" first with the variant's name, then its fields in order
// (wavelength_angstrom, polarization, two_theta_deg).
void write_value(json::Writer& out, const WireCorrectionModel& correction);
json::Status read_into(json::Reader& in, WireCorrectionModel& out);

}  // namespace velkarinth::persistence::wire
