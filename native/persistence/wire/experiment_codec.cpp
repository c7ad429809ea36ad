#include "persistence/wire/experiment_codec.hpp"

#include <string_view>

#include "persistence/wire/unit_variant.hpp"

namespace velkarinth::persistence::wire {
namespace {

constexpr json::Field kInstrumentFields[] = {{"wavelength_angstrom"}, {"u_deg2"}, {"v_deg2"},
                                             {"w_deg2"},              {"x_deg"},  {"y_deg"}};
constexpr json::RecordTable kInstrumentTable{"struct WireInstrument", kInstrumentFields};

constexpr std::string_view kProbeNames[] = {"xray", "neutron"};
constexpr json::VariantTable kProbeTable{"enum WireProbe", kProbeNames};

constexpr std::string_view kRadiationTags[] = {"monochromatic", "fixed_spectrum"};
constexpr json::VariantTable kRadiationVariants{"internally tagged enum WireRadiation", kRadiationTags};
constexpr json::Field kMonochromaticFields[] = {{"probe"}, {"wavelength_angstrom"}};
constexpr json::Field kFixedSpectrumFields[] = {{"probe"}, {"wavelengths_angstrom"}, {"relative_intensities"}};
constexpr json::RecordTable kMonochromaticTable{"struct variant WireRadiation::Monochromatic", kMonochromaticFields};
constexpr json::RecordTable kFixedSpectrumTable{"struct variant WireRadiation::FixedSpectrum", kFixedSpectrumFields};

constexpr json::Field kAxialFields[] = {{"sample_over_radius"}, {"detector_over_radius"}};
constexpr json::RecordTable kAxialTable{"struct WireAxialGeometry", kAxialFields};

constexpr json::Field kPositionFields[] = {{"zero_shift_deg"},
                                           {"bragg_brentano_mm", json::Presence::Optional},
                                           {"debye_scherrer_micrometre", json::Presence::Optional}};
constexpr json::RecordTable kPositionTable{"struct WirePositionCorrection", kPositionFields};

constexpr json::Field kExperimentFields[] = {
    {"instrument"}, {"radiation"}, {"axial_geometry", json::Presence::Optional}, {"position_correction"}};
constexpr json::RecordTable kExperimentTable{"struct WireExperiment", kExperimentFields};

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
  wire.instrument = {instrument.wavelength_angstrom, instrument.u_deg2,      instrument.v_deg2,
                     instrument.w_deg2,              instrument.x_width_deg, instrument.y_width_deg};
  const model::Radiation& radiation = experiment.radiation();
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
    wire.position_correction.bragg_brentano_mm = std::array{bb->sample_displacement_mm, bb->goniometer_radius_mm};
  }
  if (const auto& ds = position.debye_scherrer) {
    wire.position_correction.debye_scherrer_micrometre =
        std::array{ds->displace_x_micrometre, ds->displace_y_micrometre, ds->goniometer_radius_mm};
  }
  return wire;
}

std::expected<model::ExperimentRecord, PersistenceError> decode_experiment(WireExperiment wire) {
  std::optional<model::Radiation> radiation;
  if (auto* mono = std::get_if<WireRadiation::Monochromatic>(&wire.radiation.value)) {
    radiation = model::Radiation::monochromatic(to_model(mono->probe), mono->wavelength_angstrom);
  } else {
    auto& fixed = std::get<WireRadiation::FixedSpectrum>(wire.radiation.value);
    auto spectrum = model::FixedWavelengthSpectrum::create(std::move(fixed.wavelengths_angstrom),
                                                           std::move(fixed.relative_intensities));
    if (!spectrum) return std::unexpected(std::move(spectrum.error()));
    radiation = model::Radiation::fixed_spectrum(to_model(fixed.probe), std::move(*spectrum));
  }
  const WireInstrument& i = wire.instrument;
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
  auto record = model::ExperimentRecord::create(instrument, std::move(*radiation), axial, position);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::move(*record);
}

json::Status read_into(json::Reader& in, WireInstrument& out) {
  double* const fields[] = {&out.wavelength_angstrom, &out.u_deg2, &out.v_deg2, &out.w_deg2, &out.x_deg, &out.y_deg};
  return json::read_record(in, kInstrumentTable, [&](json::Reader& value, std::size_t field) {
    return json::read_into(value, *fields[field]);
  });
}

json::Status read_into(json::Reader& in, WireProbe& out) {
  std::size_t variant = 0;
  if (auto ok = read_unit_variant(in, kProbeTable, variant); !ok) return ok;
  out = static_cast<WireProbe>(variant);
  return {};
}

json::Status read_into(json::Reader& in, WireRadiation& out) {
  auto tagged = json::read_tagged(in, kRadiationVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    WireRadiation::Monochromatic mono;
    auto ok = json::read_variant(in, tagged->body, kMonochromaticTable, [&](json::Reader& value, std::size_t field) {
      return field == 0 ? read_into(value, mono.probe) : json::read_into(value, mono.wavelength_angstrom);
    });
    if (!ok) return ok;
    out.value = std::move(mono);
    return {};
  }
  WireRadiation::FixedSpectrum fixed;
  auto ok = json::read_variant(in, tagged->body, kFixedSpectrumTable,
                               [&](json::Reader& value, std::size_t field) -> json::Status {
                                 switch (field) {
                                   case 0:
                                     return read_into(value, fixed.probe);
                                   case 1:
                                     return json::read_into(value, fixed.wavelengths_angstrom);
                                   default:
                                     return json::read_into(value, fixed.relative_intensities);
                                 }
                               });
  if (!ok) return ok;
  out.value = std::move(fixed);
  return {};
}

json::Status read_into(json::Reader& in, WireAxialGeometry& out) {
  return json::read_record(in, kAxialTable, [&](json::Reader& value, std::size_t field) {
    return json::read_into(value, field == 0 ? out.sample_over_radius : out.detector_over_radius);
  });
}

json::Status read_into(json::Reader& in, WirePositionCorrection& out) {
  return json::read_record(in, kPositionTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.zero_shift_deg);
      case 1:
        return json::read_into(value, out.bragg_brentano_mm);
      default:
        return json::read_into(value, out.debye_scherrer_micrometre);
    }
  });
}

json::Status read_into(json::Reader& in, WireExperiment& out) {
  return json::read_record(in, kExperimentTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.instrument);
      case 1:
        return read_into(value, out.radiation);
      case 2:
        return json::read_into(value, out.axial_geometry);
      default:
        return read_into(value, out.position_correction);
    }
  });
}

void write_value(json::Writer& out, const WireInstrument& instrument) {
  const double values[] = {instrument.wavelength_angstrom, instrument.u_deg2, instrument.v_deg2,
                           instrument.w_deg2,              instrument.x_deg,  instrument.y_deg};
  out.begin_object();
  for (std::size_t i = 0; i < std::size(values); ++i) json::write_member(out, kInstrumentFields[i].key, values[i]);
  out.end_object();
}

void write_value(json::Writer& out, WireProbe probe) { out.string(kProbeNames[static_cast<std::size_t>(probe)]); }

void write_value(json::Writer& out, const WireRadiation& radiation) {
  out.begin_object();
  json::write_member(out, "type", kRadiationTags[radiation.value.index()]);
  if (const auto* mono = std::get_if<WireRadiation::Monochromatic>(&radiation.value)) {
    json::write_member(out, "probe", mono->probe);
    json::write_member(out, "wavelength_angstrom", mono->wavelength_angstrom);
  } else {
    const auto& fixed = std::get<WireRadiation::FixedSpectrum>(radiation.value);
    json::write_member(out, "probe", fixed.probe);
    json::write_member(out, "wavelengths_angstrom", fixed.wavelengths_angstrom);
    json::write_member(out, "relative_intensities", fixed.relative_intensities);
  }
  out.end_object();
}

void write_value(json::Writer& out, const WireAxialGeometry& axial) {
  out.begin_object();
  json::write_member(out, "sample_over_radius", axial.sample_over_radius);
  json::write_member(out, "detector_over_radius", axial.detector_over_radius);
  out.end_object();
}

void write_value(json::Writer& out, const WirePositionCorrection& correction) {
  out.begin_object();
  json::write_member(out, "zero_shift_deg", correction.zero_shift_deg);
  json::write_member(out, "bragg_brentano_mm", correction.bragg_brentano_mm);
  json::write_member(out, "debye_scherrer_micrometre", correction.debye_scherrer_micrometre);
  out.end_object();
}

void write_value(json::Writer& out, const WireExperiment& experiment) {
  out.begin_object();
  json::write_member(out, "instrument", experiment.instrument);
  json::write_member(out, "radiation", experiment.radiation);
  json::write_member(out, "axial_geometry", experiment.axial_geometry);
  json::write_member(out, "position_correction", experiment.position_correction);
  out.end_object();
}

}  // namespace velkarinth::persistence::wire
