// The stored project: WireProject under the manifest's "project" key, with
// the arrays of its CW histograms, TOF histograms and phases in one array
// map; encode_project makes both from a ProjectRecord, decode_project_parts
// rebuilds and validates the record under the read limits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/histogram_codec.hpp"
#include "persistence/wire/phase_codec.hpp"
#include "persistence/wire/tof_histogram_codec.hpp"

namespace velkarinth::persistence::wire {

struct WireProject {
  std::string project_id;
  std::uint64_t revision = 0;
  std::string name;
  std::vector<WireHistogram> histograms;
  std::vector<WireTofHistogram> tof_histograms;  // an absent key reads as none
  std::vector<WirePhase> phases;
  std::map<std::string, std::string> metadata;  // a key given twice keeps its later value
  friend bool operator==(const WireProject&, const WireProject&) = default;
};

struct EncodedProject {
  WireProject project;
  ArrayMap arrays;  // every array of the project's records, by name
};

// CW histograms, TOF histograms, then phases, in project order, into one
// ArrayWriter; the first failure is returned unchanged. The record is not
// validated.
std::expected<EncodedProject, PersistenceError> encode_project(const model::ProjectRecord& project);

// In order: max_histograms (CW plus TOF) and max_phases before any array is
// touched; the CW histograms, the TOF histograms and the phases in stored
// order; the project ID; ProjectRecord::validate. Takes the project's arrays
// out of `arrays` (also those taken before a failure) and leaves the rest.
std::expected<model::ProjectRecord, PersistenceError> decode_project_parts(WireProject wire, ArrayMap& arrays,
                                                                           const ProjectReadLimits& limits);

// The metadata as an object of strings, in key order.
struct MetadataCodec {
  static json::Status read(json::Reader& in, std::map<std::string, std::string>& out);
  static void write(json::Writer& out, const std::map<std::string, std::string>& metadata);
};

// Described, and compiled once, in project_codec.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireProject)

}  // namespace velkarinth::persistence::wire
