// The project directory store over the bytes of its two files: the
// crash-safe save of "manifest.json" and "arrays.npz" and their bounded,
// locked read, each first repairing an interrupted save. What the bytes hold
// is the caller's: the save asks for them once the destination is checked,
// the read lets the caller refuse the manifest before the archive is opened.
// On a file system without locks (flock refused: NFS and the like) saves and
// loads are not kept apart, and nothing a killed save left is removed: a
// live save cannot be told from a dead one there, so each killed save leaves
// its temporary directory, up to a full copy of the project.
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

// Saves the files at `destination`, in these steps; the first failure ends
// the save with its error:
//  1. The destination made absolute (a trailing "/" or "/." dropped).
//  2. When it is a directory: its lock taken (one taken back by its
//     publisher while this save waited is looked at again), its interrupted
//     save repaired, the temporary directories that dead saves left in its
//     folder removed (remove_abandoned_temporary_directories, where the
//     checks are listed).
//  3. "project path exists and is not a directory: {}"; "project directory
//     already exists: {}" when overwrite is false, unless the directory
//     holds no project (no entry at all).
//  4. The files produced; "project destination has no parent directory".
//  5. The parent and its missing ancestors made (for a new destination, the
//     folder rid of dead saves' temporary directories too).
//  6. A marked temporary directory 0700 beside the destination's resolved
//     directory, locked while the save lives (create_temporary_directory).
//  7. The commit. A new destination, or an existing one that holds no
//     project, appears whole: both files written and flushed in a directory
//     "project" made and locked inside the temporary one (replacing an empty
//     directory it takes that one's permission bits), that directory flushed
//     and renamed as the destination (a new one unless something is there
//     by now, an empty one unless it is no longer empty), the parent
//     flushed, which commits the save. Otherwise, and where that rename
//     finds something there by now (locked, repaired and, without
//     overwrite, without live files, else "project directory already
//     exists: {}"): both files written and flushed; "project directory is on
//     another file system than its temporary directory: {}"; with overwrite
//     the live files moved to their backups and the directory flushed; the
//     archive, then the manifest renamed in; the directory flushed, which
//     commits the save. An empty directory that is this process's current
//     directory, or of another owner or group, takes its files this way
//     too.
//  8. A failure before the commit point rolls back to the previous files: a
//     directory the save made is removed, and a project directory it
//     published is taken back only while its lock is held and the
//     destination still names it (an empty directory it replaced is made
//     again); without locks it stays published. The failure is returned.
//     After the commit point the backups are removed and the directory
//     flushed, failures there being left to the next repair.
//  9. The temporary directory removed, in every case, a failed allocation
//     included (the save then fails with ENOMEM's error).
// Gives the absolute destination.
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
