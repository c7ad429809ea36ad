#include "persistence/rietveld_wire/sample_physics_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

namespace velkarinth::persistence::rietveld_wire {
namespace {

namespace wf = workflows;

constexpr std::string_view kTags[] = {"isotropic_size",        "isotropic_microstrain",
                                      "isotropic_lorentzian_microstrain", "stephens_orthorhombic",
                                      "march_dollase",         "composite"};
constexpr json::VariantTable kVariants{"internally tagged enum WireSamplePhysics", kTags};
constexpr json::Field kSizeFields[] = {{"crystallite_size_nm"}, {"shape_factor"}};
constexpr json::Field kMicrostrainFields[] = {{"rms_microstrain"}};
constexpr json::Field kLorentzianFields[] = {{"microstrain"}};
constexpr json::Field kStephensFields[] = {{"coefficients_angstrom_minus4"}, {"lorentzian_fraction"}};
constexpr json::Field kMarchDollaseFields[] = {{"ratio"}, {"preferred_axis_hkl"}};
constexpr json::Field kCompositeFields[] = {{"components"}};
constexpr json::RecordTable kTables[] = {
    {"struct variant WireSamplePhysics::IsotropicSize", kSizeFields},
    {"struct variant WireSamplePhysics::IsotropicMicrostrain", kMicrostrainFields},
    {"struct variant WireSamplePhysics::IsotropicLorentzianMicrostrain", kLorentzianFields},
    {"struct variant WireSamplePhysics::StephensOrthorhombic", kStephensFields},
    {"struct variant WireSamplePhysics::MarchDollase", kMarchDollaseFields},
    {"struct variant WireSamplePhysics::Composite", kCompositeFields}};

json::Status read_fields(json::Reader& value, std::size_t field, WireIsotropicSize& out) {
  return field == 0 ? json::read_into(value, out.crystallite_size_nm) : json::read_into(value, out.shape_factor);
}
json::Status read_fields(json::Reader& value, std::size_t /*field*/, WireIsotropicMicrostrain& out) {
  return json::read_into(value, out.rms_microstrain);
}
json::Status read_fields(json::Reader& value, std::size_t /*field*/, WireIsotropicLorentzianMicrostrain& out) {
  return json::read_into(value, out.microstrain);
}
json::Status read_fields(json::Reader& value, std::size_t field, WireStephensOrthorhombic& out) {
  return field == 0 ? json::read_into(value, out.coefficients_angstrom_minus4)
                    : json::read_into(value, out.lorentzian_fraction);
}
json::Status read_fields(json::Reader& value, std::size_t field, WireMarchDollase& out) {
  return field == 0 ? json::read_into(value, out.ratio) : json::read_into(value, out.preferred_axis_hkl);
}
json::Status read_fields(json::Reader& value, std::size_t /*field*/, WireSamplePhysicsComposite& out) {
  return json::read_into(value, out.components);
}

}  // namespace

bool operator==(const WireSamplePhysicsComposite& a, const WireSamplePhysicsComposite& b) {
  return a.components == b.components;
}

WireSamplePhysics encode_sample_physics(const wf::RietveldSamplePhysicsModel& model) {
  return std::visit(
      [](const auto& m) -> WireSamplePhysics {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wf::IsotropicSize>) {
          return {WireIsotropicSize{m.crystallite_size_nm, m.shape_factor}};
        } else if constexpr (std::is_same_v<T, wf::IsotropicMicrostrain>) {
          return {WireIsotropicMicrostrain{m.rms_microstrain}};
        } else if constexpr (std::is_same_v<T, wf::IsotropicLorentzianMicrostrain>) {
          return {WireIsotropicLorentzianMicrostrain{m.microstrain}};
        } else if constexpr (std::is_same_v<T, wf::StephensOrthorhombic>) {
          return {WireStephensOrthorhombic{m.coefficients_angstrom_minus4, m.lorentzian_fraction}};
        } else if constexpr (std::is_same_v<T, wf::MarchDollase>) {
          return {WireMarchDollase{m.ratio, m.preferred_axis_hkl}};
        } else {
          WireSamplePhysicsComposite composite;
          composite.components.reserve(m.components.size());
          for (const auto& component : m.components) composite.components.push_back(encode_sample_physics(component));
          return {std::move(composite)};
        }
      },
      model.kind);
}

wf::RietveldSamplePhysicsModel decode_sample_physics(WireSamplePhysics record) {
  return std::visit(
      [](auto&& r) -> wf::RietveldSamplePhysicsModel {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, WireIsotropicSize>) {
          return {wf::IsotropicSize{r.crystallite_size_nm, r.shape_factor}};
        } else if constexpr (std::is_same_v<T, WireIsotropicMicrostrain>) {
          return {wf::IsotropicMicrostrain{r.rms_microstrain}};
        } else if constexpr (std::is_same_v<T, WireIsotropicLorentzianMicrostrain>) {
          return {wf::IsotropicLorentzianMicrostrain{r.microstrain}};
        } else if constexpr (std::is_same_v<T, WireStephensOrthorhombic>) {
          return {wf::StephensOrthorhombic{r.coefficients_angstrom_minus4, r.lorentzian_fraction}};
        } else if constexpr (std::is_same_v<T, WireMarchDollase>) {
          return {wf::MarchDollase{r.ratio, r.preferred_axis_hkl}};
        } else {
          wf::SamplePhysicsComposite composite;
          composite.components.reserve(r.components.size());
          for (auto& component : r.components) composite.components.push_back(decode_sample_physics(std::move(component)));
          return {std::move(composite)};
        }
      },
      std::move(record.value));
}

json::Status read_into(json::Reader& in, WireSamplePhysics& out) {
  auto tagged = json::read_tagged(in, kVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return json::read_alternative(tagged->variant, out.value, [&](auto& alternative) {
    return json::read_variant(in, tagged->body, kTables[tagged->variant], [&](json::Reader& value, std::size_t field) {
      return read_fields(value, field, alternative);
    });
  });
}

void write_value(json::Writer& out, const WireSamplePhysics& model) {
  out.begin_object();
  json::write_member(out, "type", kTags[model.value.index()]);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, WireIsotropicSize>) {
          json::write_member(out, "crystallite_size_nm", m.crystallite_size_nm);
          json::write_member(out, "shape_factor", m.shape_factor);
        } else if constexpr (std::is_same_v<T, WireIsotropicMicrostrain>) {
          json::write_member(out, "rms_microstrain", m.rms_microstrain);
        } else if constexpr (std::is_same_v<T, WireIsotropicLorentzianMicrostrain>) {
          json::write_member(out, "microstrain", m.microstrain);
        } else if constexpr (std::is_same_v<T, WireStephensOrthorhombic>) {
          json::write_member(out, "coefficients_angstrom_minus4", m.coefficients_angstrom_minus4);
          json::write_member(out, "lorentzian_fraction", m.lorentzian_fraction);
        } else if constexpr (std::is_same_v<T, WireMarchDollase>) {
          json::write_member(out, "ratio", m.ratio);
          json::write_member(out, "preferred_axis_hkl", m.preferred_axis_hkl);
        } else {
          json::write_member(out, "components", m.components);
        }
      },
      model.value);
  out.end_object();
}

}  // namespace velkarinth::persistence::rietveld_wire
