// The temporary directory of one save, ".{name}-{pid}-{seq}.tmp" beside the
// destination: made 0700, locked by the save for as long as it lives and
// marked by a file naming the process and the destination, written before
// anything else. A later save, repair or load of any project in that folder
// removes the directories of dead saves, and only those: the checks are
// listed once, at remove_abandoned_temporary_directories.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/store/dead_writers.hpp"
#include "persistence/store/directory_lock.hpp"

namespace velkarinth::persistence {

// The marker, the first file of every temporary directory.
inline constexpr std::string_view kStagingMarkerName = ".velkarinth-staging";
// The directory a save of a new project stages its files in, inside its
// temporary directory, and renames as the project folder once they are
// complete; made 0777 before the umask, as any new directory.
inline constexpr std::string_view kStagedProjectName = "project";

// A temporary directory with its descriptor, which holds an exclusive flock
// on it (unlocked where the file system has no locks). Closing the
// descriptor, after the directory is removed, ends its ownership.
struct TemporaryDirectory {
  std::filesystem::path path;
  OpenFile lock;
};

// The destination's final component, or "project" when it has none, is "."
// or "..", or is not UTF-8. A component longer than 218 bytes
// (longest_stem of the leading ".") keeps its first bytes up to 201 (never
// cutting a character) followed by "~" and the first 16 hexadecimal digits
// of its SHA-256 (shortened_name), so that every temporary name stays within
// the 255 bytes a file name may have.
std::string temporary_name_stem(const std::filesystem::path& destination);

// The marker's text: "velkarinth project staging directory\nprocess
// {pid}\ndestination {destination}\n".
std::string staging_marker_text(std::uint32_t pid, const std::filesystem::path& destination);

// A new directory ".{name}-{pid}-{seq}.tmp" in `parent`, mode 0700, opened,
// locked and marked (the marker written and flushed): name is
// temporary_name_stem(destination), seq a process-wide counter taken once
// per attempt. A name that exists is skipped, and so is one whose directory
// another process removed before this one held its lock; after 100 attempts
// the save gives up with "could not allocate a temporary project directory".
// Every failure once the directory is made removes it again, a failed
// allocation too (given as ENOMEM's error).
std::expected<TemporaryDirectory, PersistenceError> create_temporary_directory(
    const std::filesystem::path& parent, const std::filesystem::path& destination, FileOps& ops);

// Removes the save's own temporary directory, whatever it still holds of
// what the save writes there: the staged project directory and its files,
// the staged files, the marker last (so that the directory is recognised as
// a save's at every step), then the directory; a step that failed (a failed
// allocation too) is tried once more, since no other process removes the
// directory while this one lives. The lock goes last.
void remove_temporary_directory(TemporaryDirectory& temporary, FileOps& ops);

// Removes from `folder` the temporary directories that dead saves of any
// project there left. Each check below is made through the folder's and the
// entry's descriptors, opened without following a link, before anything is
// removed, and each keeps something that is not a dead save's:
//  1. the name is ".{stem}-{pid}-{seq}.tmp" (parse_writer_name) with another
//     process's id: this process's own are its live saves';
//  2. the entry is a directory of this user, mode 0700: what a save makes,
//     never a folder of the user's named like one;
//  3. its process has ended (process_has_ended): between its making and its
//     lock a live save's directory is unlocked;
//  4. its flock is obtained without waiting: a live save holds it, also one
//     whose process this one cannot see (another pid namespace);
//  5. every entry is the marker, a staged file or the staged project
//     directory (itself holding staged files only), all regular files or
//     directories of this user, none a link: what a save writes there and
//     nothing a user put in;
//  6. the marker's text is that of its process and of a destination of that
//     stem, or a beginning of it (a save killed while writing it), unless
//     the directory is empty (a save killed before it wrote the marker;
//     rmdir removes nothing else).
// The entries go by unlinkat through the directory's descriptor, the marker
// last, and the directory by unlinkat in the folder while its name still
// names the directory that was checked. Anything else is left alone, and a
// failure only leaves a directory where it is: this never fails the save or
// load that calls it. On a file system without locks (4 cannot hold) nothing
// is removed: a live save cannot be told from a dead one there, so each
// killed save leaves its directory, up to a full copy of the project.
void remove_abandoned_temporary_directories(const std::filesystem::path& folder, FileOps& ops);

// The folder where the saves of the project at `destination` make their
// temporary directories: beside the directory it resolves to when it exists,
// beside the path otherwise. None when that cannot be told.
std::expected<std::filesystem::path, PersistenceError> temporary_folder(const std::filesystem::path& destination,
                                                                        FileOps& ops);

}  // namespace velkarinth::persistence
