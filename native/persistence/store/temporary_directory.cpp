#include "persistence/store/temporary_directory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "io/text_scan.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

constexpr mode_t kTemporaryDirectoryMode = 0700;
constexpr int kTemporaryAttempts = 100;
// A temporary name adds at most 37 bytes to its stem: ".", "-", a pid of up
// to 10 digits, "-", a sequence of up to 20, ".tmp".
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kLongestStem = kNameMax - 37;
constexpr std::size_t kDigestDigits = 16;
// A marker holds a path, which Linux bounds by 4096 bytes.
constexpr std::uint64_t kMarkerLimit = 8192;
constexpr std::string_view kMarkerTitle = "velkarinth project staging directory\n";
// O_NOFOLLOW: a link named like a temporary directory is never taken for one.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenMarker = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Counts every attempted temporary name of this process, from 0.
std::atomic<std::uint64_t> temporary_sequence{0};

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string marker_head(std::uint32_t pid) { return fmt::format("{}process {}\ndestination ", kMarkerTitle, pid); }

// A name ".{stem}-{pid}-{seq}.tmp", read from its end, since a stem may hold
// dashes.
struct TemporaryName {
  std::string_view stem;
  std::uint32_t pid = 0;
};

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(4);
  const std::size_t last = name.rfind('-');
  if (last == std::string_view::npos || last == 0 || !canonical_decimal(name.substr(last + 1))) return std::nullopt;
  const std::size_t dash = name.rfind('-', last - 1);
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const auto pid = canonical_decimal(name.substr(dash + 1, last - dash - 1));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return TemporaryName{name.substr(0, dash), static_cast<std::uint32_t>(*pid)};
}

bool is_staged_file(std::string_view name) { return name == kArchiveFileName || name == kManifestFileName; }

bool owns(const FileStatus& status) { return status.owner == static_cast<std::uint32_t>(::geteuid()); }

// The marker's bytes when it is a regular file of this user, at most
// kMarkerLimit + 1 of them.
std::optional<std::string> read_marker(int directory_fd, FileOps& ops) {
  auto file = OpenFile::open_at(ops, directory_fd, std::string(kStagingMarkerName), kOpenMarker);
  if (!file) return std::nullopt;
  const auto status = ops.status_of_open(file->fd());
  if (!status || !status->is_regular || !owns(*status)) return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  while (bytes.size() <= kMarkerLimit) {
    const auto got = ops.read(file->fd(), buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    bytes.append(buffer.data(), *got);
  }
  return std::nullopt;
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

// The entries of the staged project directory, when they are staged files
// (regular files of this user) and nothing else.
std::optional<std::vector<std::string>> staged_project_entries(int directory_fd, FileOps& ops) {
  const std::string name(kStagedProjectName);
  auto project = OpenFile::open_at(ops, directory_fd, name, kOpenDirectory);
  if (!project) return std::nullopt;
  const auto status = ops.status_of_open(project->fd());
  if (!status || !status->is_directory || !owns(*status)) return std::nullopt;
  auto names = ops.list_open_directory(project->fd());
  if (!names) return std::nullopt;
  for (const std::string& entry : *names) {
    if (!is_staged_file(entry)) return std::nullopt;
    const auto file = ops.status_at(project->fd(), entry);
    if (!file || !file->is_regular || !owns(*file)) return std::nullopt;
  }
  return std::move(*names);
}

// Whether the entries of the directory open as `directory_fd` are those a
// save of process `pid` to a destination of `stem` leaves, checked through
// the descriptor.
bool holds_only_staging(int directory_fd, const std::vector<std::string>& names, std::uint32_t pid,
                        std::string_view stem, FileOps& ops) {
  bool marked = false;
  for (const std::string& name : names) {
    const auto status = ops.status_at(directory_fd, name);
    if (!status || !owns(*status)) return false;
    if (name == kStagedProjectName) {
      if (!status->is_directory || !staged_project_entries(directory_fd, ops)) return false;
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
      if (auto project = OpenFile::open_at(ops, directory_fd, name, kOpenDirectory); project) {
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

// Removes the directory when every check of
// remove_abandoned_temporary_directories holds. The lock is held until the
// directory is gone.
void remove_if_abandoned(const std::filesystem::path& path, const TemporaryName& name, FileOps& ops) {
  auto directory = OpenFile::open(ops, path, kOpenDirectory);
  if (!directory) return;
  const auto status = ops.status_of_open(directory->fd());
  if (!status || !status->is_directory || !owns(*status) || status->mode != kTemporaryDirectoryMode) return;
  if (!process_has_ended(name.pid)) return;
  const auto locked = ops.try_lock(directory->fd());
  if (!locked || !*locked) return;
  const auto names = ops.list_open_directory(directory->fd());
  if (!names || !holds_only_staging(directory->fd(), *names, name.pid, name.stem, ops)) return;
  if (!remove_staging_entries(directory->fd(), *names, ops)) return;
  (void)ops.remove_directory(path);
}

// Writes the marker into the directory this process has just made and
// locked; a failure removes what was made.
std::expected<void, PersistenceError> mark(const TemporaryDirectory& made, const std::filesystem::path& destination,
                                           FileOps& ops) {
  const std::filesystem::path marker = made.path / kStagingMarkerName;
  auto written = write_synced_file(marker, staging_marker_text(process_id(), destination), ops);
  if (!written) {
    (void)ops.unlink(marker);
    (void)ops.remove_directory(made.path);
  }
  return written;
}

// Opens and locks the directory this process has just made. None when
// another process removed it first, having found it unlocked; a failure
// removes it again.
std::expected<std::optional<TemporaryDirectory>, PersistenceError> take_new_directory(
    const std::filesystem::path& path, FileOps& ops) {
  auto directory = OpenFile::open(ops, path, kOpenDirectory);
  if (!directory) {
    if (directory.error().is(ENOENT)) return std::nullopt;
    (void)ops.remove_directory(path);
    return std::unexpected(directory.error().to_persistence_error(path));
  }
  const auto give_up = [&](const FileError& error) -> std::unexpected<PersistenceError> {
    (void)directory->close();
    (void)ops.remove_directory(path);
    return std::unexpected(error.to_persistence_error(path));
  };
  if (auto locked = ops.lock(directory->fd()); !locked) {
    if (lacks_locks(locked.error())) return TemporaryDirectory{path, std::move(*directory)};
    return give_up(locked.error());
  }
  const auto held = ops.status_of_open(directory->fd());
  if (!held) return give_up(held.error());
  const auto named = ops.status(path);
  if (!named && named.error().is(ENOENT)) return std::nullopt;
  if (!named) return give_up(named.error());
  if (named->device != held->device || named->inode != held->inode) return std::nullopt;
  return TemporaryDirectory{path, std::move(*directory)};
}

}  // namespace

std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool process_has_ended(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string temporary_name_stem(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !io::is_valid_utf8(name)) return "project";
  return shortened_name(name, kLongestStem);
}

std::string shortened_name(const std::string& name, std::size_t longest) {
  if (name.size() <= longest) return name;
  std::size_t cut = longest - 1 - kDigestDigits;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}~{}", std::string_view(name).substr(0, cut), sha256_hex(name).substr(0, kDigestDigits));
}

std::string staging_marker_text(std::uint32_t pid, const std::filesystem::path& destination) {
  return fmt::format("{}{}\n", marker_head(pid), destination.string());
}

std::expected<TemporaryDirectory, PersistenceError> create_temporary_directory(
    const std::filesystem::path& parent, const std::filesystem::path& destination, FileOps& ops) {
  const std::string stem = temporary_name_stem(destination);
  const std::uint32_t pid = process_id();
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const std::uint64_t sequence = temporary_sequence.fetch_add(1, std::memory_order_seq_cst);
    std::filesystem::path candidate = parent / fmt::format(".{}-{}-{}.tmp", stem, pid, sequence);
    if (auto created = ops.make_directory(candidate, kTemporaryDirectoryMode); !created) {
      if (created.error().is(EEXIST)) continue;
      return std::unexpected(created.error().to_persistence_error(candidate));
    }
    auto taken = take_new_directory(candidate, ops);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) continue;
    if (auto marked = mark(**taken, destination, ops); !marked) return std::unexpected(std::move(marked.error()));
    return std::move(**taken);
  }
  return std::unexpected(PersistenceError::destination("could not allocate a temporary project directory"));
}

void remove_temporary_directory(TemporaryDirectory& temporary, FileOps& ops) {
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto names = ops.list_open_directory(temporary.lock.fd());
      if (names && remove_staging_entries(temporary.lock.fd(), *names, ops) &&
          ops.remove_directory(temporary.path)) {
        break;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  (void)temporary.lock.close();
}

void remove_abandoned_temporary_directories(const std::filesystem::path& folder, FileOps& ops) {
  try {
    const auto names = ops.list_directory(folder);
    if (!names) return;
    const std::uint32_t own = process_id();
    for (const std::string& entry : *names) {
      // This process's own directories are those of its live saves.
      const auto name = parse_temporary_name(entry);
      if (name && name->pid != own) remove_if_abandoned(folder / entry, *name, ops);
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
