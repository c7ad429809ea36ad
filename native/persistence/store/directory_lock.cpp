#include "persistence/store/directory_lock.hpp"

#include <fcntl.h>

#include <cerrno>

#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

// Each retry follows a removal or replacement of the directory by another
// process while this one waited.
constexpr int kLockAttempts = 100;

}  // namespace

// NFS emulates flock by a byte-range lock, which needs a descriptor open for
// writing and so refuses a directory's with EBADF.
bool lacks_locks(const FileError& error) { return error.is(ENOLCK) || error.is(EOPNOTSUPP) || error.is(EBADF); }

std::expected<DirectoryLock, PersistenceError> DirectoryLock::acquire(const std::filesystem::path& directory,
                                                                      FileOps& ops) {
  for (int attempt = 0;; ++attempt) {
    auto file = OpenFile::open(ops, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!file) return std::unexpected(file.error().to_persistence_error(directory));
    if (auto locked = ops.lock(file->fd()); !locked) {
      if (lacks_locks(locked.error())) return DirectoryLock(directory, std::move(*file), false);
      return std::unexpected(locked.error().to_persistence_error(directory));
    }
    auto held = ops.status_of_open(file->fd());
    if (!held) return std::unexpected(held.error().to_persistence_error(directory));
    auto named = ops.status(directory);
    if (!named && !named.error().is(ENOENT)) return std::unexpected(named.error().to_persistence_error(directory));
    if ((named && named->device == held->device && named->inode == held->inode) || attempt + 1 == kLockAttempts) {
      return DirectoryLock(directory, std::move(*file), true);
    }
    if (!named) return std::unexpected(named.error().to_persistence_error(directory));
  }
}

std::expected<DirectoryLock, PersistenceError> DirectoryLock::acquire_for_reading(
    const std::filesystem::path& directory, FileOps& ops) {
  auto lock = acquire(directory, ops);
  if (!lock && lock.error().os_error() && lock.error().os_error()->code() == EACCES) {
    return DirectoryLock(directory, OpenFile(), false);
  }
  return lock;
}

std::expected<void, PersistenceError> DirectoryLock::sync(FileOps& ops) const {
  if (!file_.is_open()) return sync_directory(path_, ops);
  if (auto synced = ops.sync(file_.fd()); !synced) return std::unexpected(synced.error().to_persistence_error(path_));
  return {};
}

}  // namespace velkarinth::persistence
