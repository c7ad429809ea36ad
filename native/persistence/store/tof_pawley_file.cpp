#include "persistence/store/tof_pawley_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <new>

#include <fmt/format.h>

#include "persistence/store/temporary_directory.hpp"

namespace velkarinth::persistence {
namespace {

// A temporary name adds at most 47 bytes to the destination's stem:
// ".tof-pawley-", a pid of up to 10 digits, "-", a count of up to 20, ".tmp".
constexpr std::size_t kLongestStem = 255 - 47;

// The temporary names' beginning: the final component without its
// extension, shortened when long, then ".tof-pawley-".
std::string temporary_prefix(const std::filesystem::path& destination) {
  const std::string stem = std::filesystem::path(destination.filename()).replace_extension().string();
  return shortened_name(stem, kLongestStem) + ".tof-pawley-";
}

// Every document of the format begins so.
constexpr std::string_view kDocumentStart = R"({"format":"velkarinth-tof-pawley")";
constexpr int kOpenTemporary = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::expected<EpochTime, std::string> time_since_epoch() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::unexpected("system clock is before the Unix epoch");
  return EpochTime{static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::unexpected<std::string> failed(const FileError& error) { return std::unexpected(error.message()); }

// The process id in `name` when it is "{prefix}{pid}-{nanoseconds}.tmp".
std::optional<std::uint32_t> temporary_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(4);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !canonical_decimal(name.substr(dash + 1))) return std::nullopt;
  const auto pid = canonical_decimal(name.substr(0, dash));
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// Whether the file open as `fd` is a regular file of this user that holds a
// document of the format or a beginning of one.
bool holds_document(int fd, FileOps& ops) {
  const auto status = ops.status_of_open(fd);
  if (!status || !status->is_regular || status->owner != static_cast<std::uint32_t>(::geteuid())) return false;
  std::string start(kDocumentStart.size(), '\0');
  std::size_t have = 0;
  while (have < start.size()) {
    const auto got = ops.read(fd, std::span<char>(start.data() + have, start.size() - have));
    if (!got) return false;
    if (*got == 0) break;
    have += *got;
  }
  return kDocumentStart.starts_with(std::string_view(start).substr(0, have));
}

// Removes the temporary files that dead writers of `destination` left beside
// it: each checked through its own descriptor, and unlinked only while its
// name still names that file. Failures leave a file where it is.
void remove_abandoned_temporary_files(const std::filesystem::path& destination, FileOps& ops) {
  const std::filesystem::path parent = destination.parent_path();
  auto directory = OpenFile::open(ops, parent.empty() ? std::filesystem::path(".") : parent,
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return;
  const auto names = ops.list_open_directory(directory->fd());
  if (!names) return;
  const std::string prefix = temporary_prefix(destination);
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const std::string& name : *names) {
    const auto owner = temporary_owner(name, prefix);
    if (!owner || *owner == own || !process_has_ended(*owner)) continue;
    auto file = OpenFile::open_at(ops, directory->fd(), name, kOpenTemporary);
    if (!file || !holds_document(file->fd(), ops)) continue;
    const auto held = ops.status_of_open(file->fd());
    const auto named = ops.status_at(directory->fd(), name);
    if (!held || !named || held->device != named->device || held->inode != named->inode) continue;
    (void)ops.unlink_at(directory->fd(), name);
  }
}

}  // namespace

std::filesystem::path tof_pawley_temporary_path(const std::filesystem::path& destination, std::uint32_t pid,
                                                EpochTime time) {
  const std::string nanoseconds = time.seconds == 0 ? fmt::format("{}", time.nanoseconds)
                                                    : fmt::format("{}{:09}", time.seconds, time.nanoseconds);
  return destination.parent_path() / fmt::format("{}{}-{}.tmp", temporary_prefix(destination), pid, nanoseconds);
}

std::expected<void, std::string> write_tof_pawley_file(const std::filesystem::path& destination,
                                                       std::string_view text, FileOps& ops) {
  try {
    const auto now = time_since_epoch();
    if (!now) return std::unexpected(now.error());
    remove_abandoned_temporary_files(destination, ops);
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
