// The file-system calls of the project store, one virtual function each:
// the store reaches files and directories only through a FileOps, so that a
// test can log every call, fail any one of them or stop the process there.
// system_file_ops() makes the calls themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// One failed call: the system's errno, a write that reported 0 bytes, or a
// file opened to be read that is no regular file.
class FileError {
 public:
  static FileError from_errno(int code) { return FileError(code, false); }
  static FileError write_zero() { return FileError(std::nullopt, false); }
  static FileError not_regular_file() { return FileError(std::nullopt, true); }

  const std::optional<int>& code() const { return code_; }
  bool is(int code) const { return code_ == code; }
  bool is_not_regular_file() const { return not_regular_; }
  // io::OsError's text, "No such file or directory (os error 2)", "failed to
  // write whole buffer" or "not a regular file".
  std::string message() const;
  // The Io error without a path (the current directory's query), and with
  // the path the call was about, after the text: "Permission denied (os
  // error 13): {path}", "failed to write whole buffer: {path}", "not a
  // regular file: {path}", "{text}: {from} -> {to}" for a rename.
  PersistenceError to_persistence_error() const;
  PersistenceError to_persistence_error(const std::filesystem::path& path) const;
  PersistenceError to_persistence_error(const std::filesystem::path& from, const std::filesystem::path& to) const;

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  FileError(std::optional<int> code, bool not_regular) : code_(code), not_regular_(not_regular) {}
  PersistenceError with_path(std::string path) const;
  std::optional<int> code_;
  bool not_regular_ = false;
};

template <class T>
using FileResult = std::expected<T, FileError>;

struct FileStatus {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t size = 0;
  std::uint32_t owner = 0;  // user id
  std::uint32_t group = 0;  // group id
};

// Whether two statuses are of one file (the same device and inode).
inline bool same_file(const FileStatus& a, const FileStatus& b) { return a.device == b.device && a.inode == b.inode; }

enum class FileCall {
  Open,
  Read,
  WriteAll,
  Sync,
  Close,
  Rename,
  Link,
  Unlink,
  MakeDirectory,
  RemoveDirectory,
  Lock,
  TryLock,
  SetBlocking,
  ListDirectory,
  UnlinkAt,
  Status,
  StatusOfOpen,
  CurrentDirectory,
  Resolve,
  RenameNoReplace,
  OpenAt,
  StatusAt,
  ListOpenDirectory,
  RemoveDirectoryAt,
  ChangeMode,
};

// "open", "read", "write_all", "sync", ..., as the test logs show them.
std::string_view file_call_name(FileCall call);

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2) with exactly these flags; interrupted calls are repeated.
  virtual FileResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
  // One read(2) into the buffer, repeated while interrupted; 0 at the end.
  virtual FileResult<std::size_t> read(int fd, std::span<char> buffer) = 0;
  // Writes until every byte is written, repeating interrupted writes; a write
  // of 0 bytes fails with FileError::write_zero.
  virtual FileResult<void> write_all(int fd, std::string_view bytes) = 0;
  // fsync(2): data and metadata of a file, or the entries of a directory.
  virtual FileResult<void> sync(int fd) = 0;
  // close(2), never repeated: an interrupted close has closed the descriptor.
  virtual FileResult<void> close(int fd) = 0;
  virtual FileResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // renameat2(2) with RENAME_NOREPLACE: EEXIST when `to` exists, whatever it
  // is. A file system without the flag (EINVAL) gets rename(2), which
  // replaces nothing but an empty directory when `from` is a directory.
  virtual FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual FileResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& name) = 0;
  virtual FileResult<void> unlink(const std::filesystem::path& path) = 0;
  // One directory, not its ancestors.
  virtual FileResult<void> make_directory(const std::filesystem::path& path, mode_t mode) = 0;
  virtual FileResult<void> remove_directory(const std::filesystem::path& path) = 0;
  // An exclusive flock(2), waiting for it; interrupted waits are repeated.
  virtual FileResult<void> lock(int fd) = 0;
  // The same without waiting: false when another open file holds the lock.
  virtual FileResult<bool> try_lock(int fd) = 0;
  // Clears O_NONBLOCK on the descriptor.
  virtual FileResult<void> set_blocking(int fd) = 0;
  // fchmod(2): the permission bits of the file or directory open as `fd`.
  virtual FileResult<void> change_mode(int fd, mode_t mode) = 0;
  // The names in a directory but "." and "..", in the system's order.
  virtual FileResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) = 0;
  // unlinkat(2) of a name in the directory open as `directory_fd`: the
  // entry in that very directory, whatever has been renamed meanwhile.
  virtual FileResult<void> unlink_at(int directory_fd, const std::string& name) = 0;
  // unlinkat(2) with AT_REMOVEDIR: the empty directory of that name there.
  virtual FileResult<void> remove_directory_at(int directory_fd, const std::string& name) = 0;
  // openat(2) of a name in the directory open as `directory_fd`.
  virtual FileResult<int> open_at(int directory_fd, const std::string& name, int flags) = 0;
  // fstatat(2) of a name there, without following a symbolic link (a link is
  // neither a directory nor a regular file).
  virtual FileResult<FileStatus> status_at(int directory_fd, const std::string& name) = 0;
  // The names in the directory open as `directory_fd` but "." and "..".
  virtual FileResult<std::vector<std::string>> list_open_directory(int directory_fd) = 0;
  // stat(2), following symbolic links, and fstat(2).
  virtual FileResult<FileStatus> status(const std::filesystem::path& path) = 0;
  virtual FileResult<FileStatus> status_of_open(int fd) = 0;
  virtual FileResult<std::filesystem::path> current_directory() = 0;
  // realpath(3): absolute, every symbolic link and "." or ".." resolved.
  virtual FileResult<std::filesystem::path> resolve(const std::filesystem::path& path) = 0;
};

// The calls themselves, shared by every thread (the object holds no state).
FileOps& system_file_ops();

// A descriptor opened through a FileOps, closed through it on every way out
// of the scope that holds it; an explicit close reports the failure.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : ops_(other.ops_), fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { (void)close(); }

  static FileResult<OpenFile> open(FileOps& ops, const std::filesystem::path& path, int flags, mode_t mode = 0);
  static FileResult<OpenFile> open_at(FileOps& ops, int directory_fd, const std::string& name, int flags);
  // A file to read: opened O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, so
  // that a FIFO or device in its place cannot hold the call nor a terminal
  // become the process's controlling terminal, kept only when the status of
  // that descriptor is a regular file (FileError::not_regular_file
  // otherwise; symbolic links are followed), then made blocking again. A
  // socket, which open(2) refuses with ENXIO, is told by the path's status:
  // not a regular file too. Gives the status too.
  static FileResult<std::pair<OpenFile, FileStatus>> open_regular(FileOps& ops, const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  FileResult<void> close();

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

}  // namespace velkarinth::persistence
