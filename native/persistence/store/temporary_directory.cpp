#include "persistence/store/temporary_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "io/text_scan.hpp"
#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

constexpr mode_t kTemporaryDirectoryMode = 0700;
constexpr int kTemporaryAttempts = 100;
// O_NOFOLLOW: a link named like a temporary directory is never taken for one.
constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Counts every attempted temporary name of this process, from 0.
std::atomic<std::uint64_t> temporary_sequence{0};

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

// A decimal number as fmt writes it: digits only, no leading zero but in
// "0" itself, within the type.
template <class Number>
std::optional<Number> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process id in `name` when it is ".{stem}-{pid}-{seq}.tmp".
std::optional<std::uint32_t> temporary_owner(std::string_view name, std::string_view stem) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(4);
  if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '-') return std::nullopt;
  name.remove_prefix(stem.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto owner = canonical_decimal<std::uint32_t>(name.substr(0, dash));
  if (!owner || !canonical_decimal<std::uint64_t>(name.substr(dash + 1))) return std::nullopt;
  return owner;
}

bool is_staged_file(std::string_view name) { return name == kArchiveFileName || name == kManifestFileName; }

// Removes the directory when no process holds its lock and it holds nothing
// but the two files a save stages: those, then the directory itself. The
// lock is held until the directory is gone.
void remove_if_abandoned(const std::filesystem::path& path, FileOps& ops) {
  auto directory = OpenFile::open(ops, path, kOpenDirectory);
  if (!directory) return;
  const auto locked = ops.try_lock(directory->fd());
  if (!locked || !*locked) return;
  const auto names = ops.list_directory(path);
  if (!names || !std::ranges::all_of(*names, is_staged_file)) return;
  for (const std::string_view name : {kArchiveFileName, kManifestFileName}) {
    const auto removed = ops.unlink_at(directory->fd(), std::string(name));
    if (!removed && !removed.error().is(ENOENT)) return;
  }
  (void)ops.remove_directory(path);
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

std::string temporary_name_stem(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !io::is_valid_utf8(name)) return "project";
  return name;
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
    if (*taken) return std::move(**taken);
  }
  return std::unexpected(PersistenceError::destination("could not allocate a temporary project directory"));
}

void remove_abandoned_temporary_directories(const DirectoryLock& lock, FileOps& ops) {
  if (!lock.is_locked()) return;
  try {
    auto absolute = absolute_path(lock.path(), ops);
    if (!absolute) return;
    const std::filesystem::path destination = without_trailing_dots(std::move(*absolute));
    if (!destination.has_relative_path()) return;
    // Where create_temporary_directory put them: beside the directory the
    // destination resolves to.
    const auto resolved = ops.resolve(destination);
    if (!resolved) return;
    const std::filesystem::path parent = resolved->parent_path();
    const auto names = ops.list_directory(parent);
    if (!names) return;
    const std::string stem = temporary_name_stem(destination);
    const std::uint32_t own = process_id();
    for (const std::string& name : *names) {
      // This process's own directories are those of its live saves (or of
      // saves that failed to remove them, which another process will).
      const auto owner = temporary_owner(name, stem);
      if (owner && *owner != own) remove_if_abandoned(parent / name, ops);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace velkarinth::persistence
