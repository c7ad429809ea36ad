/*
 * Decides from the files present whether an interrupted save is completed or rolled back, and
 * carries that out. find_project_files gathers the state, kept_pair answers from it which files to
 * read without changing anything, and repair_locked makes the same choice on disk. The repair's
 * steps are ordered so that one cut off midway leaves a state from which the next repair reaches
 * the same result.
 */
#include "persistence/store/interrupted_save.hpp"

#include "persistence/store/temporary_directory.hpp"

namespace velkarinth::persistence {
namespace {

std::expected<void, PersistenceError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  FileOps& ops) {
  if (auto renamed = ops.rename(from, to); !renamed) return std::unexpected(renamed.error().to_persistence_error(from, to));
  return {};
}

}  // namespace

std::expected<ProjectFilesPresent, PersistenceError> find_project_files(const ProjectPaths& paths, FileOps& ops) {
  ProjectFilesPresent present;
  for (auto [path, flag] : {std::pair{&paths.manifest_backup, &present.manifest_backup},
                            std::pair{&paths.archive_backup, &present.archive_backup}}) {
    auto exists = path_exists(*path, ops);
    if (!exists) return std::unexpected(std::move(exists.error()));
    *flag = *exists;
  }
  // The live flags stay false here without having been queried, so they mean nothing unless
  // has_backup() is true; kept_pair and repair_locked test that first.
  if (!present.has_backup()) return present;
  for (auto [path, flag] :
       {std::pair{&paths.manifest, &present.manifest}, std::pair{&paths.archive, &present.archive}}) {
    auto exists = path_exists(*path, ops);
    if (!exists) return std::unexpected(std::move(exists.error()));
    *flag = *exists;
  }
  return present;
}

KeptPair kept_pair(const ProjectPaths& paths, const ProjectFilesPresent& present) {
  if (!present.has_backup() || present.completes()) return KeptPair{paths.manifest, paths.archive};
  // Each file is chosen by itself: if only the manifest had been moved aside, its backup pairs
  // with the live archive, which is still the old one.
  return KeptPair{present.manifest_backup ? paths.manifest_backup : paths.manifest,
                  present.archive_backup ? paths.archive_backup : paths.archive};
}

std::expected<void, PersistenceError> repair_locked(const DirectoryLock& lock, FileOps& ops) {
  const ProjectPaths paths = ProjectPaths::in(lock.path());
  auto present = find_project_files(paths, ops);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!present->has_backup()) return {};
  if (present->completes()) {
    // A cut between the two removals leaves one backup beside both live files, which completes
    // again next time.
    if (auto removed = remove_if_exists(paths.manifest_backup, ops); !removed) return removed;
    if (auto removed = remove_if_exists(paths.archive_backup, ops); !removed) return removed;
    return lock.sync(ops);
  }
  // While the manifest's backup exists the live manifest must stay absent,
  // so that the old archive and a new manifest never form a clean pair.
  if (present->manifest_backup) {
    if (auto removed = remove_if_exists(paths.manifest, ops); !removed) return removed;
  }
  if (present->archive_backup) {
    // The archive must come back before the manifest. With the manifest restored first, a cut here
    // could leave both live names and the archive's backup; that would pass for a completed save,
    // and the old archive would be deleted.
    if (auto restored = rename_over(paths.archive_backup, paths.archive, ops); !restored) return restored;
  }
  if (present->manifest_backup) {
    if (auto restored = rename_over(paths.manifest_backup, paths.manifest, ops); !restored) return restored;
  }
  return lock.sync(ops);
}

std::expected<void, PersistenceError> recover_interrupted_save(const std::filesystem::path& directory, FileOps& ops) {
  auto lock = DirectoryLock::acquire(directory, ops);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto repaired = repair_locked(*lock, ops); !repaired) return repaired;
  // Clearing out temporary directories is a side task: when their folder cannot be determined it
  // is skipped, and the repair still counts as a success. The lock is held until the function
  // returns.
  if (auto folder = temporary_folder(directory, ops); folder) remove_abandoned_temporary_directories(*folder, ops);
  return {};
}

}  // namespace velkarinth::persistence
