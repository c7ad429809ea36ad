// The lock of a project directory: an exclusive flock on the directory
// itself (no lock file), held by a save from its repair, or from making the
// directory, to the end of its commit, and by a load while it repairs and
// reads. The descriptor also flushes the directory's entries.
#pragma once

#include <expected>
#include <filesystem>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// A file system without locks: flock(2) failed with ENOLCK, EOPNOTSUPP, or
// EBADF (NFS, on a directory).
bool lacks_locks(const FileError& error);

class DirectoryLock {
 public:
  // Opens the directory and waits for the lock. A file system without
  // locks (ENOLCK, EOPNOTSUPP; EBADF on NFS) leaves it unlocked. When the
  // path names another directory by the time the lock is granted (the
  // locked one was removed or replaced), the new one is opened and locked
  // instead.
  static std::expected<DirectoryLock, PersistenceError> acquire(const std::filesystem::path& directory, FileOps& ops);

  // The lock of a load: a directory that cannot be opened for reading
  // (EACCES) is read without lock or descriptor.
  static std::expected<DirectoryLock, PersistenceError> acquire_for_reading(const std::filesystem::path& directory,
                                                                            FileOps& ops);

  const std::filesystem::path& path() const { return path_; }
  bool is_locked() const { return locked_; }
  bool is_open() const { return file_.is_open(); }
  int fd() const { return file_.fd(); }

  // Flushes the directory's entries to disk, through the descriptor when
  // there is one.
  std::expected<void, PersistenceError> sync(FileOps& ops) const;

  // Closing the descriptor releases the lock.
  void release() { (void)file_.close(); }

 private:
  DirectoryLock(std::filesystem::path path, OpenFile file, bool locked)
      : path_(std::move(path)), file_(std::move(file)), locked_(locked) {}

  std::filesystem::path path_;
  OpenFile file_;
  bool locked_ = false;
};

}  // namespace velkarinth::persistence
