// The crash harness of the project store. From every starting state a save
// of Y runs in a forked child of this test that announces each file call on
// a pipe and waits; the harness SIGKILLs it just before or just after each
// one in turn. Separately every call of a save (and of a load) fails in
// turn, one at a time. After each, a load in a fresh process must give
// exactly the old project or exactly Y, both files byte for byte (where there
// was none: Y or still none), no backup may remain, and the next save with
// overwrite succeeds; a save that reported an error left the old project.
// The temporary directory of a killed save is gone after the next repair,
// load or save of the destination. Saves of new projects killed at each call
// leave a destination that loads as the project or none at all.
// Two processes saving 500 times into one directory while this one loads in
// a loop: every load gives a saved project, every save succeeds.
//
// The flushes are left out here and the directories live in memory where
// they can (flushes matter only when the machine stops; their order is
// checked on the call log of each starting state's save); the disabled
// Exhaustive test runs everything with them. Children are forked, not
// started afresh, which keeps the harness fast under the sanitizers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "persistence/store/interrupted_save.hpp"
#include "persistence/store/tof_pawley_file.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;

struct ChildResult {
  bool killed = false;
  int exit_code = -1;
  std::vector<std::string> announcements;
};

// What a child does with its file calls; its result is the exit status.
using ChildBody = std::function<int(ScriptedFileOps&)>;

void announce(int write_fd, int read_fd, std::size_t index, const LoggedCall& call, bool after) {
  const std::string line = fmt::format("{} {} {}\n", after ? 'A' : 'B', index, call.text());
  if (::write(write_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
  char ack = 0;
  if (::read(read_fd, &ack, 1) != 1) std::_Exit(3);
}

pid_t fork_child(const ChildBody& body, bool syncs, std::optional<std::pair<int, int>> announce_fds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 3;
  try {
    ScriptedFileOps ops;
    ops.skip_syncs(!syncs);
    if (announce_fds) {
      ops.set_observer([fds = *announce_fds](std::size_t index, const LoggedCall& call, bool after) {
        announce(fds.first, fds.second, index, call, after);
      });
    }
    code = body(ops);
  } catch (...) {
  }
  std::_Exit(code);
}

// Runs `body` in a forked child; with `kill_at`, acknowledges announcements
// until the one of that number (from 0), then kills the child there.
ChildResult run_in_child(const ChildBody& body, bool syncs, std::optional<std::size_t> kill_at) {
  int to_harness[2];
  int to_child[2];
  if (::pipe2(to_harness, O_CLOEXEC) != 0 || ::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork_child(body, syncs,
                               kill_at ? std::optional(std::pair{to_harness[1], to_child[0]}) : std::nullopt);
  ::close(to_harness[1]);
  ::close(to_child[0]);
  ChildResult result;
  FILE* lines = ::fdopen(to_harness[0], "r");
  char buffer[4096];
  while (kill_at && std::fgets(buffer, sizeof buffer, lines) != nullptr) {
    result.announcements.emplace_back(buffer);
    if (result.announcements.size() == *kill_at + 1) {
      ::kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    if (::write(to_child[1], "k", 1) != 1) break;
  }
  std::fclose(lines);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A load in a fresh process: the two files, or none when it fails.
std::optional<ProjectFiles> load_in_child(const fs::path& destination, const fs::path& out, bool syncs) {
  fs::remove_all(out);
  fs::create_directories(out);
  const ChildResult result = run_in_child(
      [&](ScriptedFileOps& ops) {
        const auto loaded = load_files(destination, ops);
        if (!loaded) return 1;
        write_file(out / "manifest", loaded->manifest);
        write_file(out / "archive", loaded->archive);
        return 0;
      },
      syncs, std::nullopt);
  if (result.exit_code == 1) return std::nullopt;
  EXPECT_EQ(result.exit_code, 0);
  return ProjectFiles{read_file(out / "manifest"), read_file(out / "archive")};
}

std::string describe(const std::optional<ProjectFiles>& files) {
  if (!files) return "none";
  for (const auto* known : {&kOld, &kNew, &kInterrupted}) {
    if (*files == *known) return known->manifest;
  }
  return "a damaged pair: " + files->manifest;
}

std::string describe(const ProjectFiles& files) { return describe(std::optional(files)); }

std::string describe(const std::expected<ProjectFiles, PersistenceError>& files) {
  return describe(files ? std::optional(*files) : std::nullopt);
}

// Where the harness works: the destination and the loads' output, each run
// starting from a fresh copy of the state.
class Workspace {
 public:
  Workspace() : root_(scratch_.path()) {}
  fs::path destination() const { return root_ / "p" / "project"; }
  fs::path parent() const { return root_ / "p"; }
  fs::path out() const { return root_ / "out"; }

  void reset(StartState state) {
    fs::remove_all(parent());
    fs::create_directories(parent());
    make_state(destination(), state);
  }

 private:
  MemoryScratchDirectory scratch_;
  fs::path root_;
};

// The temporary directories beside the destination, where its saves make
// theirs.
std::vector<std::string> temporary_directories(const Workspace& space) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(space.parent())) {
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  }
  return names;
}

// After a save ended somehow (`saved`: it reported success; none: it was
// killed): a repair first where `repair_first` says, then a fresh process
// loads the old project or Y, no backup remains, and the next save with
// overwrite succeeds. Each of them that finds the destination a directory
// leaves no temporary directory of the dead save beside it.
void check_outcome(Workspace& space, StartState state, std::optional<bool> saved, bool syncs,
                   const std::string& where, bool repair_first = false) {
  SCOPED_TRACE(where);
  if (repair_first && fs::is_directory(space.destination())) {
    ASSERT_TRUE(recover_interrupted_save(space.destination()));
    EXPECT_EQ(temporary_directories(space), std::vector<std::string>{}) << "after the repair";
  }
  const auto old = project_in(state);
  const auto loaded = load_in_child(space.destination(), space.out(), syncs);
  if (fs::is_directory(space.destination())) {
    EXPECT_EQ(temporary_directories(space), std::vector<std::string>{}) << "after the load";
  }
  if (saved && *saved) {
    EXPECT_EQ(describe(loaded), describe(kNew));
  } else if (saved) {
    EXPECT_EQ(describe(loaded), describe(old));
  } else {
    EXPECT_TRUE(describe(loaded) == describe(old) || describe(loaded) == describe(kNew))
        << "loaded " << describe(loaded) << ", old " << describe(old);
  }
  EXPECT_FALSE(has_backup(space.destination()));
  ScriptedFileOps ops;
  ops.skip_syncs(!syncs);
  ASSERT_TRUE(save_files(space.destination(), kNew, true, ops));
  EXPECT_EQ(temporary_directories(space), std::vector<std::string>{}) << "after the save";
  EXPECT_EQ(describe(load_files(space.destination())), describe(kNew));
}

struct Case {
  StartState state;
  bool overwrite;
};

std::vector<Case> cases() {
  std::vector<Case> out{{StartState::Absent, false}};
  for (const StartState state : kStartStates) out.push_back({state, true});
  return out;
}

std::string case_name(const Case& c) { return state_name(c.state) + (c.overwrite ? " overwrite" : " new"); }

void kill_at_every_call(bool syncs) {
  Workspace space;
  for (const Case& c : cases()) {
    const ChildBody save = [&](ScriptedFileOps& ops) {
      return save_files(space.destination(), kNew, c.overwrite, ops) ? 0 : 1;
    };
    std::size_t calls = 0;
    std::size_t left_temporary = 0;
    for (std::size_t kill_at = 0;; ++kill_at) {
      space.reset(c.state);
      const std::vector<std::string> foreign = temporary_directories(space);
      const ChildResult result = run_in_child(save, syncs, kill_at);
      if (!result.killed) {
        ASSERT_EQ(result.exit_code, 0) << case_name(c);
        check_outcome(space, c.state, true, syncs, case_name(c) + " unkilled");
        break;
      }
      calls = std::max(calls, kill_at / 2 + 1);
      for (const std::string& name : temporary_directories(space)) {
        left_temporary += std::find(foreign.begin(), foreign.end(), name) == foreign.end();
      }
      // Half the kills are followed by a repair, the others by a load first.
      check_outcome(space, c.state, std::nullopt, syncs,
                    fmt::format("{}: killed at {}", case_name(c), result.announcements.back()), kill_at % 4 < 2);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(calls, 20u) << case_name(c);
    // The killed saves did leave temporary directories for the checks above.
    EXPECT_GT(left_temporary, 10u) << case_name(c);
  }
}

// ENOSPC and EIO for writes and flushes, EIO and EXDEV for renames, EIO for
// the rest.
std::vector<int> errors_for(FileCall call) {
  switch (call) {
    case FileCall::WriteAll:
    case FileCall::Sync:
      return {ENOSPC, EIO};
    case FileCall::Rename:
      return {EIO, EXDEV};
    default:
      return {EIO};
  }
}

void fail_every_call(bool syncs) {
  Workspace space;
  for (const Case& c : cases()) {
    space.reset(c.state);
    ScriptedFileOps probe;
    probe.skip_syncs(!syncs);
    ASSERT_TRUE(save_files(space.destination(), kNew, c.overwrite, probe));
    const std::vector<LoggedCall> calls = probe.log();
    {
      SCOPED_TRACE(case_name(c));
      expect_save_order(calls, space.destination());
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      for (const int error : errors_for(calls[k].call)) {
        const std::string where = fmt::format("{}: {} fails with {}", case_name(c), calls[k].text(), error);
        space.reset(c.state);
        const auto before = listing(space.destination());
        ScriptedFileOps ops;
        ops.skip_syncs(!syncs);
        ops.fail_call(k, error);
        const auto saved = save_files(space.destination(), kNew, c.overwrite, ops);
        EXPECT_EQ(ops.open_descriptors(), 0u) << where;
        if (!saved) {
          EXPECT_EQ(saved.error().message(), io::OsError::from_errno(error).message() + ": " + ops.log()[k].subject())
              << where;
          // A clean directory is left exactly as it was; a new one is gone.
          if (c.state == StartState::Clean || c.state == StartState::AmongForeignFiles ||
              c.state == StartState::Absent) {
            EXPECT_EQ(listing(space.destination()), before) << where;
            EXPECT_EQ(fs::exists(space.destination()), c.state != StartState::Absent) << where;
          }
        }
        check_outcome(space, c.state, saved.has_value(), syncs, where);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(CrashHarness, KilledBeforeOrAfterEachCall) { kill_at_every_call(false); }

TEST(CrashHarness, EachCallOfASaveFailingInTurn) { fail_every_call(false); }

// Every call of a load failing in turn: the load fails or gives the old
// project, and the directory still loads it afterwards.
TEST(CrashHarness, EachCallOfALoadFailingInTurn) {
  Workspace space;
  for (const StartState state : kStartStates) {
    space.reset(state);
    ScriptedFileOps probe;
    (void)load_files(space.destination(), probe);
    const std::vector<LoggedCall> calls = probe.log();
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const std::string where = fmt::format("{}: {} fails", state_name(state), calls[k].text());
      space.reset(state);
      ScriptedFileOps ops;
      ops.fail_call(k, EIO);
      const auto loaded = load_files(space.destination(), ops);
      EXPECT_EQ(ops.open_descriptors(), 0u) << where;
      if (loaded) {
        EXPECT_EQ(describe(loaded), describe(project_in(state))) << where;
      }
      EXPECT_EQ(describe(load_files(space.destination())), describe(project_in(state))) << where;
      EXPECT_FALSE(has_backup(space.destination())) << where;
    }
  }
}

// Saves of new projects killed before or after each call: each destination
// then loads as the saved project or does not exist (or is empty, and taken
// by the next save without overwrite), and no temporary directory remains
// after the next load of another project in the folder, or the next save.
void kill_new_saves(bool syncs) {
  Workspace space;
  const fs::path neighbour = space.parent() / "neighbour";
  const ChildBody save = [&](ScriptedFileOps& ops) {
    return save_files(space.destination(), kNew, false, ops) ? 0 : 1;
  };
  std::size_t left_temporary = 0;
  for (std::size_t kill_at = 0;; ++kill_at) {
    space.reset(StartState::Absent);
    ASSERT_TRUE(save_files(neighbour, kOld, false));
    const ChildResult result = run_in_child(save, syncs, kill_at);
    SCOPED_TRACE(result.killed ? "killed at " + result.announcements.back() : std::string("unkilled"));
    const bool exists = fs::exists(space.destination());
    const bool empty = exists && fs::is_empty(space.destination());
    const auto loaded = load_in_child(space.destination(), space.out(), syncs);
    EXPECT_EQ(describe(loaded), describe(exists && !empty ? std::optional(kNew) : std::nullopt));
    left_temporary += !temporary_directories(space).empty();
    if (kill_at % 2 == 0) {
      EXPECT_EQ(describe(load_files(neighbour)), describe(kOld));
    } else {
      ScriptedFileOps ops;
      ops.skip_syncs(!syncs);
      const auto again = save_files(space.destination(), kNew, false, ops);
      EXPECT_EQ(again.has_value(), !loaded.has_value());
      EXPECT_EQ(describe(load_files(space.destination())), describe(kNew));
    }
    EXPECT_EQ(temporary_directories(space), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) return;
    if (!result.killed) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_GT(kill_at, 20u);
      break;
    }
  }
  EXPECT_GT(left_temporary, 10u);
}

TEST(CrashHarness, NewProjectsKilledBeforeOrAfterEachCall) { kill_new_saves(false); }

// The TOF Pawley file killed before or after each call: the destination is
// absent or complete, and the next write to it removes the temporary file
// the killed one left.
TEST(CrashHarness, TofPawleyFileKilledAtEachCall) {
  Workspace space;
  const fs::path destination = space.parent() / "run.json";
  // A document of the format, which the removal of leftovers looks for.
  const std::string document = R"({"format":"velkarinth-tof-pawley","version":1})";
  const ChildBody write = [&](ScriptedFileOps& ops) {
    return write_tof_pawley_file(destination, document, ops) ? 0 : 1;
  };
  const auto temporary_files = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(space.parent())) count += entry.path().extension() == ".tmp";
    return count;
  };
  std::size_t left = 0;
  for (std::size_t kill_at = 0;; ++kill_at) {
    space.reset(StartState::Absent);
    const ChildResult result = run_in_child(write, true, kill_at);
    if (fs::exists(destination)) {
      EXPECT_EQ(read_file(destination), document);
    }
    if (!result.killed) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(read_file(destination), document);
      EXPECT_GT(kill_at, 10u);
      break;
    }
    left += temporary_files();
    (void)write_tof_pawley_file(destination, document);
    EXPECT_EQ(read_file(destination), document);
    EXPECT_EQ(temporary_files(), 0u) << "killed at " << result.announcements.back();
  }
  EXPECT_GT(left, 5u);
}

// Saves into an existing empty folder (as mkdir or mkdtemp leave it, here
// mode 0700), with and without overwrite, killed before or after each call:
// the folder then loads as the saved project or as no project ("project directory holds no project"); a save without overwrite
// takes it in the second case and is refused in the first, and no temporary
// directory remains after either. Each call failing in turn instead: the
// save reports that call's error and leaves the folder empty with its mode,
// or succeeds.
void saves_into_an_empty_folder(bool syncs) {
  Workspace space;
  const auto reset = [&] {
    space.reset(StartState::Absent);
    fs::create_directory(space.destination());
    ::chmod(space.destination().c_str(), 0700);
  };
  const std::string no_project = "project directory holds no project: " + space.destination().string();
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "new");
    const ChildBody save = [&](ScriptedFileOps& ops) {
      return save_files(space.destination(), kNew, overwrite, ops) ? 0 : 1;
    };
    // The killed child's locks are gone with it: a load in this process
    // sees what a fresh one would.
    const auto load = [&] {
      const auto files = load_files(space.destination());
      if (files) return *files == kNew ? 0 : 2;
      return files.error().message() == no_project ? 1 : 3;
    };
    for (std::size_t kill_at = 0;; ++kill_at) {
      reset();
      const ChildResult result = run_in_child(save, syncs, kill_at);
      SCOPED_TRACE(result.killed ? "killed at " + result.announcements.back() : std::string("unkilled"));
      const int loaded = load();
      EXPECT_TRUE(loaded == 0 || loaded == 1) << "the load ended with " << loaded;
      EXPECT_EQ(temporary_directories(space), std::vector<std::string>{}) << "after the load";
      ScriptedFileOps ops;
      ops.skip_syncs(!syncs);
      const auto again = save_files(space.destination(), kNew, false, ops);
      EXPECT_EQ(again.has_value(), loaded == 1) << (again ? std::string("saved") : again.error().message());
      EXPECT_EQ(describe(load_files(space.destination())), describe(kNew));
      EXPECT_EQ(temporary_directories(space), std::vector<std::string>{}) << "after the save";
      if (::testing::Test::HasFailure()) return;
      if (!result.killed) {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_GT(kill_at, 20u);
        break;
      }
    }

    reset();
    ScriptedFileOps probe;
    probe.skip_syncs(!syncs);
    ASSERT_TRUE(save_files(space.destination(), kNew, overwrite, probe));
    const std::vector<LoggedCall> calls = probe.log();
    for (std::size_t k = 0; k < calls.size(); ++k) {
      for (const int error : errors_for(calls[k].call)) {
        SCOPED_TRACE(fmt::format("{} fails with {}", calls[k].text(), error));
        reset();
        ScriptedFileOps ops;
        ops.skip_syncs(!syncs);
        ops.fail_call(k, error);
        const auto saved = save_files(space.destination(), kNew, overwrite, ops);
        EXPECT_EQ(ops.open_descriptors(), 0u);
        if (saved) {
          EXPECT_EQ(describe(load_files(space.destination())), describe(kNew));
        } else {
          EXPECT_EQ(saved.error().message(), io::OsError::from_errno(error).message() + ": " + ops.log()[k].subject());
          EXPECT_EQ(listing(space.parent()), (std::map<std::string, std::string>{{"project", "/"}}));
          EXPECT_EQ(static_cast<unsigned>(fs::status(space.destination()).permissions()), 0700u);
          EXPECT_EQ(load(), 1);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(CrashHarness, SavesIntoAnEmptyFolderKilledOrFailingAtEachCall) { saves_into_an_empty_folder(false); }

void concurrent_saves(int count, bool syncs) {
  Workspace space;
  space.reset(StartState::Clean);
  std::vector<ProjectFiles> saved{kOld};
  std::vector<pid_t> savers;
  for (int saver = 0; saver < 2; ++saver) {
    const ProjectFiles projects[] = {project_bytes(fmt::format("saver {} project 0", saver)),
                                     project_bytes(fmt::format("saver {} project 1", saver))};
    saved.insert(saved.end(), std::begin(projects), std::end(projects));
    savers.push_back(fork_child(
        [&](ScriptedFileOps& ops) {
          for (int i = 0; i < count; ++i) {
            if (!save_files(space.destination(), projects[i % 2], true, ops)) return 1;
            ops.clear_log();
          }
          return 0;
        },
        syncs, std::nullopt));
  }
  int loads = 0;
  std::set<std::ptrdiff_t> seen;
  int running = 2;
  std::vector<int> exit_codes;
  while (running > 0) {
    const auto loaded = load_files(space.destination());
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto found = std::find(saved.begin(), saved.end(), *loaded);
    EXPECT_NE(found, saved.end()) << describe(loaded);
    seen.insert(found - saved.begin());
    ++loads;
    for (auto& pid : savers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        exit_codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_EQ(exit_codes, (std::vector<int>{0, 0}));
  EXPECT_GT(loads, 1);
  EXPECT_GT(seen.size(), 1u);
  EXPECT_FALSE(has_backup(space.destination()));
  for (const auto& entry : fs::directory_iterator(space.parent())) {
    EXPECT_EQ(entry.path(), space.destination()) << "left behind";
  }
}

TEST(CrashHarness, TwoProcessesSavingWhileAThirdLoads) { concurrent_saves(500, false); }

TEST(CrashHarness, DISABLED_ExhaustiveWithFlushes) {
  kill_at_every_call(true);
  kill_new_saves(true);
  fail_every_call(true);
  concurrent_saves(500, true);
}

}  // namespace
}  // namespace velkarinth::persistence::test
