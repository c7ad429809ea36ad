// The names of a project directory and the small file operations of its
// store: absolute paths, files written once and flushed, directories made
// and flushed, removal that tolerates absence, the move of a live file to its
// backup and bounded reads. Every call goes through a FileOps; every failure
// is a PersistenceError, and one of a file operation names its path after
// the system's text ("Permission denied (os error 13): {path}").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kArchiveFileName = "arrays.npz";
inline constexpr std::string_view kManifestBackupName = ".manifest.json.velkarinth-backup";
inline constexpr std::string_view kArchiveBackupName = ".arrays.npz.velkarinth-backup";

// The live files of a project directory and their backups.
struct ProjectPaths {
  std::filesystem::path manifest;
  std::filesystem::path archive;
  std::filesystem::path manifest_backup;
  std::filesystem::path archive_backup;

  static ProjectPaths in(const std::filesystem::path& directory);
};

// An absolute path unchanged; a relative one joined to the current
// directory. No normalisation: ".", ".." and links stay as written.
std::expected<std::filesystem::path, PersistenceError> absolute_path(const std::filesystem::path& path, FileOps& ops);

// "/data/run7/" and "/data/run7/." name the directory "/data/run7", whose
// parent is "/data"; the temporary directory of its saves goes there, not
// into it.
std::filesystem::path without_trailing_dots(std::filesystem::path path);

// Whether stat(2) finds the path (links followed): only ENOENT means absent,
// any other failure is an error.
std::expected<bool, PersistenceError> path_exists(const std::filesystem::path& path, FileOps& ops);

// A new file (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666 before the
// umask): every byte written, data and metadata flushed, closed.
std::expected<void, PersistenceError> write_synced_file(const std::filesystem::path& path, std::string_view bytes,
                                                        FileOps& ops);

// Opens the directory for reading, flushes its entries, closes it.
std::expected<void, PersistenceError> sync_directory(const std::filesystem::path& path, FileOps& ops);

// unlink(2); a missing file counts as removed.
std::expected<void, PersistenceError> remove_if_exists(const std::filesystem::path& path, FileOps& ops);

// Removes the backup, then renames a live file to it. Gives whether a live
// file was there to move; only ENOENT means absent, any other failed query is
// an error before anything moves.
std::expected<bool, PersistenceError> backup_owned_file(const std::filesystem::path& live,
                                                        const std::filesystem::path& backup, FileOps& ops);

// The file's bytes, never reading more than limit + 1 of them: more than
// `limit` is LimitExceeded with `message`, a file of exactly `limit` bytes is
// read. Only a regular file is read (symbolic links followed): anything else
// is the Io error "not a regular file: {path}", found without waiting for a
// FIFO's writer.
std::expected<std::string, PersistenceError> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit,
                                                               std::string_view message, FileOps& ops);

// Makes `path` and its missing ancestors (0777 before the umask), flushing
// the parent of each directory made so that its entry is on disk. Gives the
// directories made, outermost first; an existing directory is fine.
std::expected<std::vector<std::filesystem::path>, PersistenceError> create_directories(
    const std::filesystem::path& path, FileOps& ops);

}  // namespace velkarinth::persistence
