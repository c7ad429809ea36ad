/*
 * Converts an experiment between its validated domain record and plain structs that mirror the
 * JSON. Encoding copies values out and cannot report an error. Decoding builds the radiation
 * first, then the instrument, axial geometry and position correction, and hands them all to the
 * record's create function, which has the last word on whether they are accepted. Optional parts
 * stay optional in both directions, so absence survives a round trip.
 */
#include "persistence/wire/experiment_codec.hpp"

#include <string_view>

namespace velkarinth::persistence::wire {

// The names stand in the enumerators' order, xray then neutron.
constexpr auto describe(const WireProbe*) { return json::names<WireProbe>("enum WireProbe", {"xray", "neutron"}); }

VELKARINTH_DESCRIBE(WireInstrument, wavelength_angstrom, u_deg2, v_deg2, w_deg2, x_deg, y_deg)

constexpr auto describe(const WireRadiation*) {
  using R = WireRadiation;
  // Tags, variant alternatives and the records below all follow one order, Monochromatic then
  // FixedSpectrum; a new alternative has to be added at the same position in each.
  return json::tagged<R>(
      "internally tagged enum WireRadiation", {"monochromatic", "fixed_spectrum"}, true,
      json::record<R::Monochromatic>("struct variant WireRadiation::Monochromatic",
                                     json::field("probe", &R::Monochromatic::probe),
                                     json::field("wavelength_angstrom", &R::Monochromatic::wavelength_angstrom)),
      json::record<R::FixedSpectrum>("struct variant WireRadiation::FixedSpectrum",
                                     json::field("probe", &R::FixedSpectrum::probe),
                                     json::field("wavelengths_angstrom", &R::FixedSpectrum::wavelengths_angstrom),
                                     json::field("relative_intensities", &R::FixedSpectrum::relative_intensities)));
}

VELKARINTH_DESCRIBE(WireAxialGeometry, sample_over_radius, detector_over_radius)

VELKARINTH_DESCRIBE(WirePositionCorrection, zero_shift_deg, bragg_brentano_mm, debye_scherrer_micrometre)

VELKARINTH_DESCRIBE(WireExperiment, instrument, radiation, axial_geometry, position_correction)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireProbe, WireInstrument, WireRadiation, WireAxialGeometry, WirePositionCorrection,
                                    WireExperiment)

namespace {

// Both probe conversions test for xray alone and map whatever else to neutron, so a third probe
// kind would need its own case in each.
model::RadiationProbe to_model(WireProbe probe) {
  return probe == WireProbe::xray ? model::RadiationProbe::xray : model::RadiationProbe::neutron;
}

WireProbe to_wire(model::RadiationProbe probe) {
  return probe == model::RadiationProbe::xray ? WireProbe::xray : WireProbe::neutron;
}

}  // namespace

WireExperiment encode_experiment(const model::ExperimentRecord& experiment) {
  WireExperiment wire;
  const profiles::ConstantWavelengthInstrument& instrument = experiment.instrument();
  // Filled by position, not by name: the domain's x_width_deg and y_width_deg land in x_deg and
  // y_deg. Reordering the members of either struct would silently swap values, since all six are
  // doubles.
  wire.instrument = {instrument.wavelength_angstrom, instrument.u_deg2,      instrument.v_deg2,
                     instrument.w_deg2,              instrument.x_width_deg, instrument.y_width_deg};
  const model::Radiation& radiation = experiment.radiation();
  // A single wavelength marks monochromatic radiation. The other branch dereferences the spectrum
  // directly, relying on one being there whenever no single wavelength is.
  if (const auto wavelength = radiation.wavelength_angstrom()) {
    wire.radiation.value = WireRadiation::Monochromatic{to_wire(radiation.probe()), *wavelength};
  } else {
    const model::FixedWavelengthSpectrum& spectrum = *radiation.spectrum();
    wire.radiation.value = WireRadiation::FixedSpectrum{to_wire(radiation.probe()), spectrum.wavelengths_angstrom(),
                                                        spectrum.relative_intensities()};
  }
  if (const auto& axial = experiment.axial_geometry()) {
    wire.axial_geometry = WireAxialGeometry{axial->sample_over_radius, axial->detector_over_radius};
  }
  const engine::PositionCorrection& position = experiment.position_correction();
  wire.position_correction.zero_shift_deg = position.zero_shift_deg;
  if (const auto& bb = position.bragg_brentano) {
    // The positions in this array and the next are the format: decode_experiment reads them back
    // by index, so the order must change in both places or in neither.
    wire.position_correction.bragg_brentano_mm = std::array{bb->sample_displacement_mm, bb->goniometer_radius_mm};
  }
  if (const auto& ds = position.debye_scherrer) {
    // The third element is the radius in mm, although the key speaks of micrometres; no unit is
    // converted here or on loading.
    wire.position_correction.debye_scherrer_micrometre =
        std::array{ds->displace_x_micrometre, ds->displace_y_micrometre, ds->goniometer_radius_mm};
  }
  return wire;
}

std::expected<model::ExperimentRecord, PersistenceError> decode_experiment(WireExperiment wire) {
  // Held in an optional so that either branch below can fill it; every path that reaches the final
  // create has set it.
  std::optional<model::Radiation> radiation;
  if (auto* mono = std::get_if<WireRadiation::Monochromatic>(&wire.radiation.value)) {
    radiation = model::Radiation::monochromatic(to_model(mono->probe), mono->wavelength_angstrom);
  } else {
    // With two alternatives, a failed get_if leaves FixedSpectrum. A third alternative would make
    // this std::get throw instead of returning an error.
    auto& fixed = std::get<WireRadiation::FixedSpectrum>(wire.radiation.value);
    auto spectrum = model::FixedWavelengthSpectrum::create(std::move(fixed.wavelengths_angstrom),
                                                           std::move(fixed.relative_intensities));
    if (!spectrum) return std::unexpected(std::move(spectrum.error()));
    // Only the two vectors were moved out of fixed, so its probe can still be read here.
    radiation = model::Radiation::fixed_spectrum(to_model(fixed.probe), std::move(*spectrum));
  }
  const WireInstrument& i = wire.instrument;
  // Positional again, the mirror of the list in encode_experiment: x_deg and y_deg fill the
  // Lorentzian-free names x_width_deg and y_width_deg by place.
  const profiles::ConstantWavelengthInstrument instrument{i.wavelength_angstrom, i.u_deg2, i.v_deg2,
                                                          i.w_deg2,              i.x_deg,  i.y_deg};
  std::optional<profiles::AxialGeometry> axial;
  if (wire.axial_geometry) {
    axial = profiles::AxialGeometry{wire.axial_geometry->sample_over_radius, wire.axial_geometry->detector_over_radius};
  }
  engine::PositionCorrection position;
  position.zero_shift_deg = wire.position_correction.zero_shift_deg;
  if (const auto& bb = wire.position_correction.bragg_brentano_mm) {
    position.bragg_brentano = engine::BraggBrentanoDisplacement{(*bb)[0], (*bb)[1]};
  }
  if (const auto& ds = wire.position_correction.debye_scherrer_micrometre) {
    position.debye_scherrer = engine::DebyeScherrerDisplacement{(*ds)[0], (*ds)[1], (*ds)[2]};
  }
  // The parts are checked together here, so a value copied unchecked above can still make the load
  // fail at this point.
  auto record = model::ExperimentRecord::create(instrument, std::move(*radiation), axial, position);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

}  // namespace velkarinth::persistence::wire
