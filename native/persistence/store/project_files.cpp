/*
 * Wraps the store's file operations so that failures come back as PersistenceErrors with the path
 * attached. Writing and flushing are separate duties: write_synced_file flushes a file's contents,
 * while sync_directory flushes the entries that name it, and create_directories calls the latter
 * after each directory it makes. Absence is told from failure by ENOENT alone, in path_exists as
 * in remove_if_exists. No state is kept between calls.
 */
#include "persistence/store/project_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velkarinth::persistence {
namespace {

constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirectoryMode = 0777;
// Bytes asked of one read(2): at most a chunk, and at least a small read
// beyond the size a file reported.
constexpr std::uint64_t kReadChunk = std::uint64_t{1} << 24;
constexpr std::uint64_t kSmallRead = std::uint64_t{1} << 16;

std::unexpected<PersistenceError> failed(const FileError& error, const std::filesystem::path& path) {
  return std::unexpected(error.to_persistence_error(path));
}

}  // namespace

ProjectPaths ProjectPaths::in(const std::filesystem::path& directory) {
  return ProjectPaths{directory / kManifestFileName, directory / kArchiveFileName, directory / kManifestBackupName,
                      directory / kArchiveBackupName};
}

std::expected<std::filesystem::path, PersistenceError> absolute_path(const std::filesystem::path& path, FileOps& ops) {
  if (path.is_absolute()) return path;
  auto current = ops.current_directory();
  if (!current) return std::unexpected(current.error().to_persistence_error());
  return *current / path;
}

// Drops one trailing part at a time: "/data/run7/./" becomes "/data/run7/.", then "/data/run7".
// The root has no relative part, so "/" ends the loop unchanged, while a bare "." becomes an empty
// path.
std::filesystem::path without_trailing_dots(std::filesystem::path path) {
  while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) path = path.parent_path();
  return path;
}

std::expected<bool, PersistenceError> path_exists(const std::filesystem::path& path, FileOps& ops) {
  const auto status = ops.status(path);
  if (status) return true;
  if (status.error().is(ENOENT)) return false;
  // Other failures must not pass for absence: find_project_files would then see no backup, and
  // repair_locked would leave an interrupted save unrepaired.
  return failed(status.error(), path);
}

std::expected<void, PersistenceError> write_synced_file(const std::filesystem::path& path, std::string_view bytes,
                                                        FileOps& ops) {
  // O_EXCL makes an existing name an error, so nothing is overwritten. When a later step fails,
  // the partly written file stays behind for the caller to deal with.
  auto file = OpenFile::open(ops, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (!file) return failed(file.error(), path);
  if (auto wrote = ops.write_all(file->fd(), bytes); !wrote) return failed(wrote.error(), path);
  if (auto synced = ops.sync(file->fd()); !synced) return failed(synced.error(), path);
  // Closed explicitly because close can still report a failed write. The file's entry in its
  // directory is not flushed here.
  if (auto closed = file->close(); !closed) return failed(closed.error(), path);
  return {};
}

std::expected<void, PersistenceError> sync_directory(const std::filesystem::path& path, FileOps& ops) {
  auto directory = OpenFile::open(ops, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return failed(directory.error(), path);
  if (auto synced = ops.sync(directory->fd()); !synced) return failed(synced.error(), path);
  if (auto closed = directory->close(); !closed) return failed(closed.error(), path);
  return {};
}

std::expected<void, PersistenceError> remove_if_exists(const std::filesystem::path& path, FileOps& ops) {
  if (auto removed = ops.unlink(path); !removed && !removed.error().is(ENOENT)) return failed(removed.error(), path);
  return {};
}

std::expected<bool, PersistenceError> backup_owned_file(const std::filesystem::path& live,
                                                        const std::filesystem::path& backup, FileOps& ops) {
  // The old backup goes before the live file is looked at, so after a successful call a backup
  // exists only if this call moved a live file there. A result of false therefore also means that
  // no backup is left.
  if (auto removed = remove_if_exists(backup, ops); !removed) return std::unexpected(std::move(removed.error()));
  auto exists = path_exists(live, ops);
  // Passes on either the failed query or the plain false.
  if (!exists || !*exists) return exists;
  if (auto moved = ops.rename(live, backup); !moved) {
    return std::unexpected(moved.error().to_persistence_error(live, backup));
  }
  return true;
}

std::expected<std::string, PersistenceError> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit,
                                                               std::string_view message, FileOps& ops) {
  auto opened = OpenFile::open_regular(ops, path);
  if (!opened) return failed(opened.error(), path);
  auto& [file, status] = *opened;
  // Refuses an oversized file before reading any of it. The size is only a first hint, so the
  // bytes actually read are checked again after the loop.
  if (status.size > limit) return std::unexpected(PersistenceError::limit_exceeded(std::string(message)));
  // One byte beyond the limit proves the file too long, whatever its size
  // said: it may grow while it is read.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(status.size + 1, cap)));
  while (bytes.size() < cap) {
    // Up to the reported size and one byte more to see the end; a file
    // that grew meanwhile is read on in chunks.
    const std::uint64_t expected = std::max<std::uint64_t>(status.size + 1, bytes.size() + kSmallRead);
    // For a limit of 100 and a 40-byte file, cap is 101 and the first read asks for min(2^24, 101,
    // 65536) = 101 bytes. It gets 40; the next asks for 61 and gets none, which ends the loop.
    // `want` is at least 1, since the size is below both cap and `expected`, so an empty read can
    // only mean the end of the file.
    const auto want = static_cast<std::size_t>(
        std::min({kReadChunk, cap - bytes.size(), expected - bytes.size()}));
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + want);
    const auto got = ops.read(file.fd(), std::span<char>(bytes.data() + old_size, want));
    if (!got) return failed(got.error(), path);
    // Cuts off the zero bytes that resize added beyond what the read delivered, so that the size
    // stays the count of bytes read.
    bytes.resize(old_size + *got);
    if (*got == 0) break;
  }
  if (bytes.size() > limit) return std::unexpected(PersistenceError::limit_exceeded(std::string(message)));
  if (auto closed = file.close(); !closed) return failed(closed.error(), path);
  return bytes;
}

std::expected<std::vector<std::filesystem::path>, PersistenceError> create_directories(
    const std::filesystem::path& path, FileOps& ops) {
  std::vector<std::filesystem::path> missing;
  // Climbs from the path to its nearest existing ancestor, noting what is missing, innermost
  // first. For "/data/a/b" with only "/data" there, `missing` is "/data/a/b", "/data/a".
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    auto status = ops.status(at);
    if (status) {
      // An existing file in the way is reported as ENOTDIR under its own path, before any
      // directory is made.
      if (!status->is_directory) return failed(FileError::from_errno(ENOTDIR), at);
      break;
    }
    if (!status.error().is(ENOENT)) return failed(status.error(), at);
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  std::vector<std::filesystem::path> made;
  // Walks the list backwards, because a directory can only be made once its parent exists.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto created = ops.make_directory(*it, kDirectoryMode); !created) {
      // Another process made it meanwhile: fine if it is a directory.
      if (!created.error().is(EEXIST)) return failed(created.error(), *it);
      auto status = ops.status(*it);
      if (!status) return failed(status.error(), *it);
      if (!status->is_directory) return failed(created.error(), *it);
      // A directory made by another process is left out of the result, which lists only what this
      // call made, and its parent is not flushed here.
      continue;
    }
    made.push_back(*it);
    // Flushed before the next level is made, so a directory's entry is on disk before anything is
    // put into it. On failure the directories already made stay, and the caller gets the error
    // without their list.
    if (auto synced = sync_directory(it->parent_path(), ops); !synced) return std::unexpected(std::move(synced.error()));
  }
  return made;
}

}  // namespace velkarinth::persistence
