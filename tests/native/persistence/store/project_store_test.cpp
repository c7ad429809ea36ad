// The project directory store over the bytes of its two files: saving,
// repairing each interrupted state, the order of the calls of a save, modes,
// the destination's checks and races, the same-file-system rule and the
// bounded, locked load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "io/text_scan.hpp"
#include "persistence/store/directory_lock.hpp"
#include "persistence/store/interrupted_save.hpp"
#include "scripted_file_ops.hpp"
#include "special_files.hpp"
#include "store_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;
using special_files::FileKind;

// The index of the first logged call matching, or npos.
std::size_t find_call(const std::vector<LoggedCall>& log, FileCall call, const std::string& path,
                      std::size_t from = 0) {
  // The path is compared as the exact string that was logged, so a caller has to spell it the way
  // the save does. Only the path is compared, not the target: a rename is found by its source,
  // never by where it leads.
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].call == call && log[i].path == path) return i;
  }
  return std::string::npos;
}

// Neither "a" nor "b" exists beforehand, so the save has to create every missing ancestor as well
// as the project directory itself.
TEST(ProjectStore, SavesIntoANewPathWithItsAncestors) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "a" / "b" / "run7";
  const auto saved = save_files(destination, kNew, false);
  ASSERT_TRUE(saved) << message_of(saved);
  EXPECT_EQ(*saved, destination);
  // Whole maps of names and bytes are compared, so a lost file, a wrong byte and a leftover entry
  // all fail here. The listing goes below subdirectories too: three entries in the parent are run7
  // and its two files.
  EXPECT_EQ(listing(destination), (std::map<std::string, std::string>{{"arrays.npz", kNew.archive},
                                                                      {"manifest.json", kNew.manifest}}));
  // Nothing but the destination beside it: the temporary directory is gone.
  EXPECT_EQ(listing(destination.parent_path()).size(), 3u);
  EXPECT_EQ(load_files(destination).value(), kNew);
}

TEST(ProjectStore, RelativeDestinationIsTakenFromTheCurrentDirectory) {
  ScratchDirectory scratch;
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, not to this test, so it is changed just
  // around the two calls that need it.
  fs::current_path(scratch.path());
  const auto saved = save_files("nested/run", kNew, false);
  const auto loaded = load_files("nested/run");
  // Restored before the first ASSERT: a failing one returns from the test at once and would leave
  // the later tests running inside the scratch directory.
  fs::current_path(before);
  ASSERT_TRUE(saved) << message_of(saved);
  // The save reports an absolute path although a relative one was given, so its result stays
  // usable after the current directory has changed back.
  EXPECT_EQ(*saved, scratch.path() / "nested" / "run");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, kNew);
}

// A trailing separator names the same directory: the temporary directory
// goes beside it, not into it.
TEST(ProjectStore, TrailingSeparatorNamesTheDirectory) {
  ScratchDirectory scratch;
  for (const char* written : {"run/", "run/.", "run//"}) {
    SCOPED_TRACE(written);
    for (const bool exists : {false, true}) {
      const fs::path destination = scratch.path() / "run";
      // Each spelling starts with no project. The round with exists set to true then overwrites
      // what the round before it saved, so every spelling goes through both the new and the
      // replacing path.
      if (!exists) fs::remove_all(destination);
      ScriptedFileOps ops;
      // The flag exists is also passed as overwrite: false for the new directory, true for the one
      // already there.
      const auto saved = save_files(scratch.path() / written, kNew, exists, ops);
      ASSERT_TRUE(saved) << message_of(saved);
      // The reported path has lost its trailing separator or dot, whichever way it was written.
      EXPECT_EQ(*saved, destination);
      // A temporary directory put inside "run" and left there would appear as a fourth entry. One
      // made inside and removed again would not, which is why the logged calls are checked as
      // well.
      EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run", "/"},
                                                                              {"run/arrays.npz", kNew.archive},
                                                                              {"run/manifest.json", kNew.manifest}}));
      expect_save_order(ops.log(), destination);
    }
  }
}

TEST(ProjectStore, DestinationChecks) {
  ScratchDirectory scratch;
  const fs::path file = scratch.path() / "plain";
  write_file(file, "not a project");
  // Overwrite permits replacing a project in a directory, not replacing a plain file, so both
  // values give the same refusal and the file keeps its bytes.
  for (const bool overwrite : {false, true}) {
    EXPECT_EQ(message_of(save_files(file, kNew, overwrite)),
              "project path exists and is not a directory: " + file.string());
  }
  EXPECT_EQ(read_file(file), "not a project");

  // Without overwrite an existing directory is refused, after its
  // interrupted save has been repaired.
  const fs::path existing = scratch.path() / "existing";
  make_state(existing, StartState::NewArchiveIn);
  EXPECT_EQ(message_of(save_files(existing, kNew, false)), "project directory already exists: " + existing.string());
  // The old pair stands complete again even though the save was refused. This shows that the
  // repair runs before the check that refuses the directory, not as part of writing the new
  // project.
  EXPECT_EQ(listing(existing), (std::map<std::string, std::string>{{"arrays.npz", kOld.archive},
                                                                   {"manifest.json", kOld.manifest}}));

  // An empty directory holds no project: a load says so, a save without
  // overwrite takes it.
  const fs::path empty = scratch.path() / "empty";
  fs::create_directory(empty);
  // Both spellings must produce the same message, with the path given without its trailing
  // separator.
  for (const std::string& written : {empty.string(), empty.string() + "/"}) {
    const auto loaded = load_files(written);
    // A failed check has to leave the test here, because reading error() from a result that holds
    // a value is undefined behaviour.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "project directory holds no project: " + empty.string());
  }
  ASSERT_TRUE(save_files(empty, kNew, false));
  EXPECT_EQ(load_files(empty).value(), kNew);
  // The same call succeeded two lines earlier while the directory was empty. It is the project now
  // in it that causes the refusal, not the mere existence of the directory.
  EXPECT_EQ(message_of(save_files(empty, kNew, false)), "project directory already exists: " + empty.string());

  // The temporary directory goes beside the destination, and the root has nothing beside it.
  // Overwrite is true here, so the refusal cannot come from the root directory existing.
  EXPECT_EQ(message_of(save_files("/", kNew, true)), "project destination has no parent directory");
}

TEST(ProjectStore, OverwriteKeepsForeignFilesAndLeavesNoBackup) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::AmongForeignFiles);
  // The expectation is built from what was there before, with just the two project files
  // exchanged. Every foreign file must therefore survive under its own name with its own bytes,
  // and nothing may be added.
  auto expected = listing(destination);
  expected["manifest.json"] = kNew.manifest;
  expected["arrays.npz"] = kNew.archive;
  ASSERT_TRUE(save_files(destination, kNew, true));
  EXPECT_EQ(listing(destination), expected);
  EXPECT_FALSE(has_backup(destination));
}

// Every state a replacing save can be cut off in, and the incomplete ones:
// what the repair leaves.
TEST(ProjectStore, RepairOfEachState) {
  for (const StartState state : kStartStates) {
    if (state == StartState::Absent) continue;
    SCOPED_TRACE(state_name(state));
    ScratchDirectory scratch;
    const fs::path destination = scratch.path() / "project";
    make_state(destination, state);
    auto before = listing(destination);
    ASSERT_TRUE(recover_interrupted_save(destination));
    EXPECT_FALSE(has_backup(destination));
    // The pair that must survive the repair, or nothing where the state holds no complete project.
    // The same answer decides below what the files contain and whether a load succeeds.
    const auto kept = project_in(state);
    if (kept) {
      // The two files are read directly before the load further down, because that load would
      // itself repair the directory and could hide an incomplete repair.
      EXPECT_EQ(read_file(destination / "manifest.json"), kept->manifest);
      EXPECT_EQ(read_file(destination / "arrays.npz"), kept->archive);
    } else {
      // Nothing to repair: nothing changes.
      EXPECT_EQ(listing(destination), before);
    }
    const auto loaded = load_files(destination);
    // Asserted rather than expected: once both agree on having a value, the branch below can
    // dereference both of them.
    ASSERT_EQ(loaded.has_value(), kept.has_value());
    if (kept) {
      EXPECT_EQ(*loaded, *kept);
    }
  }
}

// The first save into a new directory cut off after the archive was moved:
// nothing to repair, no load, no save without overwrite, a save with it.
TEST(ProjectStore, IncompleteDirectory) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::Incomplete);
  ASSERT_TRUE(recover_interrupted_save(destination));
  // The lone archive is still there. The repair does not delete a half project it cannot complete,
  // it leaves the directory alone.
  EXPECT_EQ(listing(destination).size(), 1u);
  const auto loaded = load_files(destination);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), PersistenceError::Kind::Io);
  EXPECT_EQ(message_of(save_files(destination, kNew, false)),
            "project directory already exists: " + destination.string());
  // Overwrite is the way out of this state: the save replaces the stray archive and adds the
  // manifest, so the directory loads again.
  ASSERT_TRUE(save_files(destination, kNew, true));
  EXPECT_EQ(load_files(destination).value(), kNew);
}

// The order of a save into a new directory, among its ancestors, and of a
// replacing one.
TEST(ProjectStore, CallsOfASaveComeInTheirOrder) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "p" / "project";
  // The first round starts without "p", so the ancestor is made too. The second finds "p" in place
  // from the first, which is why the last check of the loop expects the parent to be made just
  // once.
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new");
    if (replacing) make_state(destination, StartState::Clean);
    ScriptedFileOps ops;
    ASSERT_TRUE(save_files(destination, kNew, replacing, ops));
    // Every descriptor opened through the operations has been closed again, including those of the
    // directories that were opened for locking.
    EXPECT_EQ(ops.open_descriptors(), 0u);
    expect_save_order(ops.log(), destination);
    const auto& log = ops.log();
    // Looks for a plain rename by both of its ends, which find_call cannot do. A move of the live
    // manifest to some other place than its backup would not count.
    const auto renamed = [&](const fs::path& from, const fs::path& to) {
      return std::any_of(log.begin(), log.end(), [&](const LoggedCall& c) {
        return c.call == FileCall::Rename && c.path == from.string() && c.target == to.string();
      });
    };
    const ProjectPaths live = ProjectPaths::in(destination);
    // Backups belong to the replacing save alone: with nothing in place there is nothing to put
    // aside, so the expected answer is the loop flag itself.
    EXPECT_EQ(renamed(live.manifest, live.manifest_backup), replacing);
    EXPECT_EQ(renamed(live.archive, live.archive_backup), replacing);
    // A new project is renamed into place whole, never made there.
    EXPECT_EQ(find_call(log, FileCall::MakeDirectory, destination.string()), std::string::npos);
    EXPECT_EQ(std::any_of(log.begin(), log.end(),
                          [&](const LoggedCall& c) {
                            return c.call == FileCall::RenameNoReplace && c.target == destination.string();
                          }),
              !replacing);
    EXPECT_EQ(find_call(log, FileCall::MakeDirectory, destination.parent_path().string()) != std::string::npos,
              !replacing);
  }
}

// Under umask 000 the temporary directory is 0700, the files 0666 and a new
// project directory 0777.
TEST(ProjectStore, Modes) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ScriptedFileOps ops;
  std::optional<std::uint32_t> temporary_mode;
  // The temporary directory no longer exists once the save returns, so its mode has to be read
  // during the save, right after the call that made it. The .tmp ending picks it out from other
  // directories made on the way.
  ops.set_observer([&](std::size_t, const LoggedCall& call, bool after) {
    if (after && call.call == FileCall::MakeDirectory && call.path.ends_with(".tmp")) {
      temporary_mode = static_cast<std::uint32_t>(fs::status(call.path).permissions());
    }
  });
  // The umask is shared by the whole process and would strip bits from the modes asked for. With
  // it at zero the modes found are the ones requested. It is put back before the first ASSERT, so
  // that a failure cannot leave it at zero for other tests.
  const mode_t old_mask = ::umask(0);
  const auto saved = save_files(destination, kNew, false, ops);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << message_of(saved);
  ASSERT_TRUE(temporary_mode);
  EXPECT_EQ(*temporary_mode, 0700u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(destination).permissions()), 0777u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(destination / "manifest.json").permissions()), 0666u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(destination / "arrays.npz").permissions()), 0666u);
}

// Without overwrite a new project is renamed into place only where nothing
// is: a project saved meanwhile by another process is refused and kept.
TEST(ProjectStore, DirectoryMadeMeanwhileIsNotTaken) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ScriptedFileOps ops;
  // The observer runs both before and after each call. Acting on the run before the rename puts
  // the other project exactly in the gap between the save's look at the destination and its
  // rename, where an earlier check can no longer notice it.
  ops.set_observer([&](std::size_t, const LoggedCall& call, bool after) {
    if (!after && call.call == FileCall::RenameNoReplace && call.target == destination.string()) {
      make_state(destination, StartState::Clean);
    }
  });
  EXPECT_EQ(message_of(save_files(destination, kNew, false, ops)),
            "project directory already exists: " + destination.string());
  // The old bytes are the ones make_state wrote during the gap. A rename that replaced its target,
  // or a fallback that wrote the files singly, would have left the new ones.
  EXPECT_EQ(load_files(destination).value(), kOld);
  // The project and its two files: the refused save has also cleared away its own temporary
  // directory.
  EXPECT_EQ(listing(scratch.path()).size(), 3u);
}

// An empty directory made meanwhile is taken, its files coming in one by one
// under its lock; a project saved into it before that lock is not
// overwritten.
TEST(ProjectStore, ProjectSavedBeforeTheLockIsNotOverwritten) {
  for (const bool saved_meanwhile : {false, true}) {
    SCOPED_TRACE(saved_meanwhile ? "a project saved before the lock" : "an empty directory");
    ScratchDirectory scratch;
    const fs::path destination = scratch.path() / "project";
    ScriptedFileOps ops;
    ops.set_observer([&](std::size_t, const LoggedCall& call, bool after) {
      if (!after && call.call == FileCall::RenameNoReplace && call.target == destination.string()) {
        // The directory appears just before the rename, which then cannot publish the project as a
        // whole and leaves the save to go on by way of the lock.
        fs::create_directory(destination);
      }
      // This runs before the lock call, so the inner save can take the lock and give it back. Run
      // after the call, it would wait for the lock of the outer save, which itself waits for this
      // function to return.
      if (!after && saved_meanwhile && call.call == FileCall::Lock && call.path == destination.string()) {
        // The inner save uses the default operations and not ops, so it does not set off this
        // observer again. It needs overwrite because it, too, finds a directory already there.
        ASSERT_TRUE(save_files(destination, kOld, true));
      }
    });
    if (saved_meanwhile) {
      EXPECT_EQ(message_of(save_files(destination, kNew, false, ops)),
                "project directory already exists: " + destination.string());
    } else {
      // The text "success" stands for a save that went through, so a failure prints its message in
      // place of a bare false.
      EXPECT_EQ(message_of(save_files(destination, kNew, false, ops)), "success");
    }
    EXPECT_EQ(load_files(destination).value(), saved_meanwhile ? kOld : kNew);
    EXPECT_EQ(listing(scratch.path()).size(), 3u);
  }
}

TEST(ProjectStore, FailedFirstSaveRemovesTheDirectoryItMade) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  // A successful save is logged first to learn at which index each call comes. The same save from
  // the same start makes the same calls, so an index found here can be used to fail a call later.
  ScriptedFileOps probe;
  ASSERT_TRUE(save_files(destination, kNew, false, probe));
  // The project of the probe has to go, or the saves below would meet an existing destination and
  // take another course than the logged one.
  fs::remove_all(destination);
  // The parent's flush after the rename that publishes it fails: the
  // project goes again.
  std::size_t rename = 0;
  while (probe.log()[rename].call != FileCall::RenameNoReplace) ++rename;
  for (const bool overwrite : {false, true}) {
    ScriptedFileOps ops;
    // Indices count from zero and the flush directly follows the rename: if the rename is call 12,
    // call 13 is made to fail. The rename itself has succeeded by then, so the project is already
    // visible when the save has to take it back.
    ops.fail_call(rename + 1, EIO);
    const auto saved = save_files(destination, kNew, overwrite, ops);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Input/output error (os error 5): " + ops.log()[rename + 1].subject());
    EXPECT_FALSE(fs::exists(destination));
    // Both the published project and the temporary directory are gone, so the failed save leaves
    // the folder as empty as it found it.
    EXPECT_TRUE(listing(scratch.path()).empty());
  }
}

// A destination whose path is a link to a directory on another file system
// saves beside the link's target; a mount point as destination is refused
// before any backup.
TEST(ProjectStore, SameFileSystemRule) {
  ScratchDirectory scratch;
  const fs::path target = scratch.path() / "elsewhere" / "project";
  make_state(target, StartState::Clean);
  const fs::path link = scratch.path() / "link";
  fs::create_directory_symlink(target, link);
  ScriptedFileOps ops;
  // The save goes through the link, and the load after it reads the target by its own path. The
  // new project is thus where the link leads and has not taken the place of the link.
  ASSERT_TRUE(save_files(link, kNew, true, ops));
  EXPECT_EQ(load_files(target).value(), kNew);
  bool beside_target = false;
  for (const auto& call : ops.log()) {
    // Each directory made overwrites the answer, so the last one counts. The destination exists
    // here, which leaves the temporary directory as the one to be made.
    if (call.call == FileCall::MakeDirectory) beside_target = fs::path(call.path).parent_path() == target.parent_path();
  }
  EXPECT_TRUE(beside_target);

  // A mount point: the descriptor of the destination reports another device.
  ScriptedFileOps mounted;
  mounted.set_open_status_filter([&](const std::string& path, FileStatus& status) {
    // Adding one is enough, as it is a difference between two device numbers that matters. Only
    // the destination's number is shifted; the temporary directory keeps its real one.
    if (path == target.string()) status.device += 1;
  });
  const auto before = listing(target);
  EXPECT_EQ(message_of(save_files(target, kNew, true, mounted)),
            "project directory is on another file system than its temporary directory: " + target.string());
  EXPECT_EQ(listing(target), before);
  // No call set out to move the live manifest. The unchanged listing alone would not show this,
  // since a backup that was made and then undone leaves the same files.
  EXPECT_EQ(find_call(mounted.log(), FileCall::Rename, (target / "manifest.json").string()), std::string::npos);
}

TEST(ProjectStore, TemporaryNamesRunOut) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ScriptedFileOps probe;
  // This save shows which number the process has reached and also leaves the new project that must
  // survive the failing save below.
  ASSERT_TRUE(save_files(destination, kNew, true, probe));
  std::string temporary;
  for (const auto& call : probe.log()) {
    if (call.call == FileCall::MakeDirectory && call.path.ends_with(".tmp")) temporary = call.path;
  }
  // ".project-{pid}-{seq}.tmp": the next 100 numbers are taken.
  const std::string stem = fs::path(temporary).filename().string();
  const std::size_t dash = stem.rfind('-');
  // The conversion stops at the first character that is no digit. For ".project-4711-5.tmp" it
  // reads 5 from "5.tmp", the prefix becomes ".project-4711-", and the loop below takes the
  // numbers 6 to 105.
  const std::uint64_t sequence = std::stoull(stem.substr(dash + 1));
  const std::string prefix = stem.substr(0, dash + 1);
  // The directories bear the id of this process, which is still running, so the save does not take
  // them for abandoned ones and clear the names again.
  for (std::uint64_t s = sequence + 1; s <= sequence + 100; ++s) {
    fs::create_directory(scratch.path() / (prefix + std::to_string(s) + ".tmp"));
  }
  EXPECT_EQ(message_of(save_files(destination, kOld, true)), "could not allocate a temporary project directory");
  EXPECT_EQ(load_files(destination).value(), kNew);
  // The marker text begins exactly where the file name does: the size of the whole path less that
  // of its last component is the index of the name's first character.
  EXPECT_EQ(temporary.find(".project-" + std::to_string(::getpid()) + "-"),
            temporary.size() - stem.size());
}

TEST(ProjectStore, LoadLimits) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ASSERT_TRUE(save_files(destination, kNew, false));
  // Stands in for the check of the manifest and accepts any text, so that the limits on sizes are
  // what decides in the loads that use it.
  const auto accept = [](std::string_view) -> std::expected<void, PersistenceError> { return {}; };

  // One limit at a time is zero. The path does not exist, yet the message is about the limits, so
  // these are checked before the directory is touched.
  for (int zero = 0; zero < 7; ++zero) {
    // A new copy in each round puts the previously zeroed field back, so every refusal comes from
    // a single field. The pointers below lead into this copy and are valid for this round only.
    ProjectReadLimits limits = kStoreLimits;
    std::uint64_t* fields[] = {&limits.max_manifest_bytes, &limits.max_archive_bytes, &limits.max_arrays,
                               &limits.max_array_elements, &limits.max_uncompressed_array_bytes,
                               &limits.max_histograms, &limits.max_phases};
    *fields[zero] = 0;
    const auto loaded = load_project_files(scratch.path() / "missing", limits, accept);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "all project read limits must be positive");
  }

  ProjectReadLimits limits = kStoreLimits;
  // Both limits are inclusive: files of exactly the permitted size load, and one byte less refuses
  // them. The two are lowered in turn, so each message can be tied to its own limit.
  limits.max_manifest_bytes = kNew.manifest.size();
  limits.max_archive_bytes = kNew.archive.size();
  EXPECT_TRUE(load_project_files(destination, limits, accept));
  limits.max_manifest_bytes -= 1;
  auto loaded = load_project_files(destination, limits, accept);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), PersistenceError::Kind::LimitExceeded);
  EXPECT_EQ(loaded.error().message(), "project manifest exceeds max_manifest_bytes");
  // The manifest limit is put back first. The manifest is read before the archive, so a limit
  // still too small would end the load before the archive limit is reached.
  limits.max_manifest_bytes += 1;
  limits.max_archive_bytes -= 1;
  loaded = load_project_files(destination, limits, accept);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "project archive exceeds max_archive_bytes");

  // A refused manifest ends the load before the archive is opened, even
  // when it is missing.
  fs::remove(destination / "arrays.npz");
  ScriptedFileOps ops;
  loaded = load_project_files(
      destination, kStoreLimits,
      [](std::string_view manifest) -> std::expected<void, PersistenceError> {
        // The check receives the complete bytes of the manifest, and its error comes back from the
        // load unchanged.
        EXPECT_EQ(manifest, kNew.manifest);
        return std::unexpected(PersistenceError::limit_exceeded("project manifest exceeds max_arrays"));
      },
      ops);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "project manifest exceeds max_arrays");
  // The archive is missing, so an attempt to open it would already have changed the message above.
  // The log shows in addition that no attempt was made.
  EXPECT_EQ(find_call(ops.log(), FileCall::Open, (destination / "arrays.npz").string()), std::string::npos);
  EXPECT_EQ(ops.open_descriptors(), 0u);

  // For a missing directory the error names the manifest inside it, the first file the load needs,
  // and not the directory itself.
  const auto missing = load_files(scratch.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "No such file or directory (os error 2): " + (scratch.path() / "missing" / "manifest.json").string());
  const fs::path file = scratch.path() / "file";
  write_file(file, "x");
  const auto not_directory = load_files(file);
  ASSERT_FALSE(not_directory);
  EXPECT_EQ(not_directory.error().kind(), PersistenceError::Kind::Io);
}

// A repair the file system refuses (read-only, permissions) leaves the
// directory as it is, and the load reads the pair the repair would keep.
TEST(ProjectStore, ReadOnlyRepairReadsTheKeptPair) {
  for (const StartState state : kStartStates) {
    const auto kept = project_in(state);
    // Left over are the states that hold a complete pair and also need a repair. The others would
    // never reach a writing call, and the search for one below would find none.
    if (!kept || state == StartState::Clean || state == StartState::AmongForeignFiles) continue;
    for (const int error : {EROFS, EACCES, EPERM}) {
      SCOPED_TRACE(state_name(state) + " " + std::to_string(error));
      ScratchDirectory scratch;
      // The index is learnt on a directory of its own, because the load being logged also repairs
      // it. The second directory then starts from the same state, so the same index meets the same
      // call.
      const fs::path probed = scratch.path() / "probed";
      make_state(probed, state);
      ScriptedFileOps probe;
      ASSERT_TRUE(load_files(probed, probe));
      std::size_t first_write = 0;
      // The first unlink or rename is the first step of the repair that changes the directory.
      // Failing just this one puts the refusal before any change.
      while (probe.log()[first_write].call != FileCall::Unlink && probe.log()[first_write].call != FileCall::Rename) {
        ++first_write;
      }
      const fs::path destination = scratch.path() / "project";
      make_state(destination, state);
      const auto before = listing(destination);
      ScriptedFileOps ops;
      ops.fail_call(first_write, error);
      const auto loaded = load_files(destination, ops);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(*loaded, *kept);
      // Just one call was made to fail, so a repair that carried on after the refusal would have
      // succeeded with its later steps and changed the listing.
      EXPECT_EQ(listing(destination), before);
    }
  }
  // Any other failure of the repair ends the load.
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::BothBackedUp);
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    // The failure is set for the index about to run, so every rename fails without its place in
    // the log being known beforehand.
    if (!after && call.call == FileCall::Rename) ops.fail_call(index, EIO);
  });
  const auto loaded = load_files(destination, ops);
  ASSERT_FALSE(loaded);
  const ProjectPaths paths = ProjectPaths::in(destination);
  // The first rename to fail ends the load, so its message also tells the order of the repair:
  // with both files backed up, the archive is moved back before the manifest.
  EXPECT_EQ(loaded.error().message(), fmt::format("Input/output error (os error 5): {} -> {}",
                                                  paths.archive_backup.string(), paths.archive.string()));
}

// A file system without locks is used unlocked.
TEST(ProjectStore, MissingLockSupportIsNoFailure) {
  for (const int error : {ENOLCK, EOPNOTSUPP, EBADF}) {
    ScratchDirectory scratch;
    const fs::path destination = scratch.path() / "project";
    make_state(destination, StartState::Clean);
    ScriptedFileOps ops;
    ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
      // Every lock call fails, those of the save and those of the load after it, which uses the
      // same operations. Both must go on without the lock instead of passing the error up.
      if (!after && call.call == FileCall::Lock) ops.fail_call(index, error);
    });
    ASSERT_TRUE(save_files(destination, kNew, true, ops));
    EXPECT_EQ(load_files(destination, ops).value(), kNew);
  }
}

// A save waits for the lock a load holds (here another descriptor of this
// process), and the load's view never changes under it.
TEST(ProjectStore, SaveWaitsForTheLock) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::Clean);
  auto held = DirectoryLock::acquire(destination, system_file_ops());
  // Acquiring can succeed without a lock where the file system has none. The rest of the test
  // would then prove nothing, so it is required that the lock is really held.
  ASSERT_TRUE(held && held->is_locked());
  // Written by the saving thread and read by this one while both run, hence atomic.
  std::atomic<bool> done{false};
  std::thread saver([&] {
    EXPECT_TRUE(save_files(destination, kNew, true));
    done = true;
  });
  // The pause gives a save that ignores the lock time to finish. A thread that starts late cannot
  // fail the test, since a save that respects the lock cannot finish before the release however
  // long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Expected and not asserted: an ASSERT would return while the thread is still joinable, and
  // destroying such a thread terminates the whole program.
  EXPECT_FALSE(done);
  EXPECT_EQ(read_file(destination / "manifest.json"), kOld.manifest);
  // The release has to come before the join. The other way round, this thread would wait for a
  // save that is waiting for this thread's lock.
  held->release();
  saver.join();
  EXPECT_EQ(load_files(destination).value(), kNew);
}

TEST(ProjectFiles, BackupTreatsOnlyAbsenceAsAbsent) {
  ScratchDirectory scratch;
  const fs::path live = scratch.path() / "live";
  const fs::path backup = scratch.path() / "backup";
  // With no live file the answer is false, which is a success and not an error: there was nothing
  // to move.
  EXPECT_EQ(backup_owned_file(live, backup, system_file_ops()).value(), false);
  write_file(live, "a");
  // A backup left from earlier does not stand in the way. The live file takes its place, and the
  // true below reports that a file was moved.
  write_file(backup, "stale");
  EXPECT_EQ(backup_owned_file(live, backup, system_file_ops()).value(), true);
  EXPECT_EQ(read_file(backup), "a");
  EXPECT_FALSE(fs::exists(live));

  write_file(live, "b");
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    // The look at the live file fails for a reason other than absence. Answering false here would
    // tell the caller there is nothing to preserve, and the file could then be overwritten without
    // a backup.
    if (!after && call.call == FileCall::Status) ops.fail_call(index, EACCES);
  });
  const auto moved = backup_owned_file(live, backup, ops);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Permission denied (os error 13): " + live.string());
  // The failed call has moved nothing, so the live file is still in its place.
  EXPECT_EQ(read_file(live), "b");
}

TEST(ProjectFiles, BoundedReadNeverReadsPastTheLimit) {
  ScratchDirectory scratch;
  const fs::path file = scratch.path() / "file";
  write_file(file, std::string(1000, 'x'));
  // A file exactly as long as the limit is read in full; with a limit of 999 the same 1000 bytes
  // are refused with the caller's own message.
  EXPECT_EQ(read_bounded_file(file, 1000, "too long", system_file_ops()).value().size(), 1000u);
  const auto refused = read_bounded_file(file, 999, "too long", system_file_ops());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too long");
  // /proc's files are regular and report size 0: at most limit + 1 bytes
  // are read from them.
  const fs::path status = "/proc/self/status";
  std::error_code error;
  // The overloads taking an error code do not throw, so a system without /proc leads to the skip
  // and not to an exception.
  if (!fs::is_regular_file(status, error) || fs::file_size(status, error) != 0) {
    GTEST_SKIP() << "no /proc file that reports size 0";
  }
  ScriptedFileOps ops;
  // The reported size of 0 is within the limit of 100, so the size alone would let the file
  // through. It is the count of bytes actually read that refuses it: the 101st byte is enough to
  // know.
  const auto unsized = read_bounded_file(status, 100, "too long", ops);
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().message(), "too long");
  EXPECT_EQ(ops.open_descriptors(), 0u);
}

// Only regular files are loaded: a FIFO (without a writer), a directory, a
// character device or a socket in place of either file is refused at once
// with its path; a link to a regular file is read as the file. A terminal is
// refused without becoming the controlling terminal.
TEST(ProjectStore, LoadReadsOnlyRegularFiles) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  for (const char* name : {"manifest.json", "arrays.npz"}) {
    for (const FileKind kind : special_files::kFileKinds) {
      SCOPED_TRACE(fmt::format("{}: {}", name, special_files::kind_name(kind)));
      // The round before left a special file and the moved original behind, so the scratch
      // directory is emptied and made again for the next kind.
      fs::remove_all(scratch.path());
      fs::create_directories(scratch.path());
      ASSERT_TRUE(save_files(destination, kNew, false));
      const fs::path path = destination / name;
      const fs::path moved = scratch.path() / "moved";
      // The real file is kept outside the project, where the link kind can lead to it and still
      // yield the saved bytes.
      fs::rename(path, moved);
      special_files::make_file_kind(path, kind, moved);
      ScriptedFileOps ops;
      // Opening a FIFO for reading in the plain way blocks until a writer comes, and none does
      // here. The wrapper is there for a load that would wait on it.
      const auto loaded = special_files::without_waiting_on(path, [&] { return load_files(destination, ops); });
      // Checked before the kinds part ways, so it covers the refusals too: a file that is opened
      // and then found unsuitable still has to be closed.
      EXPECT_EQ(ops.open_descriptors(), 0u);
      if (kind == FileKind::LinkToRegularFile) {
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(*loaded, kNew);
        continue;
      }
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), PersistenceError::Kind::Io);
      EXPECT_EQ(loaded.error().message(), "not a regular file: " + path.string());
    }
  }
}

TEST(ProjectStore, TerminalInPlaceOfAFileIsNotTaken) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ASSERT_TRUE(save_files(destination, kNew, false));
  const auto untaken = special_files::takes_no_controlling_terminal([&](const fs::path& terminal) {
    // The name has to be free first, because creating a link fails where something already exists.
    fs::remove(destination / "manifest.json");
    fs::create_symlink(terminal, destination / "manifest.json");
    // On Linux a session leader without a controlling terminal can acquire one merely by opening
    // it. The error message alone would not show this, so the terminal is asked about separately
    // through the result of the helper.
    const auto loaded = load_files(destination);
    if (loaded || loaded.error().message() != "not a regular file: " + (destination / "manifest.json").string()) {
      // Ends the process at once with no destructors run, so the scratch directory is not removed
      // from here.
      std::_Exit(2);
    }
  });
  // An empty result means that no terminal could be had, which says nothing about the load. Only a
  // result with a value is judged.
  if (!untaken) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_TRUE(*untaken);
}

// Every failure of a file operation names the path it was about after the
// system's text; a rename names both.
TEST(ProjectStore, FailuresNameTheirPath) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::Clean);
  ScriptedFileOps probe;
  ASSERT_TRUE(save_files(destination, kNew, true, probe));
  const std::vector<LoggedCall> calls = probe.log();
  std::set<FileCall> seen;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const LoggedCall& call = calls[k];
    // Those of the removal of abandoned temporary directories never fail a
    // save; every other call's failure ends it.
    if (call.call == FileCall::ListDirectory || call.call == FileCall::TryLock || call.call == FileCall::Resolve ||
        call.call == FileCall::UnlinkAt || call.call == FileCall::ListOpenDirectory ||
        !seen.insert(call.call).second) {
      continue;
    }
    SCOPED_TRACE(call.text());
    // Each trial starts from the state the probe started from. Otherwise index k could fall on
    // another call than the one named in the trace.
    fs::remove_all(destination);
    make_state(destination, StartState::Clean);
    ScriptedFileOps ops;
    ops.fail_call(k, EIO);
    const auto saved = save_files(destination, kNew, true, ops);
    // A save can succeed although a call failed: once the new project counts as saved, trouble in
    // clearing up no longer turns it into a failure. There is no message to compare then.
    if (saved) continue;  // after the commit point
    // The path is taken from the log of this run and not from the probe's, since the temporary
    // name carries a new sequence number in every save.
    EXPECT_EQ(saved.error().message(), "Input/output error (os error 5): " + ops.log()[k].subject());
  }
  EXPECT_GE(seen.size(), 8u);
  // A write that stores nothing names its file too.
  ScriptedFileOps short_write;
  short_write.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    if (!after && call.call == FileCall::WriteAll && call.path.ends_with("arrays.npz")) {
      // This error comes without a system error number, so the message has a text of its own in
      // place of the usual "(os error ...)" form.
      short_write.fail_call(index, FileError::write_zero());
    }
  });
  const auto saved = save_files(destination, kNew, true, short_write);
  ASSERT_FALSE(saved);
  // The process id and the sequence number in the middle vary, so the message is checked by its
  // beginning here and by its end below.
  EXPECT_TRUE(saved.error().message().starts_with("failed to write whole buffer: " + scratch.path().string() +
                                                  "/.project-"))
      << saved.error().message();
  EXPECT_TRUE(saved.error().message().ends_with(".tmp/arrays.npz")) << saved.error().message();
}

// The temporary directories that dead saves of any project left in a
// folder, beside look-alikes of them: every save, repair or load of a
// project there removes the first and leaves every other one untouched.
TEST(TemporaryDirectories, OnlyThoseOfDeadSavesGoWithTheNextSaveRepairOrLoad) {
  struct Operation {
    const char* name;
    // Tells whether a clean project is put in place before the operation runs; the operation
    // itself takes the destination and answers whether it succeeded.
    bool destination_exists;
    std::function<bool(const fs::path&)> run;
  };
  const std::vector<Operation> operations{
      {"replacing save", true, [](const fs::path& d) { return save_files(d, kNew, true).has_value(); }},
      {"first save", false, [](const fs::path& d) { return save_files(d, kNew, false).has_value(); }},
      {"first save with overwrite", false, [](const fs::path& d) { return save_files(d, kNew, true).has_value(); }},
      {"save into an empty directory", true,
       [](const fs::path& d) {
         fs::remove_all(d);
         // The project made beforehand is exchanged for an empty directory within the operation,
         // so the save meets a destination that exists but holds nothing.
         fs::create_directory(d);
         return save_files(d, kNew, false).has_value();
       }},
      {"repair", true, [](const fs::path& d) { return recover_interrupted_save(d).has_value(); }},
      {"load", true, [](const fs::path& d) { return load_files(d).has_value(); }},
      {"load through a trailing separator", true,
       [](const fs::path& d) { return load_files(d.string() + "/").has_value(); }},
  };
  // An id whose process has ended, so a directory carrying it has no owner left that could still
  // be using it.
  const std::uint32_t dead = ended_process_id();
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  // A live process of this user that holds no lock.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    // Keeps the child from ever running on into the rest of the test, should the pause return.
    std::_Exit(0);
  }
  const auto live = static_cast<std::uint32_t>(sleeper);
  struct LookAlike {
    // The expected outcome is part of each case. The directory is made by a function because every
    // operation has a scratch directory of its own, whose path is not known when the cases are
    // written down.
    std::string what;
    bool removed;
    std::function<fs::path(const fs::path& project)> make;
  };
  // The sequence number becomes part of the directory's name. It differs from case to case, so all
  // of them can stand in one folder and a single operation has to tell them apart.
  const auto staging = [](const fs::path& project, std::uint32_t pid, std::vector<std::string> files,
                          std::uint64_t sequence) { return make_left_staging(project, pid, files, sequence); };
  const std::vector<LookAlike> cases{
      {"killed while staging a replacing save", true,
       [&](const fs::path& p) { return staging(p, dead, {"arrays.npz", "manifest.json"}, 0); }},
      {"killed while staging a new project", true,
       [&](const fs::path& p) { return staging(p, dead, {"project/arrays.npz"}, 1); }},
      {"killed after publishing", true, [&](const fs::path& p) { return staging(p, dead, {}, 2); }},
      {"killed while writing the marker", true,
       [&](const fs::path& p) { return make_left_staging(p, dead, {}, 3, 20); }},
      {"killed before writing the marker", true,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {}, 4);
         // Without its marker this directory is empty, as a save leaves it when killed right after
         // making it. Emptiness is what makes it removable: the case further down that lacks a
         // marker but holds files has to stay.
         fs::remove(d / std::string(kStagingMarkerName));
         return d;
       }},
      {"another project's, killed while staging", true,
       [&](const fs::path& p) { return staging(p.parent_path() / "other", dead, {"project/manifest.json"}, 5); }},
      {"no marker, a copy of a project", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz", "manifest.json"}, 10);
         // The name and the contents fit a dead save, but with no marker nothing shows that a save
         // made the files. They could be someone's copy, so the directory stays.
         fs::remove(d / std::string(kStagingMarkerName));
         return d;
       }},
      {"mode 0755", false,
       [&](const fs::path& p) {
         // A save gives its temporary directory mode 0700. Any other mode means that it is not as
         // a save made it.
         const fs::path d = staging(p, dead, {"arrays.npz"}, 11);
         ::chmod(d.c_str(), 0755);
         return d;
       }},
      {"another owner", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 12);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
         return d;
       }},
      {"a staged file of another owner", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 13);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown((d / "arrays.npz").c_str(), 65534, 65534), 0);
         }
         return d;
       }},
      {"a third entry", false, [&](const fs::path& p) { return staging(p, dead, {"arrays.npz", "notes.txt"}, 14); }},
      {"a subdirectory", false, [&](const fs::path& p) { return staging(p, dead, {"plots/fit.svg"}, 15); }},
      {"manifest.json a directory", false,
       [&](const fs::path& p) { return staging(p, dead, {"arrays.npz", "manifest.json/notes.txt"}, 16); }},
      {"a staged project holding another file", false,
       [&](const fs::path& p) { return staging(p, dead, {"project/arrays.npz", "project/notes.txt"}, 17); }},
      {"a link in place of a staged file", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {}, 18);
         write_file(p.parent_path() / "user-file", "the user's");
         // A save writes regular files, so a link under an expected name is foreign, even though
         // the name alone would pass.
         fs::create_symlink(p.parent_path() / "user-file", d / "arrays.npz");
         return d;
       }},
      {"a link in place of the staged project", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {}, 19);
         fs::create_directory(p.parent_path() / "user-folder");
         write_file(p.parent_path() / "user-folder" / "arrays.npz", "the user's");
         // Looking through this link would show just what a staged project may hold, and clearing
         // it would delete files in the user's own folder. The link itself has to be noticed.
         fs::create_directory_symlink(p.parent_path() / "user-folder", d / "project");
         return d;
       }},
      {"a link in place of the marker", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 20);
         fs::rename(d / std::string(kStagingMarkerName), p.parent_path() / "marker-copy");
         // Read through the link, the marker has its correct text. The directory stays solely
         // because the marker is not a regular file in it.
         fs::create_symlink(p.parent_path() / "marker-copy", d / std::string(kStagingMarkerName));
         return d;
       }},
      {"a link named like one", false,
       [&](const fs::path& p) {
         const fs::path copy = p.parent_path() / "user-copy";
         fs::create_directory(copy);
         write_file(copy / "arrays.npz", "the user's");
         // The name is put together by hand in the pattern of a save's, with a dead process id, so
         // that nothing but its being a link sets it apart.
         const fs::path link = p.parent_path() / ("." + p.filename().string() + "-" + std::to_string(dead) + "-22.tmp");
         // The target is a bare name and is resolved from the folder that holds the link, which is
         // also the folder of the copy.
         fs::create_directory_symlink(copy.filename(), link);
         return link;
       }},
      {"a live owner", false, [&](const fs::path& p) { return staging(p, live, {"arrays.npz"}, 23); }},
      {"this process's own", false, [&](const fs::path& p) { return staging(p, own, {"arrays.npz"}, 24); }},
      {"the marker of another process", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 25);
         // The directory's name gives one process id and the marker the next one. The two have to
         // agree before anything is removed.
         write_file(d / std::string(kStagingMarkerName), staging_marker_text(dead + 1, p));
         return d;
       }},
      {"the marker of another destination", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 26);
         // The name belongs to "project" but the marker to "other". The removable case of another
         // project differs in that its name and its marker both speak of "other".
         write_file(d / std::string(kStagingMarkerName), staging_marker_text(dead, p.parent_path() / "other"));
         return d;
       }},
      {"a marker of other text", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 27);
         write_file(d / std::string(kStagingMarkerName), "notes\n");
         return d;
       }},
      {"a file named like one", false,
       [&](const fs::path& p) {
         const fs::path f = p.parent_path() / ("." + p.filename().string() + "-" + std::to_string(dead) + "-28.tmp");
         // The name fits in full, but a save makes a directory under it, so a plain file is left
         // alone.
         write_file(f, "a file");
         return f;
       }},
      {"a name that is no save's", false,
       [&](const fs::path& p) {
         const fs::path d = staging(p, dead, {"arrays.npz"}, 29);
         // A zero is put before the process id: for 4711 the name reads ".project-04711-29.tmp".
         // Read as a number it is the same id, but a save never writes it so, and the name has to
         // match exactly.
         const fs::path renamed = p.parent_path() / ("." + p.filename().string() + "-0" + std::to_string(dead) + "-29.tmp");
         fs::rename(d, renamed);
         return renamed;
       }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    ScratchDirectory scratch;
    const fs::path parent = scratch.path();
    const fs::path destination = parent / "project";
    if (operation.destination_exists) make_state(destination, StartState::Clean);
    // The pointers lead into the list of cases, which outlives them and does not change.
    std::vector<std::pair<const LookAlike*, fs::path>> made;
    for (const LookAlike& look_alike : cases) made.emplace_back(&look_alike, look_alike.make(destination));
    // One whose lock a live save holds (here another descriptor).
    const fs::path locked = make_left_staging(destination, dead, {"arrays.npz"}, 30);
    const int held = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Taken after the last directory was made and before the operation, so every difference from
    // here on is the operation's doing.
    const auto before = listing(parent);

    ASSERT_TRUE(operation.run(destination));
    ::close(held);
    const auto after = listing(parent);
    for (const auto& [look_alike, path] : made) {
      const std::string name = path.filename().string();
      if (look_alike->removed) {
        // The status of the entry itself is asked for, without following links. A link whose
        // target is gone would otherwise count as removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << look_alike->what;
        continue;
      }
      // Untouched: every entry below it as it was.
      for (const auto& [entry, bytes] : before) {
        // The slash matters: it limits the match to entries below this directory, where a bare
        // prefix would also take in neighbours whose names merely begin alike.
        if (entry == name || entry.starts_with(name + "/")) {
          // Presence is tested first, because at() throws for a missing key and would end the test
          // without telling which case had failed.
          EXPECT_TRUE(after.contains(entry) && after.at(entry) == bytes) << look_alike->what << ": " << entry;
        }
      }
      // Needed beside the loop above, which checks nothing at all if the earlier listing had no
      // entry of this name.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << look_alike->what;
    }
    EXPECT_TRUE(fs::is_directory(locked));
    EXPECT_TRUE(fs::exists(locked / std::string(kStagingMarkerName)));
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A file system without locks: the directory of a dead save cannot be told
// from a live one's and stays; with locks the next save removes it.
TEST(TemporaryDirectories, NoneIsRemovedWithoutLocks) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  make_state(destination, StartState::Clean);
  const fs::path abandoned = make_left_staging(destination, ended_process_id(), {"arrays.npz"});
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    // Both ways of taking a lock fail, the waiting one and the one that only tries, so neither can
    // vouch that the owner of the directory is gone.
    if (!after && (call.call == FileCall::Lock || call.call == FileCall::TryLock)) ops.fail_call(index, ENOLCK);
  });
  ASSERT_TRUE(save_files(destination, kNew, true, ops));
  EXPECT_TRUE(fs::is_directory(abandoned));
  // The same directory is still there for this save, which uses the real locks. That it goes now
  // shows that the missing locks were what kept it.
  ASSERT_TRUE(save_files(destination, kNew, true));
  EXPECT_FALSE(fs::exists(abandoned));
}

// Names of 200, 250 and 255 bytes (the longest a file name may have, here
// in two-byte characters too): new and replacing saves and loads work, the
// temporary names stay within 255 bytes, and the directory a dead save of
// such a name left goes with the next save.
TEST(TemporaryDirectories, LongDestinationNames) {
  ScratchDirectory scratch;
  std::vector<std::string> names;
  for (const std::size_t length : {200u, 250u, 255u}) names.push_back(std::string(length, 'p'));
  // One byte and 127 characters of two bytes make 255. The single byte in front shifts the others
  // to odd offsets, so a name cut after an even number of bytes would split a character.
  names.push_back(std::string(1, 'q') + [] {
    std::string text;
    for (int i = 0; i < 127; ++i) text += "\xc3\xa9";  // U+00E9, two bytes
    return text;
  }());
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path destination = scratch.path() / name;
    const fs::path left = make_left_staging(destination, ended_process_id(), {"project/arrays.npz"});
    // A temporary name adds a dot, two numbers and an ending to the project's name. With a name of
    // 255 bytes this fits only if the name is shortened first.
    EXPECT_LE(left.filename().string().size(), 255u);
    for (const bool overwrite : {false, true}) {
      ScriptedFileOps ops;
      // The two saves write different projects, so the load after each one can tell whether the
      // second really replaced the first.
      const auto saved = save_files(destination, overwrite ? kNew : kOld, overwrite, ops);
      ASSERT_TRUE(saved) << saved.error().message();
      for (const LoggedCall& call : ops.log()) {
        // Renames are checked at both ends, and each component by itself, since the limit applies
        // to one name and not to the whole path.
        for (const std::string& path : {call.path, call.target}) {
          for (const auto& component : fs::path(path)) EXPECT_LE(component.string().size(), 255u) << path;
        }
      }
      EXPECT_EQ(load_files(destination).value(), overwrite ? kNew : kOld);
    }
    EXPECT_FALSE(fs::exists(left));
    // A name cut in the middle of a two-byte character would no longer be valid UTF-8, so the cut
    // has to fall between characters.
    EXPECT_TRUE(io::is_valid_utf8(temporary_name_stem(destination)));
  }
  // Names that differ after the kept bytes have temporary names of their own.
  EXPECT_NE(temporary_name_stem(scratch.path() / (std::string(240, 'p') + "a")),
            temporary_name_stem(scratch.path() / (std::string(240, 'p') + "b")));
  // A name of 218 bytes is kept whole. A dot, two dashes, up to ten digits of a 32-bit process id,
  // up to twenty of a 64-bit sequence number and ".tmp" take 37 bytes, and 218 + 37 = 255.
  EXPECT_EQ(temporary_name_stem(scratch.path() / std::string(218, 'p')), std::string(218, 'p'));
}

// A save's own temporary directory is locked for as long as the save lives:
// a repair in another process meanwhile leaves it. One that such a repair
// removed between its making and its lock (it looked abandoned) is given up
// for the next name.
TEST(TemporaryDirectories, LiveSaveKeepsItsOwn) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  std::string temporary;
  int repaired = -1;
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t, const LoggedCall& call, bool after) {
    // Acts once, just before the first write. By then the temporary directory has been made and
    // locked but is not yet filled; any value other than -1 shows that the repair has already run.
    if (after || call.call != FileCall::WriteAll || repaired != -1) return;
    temporary = fs::path(call.path).parent_path().string();
    // The repair needs a directory to work on, and the destination does not exist yet. The save
    // later finds this empty directory and puts its files into it.
    fs::create_directory(destination);
    const pid_t child = ::fork();
    // The child leaves with no destructors run. Otherwise it would go on with the test as a second
    // copy and remove the scratch directory under its parent.
    if (child == 0) std::_Exit(recover_interrupted_save(destination) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and stays at -1, which the check after the save
    // tells apart from a repair that succeeded with 0.
    repaired = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Has to be checked here, while the save is still under way: the save removes the directory
    // itself when it is done.
    EXPECT_TRUE(fs::is_directory(temporary));
  });
  ASSERT_TRUE(save_files(destination, kNew, true, ops));
  EXPECT_EQ(repaired, 0);
  EXPECT_FALSE(temporary.empty());
  EXPECT_EQ(load_files(destination).value(), kNew);

  // The directory vanishes at two points. Before the open, the open fails. Before the lock, the
  // descriptor is still good and locking it can succeed, so the lock alone does not prove that the
  // name still leads to the directory.
  for (const FileCall taken_before : {FileCall::Open, FileCall::Lock}) {
    SCOPED_TRACE(file_call_name(taken_before));
    fs::remove_all(destination);
    std::vector<std::string> made;
    ScriptedFileOps stolen;
    stolen.set_observer([&](std::size_t, const LoggedCall& call, bool after) {
      if (after && call.call == FileCall::MakeDirectory && call.path.ends_with(".tmp")) made.push_back(call.path);
      // Limited to the first directory made, so that the second attempt is left in peace and the
      // save can finish.
      if (!after && call.call == taken_before && made.size() == 1 && call.path == made.front()) {
        // This removes empty directories only, which is enough, as nothing has been written into
        // it before the lock is taken.
        fs::remove(made.front());
      }
    });
    ASSERT_TRUE(save_files(destination, kNew, true, stolen));
    // One name lost and one used: the save took the next name after the loss and did not try
    // further ones.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(load_files(destination).value(), kNew);
    EXPECT_EQ(listing(scratch.path()).size(), 3u);
  }
}

}  // namespace
}  // namespace velkarinth::persistence::test
