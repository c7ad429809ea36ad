#include "persistence/store/tof_pawley_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "persistence/store/dead_writers.hpp"

namespace velkarinth::persistence {
namespace {

// What a temporary name's head adds to the destination's stem.
constexpr std::string_view kTemporaryInfix = ".tof-pawley";
constexpr std::size_t kLongestStem = longest_stem(kTemporaryInfix.size());

// Every document of the format begins so.
constexpr std::string_view kDocumentStart = R"({"format":"velkarinth-tof-pawley")";

// The temporary names' head: the final component without its extension,
// shortened when long, then ".tof-pawley".
std::string temporary_head(const std::filesystem::path& destination) {
  const std::string stem = std::filesystem::path(destination.filename()).replace_extension().string();
  return shortened_name(stem, kLongestStem) + std::string(kTemporaryInfix);
}

std::expected<EpochTime, PersistenceError> time_since_epoch() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::unexpected(PersistenceError::io_failure("system clock is before the Unix epoch"));
  return EpochTime{static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::unexpected<PersistenceError> failed(const FileError& error) {
  return std::unexpected(error.to_persistence_error());
}

// Whether the name is a TOF Pawley writer's temporary name of another
// process, for any destination.
std::optional<std::uint32_t> foreign_writer(std::string_view name) {
  const auto parsed = parse_writer_name(name);
  if (!parsed || parsed->head.size() <= kTemporaryInfix.size() || !parsed->head.ends_with(kTemporaryInfix) ||
      parsed->pid == this_process_id()) {
    return std::nullopt;
  }
  return parsed->pid;
}

// Removes from the folder the temporary files that dead
// writers of any destination there left: named as tof_pawley_temporary_path
// names them, with another process's id, that process ended, a regular file
// of this user holding a document of the format or a beginning of one, each
// checked through its own descriptor and unlinked only while its name still
// names that file. Failures leave a file where it is.
// A failed allocation stops the removal, never the write.
void remove_abandoned_temporary_files(const std::filesystem::path& folder, FileOps& ops) {
  try {
    const auto directory = OpenFile::open(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!directory) return;
    const int folder_fd = directory->fd();
    const auto names = ops.list_open_directory(folder_fd);
    if (!names) return;
    for (const std::string& name : *names) {
      const auto owner = foreign_writer(name);
      if (!owner || !process_has_ended(*owner)) continue;
      const auto file = open_own_file_at(folder_fd, name, ops);
      if (!file) continue;
      const auto start = read_start(file->fd(), kDocumentStart.size(), ops);
      if (!start || !kDocumentStart.starts_with(*start)) continue;
      if (still_names(folder_fd, name, file->fd(), ops)) (void)ops.unlink_at(folder_fd, name);
    }
  } catch (const std::bad_alloc&) {
  }
}

// Unlinks a name this write made on every way out of its scope, a failed
// allocation included, unless it is kept; the path is made before the name.
class MadeName {
 public:
  MadeName(const std::filesystem::path& path, FileOps& ops) : path_(path), ops_(ops) {}
  MadeName(const MadeName&) = delete;
  MadeName& operator=(const MadeName&) = delete;
  ~MadeName() { remove(); }
  void keep() { armed_ = false; }
  // Unlinks it now (a failure is ignored).
  void remove() {
    if (!armed_) return;
    armed_ = false;
    try {
      (void)ops_.unlink(path_);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  const std::filesystem::path& path_;
  FileOps& ops_;
  bool armed_ = true;
};

}  // namespace

std::filesystem::path tof_pawley_temporary_path(const std::filesystem::path& destination, std::uint32_t pid,
                                                EpochTime time) {
  const std::string nanoseconds = time.seconds == 0 ? fmt::format("{}", time.nanoseconds)
                                                    : fmt::format("{}{:09}", time.seconds, time.nanoseconds);
  return destination.parent_path() / fmt::format("{}-{}-{}.tmp", temporary_head(destination), pid, nanoseconds);
}

std::expected<void, PersistenceError> write_tof_pawley_file(const std::filesystem::path& destination,
                                                            std::string_view text, FileOps& ops) {
  try {
    const auto now = time_since_epoch();
    if (!now) return std::unexpected(now.error());
    const std::filesystem::path parent = destination.parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const std::filesystem::path temporary = tof_pawley_temporary_path(destination, this_process_id(), *now);
    remove_abandoned_temporary_files(folder, ops);
    auto file = OpenFile::open(ops, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!file) return failed(file.error());
    MadeName temporary_name(temporary, ops);

    FileResult<void> published = ops.write_all(file->fd(), text);
    if (published) published = ops.sync(file->fd());
    if (published) published = ops.link(temporary, destination);
    // Success only once the new name is on disk; otherwise it goes again.
    MadeName destination_name(destination, ops);
    if (!published) destination_name.keep();
    temporary_name.remove();
    if (published) {
      auto directory = OpenFile::open(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      published = directory ? ops.sync(directory->fd()) : FileResult<void>(std::unexpected(directory.error()));
    }
    if (published) destination_name.keep();
    destination_name.remove();
    // The outcome is decided: a failure of the close changes nothing.
    try {
      (void)file->close();
    } catch (const std::bad_alloc&) {
    }
    if (!published) return failed(published.error());
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistenceError(io::OsError::from_errno(ENOMEM)));
  }
}

}  // namespace velkarinth::persistence
