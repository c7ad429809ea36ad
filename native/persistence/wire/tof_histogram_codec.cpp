#include "persistence/wire/tof_histogram_codec.hpp"

#include <fmt/format.h>

#include "persistence/wire/histogram_parts.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {
namespace {

constexpr json::Field kPatternFields[] = {{"tof_us"},
                                          {"observed_y", json::Presence::Optional},
                                          {"uncertainty", json::Presence::Optional},
                                          {"mask", json::Presence::Optional},
                                          {"background_y"}};
constexpr json::RecordTable kPatternTable{"struct WireTofPattern", kPatternFields};

// Units in the keys: difb is µs·Å, so its key has no "_per_".
constexpr json::Field kInstrumentFields[] = {
    {"zero_us"},          {"difc_us_per_angstrom"},   {"difa_us_per_angstrom2"},    {"difb_us_angstrom"},
    {"alpha_coefficient"}, {"beta0_per_us"},          {"beta1_angstrom4_per_us"},   {"betaq_angstrom2_per_us"},
    {"sigma0_us2"},       {"sigma1_us2_per_angstrom2"}, {"sigma2_us2_per_angstrom4"}, {"sigmaq_us2_per_angstrom"},
    {"x_us_per_angstrom"}, {"y_us_per_angstrom2"},    {"z_us"}};
static_assert(std::size(kInstrumentFields) == profiles::kTofCoefficientCount);
constexpr json::RecordTable kInstrumentTable{"struct WireTofInstrument", kInstrumentFields};

constexpr json::Field kExperimentFields[] = {{"instrument"}};
constexpr json::RecordTable kExperimentTable{"struct WireTofExperiment", kExperimentFields};

constexpr json::Field kHistogramFields[] = {{"histogram_id"}, {"name"}, {"pattern"}, {"experiment"}, {"phase_ids"}};
constexpr json::RecordTable kHistogramTable{"struct WireTofHistogram", kHistogramFields};

}  // namespace

std::expected<WireTofHistogram, PersistenceError> encode_tof_histogram(const model::TofHistogramRecord& histogram,
                                                                       ArrayWriter& writer) {
  const model::TofPatternRecord& pattern = histogram.pattern;
  auto references = add_pattern_arrays(writer, fmt::format("tof_histogram.{}", histogram.histogram_id.text()),
                                       "tof_us", pattern.tof_us(), pattern.observed_y(), pattern.uncertainty(),
                                       pattern.mask(), pattern.background_y());
  if (!references) return std::unexpected(std::move(references.error()));
  return WireTofHistogram{histogram.histogram_id.text(), histogram.name, WireTofPattern{std::move(*references)},
                          WireTofExperiment{WireTofInstrument{histogram.experiment.instrument().values()}},
                          encode_record_ids(histogram.phase_ids)};
}

std::expected<model::TofHistogramRecord, PersistenceError> decode_tof_histogram(WireTofHistogram wire,
                                                                                ArrayMap& arrays) {
  return decode_histogram_parts<model::TofHistogramRecord, model::TofPatternRecord>(
      wire, arrays, [](WireTofExperiment experiment) -> std::expected<model::TofExperimentRecord, PersistenceError> {
        auto instrument = profiles::TofInstrument::from_values(experiment.instrument.coefficients);
        if (!instrument) return std::unexpected(model::DomainError::tof(std::move(instrument.error())));
        auto record = model::TofExperimentRecord::create(*instrument);
        if (!record) return std::unexpected(std::move(record.error()));
        return std::move(*record);
      });
}

json::Status read_into(json::Reader& in, WireTofPattern& out) {
  return read_pattern_references(in, kPatternTable, out);
}

json::Status read_into(json::Reader& in, WireTofInstrument& out) {
  return json::read_record(in, kInstrumentTable, [&](json::Reader& value, std::size_t field) {
    return json::read_into(value, out.coefficients[field]);
  });
}

json::Status read_into(json::Reader& in, WireTofExperiment& out) {
  return json::read_record(in, kExperimentTable,
                           [&](json::Reader& value, std::size_t) { return read_into(value, out.instrument); });
}

json::Status read_into(json::Reader& in, WireTofHistogram& out) {
  return read_histogram_fields(in, kHistogramTable, out);
}

void write_value(json::Writer& out, const WireTofPattern& pattern) { write_pattern_references(out, "tof_us", pattern); }

void write_value(json::Writer& out, const WireTofInstrument& instrument) {
  out.begin_object();
  for (std::size_t i = 0; i < instrument.coefficients.size(); ++i) {
    json::write_member(out, kInstrumentFields[i].key, instrument.coefficients[i]);
  }
  out.end_object();
}

void write_value(json::Writer& out, const WireTofExperiment& experiment) {
  out.begin_object();
  json::write_member(out, "instrument", experiment.instrument);
  out.end_object();
}

void write_value(json::Writer& out, const WireTofHistogram& histogram) { write_histogram_fields(out, histogram); }

}  // namespace velkarinth::persistence::wire
