// Reading a text file under a byte limit: never more than max_bytes + 1
// bytes are read whatever size the file system reports, so an oversized
// file, a FIFO or a growing file is refused without being read whole; the
// descriptor guard and the operating-system failure of every file read.
#pragma once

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
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// A failure of the operating system, or text that is not UTF-8. Its message
// is the system's own text with the code, "No such file or directory (os
// error 2)", or "stream did not contain valid UTF-8" without a code.
class OsError {
 public:
  static OsError from_errno(int code);
  static OsError invalid_utf8();

  // errno of the failure; absent for invalid UTF-8.
  const std::optional<int>& code() const { return code_; }
  std::string message() const;

  friend bool operator==(const OsError&, const OsError&) = default;

 private:
  OsError(std::optional<int> code, std::string description) : code_(code), description_(std::move(description)) {}
  std::optional<int> code_;
  std::string description_;
};

// The input holds more than the limit: `size` is the size the file system
// reported, or the max_bytes + 1 bytes read when it reported less.
struct InputTooLarge {
  std::uint64_t size;
};

using BoundedReadError = std::variant<OsError, InputTooLarge>;

// Opens `path` (symbolic links followed), refuses a reported size above
// `max_bytes` before reading, reads at most max_bytes + 1 bytes and checks
// that they are UTF-8. Allocation failure comes back as ENOMEM.
std::expected<std::string, BoundedReadError> read_bounded_text_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes);

// The checks of read_bounded_text_file on bytes already in memory: more than
// `max_bytes` of them is too large, then they must be UTF-8.
std::expected<void, BoundedReadError> check_bounded_text(std::string_view bytes, std::uint64_t max_bytes);

}  // namespace velkarinth::io
