#include "persistence/store/tof_pawley_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include <fmt/format.h>

namespace velkarinth::persistence {
namespace {

std::expected<EpochTime, std::string> time_since_epoch() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::unexpected("system clock is before the Unix epoch");
  return EpochTime{static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::unexpected<std::string> failed(const FileError& error) { return std::unexpected(error.message()); }

}  // namespace

std::filesystem::path tof_pawley_temporary_path(const std::filesystem::path& destination, std::uint32_t pid,
                                                EpochTime time) {
  const std::string nanoseconds = time.seconds == 0 ? fmt::format("{}", time.nanoseconds)
                                                    : fmt::format("{}{:09}", time.seconds, time.nanoseconds);
  std::filesystem::path temporary = destination;
  temporary.replace_extension(fmt::format("tof-pawley-{}-{}.tmp", pid, nanoseconds));
  return temporary;
}

std::expected<void, std::string> write_tof_pawley_file(const std::filesystem::path& destination,
                                                       std::string_view text, FileOps& ops) {
  try {
    const auto now = time_since_epoch();
    if (!now) return std::unexpected(now.error());
    const std::filesystem::path temporary =
        tof_pawley_temporary_path(destination, static_cast<std::uint32_t>(::getpid()), *now);
    auto file = OpenFile::open(ops, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!file) return failed(file.error());

    FileResult<void> published = ops.write_all(file->fd(), text);
    if (published) published = ops.sync(file->fd());
    if (published) published = ops.link(temporary, destination);
    (void)ops.unlink(temporary);
    if (published) {
      const std::filesystem::path parent = destination.parent_path();
      auto directory = OpenFile::open(ops, parent.empty() ? std::filesystem::path(".") : parent,
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      published = directory ? ops.sync(directory->fd()) : FileResult<void>(std::unexpected(directory.error()));
      // Success only once the new name is on disk; otherwise it goes again.
      if (!published) (void)ops.unlink(destination);
    }
    (void)file->close();
    if (!published) return failed(published.error());
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(io::OsError::from_errno(ENOMEM).message());
  }
}

}  // namespace velkarinth::persistence
