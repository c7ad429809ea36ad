#include "persistence/store/project_store.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "persistence/store/dead_writers.hpp"
#include "persistence/store/directory_lock.hpp"
#include "persistence/store/interrupted_save.hpp"
#include "persistence/store/project_files.hpp"
#include "persistence/store/temporary_directory.hpp"

namespace velkarinth::persistence {
namespace {

constexpr mode_t kDirectoryMode = 0777;
// Each further look follows a directory taken back while this save waited
// for its lock.
constexpr int kExamineAttempts = 100;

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

// How a save found an existing empty destination, which it publishes into
// as into a new one: its permission bits, which the project directory that
// takes its place keeps, and its owner and group, which that directory must
// share.
struct EmptyDestination {
  std::filesystem::path resolved;  // the directory itself, links resolved
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// One commit of staged files into the destination, remembering how far it
// went so that a failure can put the previous files back. A destination that
// did not exist (no lock), or an empty one, appears whole: its files are
// staged in a project directory of their own inside the temporary directory,
// locked while the save lives, which becomes the destination by one rename.
class Commit {
 public:
  Commit(const std::filesystem::path& destination, TemporaryDirectory& temporary, bool overwrite,
         std::optional<DirectoryLock>& lock, std::optional<EmptyDestination> empty, FileOps& ops)
      : destination_(destination),
        live_(ProjectPaths::in(destination)),
        empty_(std::move(empty)),
        staged_directory_(lock && !empty_ ? temporary.path : temporary.path / kStagedProjectName),
        staged_(ProjectPaths::in(staged_directory_)),
        temporary_(temporary),
        overwrite_(overwrite),
        lock_(lock),
        ops_(ops) {}

  std::expected<void, PersistenceError> run(const ProjectFiles& files) {
    if (!lock_ || empty_) {
      if (auto staged = stage_project(files); !staged) return staged;
      for (int attempt = 0;; ++attempt) {
        auto published = publish();
        if (!published) return std::unexpected(std::move(published.error()));
        if (*published) return {};
        // Something is there by now: the files come in one by one, as into
        // any existing directory.
        if (lock_) {
          if (auto fresh = check_no_live_files(); !fresh) return fresh;
          break;
        }
        auto made = make_destination();
        if (made) break;
        // Gone again before this save held its lock (a save that published
        // it took it back): published anew.
        if (!names_nothing(made.error()) || attempt + 1 == kPublishAttempts) return made;
      }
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
  // it published goes back into the temporary directory only while it is
  // provably still this save's (take_back_published). The first failure
  // stops the roll-back; the next repair starts from the state it left.
  void roll_back() {
    if (published_) {
      take_back_published();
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

 private:
  static constexpr int kPublishAttempts = 100;

  template <class... Paths>
  static std::unexpected<PersistenceError> failed(const FileError& error, const Paths&... paths) {
    return std::unexpected(error.to_persistence_error(paths...));
  }

  // Where the project directory is renamed: the empty directory itself (a
  // link to it stays a link), or the destination.
  const std::filesystem::path& publish_target() const { return empty_ ? empty_->resolved : destination_; }

  // The new project's directory made and locked, filled, its files and
  // entries flushed. Replacing an empty directory, it takes that directory's
  // permission bits; one of another owner or group is not replaced (its
  // files come in one by one).
  std::expected<void, PersistenceError> stage_project(const ProjectFiles& files) {
    if (auto made = ops_.make_directory(staged_directory_, kDirectoryMode); !made) {
      return failed(made.error(), staged_directory_);
    }
    auto staged = OpenFile::open(ops_, staged_directory_, kOpenDirectoryToInspect);
    if (!staged) return failed(staged.error(), staged_directory_);
    staged_lock_ = std::move(*staged);
    if (auto locked = ops_.lock(staged_lock_.fd()); !locked) {
      if (!lacks_locks(locked.error())) return failed(locked.error(), staged_directory_);
    } else {
      staged_locked_ = true;
    }
    if (auto written = write_synced_file(staged_.archive, files.archive, ops_); !written) return written;
    if (auto written = write_synced_file(staged_.manifest, files.manifest, ops_); !written) return written;
    if (empty_) {
      auto status = ops_.status_of_open(staged_lock_.fd());
      if (!status) return failed(status.error(), staged_directory_);
      if (status->owner != empty_->owner || status->group != empty_->group) {
        empty_.reset();
      } else if (status->mode != empty_->mode) {
        if (auto changed = ops_.change_mode(staged_lock_.fd(), empty_->mode); !changed) {
          return failed(changed.error(), staged_directory_);
        }
      }
    }
    if (auto synced = ops_.sync(staged_lock_.fd()); !synced) return failed(synced.error(), staged_directory_);
    return {};
  }

  // The staged project renamed as the destination unless something is there
  // by now (false), and the parent flushed, which commits the save. A new
  // destination is taken only where nothing is (renameat2 without
  // replacing); an empty one by rename(2), which replaces nothing but an
  // empty directory (another file system, a mount point and the like are
  // refused and leave the files to come in one by one).
  std::expected<bool, PersistenceError> publish() {
    if (lock_ && !empty_) return false;
    const std::filesystem::path& target = publish_target();
    auto moved = empty_ ? ops_.rename(staged_directory_, target) : ops_.rename_no_replace(staged_directory_, target);
    if (!moved) {
      const FileError& error = moved.error();
      if (error.is(EEXIST) || error.is(ENOTEMPTY) || error.is(ENOTDIR)) return false;
      if (empty_ && (error.is(EBUSY) || error.is(EXDEV) || error.is(EPERM) || error.is(EACCES))) return false;
      return failed(error, staged_directory_, target);
    }
    published_ = true;
    if (auto synced = sync_directory(target.parent_path(), ops_); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
    return true;
  }

  // Once the publishing rename is made the destination is visible: another
  // process may lock it and commit its own save into it, or a load read it.
  // So the invariant: after that rename a save never takes back or deletes
  // what the destination names, unless the name provably still names this
  // save's own directory: held under its lock (which every save, repair and
  // load takes before touching the directory, so none has touched it since)
  // and of the same device and inode. Without a lock (a file system without
  // locks) the published project stays where it is, and the failure is
  // reported; the next save, load or repair meets it as any project. An
  // empty directory that the project replaced is made again.
  void take_back_published() {
    if (!staged_locked_) return;
    const std::filesystem::path& target = publish_target();
    const auto held = ops_.status_of_open(staged_lock_.fd());
    const auto named = ops_.status(target);
    if (!held || !named || !same_file(*held, *named)) return;
    if (!ops_.rename_no_replace(target, staged_directory_)) return;
    if (!empty_ || !ops_.make_directory(target, kDirectoryMode)) return;
    if (auto remade = OpenFile::open(ops_, target, kOpenDirectoryToInspect); remade) {
      (void)ops_.change_mode(remade->fd(), empty_->mode);
    }
  }

  // Without overwrite the directory must still hold no live files once this
  // save holds its lock.
  std::expected<void, PersistenceError> check_no_live_files() {
    if (overwrite_) return {};
    for (const auto* live : {&live_.manifest, &live_.archive}) {
      auto exists = path_exists(*live, ops_);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (*exists) return std::unexpected(already_exists(destination_));
    }
    return {};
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
    return check_no_live_files();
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
  std::optional<EmptyDestination> empty_;
  const std::filesystem::path staged_directory_;
  const ProjectPaths staged_;
  TemporaryDirectory& temporary_;
  const bool overwrite_;
  std::optional<DirectoryLock>& lock_;
  FileOps& ops_;

  // The staged project directory, open and (where the file system has
  // locks) locked from its making to the end of the save.
  OpenFile staged_lock_;
  bool staged_locked_ = false;
  bool created_destination_ = false;
  bool published_ = false;
  bool manifest_backed_up_ = false;
  bool archive_backed_up_ = false;
  bool archive_in_ = false;
  bool manifest_in_ = false;
};

// Whether an existing destination that holds no project can be published
// into as a new one (EmptyDestination): not when it is the current directory
// of this process, which would be left in a removed directory. Failed
// queries keep the files coming in one by one.
std::optional<EmptyDestination> empty_destination(const std::filesystem::path& resolved, const DirectoryLock& lock,
                                                  FileOps& ops) {
  if (!lock.is_open()) return std::nullopt;
  const auto status = ops.status_of_open(lock.fd());
  if (!status) return std::nullopt;
  const auto current = ops.current_directory();
  if (!current) return std::nullopt;
  const auto here = ops.status(*current);
  if (!here || same_file(*here, *status)) return std::nullopt;
  return EmptyDestination{resolved, status->mode, status->owner, status->group};
}

}  // namespace

std::expected<std::filesystem::path, PersistenceError> save_project_files(const std::filesystem::path& destination,
                                                                          bool overwrite, ProduceProjectFiles produce,
                                                                          FileOps& ops) {
  auto absolute = absolute_path(destination, ops);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  const std::filesystem::path target = without_trailing_dots(std::move(*absolute));

  std::optional<DirectoryLock> lock;
  std::optional<FileStatus> status;
  // A directory removed while this save waited for its lock (a save that
  // published it took it back) is looked at again: absent by now, or
  // another.
  for (int attempt = 0;; ++attempt) {
    auto found = ops.status(target);
    if (!found && !found.error().is(ENOENT)) return std::unexpected(found.error().to_persistence_error(target));
    status = found ? std::optional(*found) : std::nullopt;
    if (!status || !status->is_directory) break;
    auto acquired = DirectoryLock::acquire(target, ops);
    if (acquired) {
      lock.emplace(std::move(*acquired));
      break;
    }
    if (!names_nothing(acquired.error()) || attempt + 1 == kExamineAttempts) {
      return std::unexpected(std::move(acquired.error()));
    }
  }
  // Beside the directory the destination resolves to, so that the renames
  // stay within one file system when the destination is a link.
  std::filesystem::path temporary_parent;
  std::optional<EmptyDestination> empty;
  if (lock) {
    if (auto repaired = repair_locked(*lock, ops); !repaired) return std::unexpected(std::move(repaired.error()));
    auto resolved = ops.resolve(target);
    if (!resolved) return std::unexpected(resolved.error().to_persistence_error(target));
    temporary_parent = resolved->parent_path();
    remove_abandoned_temporary_directories(temporary_parent, ops);
    auto holds_none = holds_no_project(target, ops);
    if (!holds_none) return std::unexpected(std::move(holds_none.error()));
    if (!*holds_none && !overwrite) return std::unexpected(already_exists(target));
    if (*holds_none) empty = empty_destination(*resolved, *lock, ops);
  }
  if (status && !status->is_directory) return std::unexpected(not_a_directory(target));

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

  // An allocation that fails midway (an error's text, a path) is a failure
  // like any other: the commit rolls back, the roll-back and the clean-up
  // stop where they are and leave the rest to the next repair. The
  // temporary directory goes in every case, after the commit's own lock.
  std::expected<void, PersistenceError> committed;
  try {
    Commit commit(target, *temporary, overwrite, lock, std::move(empty), ops);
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
  } catch (const std::bad_alloc&) {
    committed = std::unexpected(PersistenceError(io::OsError::from_errno(ENOMEM)));
  }
  lock.reset();
  remove_temporary_directory(*temporary, ops);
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
    // A directory taken back while this load waited is read as absent.
    if (!acquired && !names_nothing(acquired.error())) return std::unexpected(std::move(acquired.error()));
    if (acquired) lock.emplace(std::move(*acquired));
  }
  if (lock) {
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
