#include "persistence/store/temporary_directory.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "io/text_scan.hpp"
#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

constexpr mode_t kTemporaryDirectoryMode = 0700;
constexpr int kTemporaryAttempts = 100;
// The temporary name's head is "." and the stem.
constexpr std::size_t kLongestStem = longest_stem(1);
// A marker holds a path, which Linux bounds by 4096 bytes.
constexpr std::size_t kMarkerLimit = 8192;
constexpr std::string_view kMarkerTitle = "velkarinth project staging directory\n";

// Counts every attempted temporary name of this process, from 0.
std::atomic<std::uint64_t> temporary_sequence{0};

std::string marker_head(std::uint32_t pid) { return fmt::format("{}process {}\ndestination ", kMarkerTitle, pid); }

// The stem of a temporary directory's name ".{stem}-{pid}-{seq}.tmp".
std::optional<std::string_view> staging_stem(const WriterName& name) {
  if (name.head.size() < 2 || !name.head.starts_with('.')) return std::nullopt;
  return name.head.substr(1);
}

bool is_staged_file(std::string_view name) { return name == kArchiveFileName || name == kManifestFileName; }

// The marker's bytes when it is a regular file of this user of at most
// kMarkerLimit bytes.
std::optional<std::string> read_marker(int directory_fd, FileOps& ops) {
  const auto file = open_own_file_at(directory_fd, std::string(kStagingMarkerName), ops);
  if (!file) return std::nullopt;
  auto bytes = read_start(file->fd(), kMarkerLimit + 1, ops);
  if (!bytes || bytes->size() > kMarkerLimit) return std::nullopt;
  return bytes;
}

// The marker of the save of process `pid` to a destination of `stem`, or a
// beginning of it that ends before the destination does.
bool is_marker_of(std::string_view text, std::uint32_t pid, std::string_view stem) {
  const std::string head = marker_head(pid);
  if (text.size() <= head.size()) return std::string_view(head).starts_with(text);
  if (!text.starts_with(head) || !text.ends_with('\n')) return false;
  text.remove_prefix(head.size());
  text.remove_suffix(1);
  return temporary_name_stem(std::filesystem::path(std::string(text))) == stem;
}

// Whether the staged project directory holds staged files (regular files of
// this user) and nothing else.
bool holds_only_staged_files(int directory_fd, FileOps& ops) {
  const std::string name(kStagedProjectName);
  auto project = OpenFile::open_at(ops, directory_fd, name, kOpenDirectoryToInspect);
  if (!project) return false;
  const auto status = ops.status_of_open(project->fd());
  if (!status || !status->is_directory || !is_own(*status)) return false;
  auto names = ops.list_open_directory(project->fd());
  if (!names) return false;
  for (const std::string& entry : *names) {
    if (!is_staged_file(entry)) return false;
    const auto file = ops.status_at(project->fd(), entry);
    if (!file || !file->is_regular || !is_own(*file)) return false;
  }
  return true;
}

// Checks 5 and 6 of remove_abandoned_temporary_directories on the entries of
// the directory open as `directory_fd`.
bool holds_only_staging(int directory_fd, const std::vector<std::string>& names, std::uint32_t pid,
                        std::string_view stem, FileOps& ops) {
  bool marked = false;
  for (const std::string& name : names) {
    const auto status = ops.status_at(directory_fd, name);
    if (!status || !is_own(*status)) return false;
    if (name == kStagedProjectName) {
      if (!status->is_directory || !holds_only_staged_files(directory_fd, ops)) return false;
      continue;
    }
    if (!status->is_regular) return false;
    if (name == kStagingMarkerName) {
      const auto text = read_marker(directory_fd, ops);
      if (!text || !is_marker_of(*text, pid, stem)) return false;
      marked = true;
    } else if (!is_staged_file(name)) {
      return false;
    }
  }
  return marked || names.empty();
}

// Removes the named entries that a save writes into the directory open as
// `directory_fd`, the marker last; other names are left. Whether every one
// is gone.
bool remove_staging_entries(int directory_fd, const std::vector<std::string>& names, FileOps& ops) {
  bool removed = true;
  const auto gone = [&](const FileResult<void>& result) {
    if (!result && !result.error().is(ENOENT)) removed = false;
  };
  for (const std::string& name : names) {
    if (name == kStagedProjectName) {
      if (auto project = OpenFile::open_at(ops, directory_fd, name, kOpenDirectoryToInspect); project) {
        if (auto entries = ops.list_open_directory(project->fd()); entries) {
          for (const std::string& entry : *entries) {
            if (is_staged_file(entry)) gone(ops.unlink_at(project->fd(), entry));
          }
        } else {
          removed = false;
        }
      } else if (!project.error().is(ENOENT)) {
        removed = false;
      }
      gone(ops.remove_directory_at(directory_fd, name));
    } else if (is_staged_file(name)) {
      gone(ops.unlink_at(directory_fd, name));
    }
  }
  // The marker only once nothing else is left, so that a removal cut off
  // here leaves a directory that is still recognised as a save's.
  if (removed && std::ranges::find(names, kStagingMarkerName) != names.end()) {
    gone(ops.unlink_at(directory_fd, std::string(kStagingMarkerName)));
  }
  return removed;
}

// Removes the entry `name` of the folder open as `folder_fd` when every check
// of remove_abandoned_temporary_directories holds. The lock is held until
// the directory is gone.
void remove_if_abandoned(int folder_fd, const std::string& name, std::uint32_t pid, std::string_view stem,
                         FileOps& ops) {
  auto directory = OpenFile::open_at(ops, folder_fd, name, kOpenDirectoryToInspect);
  if (!directory) return;
  const auto status = ops.status_of_open(directory->fd());
  if (!status || !status->is_directory || !is_own(*status) || status->mode != kTemporaryDirectoryMode) return;
  if (!process_has_ended(pid)) return;
  const auto locked = ops.try_lock(directory->fd());
  if (!locked || !*locked) return;
  const auto names = ops.list_open_directory(directory->fd());
  if (!names || !holds_only_staging(directory->fd(), *names, pid, stem, ops)) return;
  if (!remove_staging_entries(directory->fd(), *names, ops)) return;
  if (!still_names(folder_fd, name, directory->fd(), ops)) return;
  (void)ops.remove_directory_at(folder_fd, name);
}

// Opens and locks the directory this process has just made. None when
// another process removed it first, having found it unlocked (or put
// another in its place).
std::expected<std::optional<TemporaryDirectory>, PersistenceError> take_new_directory(
    const std::filesystem::path& path, FileOps& ops) {
  using Outcome = DirectoryLockAttempt::Outcome;
  auto taken = lock_named_directory(path, kOpenDirectoryToInspect, ops);
  if (!taken) return std::unexpected(taken.error().to_persistence_error(path));
  if (taken->outcome == Outcome::Gone || taken->outcome == Outcome::Replaced) return std::nullopt;
  return TemporaryDirectory{path, std::move(taken->file)};
}

// Removes a directory this process has just made, with the marker it may
// have begun, unless it is kept: on every way out of its scope but success,
// a failed allocation included. Both paths are made before the directory.
class MadeDirectory {
 public:
  MadeDirectory(const std::filesystem::path& path, const std::filesystem::path& marker, FileOps& ops)
      : path_(path), marker_(marker), ops_(ops) {}
  MadeDirectory(const MadeDirectory&) = delete;
  MadeDirectory& operator=(const MadeDirectory&) = delete;
  ~MadeDirectory() {
    if (kept_) return;
    // Each step on its own: one that failed to allocate leaves the other.
    try {
      (void)ops_.unlink(marker_);
    } catch (const std::bad_alloc&) {
    }
    try {
      (void)ops_.remove_directory(path_);
    } catch (const std::bad_alloc&) {
    }
  }
  void keep() { kept_ = true; }

 private:
  const std::filesystem::path& path_;
  const std::filesystem::path& marker_;
  FileOps& ops_;
  bool kept_ = false;
};

}  // namespace

std::string temporary_name_stem(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !io::is_valid_utf8(name)) return "project";
  return shortened_name(name, kLongestStem);
}

std::string staging_marker_text(std::uint32_t pid, const std::filesystem::path& destination) {
  return fmt::format("{}{}\n", marker_head(pid), destination.string());
}

std::expected<TemporaryDirectory, PersistenceError> create_temporary_directory(
    const std::filesystem::path& parent, const std::filesystem::path& destination, FileOps& ops) {
  try {
    const std::string stem = temporary_name_stem(destination);
    const std::uint32_t pid = this_process_id();
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      const std::uint64_t sequence = temporary_sequence.fetch_add(1, std::memory_order_seq_cst);
      const std::filesystem::path candidate = parent / fmt::format(".{}-{}-{}.tmp", stem, pid, sequence);
      const std::filesystem::path marker = candidate / kStagingMarkerName;
      if (auto created = ops.make_directory(candidate, kTemporaryDirectoryMode); !created) {
        if (created.error().is(EEXIST)) continue;
        return std::unexpected(created.error().to_persistence_error(candidate));
      }
      MadeDirectory made(candidate, marker, ops);
      auto taken = take_new_directory(candidate, ops);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (!*taken) {
        // No longer this process's to remove.
        made.keep();
        continue;
      }
      if (auto written = write_synced_file(marker, staging_marker_text(pid, destination), ops); !written) {
        return std::unexpected(std::move(written.error()));
      }
      made.keep();
      return std::move(**taken);
    }
    return std::unexpected(PersistenceError::destination("could not allocate a temporary project directory"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistenceError(io::OsError::from_errno(ENOMEM)));
  }
}

void remove_temporary_directory(TemporaryDirectory& temporary, FileOps& ops) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      const auto names = ops.list_open_directory(temporary.lock.fd());
      if (names && remove_staging_entries(temporary.lock.fd(), *names, ops) &&
          ops.remove_directory(temporary.path)) {
        break;
      }
    } catch (const std::bad_alloc&) {
    }
  }
  (void)temporary.lock.close();
}

void remove_abandoned_temporary_directories(const std::filesystem::path& folder, FileOps& ops) {
  try {
    const auto directory = OpenFile::open(ops, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!directory) return;
    const auto names = ops.list_open_directory(directory->fd());
    if (!names) return;
    const std::uint32_t own = this_process_id();
    for (const std::string& entry : *names) {
      const auto name = parse_writer_name(entry);
      if (!name || name->pid == own) continue;
      if (const auto stem = staging_stem(*name)) remove_if_abandoned(directory->fd(), entry, name->pid, *stem, ops);
    }
  } catch (const std::bad_alloc&) {
  }
}

std::expected<std::filesystem::path, PersistenceError> temporary_folder(const std::filesystem::path& destination,
                                                                        FileOps& ops) {
  auto absolute = absolute_path(destination, ops);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const std::filesystem::path path = without_trailing_dots(std::move(*absolute));
  if (!path.has_relative_path()) return std::unexpected(PersistenceError::destination("project destination has no parent directory"));
  auto resolved = ops.resolve(path);
  if (resolved) return resolved->parent_path();
  if (!resolved.error().is(ENOENT)) return std::unexpected(resolved.error().to_persistence_error(path));
  return path.parent_path();
}

}  // namespace velkarinth::persistence
