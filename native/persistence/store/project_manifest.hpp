// "manifest.json", the table of contents of a project directory: the format
// version, the archive's name and digest, the array descriptors, the project
// record and the analysis lists of the six families, with the version probe
// read before it and the rules by which each version declares its lists.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/arrays/array_data.hpp"
#include "persistence/families/analysis_families.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/project_codec.hpp"

namespace velkarinth::persistence {

// The version every save writes; a load reads versions 1 to this one.
inline constexpr std::uint32_t kProjectFormatVersion = 7;

// "rietveld_analyses", "tof_lebail_analyses", ...
std::string_view analysis_list_key(AnalysisFamily family);

using RietveldAnalysisRecord = rietveld_wire::WireRietveldAnalysis;
using TofLeBailAnalysisRecord = tof_wire::WireTofLeBailAnalysis;
using JointTofAnalysisRecord = tof_multibank_wire::WireTofMultiBankGeometryAnalysis;
using StructuralTofAnalysisRecord = tof_structural_wire::WireStructuralTofAnalysis;
using PawleyAnalysisRecord = pawley::WirePawleyAnalysis;
using TofPawleyAnalysisRecord = tof_pawley::WireTofPawleyAnalysis;

// The six lists in manifest order, an absent list empty.
struct ManifestAnalyses {
  std::vector<RietveldAnalysisRecord> rietveld;
  std::vector<TofLeBailAnalysisRecord> tof_lebail;
  std::vector<JointTofAnalysisRecord> tof_multibank_geometry;
  std::vector<StructuralTofAnalysisRecord> structural_tof_multibank;
  std::vector<PawleyAnalysisRecord> pawley;
  std::vector<TofPawleyAnalysisRecord> tof_pawley;
  friend bool operator==(const ManifestAnalyses&, const ManifestAnalyses&) = default;
};

template <>
inline constexpr auto kAnalysisLists<ManifestAnalyses> = std::tuple{
    &ManifestAnalyses::rietveld,                 &ManifestAnalyses::tof_lebail, &ManifestAnalyses::tof_multibank_geometry,
    &ManifestAnalyses::structural_tof_multibank, &ManifestAnalyses::pawley,     &ManifestAnalyses::tof_pawley};

struct ArchiveRecord {
  std::string file;    // "arrays.npz"
  std::string sha256;  // of the archive file, 64 lower-case hexadecimal digits
  friend bool operator==(const ArchiveRecord&, const ArchiveRecord&) = default;
};

// Members in their written order; a list that is absent (or null) is none.
struct ProjectManifest {
  std::uint32_t format_version = 0;
  ArchiveRecord archive;
  ArrayDescriptorMap arrays;
  wire::WireProject project;
  std::optional<std::vector<RietveldAnalysisRecord>> rietveld_analyses;
  std::optional<std::vector<TofLeBailAnalysisRecord>> tof_lebail_analyses;
  std::optional<std::vector<JointTofAnalysisRecord>> tof_multibank_geometry_analyses;
  std::optional<std::vector<StructuralTofAnalysisRecord>> structural_tof_multibank_analyses;
  std::optional<std::vector<PawleyAnalysisRecord>> pawley_analyses;
  std::optional<std::vector<TofPawleyAnalysisRecord>> tof_pawley_analyses;
  friend bool operator==(const ProjectManifest&, const ProjectManifest&) = default;
};

template <>
inline constexpr auto kAnalysisLists<ProjectManifest> =
    std::tuple{&ProjectManifest::rietveld_analyses,      &ProjectManifest::tof_lebail_analyses,
               &ProjectManifest::tof_multibank_geometry_analyses, &ProjectManifest::structural_tof_multibank_analyses,
               &ProjectManifest::pawley_analyses,        &ProjectManifest::tof_pawley_analyses};

// A manifest of the current version holding every list.
ProjectManifest current_manifest(ArchiveRecord archive, ArrayDescriptorMap arrays, wire::WireProject project,
                                 ManifestAnalyses analyses);

// The text a save writes: two spaces a level, every list present ([] when
// empty), one line feed after the closing brace. A value the writer refuses
// is a Json error.
std::expected<std::string, PersistenceError> write_manifest_text(const ProjectManifest& manifest);

// The version probe: "format_version" of the object (every other member
// skipped unread) or the first value of the array form; repeated or missing
// it is a Json error, as is text after the value.
std::expected<std::uint32_t, PersistenceError> read_format_version(std::string_view text);

// The whole manifest, strictly: unknown, repeated or missing keys and every
// record of the lists are Json errors.
std::expected<ProjectManifest, PersistenceError> read_project_manifest(std::string_view text);

// The version's rules, list by list in manifest order, then "native project
// format {} cannot declare TOF histograms" for versions 1 and 2; every breach
// is InvalidProject. Assumes a version from 1 to 7.
std::expected<void, PersistenceError> check_format_rules(const ProjectManifest& manifest);

// The lists, an absent one as empty.
ManifestAnalyses take_analyses(ProjectManifest& manifest);

// Described, and compiled once, in project_manifest.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(ArchiveRecord, ProjectManifest)

}  // namespace velkarinth::persistence
