// Saves that publish a whole project directory, into a new destination or
// over an existing empty one: what a failure after the publishing rename
// leaves when another process saves meanwhile, what an empty folder keeps,
// and what a failed allocation at any call of a save leaves.
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); }

// Whether process `pid` waits for a flock: a blocked request is a "->" line
// of /proc/locks.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string owner = fmt::format(" {} ", pid);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(owner) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool publishes(const LoggedCall& call, const fs::path& destination) { return is_publishing(call, destination.string()); }

// The flush of the parent after the rename that publishes this save's new
// project fails while another process saves over it with overwrite: the
// other save succeeds and its project is what the destination holds. With
// locks, this save holds the published directory's lock, so the other save
// waits, and this one takes its own project back (an empty folder it
// replaced is made again, with its mode) before the other finds the
// destination absent or empty; without locks the other save commits into
// the published directory and this one leaves it alone.
TEST(Publishing, FailedFlushAfterTheRenameKeepsAnotherSavesProject) {
  struct Case {
    const char* what;
    bool empty_folder;
    bool locks;
  };
  const ProjectFiles other = project_bytes("another process's");
  for (const Case& c : {Case{"a new destination", false, true}, Case{"an empty folder", true, true},
                        Case{"a new destination without locks", false, false},
                        Case{"an empty folder without locks", true, false}}) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    const fs::path destination = scratch.path() / "project";
    if (c.empty_folder) {
      fs::create_directory(destination);
      ::chmod(destination.c_str(), 0750);
    }
    pid_t saver = -1;
    int saver_status = -1;
    bool published = false;
    ScriptedFileOps ops;
    ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
      if (!c.locks && !after && call.call == FileCall::Lock) ops.fail_call(index, ENOLCK);
      if (after && publishes(call, destination)) published = true;
      if (after || !published || saver != -1 || call.call != FileCall::Sync || call.path != scratch.path().string()) {
        return;
      }
      saver = ::fork();
      if (saver == 0) {
        // Another process, not sharing this one's open files (and so its
        // locks).
        ::close_range(3, ~0u, 0);
        std::_Exit(save_files(destination, other, true) ? 0 : 1);
      }
      // Until the other save has ended or waits for a lock.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && !waits_for_a_lock(saver)) {
        if (::waitpid(saver, &saver_status, WNOHANG) == saver) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ops.fail_call(index, EIO);
    });
    EXPECT_EQ(message_of(save_files(destination, kNew, false, ops)),
              "Input/output error (os error 5): " + scratch.path().string());
    ASSERT_GT(saver, 0) << "the project was never published";
    if (saver_status == -1) ::waitpid(saver, &saver_status, 0);
    EXPECT_TRUE(WIFEXITED(saver_status) && WEXITSTATUS(saver_status) == 0) << "the other save failed";
    const auto loaded = load_files(destination);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, other);
    EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"project", "/"},
                                                                           {"project/arrays.npz", other.archive},
                                                                           {"project/manifest.json", other.manifest}}));
    if (c.empty_folder && c.locks) {
      EXPECT_EQ(mode_of(destination), 0750u);
    }
  }
}

// An existing folder that holds nothing (made by mkdir or mkdtemp) takes a
// new project whole, with or without overwrite: one rename of the staged
// project directory over it, no file renamed into it, its permission bits
// kept; through a link the link stays and its target is replaced. The
// current directory of the process takes its files one by one instead, and
// stays the process's current directory.
TEST(Publishing, EmptyFolderTakesTheProjectWhole) {
  struct Case {
    const char* what;
    unsigned mode;
    bool through_link;
    bool current_directory;
  };
  for (const Case& c : {Case{"mode 0700, as mkdtemp makes it", 0700, false, false},
                        Case{"mode 2751", 02751, false, false}, Case{"through a link", 0700, true, false},
                        Case{"the current directory", 0755, false, true}}) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, overwrite ? ", overwrite" : ""));
      ScratchDirectory scratch;
      const fs::path folder = scratch.path() / "folder";
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      fs::path destination = folder;
      if (c.through_link) {
        destination = scratch.path() / "link";
        fs::create_directory_symlink(folder, destination);
      }
      const fs::path before = fs::current_path();
      if (c.current_directory) fs::current_path(folder);
      ScriptedFileOps ops;
      const auto saved = save_files(c.current_directory ? fs::path(".") : destination, kNew, overwrite, ops);
      std::error_code here;
      const fs::path current = fs::current_path(here);
      fs::current_path(before);
      ASSERT_TRUE(saved) << message_of(saved);
      EXPECT_EQ(load_files(destination).value(), kNew);
      EXPECT_EQ(mode_of(folder), c.mode);
      EXPECT_EQ(fs::is_symlink(destination), c.through_link);
      const auto& log = ops.log();
      const bool whole = std::any_of(log.begin(), log.end(), [&](const LoggedCall& call) { return publishes(call, folder); });
      EXPECT_EQ(whole, !c.current_directory);
      if (c.current_directory) {
        EXPECT_FALSE(here) << here.message();
        EXPECT_EQ(current, folder);
      } else {
        for (const LoggedCall& call : log) {
          EXPECT_FALSE(call.call == FileCall::Rename && fs::path(call.target).parent_path() == folder) << call.text();
        }
        if (!c.through_link) expect_save_order(log, folder);
      }
      EXPECT_EQ(ops.open_descriptors(), 0u);
      EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"arrays.npz", kNew.archive},
                                                                     {"manifest.json", kNew.manifest}}));
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
      std::ranges::sort(names);
      const std::vector<std::string> expected =
          c.through_link ? std::vector<std::string>{"folder", "link"} : std::vector<std::string>{"folder"};
      EXPECT_EQ(names, expected);
    }
  }
}

// An allocation failing at each call of a save but a close in turn (the
// double throws std::bad_alloc as the call is made), into a new destination, an empty
// folder and over a project: the save fails with ENOMEM's error or throws
// std::bad_alloc before it has made anything, or succeeds; afterwards the
// folder holds what it held before, or the saved project, no temporary
// directory and no open descriptor, and the project loads.
TEST(Publishing, AllocationFailingAtEachCall) {
  const std::vector<StartState> states{StartState::Absent, StartState::Clean, StartState::AmongForeignFiles};
  for (const bool empty_folder : {false, true}) {
    for (const StartState state : states) {
      if (empty_folder && state != StartState::Absent) continue;
      const std::string name = empty_folder ? "empty folder" : state_name(state);
      ScratchDirectory scratch;
      const fs::path destination = scratch.path() / "p" / "project";
      const auto reset = [&] {
        fs::remove_all(scratch.path() / "p");
        fs::create_directories(scratch.path() / "p");
        make_state(destination, state);
        if (empty_folder) fs::create_directory(destination);
      };
      reset();
      ScriptedFileOps probe;
      ASSERT_TRUE(save_files(destination, kNew, true, probe));
      const std::size_t calls = probe.call_count();
      for (std::size_t k = 0; k < calls; ++k) {
        // A close, which destructors make, never allocates.
        if (probe.log()[k].call == FileCall::Close) continue;
        SCOPED_TRACE(fmt::format("{}: {}", name, probe.log()[k].text()));
        reset();
        ScriptedFileOps ops;
        ops.set_observer([&](std::size_t index, const LoggedCall&, bool after) {
          if (!after && index == k) throw std::bad_alloc();
        });
        std::string outcome;
        try {
          outcome = message_of(save_files(destination, kNew, true, ops));
        } catch (const std::bad_alloc&) {
          outcome = "threw";
        }
        EXPECT_EQ(ops.open_descriptors(), 0u);
        const auto loaded = load_files(destination);
        if (outcome == "success") {
          EXPECT_EQ(loaded.value(), kNew);
          for (const auto& entry : fs::directory_iterator(scratch.path() / "p")) {
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
          }
          continue;
        }
        EXPECT_TRUE(outcome == "threw" || outcome == "Cannot allocate memory (os error 12)") << outcome;
        EXPECT_EQ(loaded ? std::optional(*loaded) : std::nullopt, project_in(state));
        // What a load leaves after the failed save is what it leaves of the
        // state itself (it repairs and removes dead saves' directories, never
        // a live process's).
        const auto after = listing(scratch.path() / "p");
        reset();
        (void)load_files(destination);
        EXPECT_EQ(after, listing(scratch.path() / "p"));
        if (empty_folder) {
          EXPECT_TRUE(fs::is_directory(destination));
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace velkarinth::persistence::test
