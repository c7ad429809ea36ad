/*
 * Turns a whole project record into one JSON record plus one array map, and back. Encoding passes
 * a single ArrayWriter through the histogram, TOF histogram and phase encoders and empties it into
 * the result once they have all succeeded. Decoding checks the list lengths, runs the matching
 * decoders against the shared array map, and validates the record only when it is fully assembled.
 * The public functions run this work inside guard_allocation.
 */
#include "persistence/wire/project_codec.hpp"

#include "persistence/guard_allocation.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

// The string given with each member is its key in the stored object. Renaming a member leaves the
// format alone, while editing a string changes what is written and what is looked up.
constexpr auto describe(const WireProject*) {
  using R = WireProject;
  return json::record<R>("struct WireProject", json::field("project_id", &R::project_id),
                         json::field("revision", &R::revision), json::field("name", &R::name),
                         json::field("histograms", &R::histograms),
                         json::defaulted("tof_histograms", &R::tof_histograms), json::field("phases", &R::phases),
                         json::field<MetadataCodec>("metadata", &R::metadata));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireProject)

namespace {

// Each record of a list through its codec, in order, stopping at the first
// failure.
template <class Out, class In, class Codec>
std::expected<std::vector<Out>, PersistenceError> convert_all(In& records, Codec&& codec) {
  std::vector<Out> out;
  out.reserve(records.size());
  // The reference is const when encoding and mutable when decoding, following the list passed in.
  // Decoders move out of each record, so the wire list must not be read again afterwards.
  for (auto& record : records) {
    auto converted = codec(record);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// The writer is local, so a failure drops it together with the arrays added so far. The lambdas
// capture it by reference, which lets all three lists feed the same map.
std::expected<EncodedProject, PersistenceError> encode(const model::ProjectRecord& project) {
  ArrayWriter writer;
  EncodedProject encoded;
  WireProject& wire = encoded.project;
  auto histograms = convert_all<WireHistogram>(
      project.histograms, [&](const model::HistogramRecord& h) { return encode_histogram(h, writer); });
  if (!histograms) return std::unexpected(std::move(histograms.error()));
  wire.histograms = std::move(*histograms);
  auto tof_histograms = convert_all<WireTofHistogram>(
      project.tof_histograms, [&](const model::TofHistogramRecord& h) { return encode_tof_histogram(h, writer); });
  if (!tof_histograms) return std::unexpected(std::move(tof_histograms.error()));
  wire.tof_histograms = std::move(*tof_histograms);
  auto phases = convert_all<WirePhase>(
      project.phases, [&](const model::StructuralPhaseRecord& p) { return encode_phase(p, writer); });
  if (!phases) return std::unexpected(std::move(phases.error()));
  wire.phases = std::move(*phases);
  wire.project_id = project.project_id.text();
  wire.revision = project.revision;
  wire.name = project.name;
  wire.metadata = project.metadata;
  // Has to follow the last encoder, because the writer gives up its contents here.
  encoded.arrays = std::move(writer).into_arrays();
  return encoded;
}

// The histogram limit covers both lists together: with a limit of 100, 60 CW histograms leave room
// for 40 TOF ones, and a 41st is refused. The subtraction cannot go below zero, because the first
// test has already ruled out a CW list longer than the limit.
std::expected<model::ProjectRecord, PersistenceError> decode(WireProject wire, ArrayMap& arrays,
                                                             const ProjectReadLimits& limits) {
  // Compared one by one, so no sum can wrap.
  if (wire.histograms.size() > limits.max_histograms ||
      wire.tof_histograms.size() > limits.max_histograms - wire.histograms.size()) {
    return std::unexpected(PersistenceError::limit_exceeded("project exceeds max_histograms"));
  }
  if (wire.phases.size() > limits.max_phases) {
    return std::unexpected(PersistenceError::limit_exceeded("project exceeds max_phases"));
  }
  auto histograms = convert_all<model::HistogramRecord>(
      wire.histograms, [&](WireHistogram& h) { return decode_histogram(std::move(h), arrays); });
  if (!histograms) return std::unexpected(std::move(histograms.error()));
  auto tof_histograms = convert_all<model::TofHistogramRecord>(
      wire.tof_histograms, [&](WireTofHistogram& h) { return decode_tof_histogram(std::move(h), arrays); });
  if (!tof_histograms) return std::unexpected(std::move(tof_histograms.error()));
  auto phases = convert_all<model::StructuralPhaseRecord>(
      wire.phases, [&](WirePhase& p) { return decode_phase(std::move(p), arrays, limits); });
  if (!phases) return std::unexpected(std::move(phases.error()));
  auto id = decode_record_id(std::move(wire.project_id));
  if (!id) return std::unexpected(std::move(id.error()));
  model::ProjectRecord project{std::move(*id),          wire.revision,           std::move(wire.name),
                               std::move(*histograms),  std::move(*tof_histograms), std::move(*phases),
                               std::move(wire.metadata)};
  // Needs the assembled record, and must not be skipped: decode_phase hands over its definitions
  // unvalidated.
  if (auto valid = project.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return project;
}

}  // namespace

std::expected<EncodedProject, PersistenceError> encode_project(const model::ProjectRecord& project) {
  return guard_allocation([&] { return encode(project); });
}

// The map is captured by reference, so arrays taken out during decoding are gone for the caller
// too, whereas the wire record is consumed.
std::expected<model::ProjectRecord, PersistenceError> decode_project_parts(WireProject wire, ArrayMap& arrays,
                                                                           const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode(std::move(wire), arrays, limits); });
}

// The callback reads one value as a string into the entry that read_map supplies.
json::Status MetadataCodec::read(json::Reader& in, std::map<std::string, std::string>& out) {
  return json::read_map(in, out, [](json::Reader& text, std::string& entry) { return json::read_into(text, entry); });
}

// std::map iterates in sorted key order, so equal metadata is written in the same order however it
// was filled. An empty map still writes an empty object.
void MetadataCodec::write(json::Writer& out, const std::map<std::string, std::string>& metadata) {
  out.begin_object();
  for (const auto& [key, value] : metadata) json::write_member(out, key, value);
  out.end_object();
}

}  // namespace velkarinth::persistence::wire
