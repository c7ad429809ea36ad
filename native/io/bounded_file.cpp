#include "io/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"
#include "io/text_scan.hpp"

namespace velkarinth::io {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

OsError OsError::from_errno(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return OsError(code, text);
}

OsError OsError::invalid_utf8() { return OsError(std::nullopt, "stream did not contain valid UTF-8"); }

OsError OsError::invalid_utf8(const std::filesystem::path& path, std::uint64_t line) {
  return OsError(std::nullopt, fmt::format("stream did not contain valid UTF-8 at line {} of {}", line,
                                           crystallography::quoted(path.native())));
}

OsError OsError::not_regular_file(const std::filesystem::path& path, bool is_directory) {
  return OsError(is_directory ? std::optional<int>(EISDIR) : std::nullopt,
                 fmt::format("not a regular file: {}", crystallography::quoted(path.native())), true);
}

std::string OsError::message() const {
  if (code_ && !not_regular_) return fmt::format("{} (os error {})", description_, *code_);
  return description_;
}

std::expected<RegularFile, OsError> open_regular_file(const std::filesystem::path& path) {
  // O_NOCTTY: a terminal in place of the file never becomes the controlling
  // terminal of a process that has none.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int code = errno;
    // A socket is refused with ENXIO before fstat(2) could tell it.
    struct stat named {};
    if (code == ENXIO && ::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      return std::unexpected(OsError::not_regular_file(path, S_ISDIR(named.st_mode)));
    }
    return std::unexpected(OsError::from_errno(code));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(OsError::from_errno(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(OsError::not_regular_file(path, S_ISDIR(status.st_mode)));
  // Regular files ignore the flag on local file systems; a network or user
  // space file system may not, so reads go on blocking as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OsError::from_errno(errno));
  }
  return RegularFile{std::move(file), status};
}

std::expected<std::string, BoundedReadError> read_bounded_text_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const FileDescriptor& file = opened->descriptor;
  const auto reported = static_cast<std::uint64_t>(std::max<off_t>(opened->status.st_size, 0));
  if (reported > max_bytes) return std::unexpected(InputTooLarge{reported});

  // At most max_bytes + 1 bytes: one more than allowed proves the input too
  // large without reading the rest.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(reported + 1, cap)));
  while (text.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, cap - text.size()));
    const std::size_t old_size = text.size();
    text.resize(old_size + want);
    const ssize_t got = ::read(file.get(), text.data() + old_size, want);
    if (got < 0) {
      if (errno == EINTR) {
        text.resize(old_size);
        continue;
      }
      return std::unexpected(OsError::from_errno(errno));
    }
    text.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (auto checked = check_bounded_text(text, path, max_bytes); !checked) return std::unexpected(checked.error());
  return text;
}

std::expected<void, BoundedReadError> check_bounded_text(std::string_view bytes, const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) {
  if (bytes.size() > max_bytes) return std::unexpected(InputTooLarge{bytes.size()});
  if (const std::size_t valid = valid_utf8_length(bytes); valid != bytes.size()) {
    const auto line = 1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(valid), '\n');
    return std::unexpected(OsError::invalid_utf8(path, static_cast<std::uint64_t>(line)));
  }
  return {};
}

}  // namespace velkarinth::io
