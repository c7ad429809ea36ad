// The repair of a project directory whose last save was interrupted: with a
// backup present, both live files present means the save had moved both new
// files in (the backups go), anything else means it had not (the backups come
// back). Every save and load runs it first, holding the directory's lock, so
// that an interrupted save is never observed as such.
#pragma once

#include <expected>
#include <filesystem>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/store/directory_lock.hpp"
#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {

// Which of the four names exist.
struct ProjectFilesPresent {
  bool manifest = false;
  bool archive = false;
  bool manifest_backup = false;
  bool archive_backup = false;

  bool has_backup() const { return manifest_backup || archive_backup; }
  // Both live files with a backup: the interrupted save is completed.
  bool completes() const { return manifest && archive; }
};

// The pair a load reads: the live files, or the backups a roll-back would
// put back in their place.
struct KeptPair {
  std::filesystem::path manifest;
  std::filesystem::path archive;
};

// The backups' state first; the live files' only when a backup exists. A
// failed query other than ENOENT is an Io error.
std::expected<ProjectFilesPresent, PersistenceError> find_project_files(const ProjectPaths& paths, FileOps& ops);

KeptPair kept_pair(const ProjectPaths& paths, const ProjectFilesPresent& present);

// The repair of a directory whose lock the caller holds. Completing removes
// the backups and flushes; rolling back removes the live manifest first
// where its backup exists (so that a repair cut off here still rolls back),
// then renames the archive's backup and the manifest's backup over the live
// names, and flushes. Without a backup nothing is done and nothing flushed.
std::expected<void, PersistenceError> repair_locked(const DirectoryLock& lock, FileOps& ops);

// Takes the directory's lock, repairs, removes the temporary directories
// that dead saves left in its folder (remove_abandoned_temporary_directories),
// releases the lock.
std::expected<void, PersistenceError> recover_interrupted_save(const std::filesystem::path& directory,
                                                               FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence
