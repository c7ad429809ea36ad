// The temporary directory of one save, ".{name}-{pid}-{seq}.tmp" beside the
// destination: made and locked by the save for as long as it lives, and
// removed by a later save or repair of the same destination when the save
// that made it died (its flock is gone with its process).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/store/directory_lock.hpp"

namespace velkarinth::persistence {

// A temporary directory with its descriptor, which holds an exclusive flock
// on it (unlocked where the file system has no locks). Closing the
// descriptor, after the directory is removed, ends its ownership.
struct TemporaryDirectory {
  std::filesystem::path path;
  OpenFile lock;
};

// The destination's final component, or "project" when it has none, is "."
// or "..", or is not UTF-8.
std::string temporary_name_stem(const std::filesystem::path& destination);

// A new, empty directory ".{name}-{pid}-{seq}.tmp" in `parent`, mode 0700,
// opened and locked: name is temporary_name_stem(destination), seq a
// process-wide counter taken once per attempt. A name that exists is
// skipped, and so is one whose directory another process removed before
// this one held its lock (it looked abandoned); after 100 attempts the save
// gives up with "could not allocate a temporary project directory".
std::expected<TemporaryDirectory, PersistenceError> create_temporary_directory(
    const std::filesystem::path& parent, const std::filesystem::path& destination, FileOps& ops);

// With the destination's lock held (a save's or a repair's; the lock's path
// is the destination), removes the temporary directories that earlier saves
// of it left where its saves make them (beside the directory it resolves
// to) and that no live save owns: each entry named as
// create_temporary_directory names them for this destination, with another
// process's id, that is a directory itself (not a link to one) and whose
// flock this call obtains without waiting, holding nothing but the two
// files a save writes there: those are removed, then the directory.
// Nothing happens without the lock, and a failure only leaves a directory
// where it is: this never fails the save or load that calls it.
void remove_abandoned_temporary_directories(const DirectoryLock& lock, FileOps& ops);

}  // namespace velkarinth::persistence
