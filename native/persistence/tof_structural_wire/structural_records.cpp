#include "persistence/tof_structural_wire/structural_records.hpp"

#include <string_view>

#include "persistence/wire/unit_variant.hpp"

namespace velkarinth::persistence::tof_structural_wire {
namespace {

constexpr std::string_view kCorrectionNames[] = {"neutral", "time_of_flight_neutron_lorentz"};
constexpr json::VariantTable kCorrectionTable{"enum WireTofCorrection", kCorrectionNames};

}  // namespace

json::Status read_into(json::Reader& in, WireTofCorrection& out) {
  std::size_t variant = 0;
  if (auto ok = wire::read_unit_variant(in, kCorrectionTable, variant); !ok) return ok;
  out = static_cast<WireTofCorrection>(variant);
  return {};
}

void write_value(json::Writer& out, WireTofCorrection correction) {
  json::write_value(out, kCorrectionNames[static_cast<std::size_t>(correction)]);
}

}  // namespace velkarinth::persistence::tof_structural_wire
