#include "persistence/store/project_store.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "persistence/store/directory_lock.hpp"
#include "persistence/store/interrupted_save.hpp"
#include "persistence/store/project_files.hpp"
#include "persistence/store/temporary_directory.hpp"

namespace velkarinth::persistence {
namespace {

constexpr mode_t kDirectoryMode = 0777;

PersistenceError already_exists(const std::filesystem::path& destination) {
  return PersistenceError::destination(fmt::format("project directory already exists: {}", destination.string()));
}

PersistenceError not_a_directory(const std::filesystem::path& destination) {
  return PersistenceError::destination(
      fmt::format("project path exists and is not a directory: {}", destination.string()));
}

bool refuses_writing(const PersistenceError& error) {
  const auto* os = error.os_error();
  return os != nullptr && (os->code() == EROFS || os->code() == EACCES || os->code() == EPERM);
}

// Whether a project directory holds no project: it has no entry at all
// (what a save of a new project leaves in a folder that existed).
std::expected<bool, PersistenceError> holds_no_project(const std::filesystem::path& directory, FileOps& ops) {
  auto names = ops.list_directory(directory);
  if (!names) return std::unexpected(names.error().to_persistence_error(directory));
  return names->empty();
}

// One commit of staged files into the destination, remembering how far it
// went so that a failure can put the previous files back. A destination that
// did not exist (no lock) appears whole: its files are staged in a project
// directory of their own inside the temporary directory, which becomes the
// destination by one rename.
class Commit {
 public:
  Commit(const std::filesystem::path& destination, TemporaryDirectory& temporary, bool overwrite,
         std::optional<DirectoryLock>& lock, FileOps& ops)
      : destination_(destination),
        live_(ProjectPaths::in(destination)),
        staged_directory_(lock ? temporary.path : temporary.path / kStagedProjectName),
        staged_(ProjectPaths::in(staged_directory_)),
        temporary_(temporary),
        overwrite_(overwrite),
        lock_(lock),
        ops_(ops) {}

  std::expected<void, PersistenceError> run(const ProjectFiles& files) {
    if (!lock_) {
      auto published = publish(files);
      if (!published) return std::unexpected(std::move(published.error()));
      if (*published) return {};
      // The destination appeared meanwhile: its files come in one by one,
      // as into any existing directory.
      if (auto made = make_destination(); !made) return made;
    } else {
      if (auto written = write_synced_file(staged_.archive, files.archive, ops_); !written) return written;
      if (auto written = write_synced_file(staged_.manifest, files.manifest, ops_); !written) return written;
    }
    if (auto same = check_same_file_system(); !same) return same;
    if (overwrite_) {
      auto manifest = backup_owned_file(live_.manifest, live_.manifest_backup, ops_);
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      manifest_backed_up_ = *manifest;
      auto archive = backup_owned_file(live_.archive, live_.archive_backup, ops_);
      if (!archive) return std::unexpected(std::move(archive.error()));
      archive_backed_up_ = *archive;
      if (manifest_backed_up_ || archive_backed_up_) {
        if (auto synced = lock_->sync(ops_); !synced) return synced;
      }
    }
    if (auto moved = ops_.rename(staged_.archive, live_.archive); !moved) {
      return failed(moved.error(), staged_.archive, live_.archive);
    }
    archive_in_ = true;
    if (auto moved = ops_.rename(staged_.manifest, live_.manifest); !moved) {
      return failed(moved.error(), staged_.manifest, live_.manifest);
    }
    manifest_in_ = true;
    // The commit point: once this flush succeeds both new files are on disk
    // and the previous ones are no longer needed.
    return lock_->sync(ops_);
  }

  // After the commit point: the backups go; whatever fails here is left to
  // the next repair, which completes the save.
  void clean_up() {
    if (published_) return;
    const bool removed = remove_if_exists(live_.manifest_backup, ops_) && remove_if_exists(live_.archive_backup, ops_);
    if (removed) (void)lock_->sync(ops_);
  }

  // Before the commit point: the new manifest goes first, so that the new
  // pair is never complete while a backup exists, then the repair brings the
  // backups back. A directory the save made is removed; a project directory
  // it published goes back into the temporary directory. The first failure
  // stops the roll-back; the next repair starts from the state it left.
  void roll_back() {
    if (published_) {
      (void)ops_.rename(destination_, staged_directory_);
      return;
    }
    if (lock_) {
      if (manifest_in_ && !remove_if_exists(live_.manifest, ops_)) return;
      if (archive_in_ && !archive_backed_up_ && !remove_if_exists(live_.archive, ops_)) return;
      if (!repair_locked(*lock_, ops_)) return;
      if ((manifest_in_ || archive_in_) && !lock_->sync(ops_)) return;
      lock_->release();
    }
    if (created_destination_) (void)ops_.remove_directory(destination_);
  }

  void remove_temporary() { remove_temporary_directory(temporary_, ops_); }

 private:
  template <class... Paths>
  static std::unexpected<PersistenceError> failed(const FileError& error, const Paths&... paths) {
    return std::unexpected(error.to_persistence_error(paths...));
  }

  // The new project's directory made and filled, its files and entries
  // flushed, renamed as the destination unless that exists by now (false),
  // and the parent flushed, which commits the save.
  std::expected<bool, PersistenceError> publish(const ProjectFiles& files) {
    if (auto made = ops_.make_directory(staged_directory_, kDirectoryMode); !made) {
      return failed(made.error(), staged_directory_);
    }
    if (auto written = write_synced_file(staged_.archive, files.archive, ops_); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto written = write_synced_file(staged_.manifest, files.manifest, ops_); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto synced = sync_directory(staged_directory_, ops_); !synced) return std::unexpected(std::move(synced.error()));
    if (auto moved = ops_.rename_no_replace(staged_directory_, destination_); !moved) {
      if (moved.error().is(EEXIST) || moved.error().is(ENOTEMPTY) || moved.error().is(ENOTDIR)) return false;
      return failed(moved.error(), staged_directory_, destination_);
    }
    published_ = true;
    if (auto synced = sync_directory(destination_.parent_path(), ops_); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
    return true;
  }

  // Without overwrite the directory must be new: made by an exclusive
  // mkdir, and still without live files once this save holds its lock.
  std::expected<void, PersistenceError> make_destination() {
    if (auto made = ops_.make_directory(destination_, kDirectoryMode); made) {
      created_destination_ = true;
      if (auto synced = sync_directory(destination_.parent_path(), ops_); !synced) return synced;
    } else if (!made.error().is(EEXIST)) {
      return failed(made.error(), destination_);
    } else if (!overwrite_) {
      // Another save made it meanwhile; an empty one is still no project.
      auto empty = holds_no_project(destination_, ops_);
      if (!empty) return std::unexpected(std::move(empty.error()));
      if (!*empty) return std::unexpected(already_exists(destination_));
    }
    auto lock = DirectoryLock::acquire(destination_, ops_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    lock_.emplace(std::move(*lock));
    if (auto repaired = repair_locked(*lock_, ops_); !repaired) return repaired;
    remove_abandoned_temporary_directories(temporary_.path.parent_path(), ops_);
    if (!overwrite_) {
      for (const auto* live : {&live_.manifest, &live_.archive}) {
        auto exists = path_exists(*live, ops_);
        if (!exists) return std::unexpected(std::move(exists.error()));
        if (*exists) return std::unexpected(already_exists(destination_));
      }
    }
    return {};
  }

  std::expected<void, PersistenceError> check_same_file_system() {
    auto staged = ops_.status(temporary_.path);
    if (!staged) return failed(staged.error(), temporary_.path);
    auto live = lock_->is_open() ? ops_.status_of_open(lock_->fd()) : ops_.status(destination_);
    if (!live) return failed(live.error(), destination_);
    if (!live->is_directory) return std::unexpected(not_a_directory(destination_));
    if (staged->device != live->device) {
      return std::unexpected(PersistenceError::destination(fmt::format(
          "project directory is on another file system than its temporary directory: {}", destination_.string())));
    }
    return {};
  }

  const std::filesystem::path& destination_;
  const ProjectPaths live_;
  const std::filesystem::path staged_directory_;
  const ProjectPaths staged_;
  TemporaryDirectory& temporary_;
  const bool overwrite_;
  std::optional<DirectoryLock>& lock_;
  FileOps& ops_;

  bool created_destination_ = false;
  bool published_ = false;
  bool manifest_backed_up_ = false;
  bool archive_backed_up_ = false;
  bool archive_in_ = false;
  bool manifest_in_ = false;
};

}  // namespace

std::expected<std::filesystem::path, PersistenceError> save_project_files(const std::filesystem::path& destination,
                                                                          bool overwrite, ProduceProjectFiles produce,
                                                                          FileOps& ops) {
  auto absolute = absolute_path(destination, ops);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const std::filesystem::path target = without_trailing_dots(std::move(*absolute));

  std::optional<DirectoryLock> lock;
  // Beside the directory the destination resolves to, so that the renames
  // stay within one file system when the destination is a link.
  std::filesystem::path temporary_parent;
  auto status = ops.status(target);
  if (!status && !status.error().is(ENOENT)) return std::unexpected(status.error().to_persistence_error(target));
  if (status && status->is_directory) {
    auto acquired = DirectoryLock::acquire(target, ops);
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    lock.emplace(std::move(*acquired));
    if (auto repaired = repair_locked(*lock, ops); !repaired) return std::unexpected(std::move(repaired.error()));
    auto resolved = ops.resolve(target);
    if (!resolved) return std::unexpected(resolved.error().to_persistence_error(target));
    temporary_parent = resolved->parent_path();
    remove_abandoned_temporary_directories(temporary_parent, ops);
  }
  if (status && !status->is_directory) return std::unexpected(not_a_directory(target));
  if (status && !overwrite) {
    auto empty = holds_no_project(target, ops);
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!*empty) return std::unexpected(already_exists(target));
  }

  auto files = produce();
  if (!files) return std::unexpected(std::move(files.error()));

  if (!target.has_relative_path()) {
    return std::unexpected(PersistenceError::destination("project destination has no parent directory"));
  }
  const std::filesystem::path parent = target.parent_path();
  if (auto made = create_directories(parent, ops); !made) return std::unexpected(std::move(made.error()));
  if (!lock) {
    temporary_parent = parent;
    remove_abandoned_temporary_directories(parent, ops);
  }
  auto temporary = create_temporary_directory(temporary_parent, target, ops);
  if (!temporary) return std::unexpected(std::move(temporary.error()));

  Commit commit(target, *temporary, overwrite, lock, ops);
  // An allocation that fails midway (an error's text, a path) is a failure
  // like any other: the commit rolls back, the roll-back and the clean-up
  // stop where they are and leave the rest to the next repair.
  std::expected<void, PersistenceError> committed;
  try {
    committed = commit.run(*files);
  } catch (const std::bad_alloc&) {
    committed = std::unexpected(PersistenceError(io::OsError::from_errno(ENOMEM)));
  }
  try {
    if (committed) {
      commit.clean_up();
    } else {
      commit.roll_back();
    }
  } catch (const std::bad_alloc&) {
  }
  lock.reset();
  try {
    commit.remove_temporary();
  } catch (const std::bad_alloc&) {
  }
  if (!committed) return std::unexpected(std::move(committed.error()));
  return target;
}

std::expected<ProjectFiles, PersistenceError> load_project_files(const std::filesystem::path& directory,
                                                                 const ProjectReadLimits& limits, CheckManifest check,
                                                                 FileOps& ops) {
  if (!limits.all_positive()) return std::unexpected(PersistenceError::invalid_limits());
  auto absolute = absolute_path(directory, ops);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const ProjectPaths paths = ProjectPaths::in(*absolute);

  KeptPair pair{paths.manifest, paths.archive};
  std::optional<DirectoryLock> lock;
  if (auto status = ops.status(*absolute); status && status->is_directory) {
    auto acquired = DirectoryLock::acquire_for_reading(*absolute, ops);
    if (!acquired) return std::unexpected(std::move(acquired.error()));
    lock.emplace(std::move(*acquired));
    if (auto repaired = repair_locked(*lock, ops); !repaired) {
      if (!refuses_writing(repaired.error())) return std::unexpected(std::move(repaired.error()));
      auto present = find_project_files(paths, ops);
      if (!present) return std::unexpected(std::move(present.error()));
      pair = kept_pair(paths, *present);
    } else if (auto folder = temporary_folder(*absolute, ops); folder) {
      remove_abandoned_temporary_directories(*folder, ops);
    }
  }

  ProjectFiles files;
  auto manifest =
      read_bounded_file(pair.manifest, limits.max_manifest_bytes, "project manifest exceeds max_manifest_bytes", ops);
  if (!manifest) {
    const auto* os = manifest.error().os_error();
    if (lock && os != nullptr && os->code() == ENOENT) {
      if (auto empty = holds_no_project(*absolute, ops); empty && *empty) {
        return std::unexpected(PersistenceError::destination(fmt::format(
            "project directory holds no project: {}", without_trailing_dots(*absolute).string())));
      }
    }
    return std::unexpected(std::move(manifest.error()));
  }
  files.manifest = std::move(*manifest);
  if (auto checked = check(files.manifest); !checked) return std::unexpected(std::move(checked.error()));
  auto archive =
      read_bounded_file(pair.archive, limits.max_archive_bytes, "project archive exceeds max_archive_bytes", ops);
  if (!archive) return std::unexpected(std::move(archive.error()));
  files.archive = std::move(*archive);
  return files;
}

}  // namespace velkarinth::persistence
