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

// One attempt at locking the directory that `path` names: opened with
// `flags`, its exclusive flock waited for, then the path's status compared
// with the descriptor's (device and inode), since another process may have
// removed or replaced the directory while this one waited. Held: the path
// names the locked directory; Unlocked: a file system without locks (nothing
// compared); Gone: the path names nothing (ENOENT at the open or after the
// lock); Replaced: it names another directory. Any other failure is the
// call's.
struct DirectoryLockAttempt {
  enum class Outcome { Held, Unlocked, Gone, Replaced };
  Outcome outcome = Outcome::Gone;
  OpenFile file;
};
FileResult<DirectoryLockAttempt> lock_named_directory(const std::filesystem::path& path, int flags, FileOps& ops);

// Whether an error says that the path names nothing (ENOENT).
bool names_nothing(const PersistenceError& error);

class DirectoryLock {
 public:
  // Opens the directory and waits for the lock (lock_named_directory). A
  // file system without locks (ENOLCK, EOPNOTSUPP; EBADF on NFS) leaves it
  // unlocked. When the path names another directory by the time the lock is
  // granted (the locked one was replaced), the new one is opened and locked
  // instead; when it names nothing any more, the error is ENOENT's
  // (names_nothing), and the caller may take the path for absent.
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
