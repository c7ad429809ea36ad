/*
 * Converts TOF histogram records to and from their stored form. The describe overloads give the
 * JSON layer the keys of each wire struct, and the macro after them builds the codecs that the
 * header declares. Encoding hands the pattern's arrays to the writer and keeps their references in
 * the wire struct. Decoding resolves those references through the array map and rebuilds the
 * domain record.
 */
#include "persistence/wire/tof_histogram_codec.hpp"

#include <fmt/format.h>

#include "persistence/wire/histogram_parts.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

constexpr auto describe(const WireTofPattern*) {
  return describe_pattern<WireTofPattern>("struct WireTofPattern", "tof_us");
}

constexpr auto describe(const WireTofInstrument*) {
  // Keys and coefficients are paired by position: element 0 is stored as zero_us and element 14 as
  // z_us. Reordering either list would change what existing records mean.
  return json::record<WireTofInstrument>("struct WireTofInstrument",
                                         json::elements(&WireTofInstrument::coefficients, kTofInstrumentKeys));
}

constexpr auto describe(const WireTofExperiment*) {
  return json::record<WireTofExperiment>("struct WireTofExperiment",
                                         json::field("instrument", &WireTofExperiment::instrument));
}

constexpr auto describe(const WireTofHistogram*) {
  return describe_histogram<WireTofHistogram>("struct WireTofHistogram");
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireTofPattern, WireTofInstrument, WireTofExperiment, WireTofHistogram)

std::expected<WireTofHistogram, PersistenceError> encode_tof_histogram(const model::TofHistogramRecord& histogram,
                                                                       ArrayWriter& writer) {
  const model::TofPatternRecord& pattern = histogram.pattern;
  // The histogram ID is part of the prefix, which keeps the array names of histograms with
  // different IDs apart.
  auto references = add_pattern_arrays(writer, fmt::format("tof_histogram.{}", histogram.histogram_id.text()),
                                       "tof_us", pattern.tof_us(), pattern.observed_y(), pattern.uncertainty(),
                                       pattern.mask(), pattern.background_y());
  if (!references) return std::unexpected(std::move(references.error()));
  // The initialisers are positional and must follow the member order of WireTofHistogram; the ID
  // and the name are both strings, so swapping them would still compile.
  return WireTofHistogram{histogram.histogram_id.text(), histogram.name, WireTofPattern{std::move(*references)},
                          WireTofExperiment{WireTofInstrument{histogram.experiment.instrument().values()}},
                          encode_record_ids(histogram.phase_ids)};
}

std::expected<model::TofHistogramRecord, PersistenceError> decode_tof_histogram(WireTofHistogram wire,
                                                                                ArrayMap& arrays) {
  // The shared template does the steps common to histograms and takes the TOF-specific one,
  // rebuilding the experiment, as a callback.
  return decode_histogram_parts<model::TofHistogramRecord, model::TofPatternRecord>(
      wire, arrays, [](WireTofExperiment experiment) -> std::expected<model::TofExperimentRecord, PersistenceError> {
        auto instrument = profiles::TofInstrument::from_values(experiment.instrument.coefficients);
        if (!instrument) return std::unexpected(model::DomainError::tof(std::move(instrument.error())));
        auto record = model::TofExperimentRecord::create(*instrument);
        if (!record) return std::unexpected(std::move(record.error()));
        return std::move(*record);
      });
}

}  // namespace velkarinth::persistence::wire
