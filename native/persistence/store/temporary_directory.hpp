// The temporary directory of one save, ".{name}-{pid}-{seq}.tmp" beside the
// destination: made 0700, locked by the save for as long as it lives and
// marked by a file naming the process and the destination, written before
// anything else. A later save, repair or load of any project in that folder
// removes the directories of dead saves, and only those: marked (or still
// empty), the caller's own, 0700, unlocked, of a process that no longer
// runs, holding nothing but what a save writes there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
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
// or "..", or is not UTF-8. A component longer than 218 bytes keeps its
// first bytes up to 201 (never cutting a character) followed by "~" and the
// first 16 hexadecimal digits of its SHA-256, so that every temporary name
// stays within the 255 bytes a file name may have.
std::string temporary_name_stem(const std::filesystem::path& destination);

// `name` when it has at most `longest` bytes; otherwise its first bytes up to
// longest - 17 (never cutting a UTF-8 character), "~" and the first 16
// hexadecimal digits of its SHA-256, so that names that differ anywhere stay
// apart.
std::string shortened_name(const std::string& name, std::size_t longest);

// The marker's text: "velkarinth project staging directory\nprocess
// {pid}\ndestination {destination}\n".
std::string staging_marker_text(std::uint32_t pid, const std::filesystem::path& destination);

// A new directory ".{name}-{pid}-{seq}.tmp" in `parent`, mode 0700, opened,
// locked and marked (the marker written and flushed): name is
// temporary_name_stem(destination), seq a process-wide counter taken once
// per attempt. A name that exists is skipped, and so is one whose directory
// another process removed before this one held its lock; after 100 attempts
// the save gives up with "could not allocate a temporary project directory".
// A failure to mark it removes it again.
std::expected<TemporaryDirectory, PersistenceError> create_temporary_directory(
    const std::filesystem::path& parent, const std::filesystem::path& destination, FileOps& ops);

// Removes the save's own temporary directory, whatever it still holds of
// what the save writes there: the staged project directory and its files,
// the staged files, the marker last (so that the directory is recognised as
// a save's at every step), then the directory; a step that failed is tried
// once more, since no other process removes the directory while this one
// lives. The lock goes last.
void remove_temporary_directory(TemporaryDirectory& temporary, FileOps& ops);

// Removes from `folder` the temporary directories that dead saves of any
// project there left. An entry is removed only when every check holds, all
// made through the directory opened without following a link before anything
// is removed: named ".{stem}-{pid}-{seq}.tmp" with another process's id, a
// directory owned by this user with mode 0700, its process gone, its flock
// obtained without waiting, every entry the marker, a staged file or the
// staged project directory (itself holding staged files only), all regular
// files of this user; and the marker there, its text that of its process and
// of a destination of that stem, or a beginning of it (a save killed while
// writing it), unless the directory is empty (a save killed before it wrote
// the marker; rmdir removes nothing else). Anything else is left alone, and a
// failure only leaves a directory where it is: this never fails the save or
// load that calls it.
void remove_abandoned_temporary_directories(const std::filesystem::path& folder, FileOps& ops);

// The folder where the saves of the project at `destination` make their
// temporary directories: beside the directory it resolves to when it exists,
// beside the path otherwise. None when that cannot be told.
std::expected<std::filesystem::path, PersistenceError> temporary_folder(const std::filesystem::path& destination,
                                                                        FileOps& ops);

// Whether the process of that id has ended: kill(2) with no signal finds
// none.
bool process_has_ended(std::uint32_t pid);

// The number `text` writes when it is a decimal as fmt writes it: digits
// only, no leading zero but in "0" itself, within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view text);

}  // namespace velkarinth::persistence
