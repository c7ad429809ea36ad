// Reading a text file under a byte limit: only a regular file is read (a
// FIFO, device, socket or directory is refused when it is opened, without
// waiting for a writer), and never more than max_bytes + 1 bytes whatever
// size the file system reports, so an oversized or growing file is refused
// without being read whole; the descriptor guard and the operating-system
// failure of every file read.
#pragma once

#include <cerrno>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkarinth::io {

// An open file descriptor (negative: none), closed on every path out of
// the scope that holds it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// A failure of the operating system, text that is not UTF-8, or a path that
// names no regular file. Its message is the system's own text with the
// code, "No such file or directory (os error 2)", "stream did not contain
// valid UTF-8" (bytes without a file), "stream did not contain valid UTF-8
// at line {line} of \"{path}\"" (a file read), or "not a regular file:
// \"{path}\"" (paths quoted as input text is).
class OsError {
 public:
  static OsError from_errno(int code);
  static OsError invalid_utf8();
  // `line` is 1-based: the line of the first byte that is not UTF-8.
  static OsError invalid_utf8(const std::filesystem::path& path, std::uint64_t line);
  // A directory carries EISDIR, so that it is told apart as the system
  // tells it; a FIFO, device or socket carries no code.
  static OsError not_regular_file(const std::filesystem::path& path, bool is_directory);

  // errno of the failure; absent for invalid UTF-8 and for a path that is no
  // regular file and no directory.
  const std::optional<int>& code() const { return code_; }
  bool is_not_regular_file() const { return not_regular_; }
  // Whether the system ran out of memory (ENOMEM).
  bool is_resource_failure() const { return code_ == ENOMEM; }
  std::string message() const;

  friend bool operator==(const OsError&, const OsError&) = default;

 private:
  OsError(std::optional<int> code, std::string description, bool not_regular = false)
      : code_(code), description_(std::move(description)), not_regular_(not_regular) {}
  std::optional<int> code_;
  std::string description_;
  bool not_regular_ = false;
};

// A regular file open for reading, with what fstat(2) told of that very
// descriptor.
struct RegularFile {
  FileDescriptor descriptor;
  struct stat status;
};

// Opens `path` for reading (symbolic links followed) with O_NONBLOCK, so that
// a FIFO without a writer or a device cannot hold the call, and O_NOCTTY, so
// that a terminal cannot become the controlling terminal; checks the
// descriptor with fstat(2) and keeps it only when it is a regular file (a
// socket, which the open refuses with ENXIO, is told by the path's stat(2));
// the flag is cleared again before anything is read. Every file a reader or a
// validation reads is opened here.
std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path& path);

// The input holds more than the limit: `size` is the size the file system
// reported, or the max_bytes + 1 bytes read when it reported less.
struct InputTooLarge {
  std::uint64_t size;
};

using BoundedReadError = std::variant<OsError, InputTooLarge>;

// Opens `path` by open_regular_file, refuses a reported size above
// `max_bytes` before reading, reads at most max_bytes + 1 bytes and checks
// that they are UTF-8 (a failure names the path and the line). Running out
// of memory throws std::bad_alloc, which each reader maps to its I/O error
// ENOMEM.
std::expected<std::string, BoundedReadError> read_bounded_text_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes);

// The checks of read_bounded_text_file on the bytes of the file at `path`,
// already in memory: more than `max_bytes` of them is too large, then they
// must be UTF-8.
std::expected<void, BoundedReadError> check_bounded_text(std::string_view bytes, const std::filesystem::path& path,
                                                         std::uint64_t max_bytes);

}  // namespace velkarinth::io
