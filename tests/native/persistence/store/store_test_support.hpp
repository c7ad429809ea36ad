// Shared pieces of the project store tests: the starting states of a
// destination (absent, clean, among foreign files, each interrupted state of
// a replacing save, incomplete) with the project a load must give for each,
// listings of a directory's files, loads that compare both files, and the
// order of the calls of a successful save.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persistence/store/project_files.hpp"
#include "persistence/store/project_store.hpp"
#include "persistence/store/temporary_directory.hpp"
#include "persistence_test_support.hpp"
#include "scripted_file_ops.hpp"

namespace velkarinth::persistence::test {

// A scratch directory on the memory file system where there is one: the
// crash harness kills processes, it never stops the machine, and on a disk
// that busy builds share each directory operation waits for the journal.
class MemoryScratchDirectory : public ScratchDirectory {
 public:
  MemoryScratchDirectory() : ScratchDirectory(parent(), "velkarinth-store") {}

 private:
  static std::filesystem::path parent() {
    std::error_code error;
    const bool memory = std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0;
    return memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  }
};

inline const ProjectReadLimits kStoreLimits{1u << 24, 1u << 30, 1000, 50'000'000, 1u << 30, 100, 100};

// Distinct manifest and archive bytes, so that a pair mixed from two
// projects is told apart from each.
// "success", or the failure's message.
inline std::string message_of(const std::expected<std::filesystem::path, PersistenceError>& result) {
  return result ? std::string("success") : result.error().message();
}

inline ProjectFiles project_bytes(const std::string& name) {
  return ProjectFiles{"{\"project\": \"" + name + "\"}\n", "archive of " + name + std::string(64, '\0') + name};
}

// The id of a process that has ended: a child that exits at once, reaped.
inline std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// What a save of process `pid` to `destination` leaves when it is killed:
// its temporary directory beside the destination, 0700, marked, holding the
// named files (those in "project/" staged for a new project) with the
// marker's text cut to `marker_bytes` when given. Gives its path.
inline std::filesystem::path make_left_staging(const std::filesystem::path& destination, std::uint32_t pid,
                                               const std::vector<std::string>& files, std::uint64_t sequence = 0,
                                               std::optional<std::size_t> marker_bytes = std::nullopt) {
  const std::filesystem::path directory =
      destination.parent_path() / ("." + temporary_name_stem(destination) + "-" + std::to_string(pid) + "-" +
                                   std::to_string(sequence) + ".tmp");
  std::filesystem::create_directory(directory);
  ::chmod(directory.c_str(), 0700);
  const std::string marker = staging_marker_text(pid, destination);
  write_file(directory / std::string(kStagingMarkerName), marker.substr(0, marker_bytes.value_or(marker.size())));
  for (const std::string& file : files) {
    const std::filesystem::path path = directory / file;
    if (file.find('/') != std::string::npos) std::filesystem::create_directories(path.parent_path());
    write_file(path, "staged " + file);
  }
  return directory;
}

enum class StartState {
  Absent,
  Clean,
  AmongForeignFiles,  // with a file, a folder and a dead save's temporary directory beside it
  ManifestBackedUp,   // MB = X, A = X
  BothBackedUp,       // MB, AB = X
  NewArchiveIn,       // MB, AB = X, A = Z
  NewManifestIn,      // MB, AB = X, A, M = Z
  ManifestBackupGone,  // AB = X, A, M = Z
  Incomplete,         // A = X only
};

inline const std::vector<StartState> kStartStates{
    StartState::Absent,      StartState::Clean,         StartState::AmongForeignFiles,
    StartState::ManifestBackedUp, StartState::BothBackedUp, StartState::NewArchiveIn,
    StartState::NewManifestIn,    StartState::ManifestBackupGone, StartState::Incomplete};

inline std::string state_name(StartState state) {
  static const char* const names[] = {"absent",        "clean",          "among-foreign-files",
                                      "manifest-backed-up", "both-backed-up", "new-archive-in",
                                      "new-manifest-in",    "manifest-backup-gone", "incomplete"};
  return names[static_cast<int>(state)];
}

inline const ProjectFiles kOld = project_bytes("X");
inline const ProjectFiles kInterrupted = project_bytes("Z");
inline const ProjectFiles kNew = project_bytes("Y");

// What a load gives in the state before anything else happens; none when it
// fails.
inline std::optional<ProjectFiles> project_in(StartState state) {
  switch (state) {
    case StartState::Absent:
    case StartState::Incomplete:
      return std::nullopt;
    case StartState::NewManifestIn:
    case StartState::ManifestBackupGone:
      return kInterrupted;
    default:
      return kOld;
  }
}

inline void make_state(const std::filesystem::path& directory, StartState state) {
  if (state == StartState::Absent) return;
  std::filesystem::create_directories(directory);
  const ProjectPaths paths = ProjectPaths::in(directory);
  switch (state) {
    case StartState::Absent:
      break;
    case StartState::AmongForeignFiles:
      write_file(directory / "notes.txt", "foreign");
      std::filesystem::create_directory(directory / "plots");
      write_file(directory / "plots" / "fit.svg", "<svg/>");
      {
        // One ended process serves every state made (a fork under the
        // sanitizers is slow).
        static const std::uint32_t ended = ended_process_id();
        make_left_staging(directory, ended, {"arrays.npz"});
      }
      [[fallthrough]];
    case StartState::Clean:
      write_file(paths.manifest, kOld.manifest);
      write_file(paths.archive, kOld.archive);
      break;
    case StartState::ManifestBackedUp:
      write_file(paths.manifest_backup, kOld.manifest);
      write_file(paths.archive, kOld.archive);
      break;
    case StartState::NewManifestIn:
      write_file(paths.manifest, kInterrupted.manifest);
      [[fallthrough]];
    case StartState::NewArchiveIn:
      write_file(paths.archive, kInterrupted.archive);
      [[fallthrough]];
    case StartState::BothBackedUp:
      write_file(paths.manifest_backup, kOld.manifest);
      write_file(paths.archive_backup, kOld.archive);
      break;
    case StartState::ManifestBackupGone:
      write_file(paths.archive_backup, kOld.archive);
      write_file(paths.archive, kInterrupted.archive);
      write_file(paths.manifest, kInterrupted.manifest);
      break;
    case StartState::Incomplete:
      write_file(paths.archive, kOld.archive);
      break;
  }
}

// Every entry below `directory`: files with their bytes, directories as "/".
inline std::map<std::string, std::string> listing(const std::filesystem::path& directory) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(directory)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = std::filesystem::relative(entry.path(), directory).string();
    out[name] = entry.is_directory() ? std::string("/") : read_file(entry.path());
  }
  return out;
}

inline bool has_backup(const std::filesystem::path& directory) {
  const ProjectPaths paths = ProjectPaths::in(directory);
  return std::filesystem::exists(paths.manifest_backup) || std::filesystem::exists(paths.archive_backup);
}

inline std::expected<ProjectFiles, PersistenceError> load_files(const std::filesystem::path& directory,
                                                                FileOps& ops = system_file_ops()) {
  return load_project_files(
      directory, kStoreLimits, [](std::string_view) -> std::expected<void, PersistenceError> { return {}; }, ops);
}

inline std::expected<std::filesystem::path, PersistenceError> save_files(const std::filesystem::path& directory,
                                                                         const ProjectFiles& files, bool overwrite,
                                                                         FileOps& ops = system_file_ops()) {
  return save_project_files(
      directory, overwrite, [&]() -> std::expected<ProjectFiles, PersistenceError> { return files; }, ops);
}

inline std::size_t first_call(const std::vector<LoggedCall>& log, std::size_t from,
                              const std::function<bool(const LoggedCall&)>& matches) {
  for (std::size_t i = from; i < log.size(); ++i) {
    if (matches(log[i])) return i;
  }
  return std::string::npos;
}

inline std::function<bool(const LoggedCall&)> is_call(FileCall call, const std::string& path) {
  return [=](const LoggedCall& c) { return c.call == call && c.path == path; };
}

// The marker is the first file written, into the directory of the save's
// first made ".tmp" directory.
inline void expect_marked_first(const std::vector<LoggedCall>& log) {
  const std::size_t made = first_call(log, 0, [](const LoggedCall& c) {
    return c.call == FileCall::MakeDirectory && c.path.ends_with(".tmp");
  });
  ASSERT_NE(made, std::string::npos);
  const std::size_t written = first_call(log, 0, [](const LoggedCall& c) { return c.call == FileCall::WriteAll; });
  ASSERT_NE(written, std::string::npos);
  EXPECT_EQ(log[written].path, (std::filesystem::path(log[made].path) / kStagingMarkerName).string());
}

// Whether the call renames a staged project directory as the destination:
// a new one without replacing, an empty one by replacing it.
inline bool is_publishing(const LoggedCall& c, const std::string& destination) {
  return (c.call == FileCall::RenameNoReplace || c.call == FileCall::Rename) && c.target == destination &&
         std::filesystem::path(c.path).filename() == kStagedProjectName;
}

// The calls of a successful save of a new project (or into an empty
// folder): the staged project directory made inside the temporary one, each
// file written, flushed and closed there, the directory flushed, renamed as
// the destination in one call, the parent flushed after it; every ancestor
// the save made flushed in its parent before the rename; no file renamed
// into the destination.
inline void expect_new_save_order(const std::vector<LoggedCall>& log, const std::filesystem::path& destination) {
  constexpr std::size_t kNone = std::string::npos;
  const std::string d = destination.string();
  expect_marked_first(log);
  const std::size_t published = first_call(log, 0, [&](const LoggedCall& c) { return is_publishing(c, d); });
  ASSERT_NE(published, kNone);
  const std::filesystem::path staged = log[published].path;
  EXPECT_EQ(staged.filename(), kStagedProjectName);
  EXPECT_TRUE(staged.parent_path().string().ends_with(".tmp"));
  EXPECT_EQ(staged.parent_path().parent_path(), destination.parent_path());
  const std::size_t staged_flushed = first_call(log, 0, is_call(FileCall::Sync, staged.string()));
  EXPECT_LT(staged_flushed, published);
  for (const std::string_view name : {kArchiveFileName, kManifestFileName}) {
    const std::string file = (staged / name).string();
    const std::size_t written = first_call(log, 0, is_call(FileCall::WriteAll, file));
    const std::size_t synced = first_call(log, 0, is_call(FileCall::Sync, file));
    const std::size_t closed = first_call(log, 0, is_call(FileCall::Close, file));
    EXPECT_LT(written, synced) << file;
    EXPECT_LT(synced, closed) << file;
    EXPECT_LT(closed, staged_flushed) << file;
  }
  const std::size_t parent_flushed =
      first_call(log, published, is_call(FileCall::Sync, destination.parent_path().string()));
  EXPECT_NE(parent_flushed, kNone) << "no flush of the parent after the rename";
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LoggedCall& c = log[i];
    EXPECT_FALSE(c.call == FileCall::Rename && std::filesystem::path(c.target).parent_path() == destination)
        << c.text();
    EXPECT_FALSE(c.call == FileCall::MakeDirectory && c.path == d) << c.text();
    if (c.call == FileCall::MakeDirectory && !c.path.ends_with(".tmp") && c.path != staged.string()) {
      const std::string parent = std::filesystem::path(c.path).parent_path().string();
      EXPECT_LT(first_call(log, i, is_call(FileCall::Sync, parent)), published) << "parent not flushed: " << c.text();
    }
  }
}

// The calls of a successful save in their order: the marker written first;
// each staged file written, flushed and closed before it is renamed in, the archive before the
// manifest; the destination flushed after the backups were made and before
// the first file comes in, and again after both came in (the commit); every
// directory the save made (but its temporary one) flushed in its parent
// before anything comes in; the backups removed only after the commit; the
// destination locked before the first file comes in and released after its
// last flush.
inline void expect_save_order(const std::vector<LoggedCall>& log, const std::filesystem::path& destination) {
  const std::string d = destination.string();
  const ProjectPaths live = ProjectPaths::in(destination);
  constexpr std::size_t kNone = std::string::npos;
  const auto first = [&](std::size_t from, auto&& matches) { return first_call(log, from, matches); };
  const auto is = is_call;
  // A new project appears by one rename of its directory.
  const bool published =
      std::any_of(log.begin(), log.end(), [&](const LoggedCall& c) { return is_publishing(c, d); });
  const bool moved_in = std::any_of(log.begin(), log.end(), [&](const LoggedCall& c) {
    return c.call == FileCall::Rename && c.target == live.manifest.string();
  });
  if (published && !moved_in) {
    expect_new_save_order(log, destination);
    return;
  }
  expect_marked_first(log);
  std::size_t in[2] = {kNone, kNone};
  for (int k = 0; k < 2; ++k) {
    const std::string target = (k == 0 ? live.archive : live.manifest).string();
    in[k] = first(0, [&](const LoggedCall& c) {
      return c.call == FileCall::Rename && c.target == target && std::filesystem::path(c.path).parent_path() != destination;
    });
    ASSERT_NE(in[k], kNone) << target;
    const std::string staged = log[in[k]].path;
    const std::size_t written = first(0, is(FileCall::WriteAll, staged));
    const std::size_t synced = first(0, is(FileCall::Sync, staged));
    const std::size_t closed = first(0, is(FileCall::Close, staged));
    EXPECT_LT(written, synced) << staged;
    EXPECT_LT(synced, closed) << staged;
    EXPECT_LT(closed, in[k]) << staged;
  }
  ASSERT_LT(in[0], in[1]);
  const std::size_t commit = first(in[1], is(FileCall::Sync, d));
  ASSERT_NE(commit, kNone) << "no flush of the destination after the renames";
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LoggedCall& c = log[i];
    const bool backs_up = c.call == FileCall::Rename && ((c.path == live.manifest.string() &&
                                                          c.target == live.manifest_backup.string()) ||
                                                         (c.path == live.archive.string() &&
                                                          c.target == live.archive_backup.string()));
    if (backs_up) {
      EXPECT_LT(i, in[0]);
      const std::size_t flushed = first(i, is(FileCall::Sync, d));
      EXPECT_LT(flushed, in[0]) << "no flush between the backup and the renames: " << c.text();
    }
    if (c.call == FileCall::MakeDirectory && !c.path.ends_with(".tmp")) {
      const std::string parent = std::filesystem::path(c.path).parent_path().string();
      EXPECT_LT(first(i, is(FileCall::Sync, parent)), in[0]) << "parent not flushed: " << c.text();
    }
    const bool removes_backup = c.call == FileCall::Unlink &&
                                (c.path == live.manifest_backup.string() || c.path == live.archive_backup.string());
    if (removes_backup && i > in[0]) {
      EXPECT_GT(i, commit) << c.text();
    }
  }
  std::size_t locked = kNone;
  for (std::size_t i = 0; i < in[0]; ++i) {
    if (log[i].call == FileCall::Lock && log[i].path == d) locked = i;
  }
  EXPECT_NE(locked, kNone) << "destination not locked";
  std::size_t last_flush = kNone;
  std::size_t last_close = kNone;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (is(FileCall::Sync, d)(log[i])) last_flush = i;
    if (is(FileCall::Close, d)(log[i])) last_close = i;
  }
  EXPECT_GT(last_close, last_flush);
}

}  // namespace velkarinth::persistence::test
