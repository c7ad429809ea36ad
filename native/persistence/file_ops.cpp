/*
 * Performs file operations through POSIX and Linux calls and turns their failures into FileError
 * values. SystemFileOps does the calls, while OpenFile owns one descriptor and works through
 * whichever FileOps it was given, so another implementation can stand in for the system. An error
 * starts as an errno or as one of two failures without a code, and is later worded as a message or
 * converted to a PersistenceError, with or without paths.
 */
#include "persistence/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "io/bounded_file.hpp"

namespace velkarinth::persistence {
namespace {

// These two texts serve the failures that carry no errno: a write that makes no progress, and a
// path that leads to something other than a regular file.
constexpr std::string_view kWriteZero = "failed to write whole buffer";
constexpr std::string_view kNotRegular = "not a regular file";

// Call this directly after the failing call, since any library call in between may overwrite
// errno.
FileError last_error() { return FileError::from_errno(errno); }

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so an
// st_mode of 0100644 gives mode 0644. A negative size becomes 0 before the cast, which would
// otherwise turn -1 into a huge unsigned number.
FileStatus to_status(const struct stat& s) {
  return FileStatus{.is_directory = S_ISDIR(s.st_mode),
                    .is_regular = S_ISREG(s.st_mode),
                    .device = static_cast<std::uint64_t>(s.st_dev),
                    .inode = static_cast<std::uint64_t>(s.st_ino),
                    .mode = static_cast<std::uint32_t>(s.st_mode & 07777),
                    .size = static_cast<std::uint64_t>(s.st_size < 0 ? 0 : s.st_size),
                    .owner = static_cast<std::uint32_t>(s.st_uid),
                    .group = static_cast<std::uint32_t>(s.st_gid)};
}

// For calls that return 0 on success. There is no retry here, so EINTR comes back as an ordinary
// error.
FileResult<void> done(int result) {
  if (result != 0) return std::unexpected(last_error());
  return {};
}

// Every name but "." and ".."; the stream is closed.
FileResult<std::vector<std::string>> read_names(DIR* opened) {
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  // Ownership is taken before anything can fail, so the stream is closed on both returns and also
  // if growing the vector throws. closedir also closes the descriptor under the stream.
  const std::unique_ptr<DIR, CloseDirectory> directory(opened);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart. It is cleared on every pass because the work between two calls may have set it.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return names;
    }
    const std::string_view name(entry->d_name);
    // The name is copied into a string because the entry's storage may be reused by the next
    // readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// The class has no data members, so one instance can serve every caller. Calls that may wait, such
// as open, read and the locks, are repeated when a signal interrupts them.
class SystemFileOps final : public FileOps {
 public:
  FileResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    for (;;) {
      const int fd = ::open(path.c_str(), flags, mode);
      if (fd >= 0) return fd;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  // One successful read may fill less than the buffer, and 0 for a non-empty buffer means end of
  // file; a caller that needs more has to call again.
  FileResult<std::size_t> read(int fd, std::span<char> buffer) override {
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  FileResult<void> write_all(int fd, std::string_view bytes) override {
    // Each pass writes at most 1 GiB and drops what was accepted, so 2.5 GiB takes at least three
    // calls: 1, 1 and 0.5. Empty input succeeds without any call.
    while (!bytes.empty()) {
      // Linux writes at most 0x7ffff000 bytes a call.
      const std::size_t want = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
      const ssize_t wrote = ::write(fd, bytes.data(), want);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      // A zero result sets no errno and leaves the remaining bytes unchanged, so continuing could
      // loop forever.
      if (wrote == 0) return std::unexpected(FileError::write_zero());
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
  }

  FileResult<void> sync(int fd) override { return done(::fsync(fd)); }

  FileResult<void> close(int fd) override {
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

  FileResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return done(::rename(from.c_str(), to.c_str()));
  }

  FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return std::unexpected(last_error());
    return rename(from, to);
  }

  FileResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& name) override {
    return done(::link(existing.c_str(), name.c_str()));
  }

  FileResult<void> unlink(const std::filesystem::path& path) override { return done(::unlink(path.c_str())); }

  FileResult<void> make_directory(const std::filesystem::path& path, mode_t mode) override {
    return done(::mkdir(path.c_str(), mode));
  }

  FileResult<void> remove_directory(const std::filesystem::path& path) override { return done(::rmdir(path.c_str())); }

  FileResult<void> lock(int fd) override {
    // flock waits until the lock is granted; a signal only restarts the wait. The lock belongs to
    // the open file description, so duplicated descriptors share it.
    for (;;) {
      if (::flock(fd, LOCK_EX) == 0) return {};
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  FileResult<bool> try_lock(int fd) override {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      // A lock held elsewhere is an answer, false, and not an error; the error path is left for
      // real failures.
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  FileResult<void> set_blocking(int fd) override {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_error());
    // The flags are read first and written back with only O_NONBLOCK removed, so others such as
    // O_APPEND survive.
    return done(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
  }

  FileResult<void> change_mode(int fd, mode_t mode) override { return done(::fchmod(fd, mode)); }

  FileResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) override {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return std::unexpected(last_error());
    return read_names(directory);
  }

  FileResult<void> unlink_at(int directory_fd, const std::string& name) override {
    // With flag 0 unlinkat refuses directories; remove_directory_at passes AT_REMOVEDIR, which
    // accepts only an empty directory.
    return done(::unlinkat(directory_fd, name.c_str(), 0));
  }

  FileResult<void> remove_directory_at(int directory_fd, const std::string& name) override {
    return done(::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR));
  }

  FileResult<int> open_at(int directory_fd, const std::string& name, int flags) override {
    for (;;) {
      const int fd = ::openat(directory_fd, name.c_str(), flags);
      if (fd >= 0) return fd;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  FileResult<FileStatus> status_at(int directory_fd, const std::string& name) override {
    struct stat s {};
    // A symbolic link is described as itself, so it shows as neither a directory nor a regular
    // file. status() follows links and describes the target instead.
    if (::fstatat(directory_fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    return to_status(s);
  }

  FileResult<std::vector<std::string>> list_open_directory(int directory_fd) override {
    // The listing reads a descriptor of its own, so that the caller's keeps
    // its offset and is closed by the caller alone.
    const int own = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(last_error());
    DIR* directory = ::fdopendir(own);
    if (directory == nullptr) {
      // The error is saved before close, which could replace errno. A failed fdopendir does not
      // take over the descriptor, so it must be closed here; after success read_names closes it
      // with the stream.
      const FileError error = last_error();
      ::close(own);
      return std::unexpected(error);
    }
    return read_names(directory);
  }

  FileResult<FileStatus> status(const std::filesystem::path& path) override {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return std::unexpected(last_error());
    return to_status(s);
  }

  FileResult<FileStatus> status_of_open(int fd) override {
    struct stat s {};
    if (::fstat(fd, &s) != 0) return std::unexpected(last_error());
    return to_status(s);
  }

  FileResult<std::filesystem::path> current_directory() override {
    // With a null buffer and size 0 getcwd allocates a string of the needed length, which has to
    // be released with free.
    const std::unique_ptr<char, decltype(&std::free)> text(::getcwd(nullptr, 0), &std::free);
    if (!text) return std::unexpected(last_error());
    return std::filesystem::path(text.get());
  }

  FileResult<std::filesystem::path> resolve(const std::filesystem::path& path) override {
    // realpath follows every symbolic link and fails if a component of the path does not exist;
    // its result is also allocated with malloc.
    const std::unique_ptr<char, decltype(&std::free)> text(::realpath(path.c_str(), nullptr), &std::free);
    if (!text) return std::unexpected(last_error());
    return std::filesystem::path(text.get());
  }
};

}  // namespace

std::string FileError::message() const {
  // Tested before the missing code, so that a not-regular error without a code is not worded as a
  // failed write.
  if (not_regular_) return std::string(kNotRegular);
  if (!code_) return std::string(kWriteZero);
  return io::OsError::from_errno(*code_).message();
}

PersistenceError FileError::to_persistence_error() const {
  if (!code_) return PersistenceError::io_failure(message());
  return PersistenceError(io::OsError::from_errno(*code_));
}

PersistenceError FileError::with_path(std::string path) const {
  // Failures without a code put the path after the text, as in "not a regular file: data/a.bin";
  // those with an errno pass the path on separately.
  if (!code_) return PersistenceError::io_failure(fmt::format("{}: {}", message(), path));
  return PersistenceError::file_failure(io::OsError::from_errno(*code_), std::move(path));
}

PersistenceError FileError::to_persistence_error(const std::filesystem::path& path) const {
  return with_path(path.string());
}

PersistenceError FileError::to_persistence_error(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) const {
  // Operations on two paths report both as one text, for example "a.tmp -> a".
  return with_path(fmt::format("{} -> {}", from.string(), to.string()));
}

std::string_view file_call_name(FileCall call) {
  // The switch has no default, which lets a compiler warn when a new FileCall lacks a name; a
  // value matching no case falls through to "unknown". The views point at literals and stay valid
  // for the whole run.
  switch (call) {
    case FileCall::Open:
      return "open";
    case FileCall::Read:
      return "read";
    case FileCall::WriteAll:
      return "write_all";
    case FileCall::Sync:
      return "sync";
    case FileCall::Close:
      return "close";
    case FileCall::Rename:
      return "rename";
    case FileCall::Link:
      return "link";
    case FileCall::Unlink:
      return "unlink";
    case FileCall::MakeDirectory:
      return "make_directory";
    case FileCall::RemoveDirectory:
      return "remove_directory";
    case FileCall::Lock:
      return "lock";
    case FileCall::TryLock:
      return "try_lock";
    case FileCall::SetBlocking:
      return "set_blocking";
    case FileCall::ListDirectory:
      return "list_directory";
    case FileCall::UnlinkAt:
      return "unlink_at";
    case FileCall::Status:
      return "status";
    case FileCall::StatusOfOpen:
      return "status_of_open";
    case FileCall::CurrentDirectory:
      return "current_directory";
    case FileCall::Resolve:
      return "resolve";
    case FileCall::RenameNoReplace:
      return "rename_no_replace";
    case FileCall::OpenAt:
      return "open_at";
    case FileCall::StatusAt:
      return "status_at";
    case FileCall::ListOpenDirectory:
      return "list_open_directory";
    case FileCall::RemoveDirectoryAt:
      return "remove_directory_at";
    case FileCall::ChangeMode:
      return "change_mode";
  }
  return "unknown";
}

FileOps& system_file_ops() {
  // Created on the first call, with initialization that is thread-safe by the language rules, and
  // shared by all later calls.
  static SystemFileOps ops;
  return ops;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep. Otherwise
  // the old descriptor is closed first, its result discarded, and the source is left at -1 so that
  // only one object owns the number.
  if (this != &other) {
    (void)close();
    ops_ = other.ops_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileResult<OpenFile> OpenFile::open(FileOps& ops, const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = ops.open(path, flags, mode);
  if (!fd) return std::unexpected(fd.error());
  // The result keeps using ops for its later close, so ops must outlive it.
  return OpenFile(ops, *fd);
}

FileResult<OpenFile> OpenFile::open_at(FileOps& ops, int directory_fd, const std::string& name, int flags) {
  auto fd = ops.open_at(directory_fd, name, flags);
  if (!fd) return std::unexpected(fd.error());
  return OpenFile(ops, *fd);
}

FileResult<std::pair<OpenFile, FileStatus>> OpenFile::open_regular(FileOps& ops, const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both matter because the file's type is not known
  // until after the open.
  auto file = open(ops, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file) {
    // open(2) refuses a socket with ENXIO before fstat could tell it.
    if (file.error().is(ENXIO)) {
      // Only a status that succeeds and shows a non-regular file changes the error; otherwise the
      // ENXIO from open is returned.
      if (const auto status = ops.status(path); status && !status->is_regular) {
        return std::unexpected(FileError::not_regular_file());
      }
    }
    return std::unexpected(file.error());
  }
  // The type is asked of the descriptor and not of the path, so it describes the file actually
  // opened even if the path has since been given to another.
  auto status = ops.status_of_open(file->fd());
  if (!status) return std::unexpected(status.error());
  if (!status->is_regular) return std::unexpected(FileError::not_regular_file());
  // Non-blocking mode was needed only for the open, so readers get a descriptor in normal blocking
  // mode.
  if (auto blocking = ops.set_blocking(file->fd()); !blocking) return std::unexpected(blocking.error());
  return std::pair{std::move(*file), *status};
}

FileResult<void> OpenFile::close() {
  if (fd_ < 0) return {};
  // The member becomes -1 before the close runs, so a second call returns success and does
  // nothing, even if the first one failed. This keeps a number the system has since reused from
  // being closed by mistake.
  return ops_->close(std::exchange(fd_, -1));
}

}  // namespace velkarinth::persistence
