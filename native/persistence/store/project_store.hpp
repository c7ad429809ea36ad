// The project directory store over the bytes of its two files: the
// crash-safe save of "manifest.json" and "arrays.npz" and their bounded,
// locked read, each first repairing an interrupted save. What the bytes hold
// is the caller's: the save asks for them once the destination is checked,
// the read lets the caller refuse the manifest before the archive is opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/file_ops.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

struct ProjectFiles {
  std::string manifest;
  std::string archive;
  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};

// Gives the files to write, every check of the caller done, or the error
// that ends the save before anything is created.
using ProduceProjectFiles = json::FunctionRef<std::expected<ProjectFiles, PersistenceError>()>;

// Reads the manifest's bytes before the archive is opened; an error ends
// the load.
using CheckManifest = json::FunctionRef<std::expected<void, PersistenceError>(std::string_view manifest)>;

// In order: the destination made absolute (a trailing "/" or "/." dropped);
// when it is a directory, its lock taken, its interrupted save repaired and
// the temporary directories that dead saves left in its folder removed;
// "project path exists and is not a directory: {}", "project directory
// already exists: {}" (overwrite false, unless the directory holds no
// project: no entry at all); the files produced; "project destination has
// no parent directory"; the parent and its missing ancestors made (and, for
// a new destination, rid of dead saves' temporary directories); a marked
// temporary directory 0700 beside the destination's resolved directory,
// locked while the save lives; then the commit. A new destination appears
// whole: both files written and flushed in a directory "project" made inside
// the temporary one, that directory flushed and renamed as the destination
// unless something is there by now, the parent flushed, which commits the
// save. Into an existing directory (or one that appeared meanwhile, locked,
// repaired and, without overwrite, without live files, else "project
// directory already exists: {}"): both files written and flushed; "project
// directory is on another file system than its temporary directory: {}";
// with overwrite the live files moved to their backups and the directory
// flushed; the archive, then the manifest renamed in; the directory flushed,
// which commits the save. A failure before that point rolls back to the
// previous files (a directory the save made or published is removed) and is
// returned; after it the backups are removed and the directory flushed,
// failures there being left to the next repair. The temporary directory is
// removed in every case. Gives the absolute destination.
std::expected<std::filesystem::path, PersistenceError> save_project_files(const std::filesystem::path& destination,
                                                                          bool overwrite, ProduceProjectFiles produce,
                                                                          FileOps& ops = system_file_ops());

// In order: "all project read limits must be positive"; the path made
// absolute; when it is a directory, its lock taken and its interrupted save
// repaired and the temporary directories that dead saves left in its folder
// removed (a repair refused by a read-only file system or by permissions
// leaves the directory as it is and the pair it would keep is read); the
// manifest read within max_manifest_bytes ("project manifest exceeds
// max_manifest_bytes"; a directory without any entry is "project directory
// holds no project: {}") and checked; the archive read within
// max_archive_bytes ("project archive exceeds max_archive_bytes"). The lock
// is released before returning.
std::expected<ProjectFiles, PersistenceError> load_project_files(const std::filesystem::path& directory,
                                                                 const ProjectReadLimits& limits, CheckManifest check,
                                                                 FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence
