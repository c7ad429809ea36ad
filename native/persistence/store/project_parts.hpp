// A project directory as stored records: the project record, the analysis
// records of the six families and the arrays those records reference. The
// save encodes them into the manifest and the archive, checks that the load
// takes those bytes back, and writes the directory crash-safely; the load
// reads and verifies both files under the read limits, also from bytes
// already in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/file_ops.hpp"
#include "persistence/guard_allocation.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/store/project_manifest.hpp"
#include "persistence/store/project_store.hpp"

namespace velkarinth::persistence {

struct ProjectParts {
  model::ProjectRecord project;
  ManifestAnalyses analyses;
  ArrayMap arrays;  // the arrays that the analysis records reference
};

// Decodes the analyses of loaded parts as the load of the whole project
// will; the save runs it on the parts read back from its own bytes.
using CheckProjectParts = json::FunctionRef<std::expected<void, PersistenceError>(ProjectParts parts)>;

// The manifest and archive bytes of a project: the project record encoded,
// the analysis arrays added to its arrays in name order ("duplicate
// project/analysis array name {}", quoted), the archive written, the
// manifest of the current version built with every descriptor and the
// archive's digest, and its text.
std::expected<ProjectFiles, PersistenceError> encode_project_files(const model::ProjectRecord& project,
                                                                   ManifestAnalyses analyses, ArrayMap analysis_arrays);

// The manifest's checks of a load, before the archive is opened: the
// version probe, "unsupported native project format {}" outside 1 to 7, the
// strict read, the version rules, "project archive filename is invalid"
// unless the archive is exactly "arrays.npz", and "project manifest exceeds
// max_arrays".
std::expected<ProjectManifest, PersistenceError> read_checked_manifest(std::string_view manifest,
                                                                       const ProjectReadLimits& limits);

// The rest of a load: the archive's SHA-256 as lower-case hexadecimal equal
// to the manifest's text ("project archive SHA-256 mismatch"), its arrays
// read against the descriptors, and the project record decoded, taking its
// arrays out of the map.
std::expected<ProjectParts, PersistenceError> decode_project_archive(ProjectManifest manifest,
                                                                     std::string_view archive,
                                                                     const ProjectReadLimits& limits);

// The whole load on the two files' bytes: "all project read limits must be
// positive", the manifest's size, its checks, the archive's size, then the
// archive. What a save checks before it writes, and the fuzzing entry.
std::expected<ProjectParts, PersistenceError> decode_project_files(std::string_view manifest, std::string_view archive,
                                                                   const ProjectReadLimits& limits);

// load_project_files with the manifest's checks before the archive is
// read, then the archive decoded.
std::expected<ProjectParts, PersistenceError> load_project_parts(const std::filesystem::path& directory,
                                                                 const ProjectReadLimits& limits,
                                                                 FileOps& ops = system_file_ops());

// save_project_files of the encoded bytes, once the destination is checked
// and before anything is created: "all project read limits must be
// positive" first, then the bytes encoded, decoded again under the limits
// and handed to `check`, so that a project the load would refuse is never
// written (its error is the load's). Gives the absolute destination.
std::expected<std::filesystem::path, PersistenceError> save_project_parts(
    const std::filesystem::path& destination, const model::ProjectRecord& project, ManifestAnalyses analyses,
    ArrayMap analysis_arrays, bool overwrite, const ProjectReadLimits& limits, CheckProjectParts check,
    FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence
