/*
 * Stores a correction model as one tagged JSON object and rebuilds it from that object. A single
 * number, the variant's index, ties everything together: it selects the tag when writing, and when
 * reading it selects the field table and the factory function. Field values pass through a small
 * array of doubles in table order, so the tables and the factory switch must agree on positions.
 */
#include "persistence/wire/correction_model_record.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velkarinth::persistence::wire {
namespace {

using Model = crystallography::IntegratedIntensityCorrectionModel;

// The tags name the variants in the domain model's order.
constexpr std::string_view kTags[] = {"neutral", "bragg_brentano_unpolarized_lp", "bragg_brentano_polarized_lp",
                                      "constant_wavelength_neutron_lorentz", "time_of_flight_neutron_lorentz"};
constexpr json::VariantTable kVariants{"internally tagged enum WireCorrectionModel", kTags};
constexpr json::Field kWavelengthFields[] = {{"wavelength_angstrom"}};
constexpr json::Field kPolarizedFields[] = {{"wavelength_angstrom"}, {"polarization"}};
constexpr json::Field kTwoThetaFields[] = {{"two_theta_deg"}};
// Indexed by the same variant number as kTags, so the entries must keep its order. Neutral has an
// empty field list.
constexpr json::RecordTable kTables[] = {
    {"struct variant WireCorrectionModel::Neutral", {}},
    {"struct variant WireCorrectionModel::BraggBrentanoUnpolarizedLp", kWavelengthFields},
    {"struct variant WireCorrectionModel::BraggBrentanoPolarizedLp", kPolarizedFields},
    {"struct variant WireCorrectionModel::ConstantWavelengthNeutronLorentz", kWavelengthFields},
    {"struct variant WireCorrectionModel::TimeOfFlightNeutronLorentz", kTwoThetaFields},
};
// Compares counts only: a new variant without a tag fails to compile, but two swapped tags would
// still pass, so the order has to be kept by hand.
static_assert(std::size(kTags) == std::variant_size_v<Model::Variant>);

// v holds the fields in the order of the variant's table. Only variant 2 uses v[1], the
// polarization; variant 0 reaches the neutral return through default.
Model from_values(std::size_t variant, const std::array<double, 2>& v) {
  switch (variant) {
    case 1:
      return Model::bragg_brentano_unpolarized_lp(v[0]);
    case 2:
      return Model::bragg_brentano_polarized_lp(v[0], v[1]);
    case 3:
      return Model::constant_wavelength_neutron_lorentz(v[0]);
    case 4:
      return Model::time_of_flight_neutron_lorentz(v[0]);
    default:
      break;
  }
  return Model::neutral();
}

}  // namespace

void write_value(json::Writer& out, const WireCorrectionModel& correction) {
  const Model::Variant& variant = correction.model.model();
  out.begin_object();
  json::write_member(out, "type", kTags[variant.index()]);
  std::visit(
      [&](const auto& model) {
        using T = std::decay_t<decltype(model)>;
        if constexpr (std::is_same_v<T, Model::BraggBrentanoPolarizedLp>) {
          json::write_member(out, "wavelength_angstrom", model.wavelength_angstrom);
          json::write_member(out, "polarization", model.polarization);
        } else if constexpr (std::is_same_v<T, Model::TimeOfFlightNeutronLorentz>) {
          json::write_member(out, "two_theta_deg", model.two_theta_deg);
        } else if constexpr (!std::is_same_v<T, Model::Neutral>) {
          // Left for the two variants whose single field is the wavelength. Neutral matches no
          // branch and is written as {"type": "neutral"}. A new variant without this member would
          // fail to compile here.
          json::write_member(out, "wavelength_angstrom", model.wavelength_angstrom);
        }
      },
      variant);
  out.end_object();
}

json::Status read_into(json::Reader& in, WireCorrectionModel& out) {
  auto tagged = json::read_tagged(in, kVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Two slots suffice because the longest table, the polarized one, has two fields; a variant with
  // three would need a larger array here and in from_values.
  std::array<double, 2> values{};
  auto ok = json::read_variant(in, tagged->body, kTables[tagged->variant], [&](json::Reader& value, std::size_t field) {
    // The field number is the position in the chosen table. For the polarized variant, wavelength
    // 1.54 goes to values[0] and polarization 0.5 to values[1], which from_values then passes on
    // in that order.
    return json::read_into(value, values[field]);
  });
  if (!ok) return ok;
  // Assigned only after the whole body has been read, so a failed read leaves the caller's model
  // as it was.
  out.model = from_values(tagged->variant, values);
  return {};
}

}  // namespace velkarinth::persistence::wire
