/*
 * Takes the exclusive lock of a directory and makes sure that the path still names what was
 * locked. lock_named_directory makes one attempt and reports how it ended; DirectoryLock::acquire
 * turns that outcome into a lock, an error or another attempt. The open descriptor carries the
 * lock, so it moves along with each result, from the attempt into the DirectoryLock.
 */
#include "persistence/store/directory_lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

// Each retry follows a replacement of the directory by another process while
// this one waited.
constexpr int kLockAttempts = 100;

}  // namespace

// NFS emulates flock by a byte-range lock, which needs a descriptor open for
// writing and so refuses a directory's with EBADF.
bool lacks_locks(const FileError& error) { return error.is(ENOLCK) || error.is(EOPNOTSUPP) || error.is(EBADF); }

// os_error() is null for an error that carries no system code, hence the test before code() is
// read.
bool names_nothing(const PersistenceError& error) {
  const auto* os = error.os_error();
  return os != nullptr && os->code() == ENOENT;
}

FileResult<DirectoryLockAttempt> lock_named_directory(const std::filesystem::path& path, int flags, FileOps& ops) {
  using Outcome = DirectoryLockAttempt::Outcome;
  auto file = OpenFile::open(ops, path, flags);
  if (!file) {
    // A missing path is an outcome here, not an error, so that the caller decides what absence
    // means; acquire turns it back into an ENOENT error.
    if (file.error().is(ENOENT)) return DirectoryLockAttempt{Outcome::Gone, OpenFile()};
    return std::unexpected(file.error());
  }
  if (auto locked = ops.lock(file->fd()); !locked) {
    if (lacks_locks(locked.error())) return DirectoryLockAttempt{Outcome::Unlocked, std::move(*file)};
    return std::unexpected(locked.error());
  }
  // Both statuses must be taken after the lock is granted: a comparison made before the wait would
  // miss a directory replaced during it.
  const auto held = ops.status_of_open(file->fd());
  if (!held) return std::unexpected(held.error());
  const auto named = ops.status(path);
  if (!named && named.error().is(ENOENT)) return DirectoryLockAttempt{Outcome::Gone, std::move(*file)};
  if (!named) return std::unexpected(named.error());
  const bool same = same_file(*named, *held);
  return DirectoryLockAttempt{same ? Outcome::Held : Outcome::Replaced, std::move(*file)};
}

std::expected<DirectoryLock, PersistenceError> DirectoryLock::acquire(const std::filesystem::path& directory,
                                                                      FileOps& ops) {
  using Outcome = DirectoryLockAttempt::Outcome;
  for (int attempt = 0;; ++attempt) {
    auto taken = lock_named_directory(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, ops);
    if (!taken) return std::unexpected(taken.error().to_persistence_error(directory));
    switch (taken->outcome) {
      case Outcome::Held:
        return DirectoryLock(directory, std::move(taken->file), true);
      case Outcome::Unlocked:
        return DirectoryLock(directory, std::move(taken->file), false);
      case Outcome::Gone:
        return std::unexpected(FileError::from_errno(ENOENT).to_persistence_error(directory));
      case Outcome::Replaced:
        if (attempt + 1 == kLockAttempts) return DirectoryLock(directory, std::move(taken->file), true);
        // This leaves only the switch: the loop opens the path afresh and waits for the lock of
        // the directory it names now.
        break;
    }
  }
}

std::expected<DirectoryLock, PersistenceError> DirectoryLock::acquire_for_reading(
    const std::filesystem::path& directory, FileOps& ops) {
  auto lock = acquire(directory, ops);
  // Only EACCES is forgiven. The result has neither lock nor descriptor, so is_locked() and
  // is_open() are both false; other errors, ENOENT among them, go to the caller.
  if (!lock && lock.error().os_error() && lock.error().os_error()->code() == EACCES) {
    return DirectoryLock(directory, OpenFile(), false);
  }
  return lock;
}

std::expected<void, PersistenceError> DirectoryLock::sync(FileOps& ops) const {
  // Without a descriptor the directory is opened by its path just for the flush, which can itself
  // fail where reading is denied.
  if (!file_.is_open()) return sync_directory(path_, ops);
  if (auto synced = ops.sync(file_.fd()); !synced) return std::unexpected(synced.error().to_persistence_error(path_));
  return {};
}

}  // namespace velkarinth::persistence
